#include "scratch_folder.h"

#include <string>
#include <system_error>

#include "exit_status.h"

#if defined(_WIN32)
#include <random>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#endif

namespace ufhost {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFolderPrefix = "ufhost-";

#if !defined(_WIN32)
// Held by the folder's owner from before the name exists until the owner ends.
constexpr const char* kOwnerLock = "owner.lock";

bool sameFile(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Removes this user's scratch folders whose owner is gone. A folder whose lock is not yet
// named is being made and is left alone; so is one whose lock is held. The lock had must
// still be the one the folder names, or another process removed the folder meanwhile and a
// new run may have taken its name.
void removeAbandonedFolders(const fs::path& temporary) {
  std::error_code error;
  for (fs::directory_iterator
           entry(temporary, fs::directory_options::skip_permission_denied, error),
       end;
       !error && entry != end; entry.increment(error)) {
    const fs::path folder = entry->path();
    struct stat about {};
    if (folder.filename().string().rfind(kFolderPrefix, 0) != 0 ||
        ::lstat(folder.c_str(), &about) != 0 || !S_ISDIR(about.st_mode) ||
        about.st_uid != ::geteuid()) {
      continue;
    }
    const fs::path lockName = folder / kOwnerLock;
    int lock = ::open(lockName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (lock < 0) continue;
    struct stat held {};
    struct stat named {};
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0 && ::fstat(lock, &held) == 0 &&
        ::lstat(lockName.c_str(), &named) == 0 && sameFile(held, named)) {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
    ::close(lock);
  }
}
#endif

}  // namespace

ScratchFolder::ScratchFolder() {
  std::error_code error;
  fs::path temporary = fs::temp_directory_path(error);
  auto fail = [&](const std::string& why) {
    throw ExitStatusWithMessage{
        kOutputError,
        "ufhost: cannot make a folder for temporary files in " + temporary.string() + ": " + why};
  };
  if (error) fail(error.message());
#if defined(_WIN32)
  // A name nobody else can have guessed; create_directory fails on one that is there.
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = temporary / (kFolderPrefix + std::to_string(random()));
    if (fs::create_directory(candidate, error)) {
      path_ = candidate;
      return;
    }
    if (error) fail(error.message());
  }
  fail("every name tried was taken");
#else
  removeAbandonedFolders(temporary);
  std::string pattern = (temporary / (std::string(kFolderPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) fail(std::strerror(errno));
  path_ = pattern;
  // Locked before it is named, so that no other run ever finds it named and not held.
  const fs::path unnamed = path_ / (std::string(kOwnerLock) + ".new");
  lock_ = ::open(unnamed.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0 ||
      ::rename(unnamed.c_str(), (path_ / kOwnerLock).c_str()) != 0) {
    const std::string why = std::strerror(errno);
    if (lock_ >= 0) ::close(lock_);
    fs::remove_all(path_, error);
    fail(why);
  }
#endif
}

ScratchFolder::~ScratchFolder() {
  std::error_code error;
  fs::remove_all(path_, error);
#if !defined(_WIN32)
  if (lock_ >= 0) ::close(lock_);
#endif
}

}  // namespace ufhost
