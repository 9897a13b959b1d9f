// A progress line on standard error, for the person watching a long run at a terminal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ufhost {

// Whether standard error is a terminal, where a progress line can be drawn and erased.
bool standardErrorIsTerminal();

class ProgressLine {
 public:
  // While it lives, and only when `shown`, draws describe()'s text every tenth of a second
  // from half a second on: a quick run shows none. describe() runs on another thread; a
  // control character in its text is shown escaped (shownName). With `report`, each text goes
  // there instead of the terminal.
  ProgressLine(bool shown, std::function<std::string()> describe,
               std::function<void(const std::string&)> report = {});
  // Stops and erases the line.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Writes a line of the account to standard error, above the progress line, its control
  // characters but line ends and tabs shown escaped (shownText).
  void print(const std::string& line);

 private:
  void drawUntilStopped();
  void erase();  // with mutex_ held

  std::function<std::string()> describe_;
  std::function<void(const std::string&)> report_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::size_t drawnWidth_ = 0;  // of the line now on the terminal; 0: none
  std::thread drawer_;
};

}  // namespace ufhost
