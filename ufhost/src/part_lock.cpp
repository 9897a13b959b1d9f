#include "part_lock.h"

#include <cerrno>
#include <cstring>

#include "part_file.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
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

}  // namespace

PartFileLock::PartFileLock(const std::string& path) : path_(path), file_(path) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (!LockFileEx(static_cast<HANDLE>(file_.handle()),
                  LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    throw PartLockError(path + kInUse);
  }
  locked_ = file_.identity();
}

PartFileLock::~PartFileLock() = default;
#else
PartFileLock::PartFileLock(const std::string& path) : path_(path), file_(path) {
  if (::flock(file_.descriptor(), LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    if (error == EWOULDBLOCK) throw PartLockError(path + kInUse);
    throw PartFileError(path + ": cannot lock the part file: " + std::strerror(error));
  }
  locked_ = file_.identity();
  // Replaced between opening and locking: what is locked is no longer the part file.
  checkUnchanged();
}

PartFileLock::~PartFileLock() = default;
#endif

// The path is opened anew: the file there now, not the one locked, is what a replace would hit.
void PartFileLock::checkUnchanged() const {
  bool same = false;
  try {
    same = RegularFile(path_).identity() == locked_;
  } catch (const PartFileError&) {
  }
  if (!same) throw PartLockError(path_ + kChanged);
}

}  // namespace ufhost
