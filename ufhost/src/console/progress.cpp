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
// Where the line is drawn: standard error's terminal, also while standard error passes
// through a pipe of ours.
int lineDescriptor = STDERR_FILENO;
// Standard output and standard error, by descriptor: whether they pass through such a pipe.
bool passedOn[3] = {false, false, false};

bool sameTerminal(int one, int other) {
  struct stat first {};
  struct stat second {};
  return ::fstat(one, &first) == 0 && ::fstat(other, &second) == 0 && S_ISCHR(first.st_mode) &&
         S_ISCHR(second.st_mode) && first.st_rdev == second.st_rdev;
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
  writeFully(lineDescriptor, text);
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
// While it lives, what the process writes to standard error's terminal, through standard
// error and through standard output when that is the same terminal, reaches it through one
// pipe, in the order written, and the progress line is erased before it: what the user
// function prints too, which no call of ours writes.
class ProgressLine::Passage {
 public:
  Passage() {
    if (::isatty(STDERR_FILENO) != 1) return;
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
    if (::pipe2(wake_, O_CLOEXEC) != 0) return;
    terminal_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (terminal_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    const bool outputToo = sameTerminal(STDOUT_FILENO, STDERR_FILENO);
    // Through the pipe, standard output keeps the buffering of a terminal's, flushed at each
    // line's end, which the C library would otherwise not give a pipe.
    if (outputToo) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::lock_guard<std::mutex> lock(terminal);
    for (int descriptor : {STDERR_FILENO, STDOUT_FILENO}) {
      if (descriptor == STDOUT_FILENO && !outputToo) continue;
      int kept = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
      if (kept < 0) continue;
      if (::dup2(pipe_[1], descriptor) < 0) {
        ::close(kept);
        continue;
      }
      passed_.push_back({descriptor, kept});
      passedOn[descriptor] = true;
    }
    ::close(pipe_[1]);
    pipe_[1] = -1;
    if (passed_.empty()) return;
    lineDescriptor = terminal_;
    passer_ = std::thread([this] { passOn(); });
  }

  // Puts the streams back and passes on what is left in the pipe.
  ~Passage() {
    std::fflush(stdout);
    std::fflush(stderr);
    {
      std::lock_guard<std::mutex> lock(terminal);
      for (const Passed& passed : passed_) {
        ::dup2(passed.kept, passed.descriptor);
        ::close(passed.kept);
        passedOn[passed.descriptor] = false;
      }
    }
    if (passer_.joinable()) {
      writeFully(wake_[1], "!");
      passer_.join();
    }
    std::lock_guard<std::mutex> lock(terminal);
    lineDescriptor = STDERR_FILENO;
    for (int fd : {pipe_[0], pipe_[1], wake_[0], wake_[1], terminal_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Passage(const Passage&) = delete;
  Passage& operator=(const Passage&) = delete;

 private:
  struct Passed {
    int descriptor;
    int kept;  // what it was
  };

  // Until woken, then on what the pipe still holds: a process the user function started may
  // hold its writing end, so it is not read to its end.
  void passOn() {
    std::vector<char> buffer(1 << 16);
    bool woken = false;
    for (;;) {
      pollfd polled[2] = {{pipe_[0], POLLIN, 0}, {woken ? -1 : wake_[0], POLLIN, 0}};
      int ready = ::poll(polled, 2, woken ? 0 : -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      if (polled[0].revents != 0) {
        ssize_t got = ::read(pipe_[0], buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        std::string_view text(buffer.data(), static_cast<std::size_t>(got));
        std::lock_guard<std::mutex> lock(terminal);
        makeRoomFor(text);
        writeFully(terminal_, text);
      }
      if (polled[1].revents != 0) woken = true;
    }
  }

  int pipe_[2] = {-1, -1};
  int wake_[2] = {-1, -1};
  int terminal_ = -1;  // standard error's terminal
  std::vector<Passed> passed_;
  std::thread passer_;
};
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
  if (::ioctl(lineDescriptor, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kUnknown;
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
#if !defined(_WIN32)
  if (drawn_) passage_ = std::make_unique<Passage>();
#endif
  taker_ = std::thread([this] { takeUntilStopped(); });
}

ProgressLine::~ProgressLine() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (taker_.joinable()) taker_.join();
#if !defined(_WIN32)
  passage_.reset();
#endif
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
    if (told_) told_(shownName(text));
    if (drawn_) {
      std::lock_guard<std::mutex> drawing(terminal);
      draw(text, now);
    }
    lock.lock();
  } while (!wake_.wait_for(lock, kRedraw, [this] { return stopping_; }));
}

bool writeAboveProgress(std::FILE* stream, std::string_view text) {
  std::unique_lock<std::mutex> lock(terminal);
#if !defined(_WIN32)
  // Its passage erases the line before it; held meanwhile, the lock could keep the passage
  // from emptying the pipe this write waits for room in.
  int descriptor = ::fileno(stream);
  if (descriptor >= 0 && descriptor < 3 && passedOn[descriptor]) lock.unlock();
#endif
  if (lock.owns_lock() && (stream == stderr || isTerminal(stream))) makeRoomFor(text);
  bool whole = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && whole;
}

void eraseTerminalRow() {
  std::lock_guard<std::mutex> lock(terminal);
  writeLine("\r" + std::string(terminalColumns() - 1, ' ') + "\r");
}

}  // namespace ufhost
