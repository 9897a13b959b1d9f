#include "child_process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "signal_slots.h"

#if defined(_WIN32)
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

// What a child tells its parent is one line; more than a pipe holds at once is cut off.
constexpr std::size_t kMostTold = 4096;

#if !defined(_WIN32)
// The running children's process ids, for a signal handler to pass a signal on to.
SignalSlots<long, 1024> runningChildIds;
#endif

#if defined(_WIN32)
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

std::runtime_error systemError(const std::string& what);

// A new file the child writes to as one of its standard streams.
HANDLE inheritedFile(const std::string& path) {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE file = CreateFileW(widened(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw systemError("cannot create " + path);
  return file;
}

std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + ": " +
                            std::system_category().message(static_cast<int>(GetLastError())));
}
#endif

}  // namespace

#if defined(_WIN32)
void ChildProcesses::start(std::size_t key, const std::string& program,
                           const ArgumentsFor& argumentsFor, const std::string& outputFile,
                           const std::string& errorFile) {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE ours = nullptr;
  HANDLE theirs = nullptr;
  if (!CreatePipe(&ours, &theirs, &inherited, kMostTold)) throw systemError("cannot make a pipe");
  SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
  HANDLE output = INVALID_HANDLE_VALUE;
  HANDLE error = INVALID_HANDLE_VALUE;
  auto closeAll = [&] {
    for (HANDLE handle : {theirs, output, error}) {
      if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
  };
  try {
    output = inheritedFile(outputFile);
    error = inheritedFile(errorFile);
  } catch (const std::runtime_error&) {
    closeAll();
    CloseHandle(ours);
    throw;
  }
  std::wstring commandLine = quotedArgument(widened(program));
  for (const std::string& argument :
       argumentsFor(std::to_string(reinterpret_cast<std::uintptr_t>(theirs)))) {
    commandLine += L" " + quotedArgument(widened(argument));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output;
  startup.hStdError = error;
  PROCESS_INFORMATION process{};
  BOOL started = CreateProcessW(widened(program).c_str(), commandLine.data(), nullptr, nullptr,
                                TRUE, 0, nullptr, nullptr, &startup, &process);
  DWORD startError = GetLastError();
  closeAll();
  if (!started) {
    CloseHandle(ours);
    SetLastError(startError);
    throw systemError("cannot start " + program);
  }
  CloseHandle(process.hThread);
  running_.emplace(process.hProcess, Running{key, reinterpret_cast<std::intptr_t>(ours)});
}

namespace {

// What the ended child left in the pipe. Other children may hold its write end too, so
// only what is there is read, never until the end.
std::string toldThrough(HANDLE pipe) {
  DWORD available = 0;
  std::string told;
  if (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    told.resize(available);
    DWORD read = 0;
    if (!ReadFile(pipe, told.data(), available, &read, nullptr)) read = 0;
    told.resize(read);
  }
  CloseHandle(pipe);
  return told;
}

}  // namespace

ChildEnd ChildProcesses::waitForOne() {
  std::vector<HANDLE> handles;
  for (const auto& [handle, running] : running_) handles.push_back(handle);
  DWORD which =
      WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
  if (which >= WAIT_OBJECT_0 + handles.size()) throw systemError("cannot wait for a part's run");
  HANDLE ended = handles[which - WAIT_OBJECT_0];
  DWORD status = 1;
  GetExitCodeProcess(ended, &status);
  CloseHandle(ended);
  Running running = running_.at(ended);
  running_.erase(ended);
  return {running.key, static_cast<int>(status), 0,
          toldThrough(reinterpret_cast<HANDLE>(running.channel))};
}

void tellParent(const std::string& channel, const std::string& text) {
  HANDLE pipe = reinterpret_cast<HANDLE>(
      static_cast<std::uintptr_t>(std::strtoull(channel.c_str(), nullptr, 10)));
  if (GetFileType(pipe) != FILE_TYPE_PIPE) return;
  DWORD written = 0;
  WriteFile(pipe, text.data(), static_cast<DWORD>(std::min(text.size(), kMostTold)), &written,
            nullptr);
  CloseHandle(pipe);
}

// A console's Ctrl-C reaches every process attached to it; nothing to pass on.
void signalRunningChildren(int) {}
#else
namespace {

// The descriptor a child finds its channel at, past the standard streams.
constexpr int kChildChannel = 3;

}  // namespace

void ChildProcesses::start(std::size_t key, const std::string& program,
                           const ArgumentsFor& argumentsFor, const std::string& outputFile,
                           const std::string& errorFile) {
  // Close-on-exec, so that no other child holds the write end and the read ends at its exit.
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  constexpr int kNewFile = O_WRONLY | O_CREAT | O_TRUNC;
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), kNewFile, 0666);
  posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), kNewFile, 0666);
  posix_spawn_file_actions_adddup2(&actions, channel[1], kChildChannel);
  std::vector<std::string> arguments = argumentsFor(std::to_string(kChildChannel));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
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

namespace {

std::string toldThrough(int pipe) {
  std::string told;
  char buffer[512];
  for (;;) {
    ssize_t got = ::read(pipe, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || told.size() >= kMostTold) break;
    told.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe);
  return told;
}

}  // namespace

ChildEnd ChildProcesses::waitForOne() {
  int status = 0;
  pid_t pid = -1;
  do {
    pid = ::waitpid(-1, &status, 0);
  } while (pid < 0 && errno == EINTR);
  auto found = running_.find(pid);
  if (found == running_.end()) {
    throw std::runtime_error(std::string("cannot wait for a part's run: ") + std::strerror(errno));
  }
  runningChildIds.remove(pid);
  Running running = found->second;
  running_.erase(found);
  std::string told = toldThrough(static_cast<int>(running.channel));
  if (WIFSIGNALED(status)) return {running.key, -1, WTERMSIG(status), told};
  return {running.key, WEXITSTATUS(status), 0, told};
}

void tellParent(const std::string& channel, const std::string& text) {
  int fd = std::atoi(channel.c_str());
  struct stat what {};
  if (fd < 0 || ::fstat(fd, &what) != 0 || !S_ISFIFO(what.st_mode)) return;
  std::size_t size = std::min(text.size(), kMostTold);
  while (::write(fd, text.data(), size) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

void signalRunningChildren(int signal) {
  runningChildIds.forEach([signal](long id) { ::kill(static_cast<pid_t>(id), signal); });
}
#endif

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
