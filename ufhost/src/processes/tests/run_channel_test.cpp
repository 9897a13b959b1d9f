#include "run_channel.h"

#include "child_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace ufhost {
namespace {

namespace fs = std::filesystem;

// A run's key, told first, and each record of the run with it.
const std::string kKey(kRunKeyLength, 'e');
std::string keyRecord() { return recordOf(Told::key, kKey, {}); }
std::string told(Told what, std::string_view text = {}) { return recordOf(what, kKey, text); }

// Staged names as ufhost makes them.
const std::string kStagedPart = "/parts/out/.ufh0000000a0001.tmp";
const std::string kStagedListing = "/parts/out/.ufh0000000b0002.tmp";

// What a run that renames two of three candidates tells, progress and the rest interleaved
// as they come.
const std::vector<std::pair<Told, std::string>> kWholeRun = {
    {Told::staged, kStagedPart},
    {Told::staged, kStagedListing},
    {Told::calling, ""},
    {Told::progress, "renamed 1 of 3 candidates"},
    {Told::progress, "renamed 2 of 3 candidates"},
    {Told::returned, ""},
    {Told::renumbered, ""},
    {Told::outcome, "renamed 2, unchanged 1, refused 0, model updates 1"},
};

std::string streamOf(const std::vector<std::pair<Told, std::string>>& records) {
  std::string stream = keyRecord();
  for (const auto& [what, text] : records) stream += told(what, text);
  return stream;
}

void expectWholeRun(const ToldAccount& account) {
  EXPECT_EQ(account.staged, (std::vector<std::string>{kStagedPart, kStagedListing}));
  EXPECT_TRUE(account.calling);
  EXPECT_TRUE(account.returned);
  EXPECT_TRUE(account.renumbered);
  EXPECT_EQ(account.progress, "");  // gone once the user function returned
  EXPECT_EQ(account.outcome, "renamed 2, unchanged 1, refused 0, model updates 1");
}

// However the reads cut the stream, each record is taken once whole.
TEST(ToldReader, TakesEveryRecordWhereverTheReadsSplitTheStream) {
  const std::string stream = streamOf(kWholeRun);
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    ToldReader reader;
    reader.take(std::string_view(stream).substr(0, cut));
    reader.take(std::string_view(stream).substr(cut));
    expectWholeRun(reader.account());
  }
  ToldReader byteByByte;
  std::vector<std::string> progressSeen;
  for (char byte : stream) {
    if (byteByByte.take({&byte, 1})) progressSeen.push_back(byteByByte.account().progress);
  }
  expectWholeRun(byteByByte.account());
  EXPECT_EQ(progressSeen, (std::vector<std::string>{"renamed 1 of 3 candidates",
                                                    "renamed 2 of 3 candidates", ""}));
}

// A run that died while telling a record: what it told whole stands, the rest is never taken,
// so that no part of a file's name is ever removed as a name.
TEST(ToldReader, LeavesOutARecordTheRunNeverEnded) {
  const std::string whole = keyRecord() + told(Told::staged, kStagedPart);
  const std::string cutOff = told(Told::staged, kStagedListing);
  for (std::size_t length = 0; length < cutOff.size(); ++length) {
    SCOPED_TRACE("ended after " + std::to_string(length) + " bytes of the record");
    ToldReader reader;
    reader.take(whole + cutOff.substr(0, length));
    EXPECT_EQ(reader.account().staged, std::vector<std::string>{kStagedPart});
  }
}

TEST(ToldReader, SkipsARecordLongerThanAnyARunTellsAndTakesTheNext) {
  const std::string longest(kMostToldText, 'x');
  // The writer cuts a longer text to what the reader takes.
  ToldReader cut;
  cut.take(keyRecord() + told(Told::outcome, longest + "yyy"));
  EXPECT_EQ(cut.account().outcome, longest);

  // Its tail, were it taken for a record of its own, would name a file.
  const std::string tooLong =
      "s" + kKey + longest + "sss" + kKey + "/parts/.ufh000000000000.tmp" + '\0';
  const std::string next = told(Told::staged, kStagedPart);
  for (std::size_t piece : {std::size_t{1}, std::size_t{4096}, tooLong.size() + next.size()}) {
    SCOPED_TRACE("read " + std::to_string(piece) + " bytes at a time");
    ToldReader reader;
    const std::string stream = keyRecord() + tooLong + next;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      reader.take(std::string_view(stream).substr(at, piece));
    }
    EXPECT_EQ(reader.account().staged, std::vector<std::string>{kStagedPart});
  }
}

// Records a user function writes itself, without the run's key, or before the key (the run
// told none), or with a key of its own told later: none is taken, so that a faked return and
// outcome leave the run one that never returned.
TEST(ToldReader, TakesNoRecordWithoutTheRunsKey) {
  const std::string otherKey(kRunKeyLength, 'f');
  const std::string faked = recordOf(Told::staged, otherKey, "/parts/.ufh000000010001.tmp") +
                            recordOf(Told::returned, otherKey, {}) +
                            recordOf(Told::outcome, otherKey, "renamed 9") + "r" + '\0' +
                            "orenamed 9" + '\0';
  const std::vector<std::pair<std::string, std::string>> streams = {
      {"another key", keyRecord() + told(Told::calling) + faked},
      {"a second key told",
       keyRecord() + told(Told::calling) + recordOf(Told::key, otherKey, {}) + faked},
      {"no key told", told(Told::calling) + faked},
      {"records before the key", faked + keyRecord() + told(Told::calling)},
  };
  for (const auto& [what, stream] : streams) {
    SCOPED_TRACE(what);
    ToldReader reader;
    reader.take(stream);
    EXPECT_TRUE(reader.account().staged.empty());
    EXPECT_FALSE(reader.account().returned);
    EXPECT_EQ(reader.account().outcome, "");
  }
}

// The progress is the line a starter draws: the user function's return takes it away, as a
// change the starter hears of, and a text told after it is not taken, so that no line is
// drawn again over what the run writes once it is over.
TEST(ToldReader, ForgetsTheProgressOnceTheUserFunctionReturned) {
  ToldReader reader;
  EXPECT_TRUE(reader.take(keyRecord() + told(Told::calling) +
                          told(Told::progress, "renamed 1 of 3 candidates")));
  EXPECT_EQ(reader.account().progress, "renamed 1 of 3 candidates");
  EXPECT_TRUE(reader.take(told(Told::returned)));
  EXPECT_EQ(reader.account().progress, "");
  EXPECT_FALSE(reader.take(told(Told::progress, "renamed 3 of 3 candidates")));
  EXPECT_EQ(reader.account().progress, "");
}

// A staged name is taken only as ufhost names its temporary files, and only before the user
// function is called: a name told otherwise would have the starter remove any file.
TEST(ToldReader, TakesOnlyTemporaryNamesToldBeforeTheCall) {
  const std::vector<std::string> notTemporary = {
      "/parts/precious.exp",         "/parts/.ufh0000000a0001.tmp/x",
      "/parts/.ufh0000000a001.tmp",  "/parts/.ufh0000000a00011.tmp",
      "/parts/.ufh0000000A0001.tmp", "/parts/.ufh0000000g0001.tmp",
      "/parts/ufh0000000a0001.tmp",  "/parts/.ufh0000000a0001.tmp~",
  };
  for (const std::string& name : notTemporary) {
    SCOPED_TRACE(name);
    ToldReader reader;
    reader.take(keyRecord() + told(Told::staged, name));
    EXPECT_TRUE(reader.account().staged.empty());
  }
  ToldReader reader;
  reader.take(keyRecord() + told(Told::staged, kStagedPart) + told(Told::calling) +
              told(Told::staged, kStagedListing));
  EXPECT_EQ(reader.account().staged, std::vector<std::string>{kStagedPart});
}

#if !defined(_WIN32)
// What there is in the pipe, read without waiting.
void readWhatThereIs(int pipe, ToldReader& reader) {
  char buffer[4096];
  pollfd readable{pipe, POLLIN, 0};
  while (::poll(&readable, 1, 0) > 0) {
    ssize_t got = ::read(pipe, buffer, sizeof buffer);
    if (got <= 0) return;
    reader.take({buffer, static_cast<std::size_t>(got)});
  }
}

// The run's end: while its starter reads nothing, the progress is dropped and telling never
// waits; every other record waits for the room the starter makes, and arrives whole.
TEST(TellParent, DropsProgressOnAFullPipeAndWaitsForRoomForTheRest) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // A page: the records told after the progress are longer than the pipe holds.
  ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  int writeEnd = ::fcntl(ends[1], F_DUPFD, 10);
  ::close(ends[1]);
  openChannelToParent(channelArgument(std::to_string(writeEnd), ProgressShown::amongRuns));
  ASSERT_EQ(progressShownByParent(), ProgressShown::amongRuns);
  ToldReader reader;
  auto filling = std::async(std::launch::async, [] {
    for (int i = 0; i < 10000; ++i) tellParent(Told::progress, "renamed " + std::to_string(i));
  });
  // The bound only keeps a broken build, whose telling waits, from holding the test up.
  const bool dropped = filling.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(dropped) << "telling the progress waited for room in the pipe";
  while (filling.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    readWhatThereIs(ends[0], reader);
  }
  const std::vector<std::string> staged = {
      "/parts/" + std::string(8000, 'a') + "/.ufh0000000a0001.tmp",
      "/parts/" + std::string(8000, 'b') + "/.ufh0000000b0002.tmp"};
  std::atomic<bool> telling = false;
  std::atomic<bool> told = false;
  std::thread run([&] {
    telling = true;
    for (const std::string& name : staged) tellParent(Told::staged, name);
    tellParent(Told::outcome, "renamed 2");
    told = true;
  });
  while (!telling) std::this_thread::yield();
  // Read until all is told and read.
  for (bool allTold = false; !allTold;) {
    allTold = told;
    readWhatThereIs(ends[0], reader);
  }
  run.join();
  EXPECT_EQ(reader.account().staged, staged);
  EXPECT_EQ(reader.account().outcome, "renamed 2");
  EXPECT_EQ(reader.account().progress.rfind("renamed ", 0), 0u) << reader.account().progress;
  ::close(ends[0]);
}

// The run learns from its channel's argument how its starter shows its progress: the prefix of
// its text and whether it draws a line of its own follow from it.
TEST(TellParent, LearnsHowTheStarterShowsTheProgress) {
  for (ProgressShown shown :
       {ProgressShown::no, ProgressShown::amongRuns, ProgressShown::asTheRunsLine}) {
    SCOPED_TRACE(channelArgument("N", shown));
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    int writeEnd = ::fcntl(ends[1], F_DUPFD, 10);
    ::close(ends[1]);
    openChannelToParent(channelArgument(std::to_string(writeEnd), shown));
    EXPECT_EQ(progressShownByParent(), shown);
    ::close(writeEnd);
    ::close(ends[0]);
  }
}

// A user function that closed the channel's descriptor and opened a file of its own, which
// took its number: nothing more is told, not into that file nor into another pipe, and the
// run knows its channel is lost.
TEST(TellParent, TellsNothingOnceTheDescriptorIsNoLongerThePipe) {
  const fs::path log = fs::absolute("run_channel_test.log");
  for (bool anotherPipe : {false, true}) {
    SCOPED_TRACE(anotherPipe ? "another pipe" : "a file");
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    int writeEnd = ::fcntl(ends[1], F_DUPFD, 10);
    ::close(ends[1]);
    openChannelToParent(channelArgument(std::to_string(writeEnd), ProgressShown::no));
    tellParent(Told::calling);
    EXPECT_FALSE(channelLost());
    int other[2] = {-1, -1};
    if (anotherPipe) {
      ASSERT_EQ(::pipe2(other, O_NONBLOCK), 0);
    } else {
      other[1] = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    ASSERT_GE(other[1], 0);
    ::dup2(other[1], writeEnd);
    ::close(other[1]);
    tellParent(Told::returned);
    tellParent(Told::outcome, "renamed 1");
    EXPECT_TRUE(channelLost());
    if (anotherPipe) {
      char byte;
      EXPECT_EQ(::read(other[0], &byte, 1), -1) << "a record went into the other pipe";
      ::close(other[0]);
    } else {
      EXPECT_EQ(fs::file_size(log), 0u) << "a record went into the file";
    }
    ToldReader reader;
    readWhatThereIs(ends[0], reader);
    EXPECT_TRUE(reader.account().calling);
    EXPECT_FALSE(reader.account().returned);
    ::close(writeEnd);
    ::close(ends[0]);
  }
  fs::remove(log);
}

// A held run tells that it waits and writes only at its starter's word: not at another
// word, nor when the starter is gone, nor when the word's descriptor is another pipe.
TEST(StarterLetsWrite, WritesOnlyAtTheStartersWord) {
  enum class Starter { saysWrite, saysNothing, gone, replaced };
  for (Starter starter :
       {Starter::saysWrite, Starter::saysNothing, Starter::gone, Starter::replaced}) {
    SCOPED_TRACE(static_cast<int>(starter));
    int channel[2];
    int word[2];
    ASSERT_EQ(::pipe(channel), 0);
    ASSERT_EQ(::pipe(word), 0);
    int runsEnd = ::fcntl(channel[1], F_DUPFD, 10);
    int wordEnd = ::fcntl(word[0], F_DUPFD, 10);
    ::close(channel[1]);
    ::close(word[0]);
    openChannelToParent(channelArgument(
        heldChannel(std::to_string(runsEnd), std::to_string(wordEnd)), ProgressShown::no));
    switch (starter) {
      case Starter::saysWrite:
        ASSERT_EQ(::write(word[1], &kWriteOutputs, 1), 1);
        break;
      case Starter::saysNothing:
        ASSERT_EQ(::write(word[1], &kWriteNothing, 1), 1);
        break;
      case Starter::gone:
        break;
      case Starter::replaced: {
        int other[2];
        ASSERT_EQ(::pipe(other), 0);
        ASSERT_EQ(::write(other[1], &kWriteOutputs, 1), 1);
        ::dup2(other[0], wordEnd);
        ::close(other[0]);
        ::close(other[1]);
        break;
      }
    }
    ::close(word[1]);
    EXPECT_EQ(starterLetsWrite(), starter == Starter::saysWrite);
    ToldReader reader;
    readWhatThereIs(channel[0], reader);
    EXPECT_TRUE(reader.account().held);
    for (int fd : {runsEnd, wordEnd, channel[0]}) ::close(fd);
  }
  // Not held: nothing to wait for.
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  int runsEnd = ::fcntl(channel[1], F_DUPFD, 10);
  ::close(channel[1]);
  openChannelToParent(channelArgument(std::to_string(runsEnd), ProgressShown::no));
  EXPECT_TRUE(starterLetsWrite());
  ToldReader reader;
  readWhatThereIs(channel[0], reader);
  EXPECT_FALSE(reader.account().held);
  ::close(runsEnd);
  ::close(channel[0]);
}

// The starter's end, with a shell for the run: it writes to the channel as a run does.
ChildEnd runShell(ChildProcesses& children, const std::string& script,
                  const ChildProcesses::ProgressHeard& heard = {}) {
  children.start(0, "/bin/sh", [&](const std::string& channel) {
    return std::vector<std::string>{"-c", script, "sh", channel};
  });
  return children.waitForOne(heard);
}

// A run that tells its progress and then waits until its starter has heard it: a starter
// that read the channel only once the run ended would never hear it.
TEST(ChildProcesses, DrainsTheChannelWhileTheRunGoesOn) {
  fs::path heardFile = fs::absolute("run_channel_test.heard");
  fs::remove(heardFile);
  ChildProcesses children;
  std::vector<std::string> heard;
  ChildEnd end = runShell(children,
                          "printf 'k" + kKey + "\\0p" + kKey +
                              "renamed 1 of 2 candidates\\0' >&\"$1\"; i=0; "
                              "until [ -e '" +
                              heardFile.string() +
                              "' ]; do "
                              "i=$((i + 1)); [ $i -gt 3000 ] && exit 9; sleep 0.01; done; "
                              "printf 'p" +
                              kKey + "renamed 2 of 2 candidates\\0o" + kKey + "done\\0' >&\"$1\"",
                          [&](std::size_t key, const std::string& progress) {
                            EXPECT_EQ(key, 0u);
                            heard.push_back(progress);
                            std::ofstream{heardFile};
                          });
  EXPECT_EQ(end.status, 0) << "the run never learnt that its progress was heard";
  EXPECT_EQ(heard,
            (std::vector<std::string>{"renamed 1 of 2 candidates", "renamed 2 of 2 candidates"}));
  EXPECT_EQ(end.told.outcome, "done");
  fs::remove(heardFile);
}

// A run killed while telling a file's name: the files it named whole are removed, and the
// file named by the part it told is not.
TEST(ChildProcesses, RemovesOnlyTheFilesARunKilledMidRecordNamedWhole) {
  fs::path folder = fs::absolute("run_channel_test");
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string staged = (folder / ".ufh000000010001.tmp").string();
  const std::string partOfAName = (folder / ".ufh00000002").string();
  for (const std::string& file : {staged, partOfAName, partOfAName + "0002.tmp"}) {
    std::ofstream{file} << "left\n";
  }
  ChildProcesses children;
  ChildEnd end =
      runShell(children, "k=" + kKey + "; printf 'k%s\\0s%s%s\\0s%s%s' $k $k '" + staged +
                             "' $k '" + partOfAName + "' >&\"$1\"; kill -KILL $$");
  EXPECT_EQ(end.signal, SIGKILL);
  EXPECT_EQ(end.told.staged, std::vector<std::string>{staged});
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(fs::exists(partOfAName));
  EXPECT_TRUE(fs::exists(partOfAName + "0002.tmp"));
  fs::remove_all(folder);
}
#endif

TEST(Signals, AreNamedNotNumbered) {
#if defined(_WIN32)
  EXPECT_EQ(signalName(SIGINT), "Ctrl-C");
  EXPECT_EQ(describedSignal(SIGTERM), "SIGTERM");
#else
  EXPECT_EQ(signalName(SIGINT), "SIGINT");
  EXPECT_EQ(describedSignal(SIGTERM), "SIGTERM (Terminated)");
  EXPECT_EQ(describedSignal(SIGKILL), "SIGKILL (Killed)");
#endif
  EXPECT_EQ(signalName(SIGTERM), "SIGTERM");
  // A number no signal has is still told.
  EXPECT_EQ(describedSignal(1000), "signal 1000");
}

}  // namespace
}  // namespace ufhost
