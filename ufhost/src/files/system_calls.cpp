/*
 * Gives each file operation one signature on Windows and POSIX, with failures returned as
 * std::error_code so that callers can test portable conditions such as file_exists.
 * realSystemCalls gathers the functions in a constant table, and stagedFileCalls hands out a
 * changeable copy, through which an operation can be swapped. Partial writes and interrupted calls
 * are passed back as they are; repeating them is the caller's part.
 */
#include "system_calls.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "regular_file.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/file.h>
#include <unistd.h>
#endif

namespace ufhost {
namespace {

// Must be called right after the failing call, before another one overwrites errno. The generic
// category makes the value comparable with std::errc.
std::error_code lastErrno() { return {errno, std::generic_category()}; }

#if defined(_WIN32)
std::error_code lastWindowsError() {
  return {static_cast<int>(GetLastError()), std::system_category()};
}

std::wstring widened(const std::string& path) {
  // The length -1 makes the size include the terminator: "ab" gives 3, and the resize below cuts
  // it back to 2. A failed conversion gives 0, which max raises to 1, so the result is an empty
  // string.
  int size = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(size, 1)), L'\0');
  MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), size);
  wide.resize(wide.size() - 1);
  return wide;
}

std::error_code createNew(const std::string& path, int& fd) {
  // _O_EXCL makes a taken name fail instead of opening another's file, and _O_BINARY keeps line
  // feeds from becoming CR LF.
  fd = _open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
  return fd < 0 ? lastErrno() : std::error_code();
}
std::error_code writeSome(int fd, const char* data, std::size_t size, std::size_t& written) {
  // _write returns an int, so a piece is capped at 1 GiB, which fits one; the caller's loop offers
  // the rest.
  int result = _write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
  if (result < 0) return lastErrno();
  written = static_cast<std::size_t>(result);
  return {};
}
std::error_code flushToDisk(int fd) { return _commit(fd) != 0 ? lastErrno() : std::error_code(); }
std::error_code closeFile(int fd) { return _close(fd) != 0 ? lastErrno() : std::error_code(); }
// The full path of a file; Wine's ReplaceFileW refuses relative names (ERROR_DIRECTORY).
std::wstring fullPath(const std::wstring& path) {
  // The first call returns the size with the terminator, the second the length without it: 5 and
  // then 4 for C:\a. A length not below the size means the buffer no longer suffices, and the path
  // is used as given.
  DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return path;
  full.resize(length);
  return full;
}

// Moved with write-through, which also stands for the folder's sync. A move asks for delete
// access to `from` only, which every handle open on it must share (the part lock's does).
std::error_code moveOver(const std::string& from, const std::string& to) {
  if (MoveFileExW(fullPath(widened(from)).c_str(), fullPath(widened(to)).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return {};
  }
  return lastWindowsError();
}
// ReplaceFileW keeps the replaced file's attributes and security, and shares the replaced file
// with any handle open on it; it opens the replacement unshared, so that no handle may be open
// on that. Anything but an existing file is moved in.
std::error_code replaceFile(const std::string& from, const std::string& to) {
  std::wstring source = fullPath(widened(from)), destination = fullPath(widened(to));
  DWORD attributes = GetFileAttributesW(destination.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return moveOver(from, to);
  }
  if (ReplaceFileW(destination.c_str(), source.c_str(), nullptr, 0, nullptr, nullptr)) return {};
  return lastWindowsError();
}
std::error_code syncFolder(const std::string&) { return {}; }
std::error_code moveToNewName(const std::string& from, const std::string& to) {
  if (MoveFileExW(fullPath(widened(from)).c_str(), fullPath(widened(to)).c_str(),
                  MOVEFILE_WRITE_THROUGH)) {
    return {};
  }
  DWORD error = GetLastError();
  // Without MOVEFILE_REPLACE_EXISTING a taken name is an error. Both codes for it become
  // file_exists, on which commitUnderNewName goes on to the next name.
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
    return std::make_error_code(std::errc::file_exists);
  }
  return {static_cast<int>(error), std::system_category()};
}
// The lock covers one byte far beyond any part's end, so that reading the file is not blocked.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
std::error_code lockExclusive(const RegularFile& file) {
  OVERLAPPED at{};
  // This is the upper half of the 64-bit offset, so the locked byte lies at 0x7FFFFFFF00000000;
  // Windows allows locks past a file's end.
  at.OffsetHigh = kLockOffsetHigh;
  if (LockFileEx(static_cast<HANDLE>(file.handle()),
                 LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return {};
  }
  DWORD error = GetLastError();
  // A lock held elsewhere is reported as the same condition that flock's EWOULDBLOCK gives on
  // POSIX.
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
    return std::make_error_code(std::errc::operation_would_block);
  }
  return {static_cast<int>(error), std::system_category()};
}
std::error_code identify(const RegularFile& file, RegularFile::Identity& identity) {
  const auto handle = static_cast<HANDLE>(file.handle());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return lastWindowsError();
  identity.device = info.dwVolumeSerialNumber;
  // Widened before the shift, as shifting a 32-bit value by 32 is undefined. High 1 and low 2 give
  // 0x100000002.
  identity.file = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  identity.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  identity.modified = (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                      info.ftLastWriteTime.dwLowDateTime;
  FILE_BASIC_INFO basic{};
  // If this query fails, `changed` keeps the value the caller passed in and the call still
  // succeeds.
  if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    identity.changed = static_cast<std::uint64_t>(basic.ChangeTime.QuadPart);
  }
  return {};
}
#else
std::error_code createNew(const std::string& path, int& fd) {
  // O_EXCL refuses any existing name, even a dangling link. The umask reduces 0666; seal later
  // applies the mode of a file being replaced. O_CLOEXEC keeps the descriptor out of programs
  // started meanwhile.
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
  // Rename swaps the name in one step but only within a file system; across two it gives EXDEV,
  // the cross_device_link on which moveFrom turns to copying.
  return std::rename(from.c_str(), to.c_str()) != 0 ? lastErrno() : std::error_code();
}
// A rename keeps the file as it is, and an open file is renamed as any other.
std::error_code moveOver(const std::string& from, const std::string& to) {
  return replaceFile(from, to);
}
std::error_code syncFolder(const std::string& folder) {
  // A new name is recorded in the folder, not in the file, so the folder needs its own fsync for a
  // rename to outlast a crash.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lastErrno();
  // The error is taken before the close, which could change errno.
  std::error_code error = ::fsync(fd) != 0 ? lastErrno() : std::error_code();
  ::close(fd);
  return error;
}
// A second name, then the first removed, where the system cannot rename without replacing.
std::error_code linkThenUnlink(const std::string& from, const std::string& to) {
  // link fails when `to` exists, which is what keeps this path from replacing a file.
  if (::link(from.c_str(), to.c_str()) != 0) return lastErrno();
  ::unlink(from.c_str());
  return {};
}
std::error_code moveToNewName(const std::string& from, const std::string& to) {
#if defined(__linux__)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL means the file system does not support the flag and ENOSYS that the kernel lacks the
  // call; only these lead to the fallback, while EEXIST and others are returned.
  if (errno != EINVAL && errno != ENOSYS) return lastErrno();
#endif
  return linkThenUnlink(from, to);
}
std::error_code lockExclusive(const RegularFile& file) {
  // LOCK_NB returns at once instead of waiting. The lock belongs to the open file, and goes when
  // its last descriptor is closed.
  return ::flock(file.descriptor(), LOCK_EX | LOCK_NB) != 0 ? lastErrno() : std::error_code();
}
std::error_code identify(const RegularFile& file, RegularFile::Identity& identity) {
  struct stat status {};
  if (::fstat(file.descriptor(), &status) != 0) return lastErrno();
  identity.device = status.st_dev;
  identity.file = status.st_ino;
  identity.size = static_cast<std::uint64_t>(status.st_size);
  // Seconds and nanoseconds are joined into one count: 5 s and 7 ns give 5000000007.
  identity.modified = static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1000000000u +
                      static_cast<std::uint64_t>(status.st_mtim.tv_nsec);
  // This time also moves when the mode or link count changes, and unlike the modification time it
  // cannot be set by a program.
  identity.changed = static_cast<std::uint64_t>(status.st_ctim.tv_sec) * 1000000000u +
                     static_cast<std::uint64_t>(status.st_ctim.tv_nsec);
  return {};
}
#endif

}  // namespace

const SystemCalls& realSystemCalls() {
  // Filled by position, so the order must match the members of SystemCalls; functions of equal
  // signature, such as replaceFile and moveOver, could be exchanged without a compile error.
  static const SystemCalls calls{createNew, writeSome,  flushToDisk,   closeFile,     replaceFile,
                                 moveOver,  syncFolder, moveToNewName, lockExclusive, identify};
  return calls;
}

SystemCalls& stagedFileCalls() {
  // Copied once, on first use. A changed entry affects all later calls in the process, and
  // changing one is not synchronised with other threads.
  static SystemCalls calls = realSystemCalls();
  return calls;
}

}  // namespace ufhost
