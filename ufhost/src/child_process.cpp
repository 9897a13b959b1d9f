#include "child_process.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;
#endif

namespace ufhost {
namespace {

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
                           const std::vector<std::string>& arguments, const std::string& outputFile,
                           const std::string& errorFile) {
  HANDLE output = inheritedFile(outputFile);
  HANDLE error = INVALID_HANDLE_VALUE;
  try {
    error = inheritedFile(errorFile);
  } catch (const std::runtime_error&) {
    CloseHandle(output);
    throw;
  }
  std::wstring commandLine = quotedArgument(widened(program));
  for (const std::string& argument : arguments)
    commandLine += L" " + quotedArgument(widened(argument));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output;
  startup.hStdError = error;
  PROCESS_INFORMATION process{};
  BOOL started = CreateProcessW(widened(program).c_str(), commandLine.data(), nullptr, nullptr,
                                TRUE, 0, nullptr, nullptr, &startup, &process);
  DWORD startError = GetLastError();
  CloseHandle(output);
  CloseHandle(error);
  if (!started) {
    SetLastError(startError);
    throw systemError("cannot start " + program);
  }
  CloseHandle(process.hThread);
  running_.emplace(process.hProcess, key);
}

ChildEnd ChildProcesses::waitForOne() {
  std::vector<HANDLE> handles;
  for (const auto& [handle, key] : running_) handles.push_back(handle);
  DWORD which =
      WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
  if (which >= WAIT_OBJECT_0 + handles.size()) throw systemError("cannot wait for a part's run");
  HANDLE ended = handles[which - WAIT_OBJECT_0];
  DWORD status = 1;
  GetExitCodeProcess(ended, &status);
  CloseHandle(ended);
  std::size_t key = running_.at(ended);
  running_.erase(ended);
  return {key, static_cast<int>(status), 0};
}
#else
void ChildProcesses::start(std::size_t key, const std::string& program,
                           const std::vector<std::string>& arguments, const std::string& outputFile,
                           const std::string& errorFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  constexpr int kNewFile = O_WRONLY | O_CREAT | O_TRUNC;
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), kNewFile, 0666);
  posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), kNewFile, 0666);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
  running_.emplace(pid, key);
}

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
  std::size_t key = found->second;
  running_.erase(found);
  if (WIFSIGNALED(status)) return {key, -1, WTERMSIG(status)};
  return {key, WEXITSTATUS(status), 0};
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
