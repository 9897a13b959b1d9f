#include "progress_channel.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#endif

namespace ufhost {
namespace {

constexpr std::size_t kMostPending = 4096;

#if defined(_WIN32)
HANDLE handleOf(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
#else
// Above the descriptors a part run is given (its standard streams and its outcome channel).
constexpr int kLowestChildEnd = 10;
#endif

}  // namespace

ProgressChannel::ProgressChannel() {
#if defined(_WIN32)
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE ours = nullptr;
  HANDLE theirs = nullptr;
  if (!CreatePipe(&ours, &theirs, &inherited, static_cast<DWORD>(kMostPending))) {
    throw std::runtime_error("cannot make a pipe for a part's progress");
  }
  SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
  ours_ = reinterpret_cast<std::intptr_t>(ours);
  theirs_ = reinterpret_cast<std::intptr_t>(theirs);
  childEndName_ = std::to_string(static_cast<std::uintptr_t>(theirs_));
#else
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error(std::string("cannot make a pipe for a part's progress: ") +
                             std::strerror(errno));
  }
  // Inherited, where the part run's own descriptors cannot take its place.
  int theirs = ::fcntl(ends[1], F_DUPFD, kLowestChildEnd);
  ::close(ends[1]);
  if (theirs < 0) {
    ::close(ends[0]);
    throw std::runtime_error(std::string("cannot make a pipe for a part's progress: ") +
                             std::strerror(errno));
  }
  ours_ = ends[0];
  theirs_ = theirs;
  childEndName_ = std::to_string(theirs);
#endif
}

ProgressChannel::~ProgressChannel() {
  closeChildEnd();
#if defined(_WIN32)
  CloseHandle(handleOf(ours_));
#else
  ::close(static_cast<int>(ours_));
#endif
}

void ProgressChannel::closeChildEnd() {
  if (theirs_ == -1) return;
#if defined(_WIN32)
  CloseHandle(handleOf(theirs_));
#else
  ::close(static_cast<int>(theirs_));
#endif
  theirs_ = -1;
}

const std::string& ProgressChannel::latest() {
  char buffer[512];
  for (;;) {
#if defined(_WIN32)
    DWORD available = 0;
    DWORD got = 0;
    if (!PeekNamedPipe(handleOf(ours_), nullptr, 0, nullptr, &available, nullptr) ||
        available == 0 ||
        !ReadFile(handleOf(ours_), buffer, std::min<DWORD>(available, sizeof buffer), &got,
                  nullptr) ||
        got == 0) {
      break;
    }
#else
    ssize_t got = ::read(static_cast<int>(ours_), buffer, sizeof buffer);
    if (got <= 0) break;
#endif
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
  std::size_t lastEnd = pending_.rfind('\n');
  if (lastEnd != std::string::npos) {
    std::size_t start = lastEnd == 0 ? std::string::npos : pending_.rfind('\n', lastEnd - 1);
    start = start == std::string::npos ? 0 : start + 1;
    latest_ = pending_.substr(start, lastEnd - start);
    pending_.erase(0, lastEnd + 1);
  }
  if (pending_.size() > kMostPending) pending_.clear();  // a line far too long: none
  return latest_;
}

void tellProgress(const std::string& channel, std::string_view text) {
  std::string line = std::string(text) + "\n";
#if defined(_WIN32)
  HANDLE pipe = reinterpret_cast<HANDLE>(
      static_cast<std::uintptr_t>(std::strtoull(channel.c_str(), nullptr, 10)));
  if (GetFileType(pipe) != FILE_TYPE_PIPE) return;
  // The batch reads the pipe each time it draws its line, so a line a tenth of a second
  // finds room in it.
  DWORD written = 0;
  WriteFile(pipe, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
#else
  int fd = std::atoi(channel.c_str());
  struct stat what {};
  if (fd < kLowestChildEnd || ::fstat(fd, &what) != 0 || !S_ISFIFO(what.st_mode)) return;
  // A full pipe drops the line: a batch busy elsewhere must not hold the part up.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // Lines shorter than PIPE_BUF go whole or not at all.
  if (line.size() < PIPE_BUF) (void)!::write(fd, line.data(), line.size());
#endif
}

}  // namespace ufhost
