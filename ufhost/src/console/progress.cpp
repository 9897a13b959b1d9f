#include "progress.h"

#include <cmath>
#include <cstdio>

#include "shown_name.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>
#endif

namespace ufhost {
namespace {

constexpr auto kFirstDraw = std::chrono::milliseconds(500);
constexpr auto kRedraw = std::chrono::milliseconds(100);
// The time left is told from then on, its pace measured over each second and smoothed.
constexpr auto kFirstEstimate = std::chrono::seconds(3);
constexpr auto kPaceSampled = std::chrono::seconds(1);
constexpr double kPaceSmoothing = 0.2;
// Past this an estimate means nothing to the person waiting.
constexpr double kLongestEstimate = 100.0 * 3600;

// A line left unended that long gets the progress line on a row of its own below it.
constexpr auto kUnendedLineLeft = std::chrono::seconds(1);

// The progress line and the writes above it, which erase it first: one at a time.
std::mutex terminal;
std::size_t drawnColumns = 0;  // of the line now on the terminal; 0: none
std::string drawnText;         // that line
// A line written above it is not ended yet: the row is not the progress line's to draw on.
bool rowTaken = false;
std::optional<TimeLeft::Clock::time_point> rowTakenSeen;  // by the drawing, on its clock

#if !defined(_WIN32)
bool sameTerminal(int one, int other) {
  struct stat first {};
  struct stat second {};
  return ::fstat(one, &first) == 0 && ::fstat(other, &second) == 0 && S_ISCHR(first.st_mode) &&
         S_ISCHR(second.st_mode) && first.st_rdev == second.st_rdev;
}

bool samePipe(int one, int other) {
  struct stat first {};
  struct stat second {};
  return ::fstat(one, &first) == 0 && ::fstat(other, &second) == 0 && S_ISFIFO(first.st_mode) &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

void writeFully(int descriptor, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(descriptor, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}
#endif

void writeLine(std::string_view text) {
#if defined(_WIN32)
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
#else
  writeFully(STDERR_FILENO, text);
#endif
}

// With `terminal` held.
void eraseDrawn() {
  if (drawnColumns == 0) return;
  writeLine("\r" + std::string(drawnColumns, ' ') + "\r");
  drawnColumns = 0;
}

// With `terminal` held, before `text` goes to the terminal.
void makeRoomFor(std::string_view text) {
  eraseDrawn();
  if (!text.empty()) rowTaken = text.back() != '\n';
}

// Draws `text` over the line before, its last column left free so that the terminal does not
// wrap to a new row; with `terminal` held. Over a line not ended it draws nothing, until that
// line has been left so for a while: then below it.
void draw(const std::string& text, TimeLeft::Clock::time_point now) {
  std::string line = "\r";
  if (!rowTaken) {
    rowTakenSeen.reset();
  } else {
    if (!rowTakenSeen) rowTakenSeen = now;
    if (now - *rowTakenSeen < kUnendedLineLeft) return;
    line = "\n";
    rowTaken = false;
    rowTakenSeen.reset();
  }
  ShownWithin shown = shownWithin(text, terminalColumns() - 1);
  if (drawnColumns > 0 && shown.text == drawnText) return;
  // Blanks over whatever of a longer line before is left; no terminal codes needed.
  line += shown.text;
  if (shown.columns < drawnColumns) {
    line += std::string(drawnColumns - shown.columns, ' ') + "\r" + shown.text;
  }
  writeLine(line);
  drawnColumns = shown.columns;
  drawnText = std::move(shown.text);
}

bool isTerminal(std::FILE* stream) {
#if defined(_WIN32)
  return _isatty(_fileno(stream)) != 0;
#else
  return ::isatty(::fileno(stream)) == 1;
#endif
}

// "45 s", "2 min", "3 h": rounded so that the estimate does not flicker.
std::string roughly(double seconds) {
  if (seconds < 60)
    return std::to_string(5 * std::max(1, static_cast<int>(std::ceil(seconds / 5)))) + " s";
  if (seconds < 90 * 60) return std::to_string(std::lround(seconds / 60)) + " min";
  return std::to_string(std::lround(seconds / 3600)) + " h";
}

}  // namespace

#if !defined(_WIN32)
TerminalPassage::TerminalPassage() {
  int pipe[2] = {-1, -1};
  if (::pipe2(pipe, O_CLOEXEC) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    const std::string why = std::strerror(errno);
    for (int fd : pipe) {
      if (fd >= 0) ::close(fd);
    }
    throw std::runtime_error("cannot make a pipe: " + why);
  }
  readingEnd_ = pipe[0];
  writingEnd_ = pipe[1];
}

TerminalPassage::~TerminalPassage() {
  pass();
  for (int fd : {readingEnd_, writingEnd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void TerminalPassage::started() {
  ::close(writingEnd_);
  writingEnd_ = -1;
  passer_ = std::thread([this] { passOn(); });
}

void TerminalPassage::pass() {
  if (!passer_.joinable()) return;
  writeFully(wake_[1], "!");
  passer_.join();
}

// Until woken, then on until the pipe's end or until it holds nothing more: all the child
// wrote is in it once the child has ended, but a process the child started may hold the
// writing end still.
void TerminalPassage::passOn() {
  std::vector<char> buffer(1 << 16);
  bool woken = false;
  for (;;) {
    pollfd polled[2] = {{readingEnd_, POLLIN, 0}, {woken ? -1 : wake_[0], POLLIN, 0}};
    int ready = ::poll(polled, 2, woken ? 0 : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    if (polled[0].revents != 0) {
      ssize_t got = ::read(readingEnd_, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      std::string_view text(buffer.data(), static_cast<std::size_t>(got));
      std::lock_guard<std::mutex> lock(terminal);
      makeRoomFor(text);
      writeFully(STDERR_FILENO, text);
    }
    if (polled[1].revents != 0) woken = true;
  }
}

bool outputOnErrorsTerminal() { return sameTerminal(STDOUT_FILENO, STDERR_FILENO); }

void bufferOutputAsTerminal() {
  if (samePipe(STDOUT_FILENO, STDERR_FILENO)) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}
#endif

bool standardErrorIsTerminal() { return isTerminal(stderr); }

std::size_t terminalColumns() {
  constexpr std::size_t kUnknown = 80;
#if defined(_WIN32)
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return kUnknown;
  int width = info.srWindow.Right - info.srWindow.Left + 1;
  return width > 0 ? static_cast<std::size_t>(width) : kUnknown;
#else
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kUnknown;
  return size.ws_col;
#endif
}

std::string TimeLeft::at(Clock::time_point now, std::size_t done, std::size_t total) {
  if (!sampledAt_ || done < sampledDone_) {
    sampledAt_ = now;
    sampledDone_ = done;
  } else if (now - *sampledAt_ >= kPaceSampled) {
    double pace = static_cast<double>(done - sampledDone_) /
                  std::chrono::duration<double>(now - *sampledAt_).count();
    perSecond_ = perSecond_ < 0 ? pace : perSecond_ + kPaceSmoothing * (pace - perSecond_);
    sampledAt_ = now;
    sampledDone_ = done;
  }
  if (now - start_ < kFirstEstimate || done == 0 || done >= total) return {};
  std::string share = std::to_string(static_cast<int>(100.0 * static_cast<double>(done) /
                                                      static_cast<double>(total))) +
                      "%";
  if (perSecond_ <= 0) return share;
  double seconds = static_cast<double>(total - done) / perSecond_;
  if (!std::isfinite(seconds) || seconds > kLongestEstimate) return share;
  return share + ", about " + roughly(seconds) + " left";
}

ProgressLine::ProgressLine(std::function<Progress()> describe, bool drawn,
                           std::function<void(const std::string&)> told,
                           std::function<TimeLeft::Clock::time_point()> now)
    : describe_(std::move(describe)), drawn_(drawn), told_(std::move(told)), now_(std::move(now)) {
  if (!describe_ || !(drawn_ || told_)) return;
  taker_ = std::thread([this] { takeUntilStopped(); });
}

ProgressLine::~ProgressLine() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (taker_.joinable()) taker_.join();
  std::lock_guard<std::mutex> lock(terminal);
  eraseDrawn();
}

void ProgressLine::takeUntilStopped() {
  TimeLeft timeLeft(now_());
  std::unique_lock<std::mutex> lock(mutex_);
  if (wake_.wait_for(lock, kFirstDraw, [this] { return stopping_; })) return;
  do {
    lock.unlock();
    Progress progress = describe_();
    const TimeLeft::Clock::time_point now = now_();
    std::string text = std::move(progress.text);
    if (progress.total > 0) {
      std::string left = timeLeft.at(now, progress.done, progress.total);
      if (!left.empty()) text += ", " + left;
    }
    // Told before it is drawn: whoever is told knows a line may stand on the terminal.
    if (told_) told_(text);
    if (drawn_) {
      std::lock_guard<std::mutex> drawing(terminal);
      if (text.empty()) {
        eraseDrawn();
      } else {
        draw(text, now);
      }
    }
    lock.lock();
  } while (!wake_.wait_for(lock, kRedraw, [this] { return stopping_; }));
}

bool writeAboveProgress(std::FILE* stream, std::string_view text) {
  std::lock_guard<std::mutex> lock(terminal);
  if (stream == stderr || isTerminal(stream)) makeRoomFor(text);
  bool whole = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && whole;
}

#if defined(_WIN32)
void eraseTerminalRow() {
  std::lock_guard<std::mutex> lock(terminal);
  writeLine("\r" + std::string(terminalColumns() - 1, ' ') + "\r");
}
#endif

}  // namespace ufhost
