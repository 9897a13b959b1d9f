#include "system_calls.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace ufhost {
namespace {

// Must run straight after the failed call, before another one overwrites errno.
std::error_code lastErrno() { return {errno, std::generic_category()}; }

#if defined(_WIN32)
std::error_code lastWindowsError() {
  return {static_cast<int>(GetLastError()), std::system_category()};
}

std::wstring widened(const std::string& path) {
  // The size counts the terminating null, which the resize below drops: "ab" gives 3, then 2
  // characters. A failed conversion gives 0, raised to 1 so that the resize cannot underflow, and
  // ends as an empty string.
  int size = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(size, 1)), L'\0');
  MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), size);
  wide.resize(wide.size() - 1);
  return wide;
}

std::error_code createNew(const std::string& path, int& fd) {
  // Without _O_BINARY each \n written would become \r\n.
  fd = _open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
  return fd < 0 ? lastErrno() : std::error_code();
}
std::error_code writeSome(int fd, const char* data, std::size_t size, std::size_t& written) {
  // _write reports its count as an int, so one call is capped at 1 GiB; append loops over the
  // rest, and 3 GiB take at least three calls.
  int result = _write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
  if (result < 0) return lastErrno();
  written = static_cast<std::size_t>(result);
  return {};
}
std::error_code flushToDisk(int fd) { return _commit(fd) != 0 ? lastErrno() : std::error_code(); }
std::error_code closeFile(int fd) { return _close(fd) != 0 ? lastErrno() : std::error_code(); }
// The full path of a file; Wine's ReplaceFileW refuses relative names (ERROR_DIRECTORY).
std::wstring fullPath(const std::wstring& path) {
  DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  // On success the length leaves out the null and is below size; a length of size or more means
  // the path outgrew the buffer between the two calls, and the name is used as given.
  if (length == 0 || length >= size) return path;
  full.resize(length);
  return full;
}

// ReplaceFileW keeps the replaced file's attributes and security. Anything else is moved in
// with write-through, which also stands for the folder's sync.
std::error_code replaceFile(const std::string& from, const std::string& to) {
  std::wstring source = fullPath(widened(from)), destination = fullPath(widened(to));
  DWORD attributes = GetFileAttributesW(destination.c_str());
  bool existingFile =
      attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  if (existingFile ? ReplaceFileW(destination.c_str(), source.c_str(), nullptr, 0, nullptr, nullptr)
                   : MoveFileExW(source.c_str(), destination.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return {};
  }
  return lastWindowsError();
}
std::error_code syncFolder(const std::string&) { return {}; }
#else
std::error_code createNew(const std::string& path, int& fd) {
  fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  return fd < 0 ? lastErrno() : std::error_code();
}
std::error_code writeSome(int fd, const char* data, std::size_t size, std::size_t& written) {
  ssize_t result = ::write(fd, data, size);
  if (result < 0) return lastErrno();
  written = static_cast<std::size_t>(result);
  return {};
}
std::error_code flushToDisk(int fd) { return ::fsync(fd) != 0 ? lastErrno() : std::error_code(); }
std::error_code closeFile(int fd) { return ::close(fd) != 0 ? lastErrno() : std::error_code(); }
std::error_code replaceFile(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) != 0 ? lastErrno() : std::error_code();
}
std::error_code syncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lastErrno();
  std::error_code error = ::fsync(fd) != 0 ? lastErrno() : std::error_code();
  ::close(fd);
  return error;
}
#endif

}  // namespace

const SystemCalls& realSystemCalls() {
  static const SystemCalls calls{createNew, writeSome,   flushToDisk,
                                 closeFile, replaceFile, syncFolder};
  return calls;
}

SystemCalls& stagedFileCalls() {
  // A copy, so that replacing an entry leaves realSystemCalls as it was.
  static SystemCalls calls = realSystemCalls();
  return calls;
}

}  // namespace ufhost
