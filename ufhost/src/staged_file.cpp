#include "staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace ufhost {
namespace {

#if defined(_WIN32)
int openNew(const std::string& path) {
  return _open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
}
long writeSome(int fd, const char* data, std::size_t size) {
  return _write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}
int flushToDisk(int fd) { return _commit(fd); }
int closeFile(int fd) { return _close(fd); }
int processId() { return _getpid(); }
void keepPermissionsOf(const std::string&, int) {}
// MoveFileExA reports through GetLastError, not errno.
std::error_code replaceFile(const std::string& from, const std::string& to) {
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return {};
  }
  return {static_cast<int>(GetLastError()), std::system_category()};
}
#else
int openNew(const std::string& path) {
  return ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
}
long writeSome(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }
int flushToDisk(int fd) { return ::fsync(fd); }
int closeFile(int fd) { return ::close(fd); }
int processId() { return ::getpid(); }
// A file written over keeps its permissions.
void keepPermissionsOf(const std::string& target, int fd) {
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0) ::fchmod(fd, existing.st_mode & 07777);
}
std::error_code replaceFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return {};
  return {errno, std::generic_category()};
}
#endif

constexpr int kTemporaryNameAttempts = 100;

std::string temporaryBeside(const std::string& target, int attempt) {
  static std::atomic<int> counter{0};
  std::filesystem::path path(target);
  std::string name = "." + path.filename().string() + "." + std::to_string(processId()) + "." +
                     std::to_string(counter++) + "." + std::to_string(attempt) + ".tmp";
  return (path.parent_path() / name).string();
}

// Where a write to `target` lands: a symbolic link is followed to the file it names, and
// anything but a regular file is refused, since putting a file in place of a device, a pipe or
// a folder is never what was asked.
std::string destinationOf(const std::string& target) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path destination = target;
  if (fs::is_symlink(fs::symlink_status(destination, error))) {
    destination = fs::weakly_canonical(destination, error);
    if (error) throw OutputError(target + ": cannot follow the link: " + error.message());
  }
  fs::file_status status = fs::status(destination, error);
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    throw OutputError(target + ": not a regular file; only regular files are written");
  }
  return destination.string();
}

}  // namespace

StagedFile::StagedFile(std::string target, std::string_view bytes)
    : target_(std::move(target)), destination_(destinationOf(target_)) {
  auto fail = [&](const char* what) {
    std::string reason = std::strerror(errno);
    if (!temporary_.empty()) std::remove(temporary_.c_str());
    temporary_.clear();
    throw OutputError(target_ + ": cannot " + what + ": " + reason);
  };
  // The temporary file is ours only once it is made; a name already taken is left alone.
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    std::string candidate = temporaryBeside(destination_, attempt);
    fd = openNew(candidate);
    if (fd >= 0) {
      temporary_ = std::move(candidate);
    } else if (errno != EEXIST || attempt == kTemporaryNameAttempts - 1) {
      fail("create a file in its folder");
    }
  }
  auto failWriting = [&] {
    int saved = errno ? errno : EIO;
    closeFile(fd);
    errno = saved;
    fail("write");
  };
  keepPermissionsOf(destination_, fd);
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    errno = 0;  // a write of nothing sets no error
    long written = writeSome(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) failWriting();
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  if (flushToDisk(fd) != 0) failWriting();
  if (closeFile(fd) != 0) fail("write");
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)),
      destination_(std::move(other.destination_)),
      temporary_(std::exchange(other.temporary_, {})) {}

StagedFile::~StagedFile() {
  if (!temporary_.empty()) std::remove(temporary_.c_str());
}

void StagedFile::commit() {
  if (std::error_code error = replaceFile(temporary_, destination_)) {
    throw OutputError(target_ + ": cannot replace the file: " + error.message());
  }
  temporary_.clear();
}

void writeOutputFiles(const std::vector<OutputFile>& files) {
  std::vector<StagedFile> staged;
  staged.reserve(files.size());
  try {
    for (const OutputFile& file : files) staged.emplace_back(file.target, file.bytes);
  } catch (const OutputError& error) {
    throw OutputError(std::string(error.what()) + "; nothing was written");
  }
  std::string replaced;
  for (StagedFile& file : staged) {
    try {
      file.commit();
    } catch (const OutputError& error) {
      throw OutputError(std::string(error.what()) + (replaced.empty()
                                                         ? "; nothing was written"
                                                         : "; written before: " + replaced));
    }
    replaced += (replaced.empty() ? "" : ", ") + file.target();
  }
}

}  // namespace ufhost
