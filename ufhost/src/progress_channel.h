// A part run's progress, passed to the batch that started it while the run goes on, for the
// batch's progress line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ufhost {

// The batch's end: a pipe the part run inherits the other end of.
class ProgressChannel {
 public:
  // Throws std::runtime_error when no pipe can be made.
  ProgressChannel();
  ~ProgressChannel();
  ProgressChannel(const ProgressChannel&) = delete;
  ProgressChannel& operator=(const ProgressChannel&) = delete;

  // The number the part run finds its end at, for --progress-channel.
  const std::string& childEnd() const { return childEndName_; }
  // Once the part run has started, which holds its own copy.
  void closeChildEnd();
  // The last whole line the part run told, reading what is there without waiting.
  const std::string& latest();

 private:
  std::intptr_t ours_;
  std::intptr_t theirs_;
  std::string childEndName_;
  std::string pending_;
  std::string latest_;
};

// The part run's end: tells `text` as one line, or nothing when the pipe is full or `channel`
// names no pipe.
void tellProgress(const std::string& channel, std::string_view text);

}  // namespace ufhost
