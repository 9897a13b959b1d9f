#include "progress.h"

#include <cstdio>

#include "shown_name.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace ufhost {
namespace {

constexpr auto kFirstDraw = std::chrono::milliseconds(500);
constexpr auto kRedraw = std::chrono::milliseconds(100);

void writeToStandardError(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool standardErrorIsTerminal() {
#if defined(_WIN32)
  return _isatty(_fileno(stderr)) != 0;
#else
  return ::isatty(STDERR_FILENO) == 1;
#endif
}

ProgressLine::ProgressLine(bool shown, std::function<std::string()> describe,
                           std::function<void(const std::string&)> report)
    : describe_(std::move(describe)), report_(std::move(report)) {
  if (shown) drawer_ = std::thread([this] { drawUntilStopped(); });
}

ProgressLine::~ProgressLine() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (drawer_.joinable()) drawer_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  erase();
}

void ProgressLine::print(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  erase();
  writeToStandardError(shownText(line + "\n"));
}

void ProgressLine::drawUntilStopped() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (wake_.wait_for(lock, kFirstDraw, [this] { return stopping_; })) return;
  do {
    std::string text = shownName(describe_());
    if (report_) {
      report_(text);
      continue;
    }
    // Blanks over whatever of a longer line before is left; no terminal codes needed.
    std::string line = "\r" + text;
    if (text.size() < drawnWidth_)
      line += std::string(drawnWidth_ - text.size(), ' ') + "\r" + text;
    writeToStandardError(line);
    drawnWidth_ = text.size();
  } while (!wake_.wait_for(lock, kRedraw, [this] { return stopping_; }));
}

void ProgressLine::erase() {
  if (drawnWidth_ == 0) return;
  writeToStandardError("\r" + std::string(drawnWidth_, ' ') + "\r");
  drawnWidth_ = 0;
}

}  // namespace ufhost
