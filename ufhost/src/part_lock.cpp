#include "part_lock.h"

#include <cerrno>
#include <cstring>

#include "part_file.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ufhost {
namespace {

const char* const kInUse =
    ": in use by another ufhost run rewriting it in place; wait for it to end";
const char* const kChanged =
    ": changed since this run read it; nothing was written, run again on the new file";

}  // namespace

#if defined(_WIN32)
namespace {

// The lock covers one byte far beyond any part's end, so that reading the file is not blocked.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

bool identify(HANDLE handle, std::uint64_t& device, std::uint64_t& file, std::uint64_t& size,
              std::uint64_t& modified) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return false;
  device = info.dwVolumeSerialNumber;
  file = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  modified = (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
             info.ftLastWriteTime.dwLowDateTime;
  return true;
}

HANDLE openShared(const std::string& path, DWORD access) {
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

PartFileLock::PartFileLock(const std::string& path) : path_(path) {
  HANDLE handle = openShared(path, GENERIC_READ);
  if (handle == INVALID_HANDLE_VALUE) {
    throw PartFileError(path + ": cannot open the part file: " +
                        std::system_category().message(static_cast<int>(GetLastError())));
  }
  handle_ = handle;
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    CloseHandle(handle);
    handle_ = nullptr;
    throw PartLockError(path + kInUse);
  }
  identify(handle, locked_.device, locked_.file, locked_.size, locked_.modified);
}

PartFileLock::~PartFileLock() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
}

void PartFileLock::checkUnchanged() const {
  Identity now;
  HANDLE handle = openShared(path_, FILE_READ_ATTRIBUTES);
  bool known = handle != INVALID_HANDLE_VALUE &&
               identify(handle, now.device, now.file, now.size, now.modified);
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  if (!known || !(now == locked_)) throw PartLockError(path_ + kChanged);
}
#else
namespace {

bool identify(const struct stat& status, std::uint64_t& device, std::uint64_t& file,
              std::uint64_t& size, std::uint64_t& modified) {
  device = status.st_dev;
  file = status.st_ino;
  size = static_cast<std::uint64_t>(status.st_size);
  modified = static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1000000000u +
             static_cast<std::uint64_t>(status.st_mtim.tv_nsec);
  return true;
}

}  // namespace

PartFileLock::PartFileLock(const std::string& path) : path_(path) {
  // Not blocking on a pipe or a device; those are refused once their kind is known.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    throw PartFileError(path + ": cannot open the part file: " + std::strerror(errno));
  }
  struct stat status {};
  if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd_);
    refuseUnlessRegular(path, S_ISDIR(status.st_mode), false);
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    ::close(fd_);
    if (error == EWOULDBLOCK) throw PartLockError(path + kInUse);
    throw PartFileError(path + ": cannot lock the part file: " + std::strerror(error));
  }
  identify(status, locked_.device, locked_.file, locked_.size, locked_.modified);
  // Replaced between opening and locking: what is locked is no longer the part file.
  try {
    checkUnchanged();
  } catch (const PartLockError&) {
    ::close(fd_);
    throw;
  }
}

PartFileLock::~PartFileLock() { ::close(fd_); }

void PartFileLock::checkUnchanged() const {
  Identity now;
  struct stat status {};
  if (::stat(path_.c_str(), &status) != 0 ||
      !identify(status, now.device, now.file, now.size, now.modified) || !(now == locked_)) {
    throw PartLockError(path_ + kChanged);
  }
}
#endif

}  // namespace ufhost
