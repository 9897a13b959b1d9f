/*
 * Starts child processes, each with a pipe back to its starter, and turns the end of each into a
 * ChildEnd: a status or a signal, plus what the child told. In the child, openChannelToParent
 * takes the channel's number and tellParent then sends records through it. The starter reads them
 * in waitForOne, once the child has ended, and removes the staged files they name. While a
 * StopSignalsPassedOn exists, a stop signal is noted in stopSignal instead of ending the starter,
 * which can then still collect its children.
 */
#include "child_process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <system_error>

#include "signal_slots.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace ufhost {
namespace {

// What a run tells fits in a pipe's buffer: a few names and a line. The child never waits
// for room, and the starter reads only once the child has ended.
constexpr std::size_t kChannelCapacity = 65536;

// Records of a kind and a text, each ended by a NUL, which no file name holds.
ToldAccount accountOf(const std::string& told) {
  // Staged names add up, while a later outcome replaces an earlier one. Bytes after the last NUL
  // are left out, so a record cut short is never taken for a whole file name.
  ToldAccount account;
  std::size_t start = 0;
  for (std::size_t end; (end = told.find('\0', start)) != std::string::npos; start = end + 1) {
    // A NUL with nothing before it has no kind to read, and the length computed below would wrap
    // around.
    if (end == start) continue;
    std::string text = told.substr(start + 1, end - start - 1);
    switch (static_cast<Told>(told[start])) {
      case Told::staged:
        account.staged.push_back(std::move(text));
        break;
      case Told::calling:
        account.calling = true;
        break;
      case Told::returned:
        account.returned = true;
        break;
      case Told::renumbered:
        account.renumbered = true;
        break;
      case Told::outcome:
        account.outcome = std::move(text);
        break;
    }
  }
  return account;
}

// The text must hold no NUL: it would end the record early, and the rest would be read as a record
// of its own. The text is cut to 16384 bytes, a quarter of the channel, before the NUL is added,
// so even a shortened record is properly ended.
std::string recordOf(Told what, std::string_view text) {
  std::string record(1, static_cast<char>(what));
  record.append(text.substr(0, std::min(text.size(), kChannelCapacity / 4)));
  record += '\0';
  return record;
}

// The staged files a child left: ours to remove, since it can no longer.
void removeLeftFiles(const ToldAccount& account) {
  // A name that is no longer there, because the child renamed or removed the file, makes the call
  // fail, and that is passed over.
  for (const std::string& name : account.staged) {
#if defined(_WIN32)
    DeleteFileA(name.c_str());
#else
    ::unlink(name.c_str());
#endif
  }
}

// Statuses beyond a byte are easier to recognise in hex: -1073741819 becomes 0xC0000005.
std::string describedStatus(int status) {
  if (status >= 0 && status <= 255) return "exit status " + std::to_string(status);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(status));
  return std::string("exit status ") + hex;
}

std::string describedSignal(int signal) {
#if defined(_WIN32)
  return signal == SIGINT ? "Ctrl-C" : "signal " + std::to_string(signal);
#else
  const char* name = ::strsignal(signal);
  return "signal " + std::to_string(signal) + (name ? std::string(" (") + name + ")" : "");
#endif
}

// Zero until a stop signal arrives, and nothing sets it back. Handlers write it and ordinary code
// reads it, hence the volatile sig_atomic_t.
volatile std::sig_atomic_t stopSignal = 0;

}  // namespace

// Gives no reason when the child ended without a signal and the user function either returned or
// was never called; a nonzero status alone is not a reason here. A call without a return counts
// even at status 0, as when the user function itself ends the process.
std::optional<std::string> incompleteRunReason(const ChildEnd& end) {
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
  return "the run was ended by " + how + " before the user function was called; nothing was written";
}

#if defined(_WIN32)
namespace {

HANDLE parentChannel = INVALID_HANDLE_VALUE;

// The first conversion only measures. An empty text is handled apart because MultiByteToWideChar
// fails for a length of zero.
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
  // An empty argument must be quoted too, or it would vanish from the command line.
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
    // Before a quote, n backslashes become 2n+1: the doubled ones stand for themselves and the
    // last one escapes the quote. Before other characters they stay as they are.
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, L'\\');
  return quoted + L"\"";
}

// Reads GetLastError, so no other system call may come between the failure and this one.
std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + ": " +
                            std::system_category().message(static_cast<int>(GetLastError())));
}

// An inheritable copy of one of our handles, for a child's standard stream.
HANDLE inheritableCopyOf(HANDLE handle) {
  // A missing stream gives INVALID_HANDLE_VALUE, which start() knows not to close. Otherwise the
  // copy belongs to the caller.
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
  // A negative descriptor means that the child shares our own stream.
  if (fd < 0) return inheritableCopyOf(GetStdHandle(ours));
  HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  SetHandleInformation(file, HANDLE_FLAG_INHERIT, 0);
  return inheritableCopyOf(file);
}

// What the ended child left in the pipe. Other children may hold its write end too, so
// only what is there is read, never until the end.
std::string toldThrough(HANDLE pipe) {
  DWORD available = 0;
  std::string told;
  // PeekNamedPipe returns at once, whereas ReadFile on an empty pipe would wait for as long as
  // someone holds the write end.
  if (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    told.resize(available);
    DWORD read = 0;
    if (!ReadFile(pipe, told.data(), available, &read, nullptr)) read = 0;
    told.resize(read);
  }
  CloseHandle(pipe);
  return told;
}

BOOL WINAPI onStopEvent(DWORD event) {
  // FALSE leaves other events, such as the closing of the console, to the next handler.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  stopSignal = SIGINT;
  return TRUE;  // the children end by it themselves; we wait for them
}

}  // namespace

void ChildProcesses::start(std::size_t key, const std::string& program,
                           const ArgumentsFor& argumentsFor, ChildStreams streams) {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE ours = nullptr;
  HANDLE theirs = nullptr;
  if (!CreatePipe(&ours, &theirs, &inherited, kChannelCapacity)) {
    throw systemError("cannot make a pipe");
  }
  // The pipe was made inheritable at both ends; the read end must stay ours alone.
  SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
  HANDLE input = inheritableCopyOf(GetStdHandle(STD_INPUT_HANDLE));
  HANDLE output = streamHandle(streams.output, STD_OUTPUT_HANDLE);
  HANDLE error = streamHandle(streams.error, STD_ERROR_HANDLE);
  std::wstring commandLine = quotedArgument(widened(program));
  // An inherited handle has the same value in the child, so its number can travel as an argument.
  for (const std::string& argument :
       argumentsFor(std::to_string(reinterpret_cast<std::uintptr_t>(theirs)))) {
    commandLine += L" " + quotedArgument(widened(argument));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  PROCESS_INFORMATION process{};
  BOOL started = CreateProcessW(widened(program).c_str(), commandLine.data(), nullptr, nullptr,
                                TRUE, 0, nullptr, nullptr, &startup, &process);
  // Saved at once, since the CloseHandle calls below may overwrite it; it is put back before
  // systemError reads it.
  DWORD startError = GetLastError();
  // Closed whether or not the child started: it has inherited its own, and ours would otherwise
  // pass to the next child as well.
  for (HANDLE handle : {theirs, input, output, error}) {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  if (!started) {
    CloseHandle(ours);
    SetLastError(startError);
    throw systemError("cannot start " + program);
  }
  CloseHandle(process.hThread);
  running_.emplace(process.hProcess, Running{key, reinterpret_cast<std::intptr_t>(ours)});
}

// Needs at least one running child and no more than MAXIMUM_WAIT_OBJECTS; otherwise the wait fails
// and this throws.
ChildEnd ChildProcesses::waitForOne() {
  std::vector<HANDLE> handles;
  for (const auto& [handle, running] : running_) handles.push_back(handle);
  DWORD which =
      WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
  if (which >= WAIT_OBJECT_0 + handles.size()) throw systemError("cannot wait for a run");
  HANDLE ended = handles[which - WAIT_OBJECT_0];
  DWORD status = 1;
  GetExitCodeProcess(ended, &status);
  // From here on the handle's value serves only as a key. The entry must go before another
  // start(), since the system may give out the same value again.
  CloseHandle(ended);
  Running running = running_.at(ended);
  running_.erase(ended);
  ToldAccount told = accountOf(toldThrough(reinterpret_cast<HANDLE>(running.channel)));
  removeLeftFiles(told);
  // A process that Ctrl-C ends by default exits with this status. It is reported as SIGINT, so
  // that callers see the same thing on both platforms.
  if (status == static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) {
    return {running.key, -1, SIGINT, std::move(told)};
  }
  return {running.key, static_cast<int>(status), 0, std::move(told)};
}

void openChannelToParent(const std::string& channel) {
  HANDLE pipe = reinterpret_cast<HANDLE>(
      static_cast<std::uintptr_t>(std::strtoull(channel.c_str(), nullptr, 10)));
  for (DWORD standard : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    // A number that names a standard stream, or below something that is not a pipe, leaves the
    // channel closed, and tellParent then does nothing.
    if (pipe == GetStdHandle(standard)) return;
  }
  if (GetFileType(pipe) != FILE_TYPE_PIPE) return;
  // Not for the processes the user function may start.
  SetHandleInformation(pipe, HANDLE_FLAG_INHERIT, 0);
  parentChannel = pipe;
}

void tellParent(Told what, std::string_view text) {
  if (parentChannel == INVALID_HANDLE_VALUE) return;
  std::string record = recordOf(what, text);
  DWORD written = 0;
  WriteFile(parentChannel, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
}

StopSignalsPassedOn::StopSignalsPassedOn() { SetConsoleCtrlHandler(onStopEvent, TRUE); }
StopSignalsPassedOn::~StopSignalsPassedOn() { SetConsoleCtrlHandler(onStopEvent, FALSE); }
// Nothing to do here: the console sends its event to the children itself.
void StopSignalsPassedOn::passOnReceived() {}
void StopSignalsPassedOn::endAsStopped() {
  if (stopSignal != 0) ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}
#else
namespace {

// The descriptor a child finds its channel at, past the standard streams.
constexpr int kChildChannel = 3;

int parentChannel = -1;

// The running children's process ids, for a signal handler to pass a signal on to.
SignalSlots<long> runningChildIds;

// Also runs inside a signal handler, so it must keep to async-signal-safe calls such as kill, with
// no allocation and no locks.
void signalRunningChildren(int signal) {
  runningChildIds.forEach([signal](long id) { ::kill(static_cast<pid_t>(id), signal); });
}

// What the ended child left in the pipe, read without waiting: a process it started may
// hold the write end still.
std::string toldThrough(int pipe) {
  std::string told;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(pipe, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // Zero is the end of the pipe; a negative result includes EAGAIN, an empty pipe that someone
    // still holds open. The size limit keeps a process that goes on writing from holding us here.
    if (got <= 0 || told.size() >= kChannelCapacity) break;
    told.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe);
  return told;
}

void onStopSignal(int signal) {
  stopSignal = signal;
  signalRunningChildren(signal);
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Matches kStopSignals index by index. There is one set only, so two StopSignalsPassedOn must not
// exist at once: the second would save our own handler as the previous one.
struct sigaction previousActions[std::size(kStopSignals)];

}  // namespace

void ChildProcesses::start(std::size_t key, const std::string& program,
                           const ArgumentsFor& argumentsFor, ChildStreams streams) {
  // Close-on-exec, so that no other child holds the write end; never blocking, so that
  // neither side ever waits on the other.
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  ::fcntl(channel[0], F_SETPIPE_SZ, static_cast<int>(kChannelCapacity));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams.output >= 0) posix_spawn_file_actions_adddup2(&actions, streams.output, 1);
  if (streams.error >= 0) posix_spawn_file_actions_adddup2(&actions, streams.error, 2);
  // The channel goes last, since a stream given to us may itself be descriptor 3 and must be
  // copied before that number is overwritten.
  posix_spawn_file_actions_adddup2(&actions, channel[1], kChildChannel);
  std::vector<std::string> arguments = argumentsFor(std::to_string(kChildChannel));
  // Holds pointers into program and arguments, so both must stay unchanged until posix_spawn
  // returns.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno.
  int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(channel[1]);
  if (error != 0) {
    ::close(channel[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
  }
  runningChildIds.add(pid);
  running_.emplace(pid, Running{key, channel[0]});
}

// Every child of this process must be in running_: waitpid(-1) reaps whichever ends first, and an
// id not found there throws, as does having no child at all.
ChildEnd ChildProcesses::waitForOne() {
  int status = 0;
  pid_t pid = -1;
  do {
    pid = ::waitpid(-1, &status, 0);
  } while (pid < 0 && errno == EINTR);
  auto found = running_.find(pid);
  if (found == running_.end()) {
    throw std::runtime_error(std::string("cannot wait for a run: ") + std::strerror(errno));
  }
  // The id is free for reuse once the child is reaped, so it must leave the list before a signal
  // passed on could reach a stranger.
  runningChildIds.remove(pid);
  Running running = found->second;
  running_.erase(found);
  ToldAccount told = accountOf(toldThrough(static_cast<int>(running.channel)));
  removeLeftFiles(told);
  if (WIFSIGNALED(status)) return {running.key, -1, WTERMSIG(status), std::move(told)};
  return {running.key, WEXITSTATUS(status), 0, std::move(told)};
}

void openChannelToParent(const std::string& channel) {
  char* end = nullptr;
  long fd = std::strtol(channel.c_str(), &end, 10);
  struct stat what {};
  // Accepts only a whole number above the standard streams that names an open pipe. Anything else
  // leaves the process without a channel, and it runs on.
  if (end == channel.c_str() || *end != '\0' || fd <= 2 || fd > std::numeric_limits<int>::max() ||
      ::fstat(static_cast<int>(fd), &what) != 0 || !S_ISFIFO(what.st_mode)) {
    return;
  }
  // Not for the programs the user function may start.
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  int flags = ::fcntl(static_cast<int>(fd), F_GETFL);
  if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFL, flags | O_NONBLOCK);
  parentChannel = static_cast<int>(fd);
}

void tellParent(Told what, std::string_view text) {
  if (parentChannel < 0) return;
  std::string record = recordOf(what, text);
  // Retries only when interrupted. With no room in the pipe, write fails with EAGAIN and the
  // record is given up, so telling never holds up the run.
  while (::write(parentChannel, record.data(), record.size()) < 0 && errno == EINTR) {
  }
}

StopSignalsPassedOn::StopSignalsPassedOn() {
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(kStopSignals[i], nullptr, &previousActions[i]);
    // A signal that was ignored before, such as SIGHUP under nohup, stays ignored.
    if (previousActions[i].sa_handler != SIG_IGN) ::sigaction(kStopSignals[i], &action, nullptr);
  }
}

StopSignalsPassedOn::~StopSignalsPassedOn() {
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    ::sigaction(kStopSignals[i], &previousActions[i], nullptr);
  }
}

// A child spawned before the signal but added to runningChildIds after it was missed by the
// handler. Called after start(), this reaches it; children already signalled get the signal again.
void StopSignalsPassedOn::passOnReceived() {
  if (stopSignal != 0) signalRunningChildren(stopSignal);
}

void StopSignalsPassedOn::endAsStopped() {
  if (stopSignal == 0) return;
  // The default action must be back before the raise, so that the signal really ends us and our
  // own parent sees that it did.
  std::signal(stopSignal, SIG_DFL);
  std::raise(stopSignal);
}
#endif

int StopSignalsPassedOn::received() { return stopSignal; }

// Waits for the remaining children, so it can take as long as they run. Each success removes one
// entry. A failure ends the loop, since it could repeat forever and must not leave a destructor.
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
