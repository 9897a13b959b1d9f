#include "child_process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <system_error>

#include "exit_status.h"
#include "run_environment.h"
#include "signal_slots.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace ufhost {
namespace {

// Room for what a run tells between two readings.
constexpr std::size_t kChannelCapacity = 65536;

// The staged files a child left: ours to remove, since it can no longer.
void removeLeftFiles(const ToldAccount& account) {
  for (const std::string& name : account.staged) {
#if defined(_WIN32)
    DeleteFileA(name.c_str());
#else
    ::unlink(name.c_str());
#endif
  }
}

std::string describedStatus(int status) {
  if (status >= 0 && status <= 255) return "exit status " + std::to_string(status);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(status));
  return std::string("exit status ") + hex;
}

volatile std::sig_atomic_t stopSignal = 0;
// Why the running children were sent SIGKILL (on Windows, terminated) after a stop, or 0.
constexpr std::sig_atomic_t kKilledAtSecondSignal = 1;
constexpr std::sig_atomic_t kKilledAfterGrace = 2;
volatile std::sig_atomic_t killSent = 0;

// How long, after the first stop signal, the children are given to end by it; nothing when
// no stop signal came. Asked while waiting, never in a signal handler.
std::optional<std::chrono::milliseconds> stopGraceLeft() {
  static std::optional<std::chrono::steady_clock::time_point> deadline;
  if (stopSignal == 0 || killSent != 0) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  if (!deadline) deadline = now + std::chrono::seconds(kStopGraceSeconds);
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now));
}

}  // namespace

std::string signalName(int signal) {
#if defined(_WIN32)
  if (signal == SIGINT) return "Ctrl-C";
  struct Named {
    int signal;
    const char* name;
  };
  const Named names[] = {{SIGILL, "SIGILL"},   {SIGFPE, "SIGFPE"},     {SIGSEGV, "SIGSEGV"},
                         {SIGTERM, "SIGTERM"}, {SIGBREAK, "SIGBREAK"}, {SIGABRT, "SIGABRT"}};
  for (const Named& named : names) {
    if (named.signal == signal) return named.name;
  }
#else
  if (const char* abbreviation = ::sigabbrev_np(signal)) return std::string("SIG") + abbreviation;
#endif
  return "signal " + std::to_string(signal);
}

std::string describedSignal(int signal) {
#if !defined(_WIN32)
  // A signal without a name has no description beyond its number either.
  if (::sigabbrev_np(signal) != nullptr) {
    if (const char* description = ::strsignal(signal)) {
      return signalName(signal) + " (" + description + ")";
    }
  }
#endif
  return signalName(signal);
}

std::string stopKillReason() {
  return "did not end by " + describedSignal(stopSignal) +
         (killSent == kKilledAtSecondSignal
              ? ", nor at the second,"
              : " within " + std::to_string(kStopGraceSeconds) + " seconds") +
         " and was ended by SIGKILL";
}

std::optional<std::string> incompleteRunReason(const ChildEnd& end) {
  if (end.told.calling && !end.told.returned && end.status == kChannelLost) {
    return "the user function closed or replaced the run's channel to ufhost, a descriptor it "
           "did not open, so the run could not tell what it would write; the run did not "
           "complete and nothing was written";
  }
  if (end.told.calling && !end.told.returned) {
    std::string how = end.signal != 0 ? "by " + describedSignal(end.signal)
                                      : "with " + describedStatus(end.status);
    return "the process ended before the user function returned, " + how +
           "; the run did not complete and nothing was written";
  }
  if (end.signal == 0) return std::nullopt;
  std::string how = describedSignal(end.signal);
  if (end.told.returned) {
    return "the run was ended by " + how +
           " after the user function returned; the run did not complete, and outputs not yet "
           "replaced were not written";
  }
  return "the run was ended by " + how +
         " before the user function was called; nothing was written";
}

#if defined(_WIN32)
namespace {

// How often the channels are drained while no child ends: anonymous pipes cannot be waited on.
constexpr DWORD kDrainInterval = 100;  // milliseconds

std::wstring widened(const std::string& text) {
  if (text.empty()) return {};
  int length =
      MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// Quoted so that the child's C runtime splits its command line back into these arguments:
// backslashes count only before a quote.
std::wstring quotedArgument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, L'\\');
  return quoted + L"\"";
}

std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + ": " +
                            std::system_category().message(static_cast<int>(GetLastError())));
}

// An inheritable copy of one of our handles, for a child's standard stream.
HANDLE inheritableCopyOf(HANDLE handle) {
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return INVALID_HANDLE_VALUE;
  }
  return copy;
}

// A file of ours given to one child is kept from every other: a file open in another process
// cannot be renamed over its target.
HANDLE streamHandle(int fd, DWORD ours) {
  if (fd < 0) return inheritableCopyOf(GetStdHandle(ours));
  HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  SetHandleInformation(file, HANDLE_FLAG_INHERIT, 0);
  return inheritableCopyOf(file);
}

// The job every child runs in: its handle, ours alone, closes when this process ends,
// however it ends, and the job then ends every child still running. The processes a child
// starts are not in it.
HANDLE jobEndingWithUs() {
  static HANDLE job = [] {
    HANDLE made = CreateJobObjectW(nullptr, nullptr);
    if (!made) return made;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
    if (!SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(made);
      return HANDLE{nullptr};
    }
    return made;
  }();
  return job;
}

BOOL WINAPI onStopEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  stopSignal = SIGINT;
  return TRUE;  // the children end by it themselves; we wait for them
}

}  // namespace

void ChildProcesses::start(std::size_t key, const std::string& program,
                           const ArgumentsFor& argumentsFor, ChildStreams streams, bool,
                           bool held) {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE ours = nullptr;
  HANDLE theirs = nullptr;
  if (!CreatePipe(&ours, &theirs, &inherited, kChannelCapacity)) {
    throw systemError("cannot make a pipe");
  }
  SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
  HANDLE ourWord = INVALID_HANDLE_VALUE;
  HANDLE theirWord = INVALID_HANDLE_VALUE;
  if (held && !CreatePipe(&theirWord, &ourWord, &inherited, 0)) {
    CloseHandle(ours);
    CloseHandle(theirs);
    throw systemError("cannot make a pipe");
  }
  if (held) SetHandleInformation(ourWord, HANDLE_FLAG_INHERIT, 0);
  std::string channel = std::to_string(reinterpret_cast<std::uintptr_t>(theirs));
  if (held)
    channel = heldChannel(channel, std::to_string(reinterpret_cast<std::uintptr_t>(theirWord)));
  HANDLE input = inheritableCopyOf(GetStdHandle(STD_INPUT_HANDLE));
  HANDLE output = streamHandle(streams.output, STD_OUTPUT_HANDLE);
  HANDLE error = streamHandle(streams.error, STD_ERROR_HANDLE);
  std::wstring commandLine = quotedArgument(widened(program));
  for (const std::string& argument : argumentsFor(channel)) {
    commandLine += L" " + quotedArgument(widened(argument));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  PROCESS_INFORMATION process{};
  // Started suspended, so that it runs no code before it is in the job.
  BOOL started = CreateProcessW(widened(program).c_str(), commandLine.data(), nullptr, nullptr,
                                TRUE, CREATE_SUSPENDED, nullptr, nullptr, &startup, &process);
  DWORD startError = GetLastError();
  for (HANDLE handle : {theirs, theirWord, input, output, error}) {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  if (!started) {
    CloseHandle(ours);
    if (ourWord != INVALID_HANDLE_VALUE) CloseHandle(ourWord);
    SetLastError(startError);
    throw systemError("cannot start " + program);
  }
  // A job that cannot be made or joined (an older Windows inside a job of its own) leaves
  // the child to end by itself.
  if (HANDLE job = jobEndingWithUs()) AssignProcessToJobObject(job, process.hProcess);
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  running_.emplace(process.hProcess, Running{key,
                                             reinterpret_cast<std::intptr_t>(ours),
                                             {},
                                             reinterpret_cast<std::intptr_t>(ourWord)});
}

namespace {

bool hasWord(std::intptr_t word) { return reinterpret_cast<HANDLE>(word) != INVALID_HANDLE_VALUE; }

void tellWord(std::intptr_t& word, bool write) {
  HANDLE pipe = reinterpret_cast<HANDLE>(word);
  const char told = write ? kWriteOutputs : kWriteNothing;
  DWORD written = 0;
  WriteFile(pipe, &told, 1, &written, nullptr);
  CloseHandle(pipe);
  word = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
}

}  // namespace

// Other children may hold the write end too, so only what is there is read, never until the
// end.
void ChildProcesses::drain(Running& running, const ProgressHeard& heard,
                           const WaitingHeard& waiting) {
  HANDLE pipe = reinterpret_cast<HANDLE>(running.channel);
  char buffer[4096];
  DWORD available = 0;
  DWORD got = 0;
  while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
         ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) &&
         got > 0) {
    take(running, {buffer, got}, heard, waiting);
  }
}

ChildEnd ChildProcesses::waitForOne(const ProgressHeard& heard, const WaitingHeard& waiting) {
  std::vector<HANDLE> handles;
  for (const auto& [handle, running] : running_) handles.push_back(handle);
  DWORD which = WAIT_TIMEOUT;
  while (which == WAIT_TIMEOUT) {
    which = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                   kDrainInterval);
    for (auto& [handle, running] : running_) drain(running, heard, waiting);
    if (std::optional<std::chrono::milliseconds> left = stopGraceLeft();
        left && left->count() == 0) {
      killSent = kKilledAfterGrace;
      for (HANDLE child : handles)
        TerminateProcess(child, static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    }
  }
  if (which >= WAIT_OBJECT_0 + handles.size()) throw systemError("cannot wait for a run");
  HANDLE ended = handles[which - WAIT_OBJECT_0];
  DWORD status = 1;
  GetExitCodeProcess(ended, &status);
  CloseHandle(ended);
  Running running = std::move(running_.at(ended));
  running_.erase(ended);
  CloseHandle(reinterpret_cast<HANDLE>(running.channel));
  if (hasWord(running.word)) CloseHandle(reinterpret_cast<HANDLE>(running.word));
  ToldAccount told = running.told.account();
  removeLeftFiles(told);
  if (status == static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) {
    return {running.key, -1, SIGINT, std::move(told), killSent != 0};
  }
  return {running.key, static_cast<int>(status), 0, std::move(told)};
}

StopSignalsPassedOn::StopSignalsPassedOn() { SetConsoleCtrlHandler(onStopEvent, TRUE); }
StopSignalsPassedOn::~StopSignalsPassedOn() { SetConsoleCtrlHandler(onStopEvent, FALSE); }
void StopSignalsPassedOn::passOnReceived() {}
void StopSignalsPassedOn::endAsStopped() {
  if (stopSignal != 0) ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}
#else
namespace {

// The descriptors a child finds its channel at, past the standard streams, and when held
// the pipe it reads its starter's word from.
constexpr int kChildChannel = 3;
constexpr int kChildWord = 4;

bool hasWord(std::intptr_t word) { return word >= 0; }

void tellWord(std::intptr_t& word, bool write) {
  const char told = write ? kWriteOutputs : kWriteNothing;
  (void)!::write(static_cast<int>(word), &told, 1);
  ::close(static_cast<int>(word));
  word = -1;
}

// The running children's process ids, for a signal handler to pass a signal on to.
SignalSlots<long> runningChildIds;

void signalRunningChildren(int signal) {
  runningChildIds.forEach([signal](long id) { ::kill(static_cast<pid_t>(id), signal); });
}

void passOn(int signal) {
  signalRunningChildren(signal);
  signalRunningChildren(SIGCONT);
}

void endRunningChildren(std::sig_atomic_t why) {
  if (killSent == 0) killSent = why;
  signalRunningChildren(SIGKILL);
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previousActions[std::size(kStopSignals)];

// A pipe a byte is written to each time a child ends or a stop signal comes, so that waiting
// for the channels to have something to read also wakes then.
int childEnded[2] = {-1, -1};

void wakeWaiting() {
  int saved = errno;
  (void)!::write(childEnded[1], "", 1);
  errno = saved;
}

void onChildEnded(int) { wakeWaiting(); }

// The first stop signal is passed on; a second ends the children.
void onStopSignal(int signal) {
  if (stopSignal == 0) {
    stopSignal = signal;
    passOn(signal);
  } else {
    endRunningChildren(kKilledAtSecondSignal);
  }
  wakeWaiting();
}

// Throws std::runtime_error when it cannot.
void noticeChildrenEnding() {
  if (childEnded[0] >= 0) return;
  if (::pipe2(childEnded, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  struct sigaction action {};
  action.sa_handler = onChildEnded;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  ::sigaction(SIGCHLD, &action, nullptr);
}

}  // namespace

void ChildProcesses::start(std::size_t key, const std::string& program,
                           const ArgumentsFor& argumentsFor, ChildStreams streams, bool hugePages,
                           bool held) {
  noticeChildrenEnding();
  // Close-on-exec, so that no other child holds the write end; never blocking, so that the
  // run can drop what it need not tell and the starter reads only what there is.
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  ::fcntl(channel[0], F_SETPIPE_SZ, static_cast<int>(kChannelCapacity));
  // The child's end of the word past the numbers the child's ends are given, so that giving
  // the channel its number never overwrites it.
  int word[2] = {-1, -1};
  if (held && ::pipe2(word, O_CLOEXEC) == 0 && word[0] <= kChildWord) {
    int moved = ::fcntl(word[0], F_DUPFD_CLOEXEC, kChildWord + 1);
    ::close(word[0]);
    word[0] = moved;
  }
  if (held && (word[0] < 0 || word[1] < 0)) {
    for (int fd : {channel[0], channel[1], word[0], word[1]}) {
      if (fd >= 0) ::close(fd);
    }
    throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams.output >= 0) posix_spawn_file_actions_adddup2(&actions, streams.output, 1);
  if (streams.error >= 0) posix_spawn_file_actions_adddup2(&actions, streams.error, 2);
  posix_spawn_file_actions_adddup2(&actions, channel[1], kChildChannel);
  if (held) posix_spawn_file_actions_adddup2(&actions, word[0], kChildWord);
  std::vector<std::string> arguments =
      argumentsFor(held ? heldChannel(std::to_string(kChildChannel), std::to_string(kChildWord))
                        : std::to_string(kChildChannel));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment = runEnvironment(hugePages);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(channel[1]);
  if (word[0] >= 0) ::close(word[0]);
  if (error != 0) {
    ::close(channel[0]);
    if (word[1] >= 0) ::close(word[1]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
  }
  runningChildIds.add(pid);
  running_.emplace(pid, Running{key, channel[0], {}, word[1]});
}

// A process the child started may hold the write end still, so only what is there is read.
void ChildProcesses::drain(Running& running, const ProgressHeard& heard,
                           const WaitingHeard& waiting) {
  char buffer[4096];
  while (running.channel >= 0) {
    ssize_t got = ::read(static_cast<int>(running.channel), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return;  // nothing more for now
    if (got == 0) {
      ::close(static_cast<int>(running.channel));
      running.channel = -1;
      return;
    }
    take(running, {buffer, static_cast<std::size_t>(got)}, heard, waiting);
  }
}

ChildEnd ChildProcesses::waitForOne(const ProgressHeard& heard, const WaitingHeard& waiting) {
  if (running_.empty()) throw std::runtime_error("cannot wait for a run: none is running");
  for (;;) {
    // The wake-ups so far, taken before the children are asked, so that one ending after
    // they were asked wakes the poll.
    char wakeUps[64];
    while (::read(childEnded[0], wakeUps, sizeof wakeUps) > 0) {
    }
    for (auto child = running_.begin(); child != running_.end(); ++child) {
      int status = 0;
      pid_t pid = -1;
      do {
        pid = ::waitpid(child->first, &status, WNOHANG);
      } while (pid < 0 && errno == EINTR);
      if (pid == child->first) {
        Running running = std::move(child->second);
        running_.erase(child);
        return reaped(pid, status, std::move(running), heard, waiting);
      }
      if (pid < 0) {
        throw std::runtime_error(std::string("cannot wait for a run: ") + std::strerror(errno));
      }
    }
    // Children that outlive the grace after a stop are ended.
    int timeout = -1;
    if (std::optional<std::chrono::milliseconds> left = stopGraceLeft()) {
      if (left->count() == 0) {
        endRunningChildren(kKilledAfterGrace);
      } else {
        timeout = static_cast<int>(std::min<long long>(left->count(), 60000));
      }
    }
    // Each child's channel, then the children's ending.
    std::vector<pollfd> watched;
    for (const auto& [pid, running] : running_) {
      watched.push_back({static_cast<int>(running.channel), POLLIN, 0});
    }
    watched.push_back({childEnded[0], POLLIN, 0});
    if (::poll(watched.data(), watched.size(), timeout) < 0 && errno != EINTR) {
      throw std::runtime_error(std::string("cannot wait for a run: ") + std::strerror(errno));
    }
    std::size_t next = 0;
    for (auto& [pid, running] : running_) {
      if (watched[next++].revents != 0) drain(running, heard, waiting);
    }
  }
}

ChildEnd ChildProcesses::reaped(int pid, int status, Running running, const ProgressHeard& heard,
                                const WaitingHeard& waiting) {
  runningChildIds.remove(pid);
  drain(running, heard, waiting);
  if (running.channel >= 0) ::close(static_cast<int>(running.channel));
  if (hasWord(running.word)) ::close(static_cast<int>(running.word));
  ToldAccount told = running.told.account();
  removeLeftFiles(told);
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    return {running.key, -1, signal, std::move(told), killSent != 0 && signal == SIGKILL};
  }
  return {running.key, WEXITSTATUS(status), 0, std::move(told)};
}

StopSignalsPassedOn::StopSignalsPassedOn() {
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(kStopSignals[i], nullptr, &previousActions[i]);
    if (previousActions[i].sa_handler != SIG_IGN) ::sigaction(kStopSignals[i], &action, nullptr);
  }
}

StopSignalsPassedOn::~StopSignalsPassedOn() {
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    ::sigaction(kStopSignals[i], &previousActions[i], nullptr);
  }
}

void StopSignalsPassedOn::passOnReceived() {
  if (killSent != 0) {
    endRunningChildren(killSent);
  } else if (stopSignal != 0) {
    passOn(stopSignal);
  }
}

void StopSignalsPassedOn::endAsStopped() {
  if (stopSignal == 0) return;
  std::signal(stopSignal, SIG_DFL);
  std::raise(stopSignal);
}
#endif

int StopSignalsPassedOn::received() { return stopSignal; }

void ChildProcesses::take(Running& running, std::string_view bytes, const ProgressHeard& heard,
                          const WaitingHeard& waiting) {
  const bool wasHeld = running.told.account().held;
  if (running.told.take(bytes) && heard) heard(running.key, running.told.account().progress);
  if (!wasHeld && running.told.account().held && hasWord(running.word) && waiting) {
    waiting(running.key);
  }
}

void ChildProcesses::letWrite(std::size_t key, bool write) {
  for (auto& [id, running] : running_) {
    if (running.key == key && hasWord(running.word)) tellWord(running.word, write);
  }
}

ChildProcesses::~ChildProcesses() {
  while (!running_.empty()) {
    try {
      waitForOne();
    } catch (const std::runtime_error&) {
      break;
    }
  }
}

}  // namespace ufhost
