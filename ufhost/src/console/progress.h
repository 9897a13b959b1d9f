// A progress line on standard error, for the person watching a long run at a terminal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace ufhost {

// Whether standard error is a terminal, where a progress line can be drawn and erased.
bool standardErrorIsTerminal();
// The width of standard error's terminal in columns, read afresh each time (it may have been
// resized); 80 when it is unknown.
std::size_t terminalColumns();

// How far a run has got: the progress line's text and, when its work is counted, how much of
// it is done.
struct Progress {
  std::string text;
  std::size_t done = 0;
  std::size_t total = 0;  // 0: not counted
};

// The share of a count done and the time left at its pace, for a run that goes on longer than
// a few seconds. The pace is smoothed over the seconds before, so that the estimate does not
// leap with every step.
class TimeLeft {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TimeLeft(Clock::time_point start) : start_(start) {}

  // "37%, about 2 min left", "37%" while the pace says nothing sensible; nothing in the first
  // seconds, before anything is done, or once the count reaches its total (which may be an
  // estimate itself).
  std::string at(Clock::time_point now, std::size_t done, std::size_t total);

 private:
  Clock::time_point start_;
  std::optional<Clock::time_point> sampledAt_;
  std::size_t sampledDone_ = 0;
  double perSecond_ = -1;  // < 0: not known yet
};

class ProgressLine {
 public:
  // While it lives, takes describe()'s progress every tenth of a second from half a second on
  // (a quick run shows none) and, when `drawn`, draws it on the terminal: cut to the
  // terminal's width, a control character shown escaped (shownName). The share done and the
  // time left follow the text once the run goes on for a few seconds. `told`, when given, is
  // handed each text too, neither cut nor escaped. describe() runs on another thread, and so
  // does `now`, the clock the time left is told by. An empty text is no line: one drawn is
  // erased.
  ProgressLine(std::function<Progress()> describe, bool drawn,
               std::function<void(const std::string&)> told = {},
               std::function<TimeLeft::Clock::time_point()> now = TimeLeft::Clock::now);
  // Stops and erases the line.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

 private:
  void takeUntilStopped();

  std::function<Progress()> describe_;
  bool drawn_;
  std::function<void(const std::string&)> told_;
  std::function<TimeLeft::Clock::time_point()> now_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread taker_;
};

// Writes `text` to `stream` and flushes it, erasing first a progress line drawn on the
// terminal (which is redrawn below the text at its next turn), for every line ufhost writes
// to standard error, and to standard output when that is a terminal. While the text's last
// line is not ended no progress line is drawn over it; after a second, one is drawn on the
// row below. Answers whether the stream took it all and flushed.
bool writeAboveProgress(std::FILE* stream, std::string_view text);

#if !defined(_WIN32)
// A pipe a starter gives its child as standard error (and standard output), standing for
// standard error's terminal while the starter draws the child's progress line: what the child
// writes there, its user function's printing too, reaches the terminal in the order written,
// the line erased before it. Its reading end is the starter's, so that nothing the child
// wrote is lost, however the child ends.
class TerminalPassage {
 public:
  // Throws std::runtime_error when it cannot make the pipe.
  TerminalPassage();
  // Passes on what is left (pass).
  ~TerminalPassage();
  TerminalPassage(const TerminalPassage&) = delete;
  TerminalPassage& operator=(const TerminalPassage&) = delete;

  // The pipe's writing end, for the child's streams; close-on-exec.
  int writingEnd() const { return writingEnd_; }
  // Once the child is started: closes the writing end here, and passes on what comes
  // through the pipe from a thread of its own.
  void started();
  // Once the child has ended: passes on all it wrote, until the pipe's end or, should a
  // process the child started hold the writing end still, until nothing more is there.
  void pass();

 private:
  void passOn();

  int readingEnd_ = -1;
  int writingEnd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread passer_;
};

// Whether standard output and standard error are the same terminal.
bool outputOnErrorsTerminal();

// For a child whose starter draws its progress line through a TerminalPassage: standard
// output, when it goes into that pipe with standard error, is flushed at each line's end as on
// the terminal it stands for, not in blocks as the C library buffers a pipe.
void bufferOutputAsTerminal();
#endif

#if defined(_WIN32)
// Blanks the terminal's current row of standard error, where a progress line a process that
// ended drew may be left: for its starter, which cannot know how long the line was.
void eraseTerminalRow();
#endif

}  // namespace ufhost
