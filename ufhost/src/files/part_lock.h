// An advisory lock on a part file that a run rewrites in place, held for the whole run, and
// the file's identity when it was locked, to tell whether it changed meanwhile.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "regular_file.h"

namespace ufhost {

// Another run holds the lock, or the file changed between locking and replacing it.
class PartLockError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PartFileLock {
 public:
  // Locks the file without waiting; throws PartLockError when another run holds it or the
  // path names another file once it is locked, and PartFileError when it cannot be opened or
  // is no regular file.
  explicit PartFileLock(const std::string& path);
  ~PartFileLock();
  PartFileLock(const PartFileLock&) = delete;
  PartFileLock& operator=(const PartFileLock&) = delete;

  // Throws PartLockError unless the path still names the locked file, of the size it had
  // when locked. When its modification or change time moved on, its bytes must still be
  // `asRead`: a change of its permissions alone, or a touch, is no change of the part.
  void checkUnchanged(std::string_view asRead) const;
  // Throws PartLockError unless `path` is another name of the locked file.
  void checkIsLockedFile(const std::string& path) const;

 private:
  std::string path_;
  RegularFile file_;
  RegularFile::Identity locked_;
};

}  // namespace ufhost
