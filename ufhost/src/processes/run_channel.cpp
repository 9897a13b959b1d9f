#include "run_channel.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>

#include "staged_file.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#endif
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace ufhost {

std::string recordOf(Told what, std::string_view key, std::string_view text) {
  std::string record(1, static_cast<char>(what));
  record.append(key);
  record.append(text.substr(0, std::min(text.size(), kMostToldText)));
  record += '\0';
  return record;
}

std::string newRunKey() {
  std::random_device random;
  std::string key;
  while (key.size() < kRunKeyLength) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(random()));
    key += digits;
  }
  return key.substr(0, kRunKeyLength);
}

bool ToldReader::take(std::string_view bytes) {
  bool progressed = false;
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\0');
    if (!skipping_) pending_.append(bytes.substr(0, end));
    // The kind, the key and the longest text: anything longer is no record of a run.
    if (pending_.size() > 1 + kRunKeyLength + kMostToldText) {
      pending_.clear();
      skipping_ = true;
    }
    if (end == std::string_view::npos) break;
    if (!skipping_) progressed = heard(pending_) || progressed;
    pending_.clear();
    skipping_ = false;
    bytes.remove_prefix(end + 1);
  }
  return progressed;
}

bool ToldReader::heard(const std::string& record) {
  if (record.empty()) return false;
  const Told what = static_cast<Told>(record[0]);
  std::string_view keyed = std::string_view(record).substr(1);
  if (!keyTold_) {
    keyTold_ = true;
    if (what == Told::key && keyed.size() == kRunKeyLength) key_ = std::string(keyed);
    return false;
  }
  if (key_.empty() || keyed.substr(0, kRunKeyLength) != key_) return false;
  std::string text(keyed.substr(kRunKeyLength));
  switch (what) {
    case Told::key:
      break;
    case Told::staged:
      if (!account_.calling && isTemporaryName(text)) account_.staged.push_back(std::move(text));
      break;
    case Told::calling:
      account_.calling = true;
      break;
    case Told::returned:
      // Its progress line is gone with the user function's call.
      account_.returned = true;
      account_.progress.clear();
      return true;
    case Told::renumbered:
      account_.renumbered = true;
      break;
    case Told::held:
      account_.held = true;
      break;
    case Told::progress:
      if (account_.returned) break;
      account_.progress = std::move(text);
      return true;
    case Told::outcome:
      account_.outcome = std::move(text);
      break;
  }
  return false;
}

namespace {

constexpr std::string_view kProgressAmongRuns = ",progress";
constexpr std::string_view kProgressAsTheRunsLine = ",line";
constexpr std::string_view kHeld = ",held=";

// The run's progress line tells from a thread of its own.
std::mutex tellingParent;
// As the channel's argument says.
ProgressShown progressShown = ProgressShown::no;
std::string runKey;  // told first
bool lost = false;   // the channel is no longer the pipe it was
bool held = false;   // the run waits for its starter's word before it writes

// A channel's argument as a starter gives it: "3", "3,held=4", each may be with ",progress"
// or ",line".
struct ChannelEnds {
  std::string runs;  // empty for an argument no starter gives
  std::string word;
  ProgressShown progressShown = ProgressShown::no;
};

// Once the channel's pipe is taken: the rest of what its argument says, and the key told first.
void beginTelling(const ChannelEnds& ends);

ChannelEnds endsIn(std::string_view channel) {
  auto number = [&channel] {
    std::size_t end = std::min(channel.find_first_not_of("0123456789"), channel.size());
    std::string digits(channel.substr(0, end));
    channel.remove_prefix(end);
    return digits;
  };
  ChannelEnds ends;
  std::string runs = number();
  if (channel.rfind(kHeld, 0) == 0) {
    channel.remove_prefix(kHeld.size());
    ends.word = number();
    if (ends.word.empty()) return {};
  }
  if (channel == kProgressAmongRuns) {
    ends.progressShown = ProgressShown::amongRuns;
  } else if (channel == kProgressAsTheRunsLine) {
    ends.progressShown = ProgressShown::asTheRunsLine;
  } else if (!channel.empty()) {
    return {};
  }
  ends.runs = runs;
  return ends;
}

}  // namespace

std::string channelArgument(const std::string& runsEnd, ProgressShown shown) {
  switch (shown) {
    case ProgressShown::amongRuns:
      return runsEnd + std::string(kProgressAmongRuns);
    case ProgressShown::asTheRunsLine:
      return runsEnd + std::string(kProgressAsTheRunsLine);
    case ProgressShown::no:
      break;
  }
  return runsEnd;
}

std::string heldChannel(const std::string& runsEnd, const std::string& wordEnd) {
  return runsEnd + std::string(kHeld) + wordEnd;
}

#if defined(_WIN32)
namespace {

HANDLE parentChannel = INVALID_HANDLE_VALUE;

// Waits for room in the pipe; false when the starter is gone.
bool writeWhole(const std::string& record) {
  for (std::size_t done = 0; done < record.size();) {
    DWORD written = 0;
    if (!WriteFile(parentChannel, record.data() + done, static_cast<DWORD>(record.size() - done),
                   &written, nullptr) ||
        written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

// A handle closed by the user function and taken by a file of its own is no pipe.
bool stillThePipe() { return GetFileType(parentChannel) == FILE_TYPE_PIPE; }

HANDLE wordChannel = INVALID_HANDLE_VALUE;

// A pipe a starter named, not one of the standard streams, or INVALID_HANDLE_VALUE.
HANDLE pipeNamed(const std::string& number) {
  HANDLE pipe = reinterpret_cast<HANDLE>(
      static_cast<std::uintptr_t>(std::strtoull(number.c_str(), nullptr, 10)));
  for (DWORD standard : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    if (pipe == GetStdHandle(standard)) return INVALID_HANDLE_VALUE;
  }
  if (GetFileType(pipe) != FILE_TYPE_PIPE) return INVALID_HANDLE_VALUE;
  // Not for the processes the user function may start.
  SetHandleInformation(pipe, HANDLE_FLAG_INHERIT, 0);
  return pipe;
}

}  // namespace

void openChannelToParent(const std::string& channel) {
  ChannelEnds ends = endsIn(channel);
  if (ends.runs.empty()) return;
  HANDLE pipe = pipeNamed(ends.runs);
  if (pipe == INVALID_HANDLE_VALUE) return;
  parentChannel = pipe;
  beginTelling(ends);
}

void endWithStarter() {}

ProgressShown progressShownByParent() {
  return parentChannel != INVALID_HANDLE_VALUE ? progressShown : ProgressShown::no;
}

void tellParent(Told what, std::string_view text) {
  std::lock_guard<std::mutex> lock(tellingParent);
  if (parentChannel == INVALID_HANDLE_VALUE) return;
  if (!stillThePipe()) {
    lost = true;
    parentChannel = INVALID_HANDLE_VALUE;
    return;
  }
  writeWhole(recordOf(what, runKey, text));
}

bool starterLetsWrite() {
  if (!held) return true;
  tellParent(Told::held);
  char word = kWriteNothing;
  DWORD got = 0;
  if (wordChannel == INVALID_HANDLE_VALUE || GetFileType(wordChannel) != FILE_TYPE_PIPE ||
      !ReadFile(wordChannel, &word, 1, &got, nullptr) || got != 1) {
    return false;
  }
  return word == kWriteOutputs;
}
#else
namespace {

int parentChannel = -1;

// Waits for room in the pipe; false when the starter is gone.
bool writeWhole(const std::string& record) {
  for (std::size_t done = 0; done < record.size();) {
    ssize_t written = ::write(parentChannel, record.data() + done, record.size() - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    pollfd room{parentChannel, POLLOUT, 0};
    if (::poll(&room, 1, -1) < 0 && errno != EINTR) return false;
  }
  return true;
}

// A pipe's descriptor and its identity, taken when it was opened.
struct Pipe {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};

Pipe wordChannel;

// The pipe a starter named, not a standard stream, kept from the programs the user function
// may start; or none.
Pipe pipeNamed(const std::string& number) {
  char* end = nullptr;
  long fd = std::strtol(number.c_str(), &end, 10);
  struct stat what {};
  if (end == number.c_str() || *end != '\0' || fd <= 2 || fd > std::numeric_limits<int>::max() ||
      ::fstat(static_cast<int>(fd), &what) != 0 || !S_ISFIFO(what.st_mode)) {
    return {};
  }
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return {static_cast<int>(fd), what.st_dev, what.st_ino};
}

dev_t channelDevice = 0;
ino_t channelInode = 0;

// A descriptor the user function closed may since have been given to a file of its own.
bool isThePipe(int fd, dev_t device, ino_t inode) {
  struct stat now {};
  return fd >= 0 && ::fstat(fd, &now) == 0 && S_ISFIFO(now.st_mode) && now.st_dev == device &&
         now.st_ino == inode;
}

bool stillThePipe() { return isThePipe(parentChannel, channelDevice, channelInode); }

}  // namespace

void openChannelToParent(const std::string& channel) {
  ChannelEnds ends = endsIn(channel);
  Pipe runs = pipeNamed(ends.runs);
  if (runs.fd < 0) return;
  // So that the progress can be dropped rather than wait.
  int flags = ::fcntl(runs.fd, F_GETFL);
  if (flags >= 0) ::fcntl(runs.fd, F_SETFL, flags | O_NONBLOCK);
  parentChannel = runs.fd;
  channelDevice = runs.device;
  channelInode = runs.inode;
  beginTelling(ends);
}

void endWithStarter() {
#if defined(__linux__)
  if (parentChannel < 0) return;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A starter that ended before that left no one to signal: its end of the channel, which
  // only it holds, is closed then.
  pollfd starter{parentChannel, POLLOUT, 0};
  if (::poll(&starter, 1, 0) > 0 && (starter.revents & POLLERR) != 0) ::raise(SIGKILL);
#endif
}

ProgressShown progressShownByParent() {
  return parentChannel >= 0 ? progressShown : ProgressShown::no;
}

void tellParent(Told what, std::string_view text) {
  std::lock_guard<std::mutex> lock(tellingParent);
  if (parentChannel < 0) return;
  if (!stillThePipe()) {
    lost = true;
    parentChannel = -1;
    return;
  }
  std::string record = recordOf(what, runKey, text);
  if (what != Told::progress) {
    writeWhole(record);
    return;
  }
  // A record no longer than PIPE_BUF goes whole or not at all: a starter busy elsewhere must
  // not hold the run up.
  if (record.size() <= PIPE_BUF) {
    while (::write(parentChannel, record.data(), record.size()) < 0 && errno == EINTR) {
    }
  }
}

bool starterLetsWrite() {
  if (!held) return true;
  tellParent(Told::held);
  char word = kWriteNothing;
  if (!isThePipe(wordChannel.fd, wordChannel.device, wordChannel.inode)) return false;
  ssize_t got = -1;
  do {
    got = ::read(wordChannel.fd, &word, 1);
  } while (got < 0 && errno == EINTR);
  return got == 1 && word == kWriteOutputs;
}
#endif

namespace {

void beginTelling(const ChannelEnds& ends) {
  held = !ends.word.empty();
  if (held) wordChannel = pipeNamed(ends.word);
  progressShown = ends.progressShown;
  lost = false;
  runKey = newRunKey();
  writeWhole(recordOf(Told::key, runKey, {}));
}

}  // namespace

bool channelLost() { return lost; }

}  // namespace ufhost
