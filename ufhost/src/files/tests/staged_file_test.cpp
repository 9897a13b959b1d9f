#include "staged_file.h"

#include "system_calls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#endif

namespace ufhost {
namespace {

namespace fs = std::filesystem;

// The reason the system gives for replacing a folder with a file.
std::string folderInTheWayReason() {
#if defined(_WIN32)
  return std::system_category().message(ERROR_ACCESS_DENIED);
#else
  return std::generic_category().message(EISDIR);
#endif
}

TEST(StagedFile, CommitOverAFolderNamesTheSystemsReasonAndLeavesNoTemporary) {
  // In the folder the test runs in: each build has its own.
  fs::path folder = fs::absolute("staged_file_test");
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::string target = (folder / "taken").string();
  {
    StagedFile file(target);
    file.write("p0=1\n");
    // A folder named as the target is refused when staging; one that appears before the
    // commit makes the replace itself fail.
    fs::create_directory(target);
    try {
      file.commit();
      FAIL() << "a folder was replaced";
    } catch (const OutputError& error) {
      EXPECT_EQ(std::string(error.what()),
                target + ": cannot replace the file: " + folderInTheWayReason());
    }
  }
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  fs::remove_all(folder);
}

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ufhost leaves an output unwritten (the part, when the run did not complete) and checks that
// the part file is unchanged just before the replace: a check that throws replaces nothing.
TEST(StagedOutputs, AnOutputLeftOutKeepsItsTargetAndAFailedCheckReplacesNothing) {
  fs::path folder = fs::absolute("staged_outputs_test");
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::string a = (folder / "a.txt").string(), b = (folder / "b.txt").string();
  std::ofstream(a) << "old a";
  std::ofstream(b) << "old b";
  auto onlyB = [](std::size_t i, const StagedOutputs::ByteSink& sink) {
    if (i == 1) sink("new b");
    return i == 1;
  };
  {
    StagedOutputs outputs;
    outputs.stage(a);
    outputs.stage(b);
    EXPECT_THROW(outputs.commit(onlyB, [] { throw std::runtime_error("changed meanwhile"); }),
                 std::runtime_error);
  }
  EXPECT_EQ(contentOf(b), "old b");
  {
    StagedOutputs outputs;
    outputs.stage(a);
    outputs.stage(b);
    outputs.commit(onlyB);
  }
  EXPECT_EQ(contentOf(a), "old a");
  EXPECT_EQ(contentOf(b), "new b");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
  fs::remove_all(folder);
}

// A restore moves the backup in place of the part: renamed, or where the rename cannot cross
// file systems, copied and then removed; a failed move changes neither and leaves no
// temporary file.
TEST(StagedFile, MoveFromRenamesOrCopiesAcrossFileSystemsAndFailsWhole) {
  fs::path folder = fs::absolute("staged_file_move_test");
  // What the first replace answers, and the replaces made.
  static std::errc firstReplace;
  static int replaces;
  for (std::errc error : {std::errc::cross_device_link, std::errc::io_error}) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::string part = (folder / "part").string(), backup = (folder / "part~").string();
    std::ofstream(part) << "renumbered";
    std::ofstream(backup) << "previous";
    firstReplace = error;
    replaces = 0;
    stagedFileCalls().replace = [](const std::string& from, const std::string& to) {
      if (++replaces == 1) return std::make_error_code(firstReplace);
      return realSystemCalls().replace(from, to);
    };
    std::string message;
    try {
      StagedFile(part).moveFrom(backup);
    } catch (const OutputError& failure) {
      message = failure.what();
    }
    stagedFileCalls() = realSystemCalls();
    if (error == std::errc::cross_device_link) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(contentOf(part), "previous");
      EXPECT_FALSE(fs::exists(backup));
      EXPECT_EQ(replaces, 2);
    } else {
      EXPECT_EQ(message, part + ": cannot replace the file: " +
                             std::make_error_code(error).message());
      EXPECT_EQ(contentOf(part), "renumbered");
      EXPECT_EQ(contentOf(backup), "previous");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()),
              error == std::errc::cross_device_link ? 1 : 2);
  }
  fs::remove_all(folder);
}

// --- The real calls' own promises ----------------------------------------------------

class RealSystemCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::absolute(std::string("real_calls_") +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    std::ofstream(folder_ / "existing") << "keep";
    std::ofstream(folder_ / "victim") << "keep";
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string at(const char* name) const { return (folder_ / name).string(); }
  fs::path folder_;
};

// A temporary file is made only where nothing is: never over a file, nor through a link that
// someone put at its name.
TEST_F(RealSystemCalls, CreateNewOpensNothingThatIsThere) {
  std::vector<std::string> taken{at("existing")};
#if !defined(_WIN32)
  fs::create_symlink(at("victim"), at("link"));
  fs::create_symlink(at("made_through_link"), at("dangling"));
  taken.push_back(at("link"));
  taken.push_back(at("dangling"));
#endif
  for (const std::string& path : taken) {
    int fd = -1;
    EXPECT_EQ(realSystemCalls().createNew(path, fd), std::errc::file_exists) << path;
    if (fd >= 0) realSystemCalls().close(fd);
  }
  EXPECT_EQ(contentOf(at("existing")), "keep");
  EXPECT_EQ(contentOf(at("victim")), "keep");
  EXPECT_FALSE(fs::exists(at("made_through_link")));
}

// A numbered backup is put at a name no file has, and never over one that appeared meanwhile.
TEST_F(RealSystemCalls, MoveToNewNameReplacesNothing) {
  std::ofstream(folder_ / "new") << "new";
  EXPECT_EQ(realSystemCalls().moveToNewName(at("new"), at("existing")), std::errc::file_exists);
#if !defined(_WIN32)
  fs::create_symlink(at("victim"), at("link"));
  EXPECT_EQ(realSystemCalls().moveToNewName(at("new"), at("link")), std::errc::file_exists);
  EXPECT_TRUE(fs::is_symlink(at("link")));
#endif
  EXPECT_EQ(contentOf(at("existing")), "keep");
  EXPECT_EQ(contentOf(at("victim")), "keep");
  EXPECT_EQ(realSystemCalls().moveToNewName(at("new"), at("fresh")), std::error_code());
  EXPECT_EQ(contentOf(at("fresh")), "new");
  EXPECT_FALSE(fs::exists(at("new")));
}

// --- System calls failing one at a time ----------------------------------------------

enum Call { kCreate, kWrite, kFlush, kClose, kReplace, kSyncFolder, kCalls };

struct CallFailure {
  const char* title;
  Call call;
  int n;  // fail the n-th call of that kind, from 1
  std::errc error;
  // What the two outputs a.txt and b.txt end up holding, and the message, if any.
  const char* a;
  const char* b;
  const char* message;  // "" when the write succeeds
};

CallFailure failing;
int callsMade[kCalls];

std::error_code scripted(Call call) {
  return call == failing.call && ++callsMade[call] == failing.n
             ? std::make_error_code(failing.error)
             : std::error_code();
}

const SystemCalls kScriptedCalls{
    [](const std::string& path, int& fd) {
      if (auto error = scripted(kCreate)) return fd = -1, error;
      return realSystemCalls().createNew(path, fd);
    },
    [](int fd, const char* data, std::size_t size, std::size_t& written) {
      if (auto error = scripted(kWrite)) return error;
      return realSystemCalls().write(fd, data, size, written);
    },
    [](int fd) {
      if (auto error = scripted(kFlush)) return error;
      return realSystemCalls().flushToDisk(fd);
    },
    [](int fd) {
      std::error_code real = realSystemCalls().close(fd);  // a failed close still releases it
      if (auto error = scripted(kClose)) return error;
      return real;
    },
    [](const std::string& from, const std::string& to) {
      if (auto error = scripted(kReplace)) return error;
      return realSystemCalls().replace(from, to);
    },
    realSystemCalls().moveOver,
    [](const std::string& folder) {
      if (auto error = scripted(kSyncFolder)) return error;
      return realSystemCalls().syncFolder(folder);
    },
    realSystemCalls().moveToNewName,
    realSystemCalls().lockExclusive,
    realSystemCalls().identify};

class StagedFileCalls : public ::testing::TestWithParam<CallFailure> {
 protected:
  void SetUp() override {
    folder_ = fs::absolute(std::string("staged_file_calls_") +
                           GetParam().title);  // tests run in parallel
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    std::ofstream(folder_ / "a.txt") << "old a";
    std::ofstream(folder_ / "b.txt") << "old b";
    failing = GetParam();
    std::fill(std::begin(callsMade), std::end(callsMade), 0);
    stagedFileCalls() = kScriptedCalls;
  }
  void TearDown() override {
    stagedFileCalls() = realSystemCalls();
    fs::remove_all(folder_);
  }
  fs::path folder_;
};

TEST_P(StagedFileCalls, AFailedCallWritesNothingMoreAndSaysWhatWasWritten) {
  const CallFailure& c = GetParam();
  std::string a = (folder_ / "a.txt").string(), b = (folder_ / "b.txt").string();
  std::string message;
  try {
    writeOutputFiles({{a, "new a"}, {b, "new b"}});
  } catch (const OutputError& error) {
    message = error.what();
  }
  // FILE stands for the test's folder, REASON for the system's words for the error.
  std::string expected = c.message;
  auto substitute = [&](const std::string& placeholder, const std::string& text) {
    for (std::size_t at; (at = expected.find(placeholder)) != std::string::npos;) {
      expected.replace(at, placeholder.size(), text);
    }
  };
  substitute("FILE", (folder_ / "").string());
  substitute("REASON", std::make_error_code(c.error).message());
  EXPECT_EQ(message, expected);
  EXPECT_EQ(contentOf(folder_ / "a.txt"), c.a);
  EXPECT_EQ(contentOf(folder_ / "b.txt"), c.b);
  // No temporary file is left, whatever failed.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 2);
}

INSTANTIATE_TEST_SUITE_P(
    OneCallFails, StagedFileCalls,
    ::testing::Values(
        CallFailure{"InterruptedCreate", kCreate, 1, std::errc::interrupted, "new a", "new b", ""},
        CallFailure{"NameTaken", kCreate, 2, std::errc::file_exists, "new a", "new b", ""},
        CallFailure{"CreateDenied", kCreate, 2, std::errc::permission_denied, "old a", "old b",
                    "FILEb.txt: cannot create a file in its folder: REASON; nothing was written"},
        CallFailure{"InterruptedWrite", kWrite, 1, std::errc::interrupted, "new a", "new b", ""},
        CallFailure{"DiskFull", kWrite, 2, std::errc::no_space_on_device, "old a", "old b",
                    "FILEb.txt: cannot write: REASON; nothing was written"},
        CallFailure{"FailedSync", kFlush, 1, std::errc::io_error, "old a", "old b",
                    "FILEa.txt: cannot flush to disk: REASON; nothing was written"},
        CallFailure{"FailedClose", kClose, 2, std::errc::io_error, "old a", "old b",
                    "FILEb.txt: cannot write: REASON; nothing was written"},
        CallFailure{"FirstReplaceFails", kReplace, 1, std::errc::io_error, "old a", "old b",
                    "FILEa.txt: cannot replace the file: REASON; nothing was written"},
        CallFailure{"SecondReplaceFails", kReplace, 2, std::errc::io_error, "new a", "old b",
                    "FILEb.txt: cannot replace the file: REASON; written before: FILEa.txt"},
        CallFailure{"FolderSyncFails", kSyncFolder, 1, std::errc::io_error, "new a", "old b",
                    "FILEa.txt: replaced, but its folder could not be synced to disk: REASON; "
                    "written before: FILEa.txt"}),
    [](const auto& info) { return std::string(info.param.title); });

}  // namespace
}  // namespace ufhost
