#include "part_lock.h"

#include <system_error>

#include "system_calls.h"

namespace ufhost {
namespace {

const char* const kInUse =
    ": in use by another ufhost run rewriting it in place; wait for it to end";
const char* const kChanged =
    ": changed since this run read it; nothing was written, run again on the new file";

bool sameFile(const RegularFile::Identity& a, const RegularFile::Identity& b) {
  return a.device == b.device && a.file == b.file;
}

}  // namespace

PartFileLock::PartFileLock(const std::string& path) : path_(path), file_(path) {
  std::error_code error;
  do {
    error = stagedFileCalls().lockExclusive(file_);
  } while (error == std::errc::interrupted);
  if (error == std::errc::operation_would_block ||
      error == std::errc::resource_unavailable_try_again) {
    throw PartLockError(path + kInUse);
  }
  if (error) throw PartFileError(path + ": cannot lock the part file: " + error.message());
  locked_ = file_.identity();
  // Replaced between opening and locking: what is locked is no longer the part file.
  RegularFile::Identity now{};
  try {
    now = RegularFile(path_).identity();
  } catch (const PartFileError&) {
  }
  if (!sameFile(now, locked_)) throw PartLockError(path_ + kChanged);
}

PartFileLock::~PartFileLock() = default;

// The path is opened anew: the file there now, not the one locked, is what a replace would hit.
void PartFileLock::checkUnchanged(std::string_view asRead) const {
  bool same = false;
  try {
    RegularFile now(path_);
    RegularFile::Identity identity = now.identity();
    same = sameFile(identity, locked_) && identity.size == locked_.size &&
           ((identity.modified == locked_.modified && identity.changed == locked_.changed) ||
            now.readAll().view() == asRead);
  } catch (const PartFileError&) {
  }
  if (!same) throw PartLockError(path_ + kChanged);
}

void PartFileLock::checkIsLockedFile(const std::string& path) const {
  bool same = false;
  try {
    same = sameFile(RegularFile(path).identity(), locked_);
  } catch (const PartFileError&) {
  }
  if (!same) throw PartLockError(path_ + kChanged);
}

}  // namespace ufhost
