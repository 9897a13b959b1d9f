// The one channel between a run and the process that started it (a batch, or the process
// that supervises a single run): a pipe carrying, in the order they happen, the temporary
// files the run staged, whether the user function was called and returned, the run's
// progress (to a starter that shows it) and its outcome. The starter drains it while the run
// goes on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ufhost {

// What a run tells its starter: records of a kind and a text, each ended by a NUL, which no
// file name holds.
enum class Told : char {
  staged = 's',      // a temporary file's name, made before the work
  calling = 'c',     // the user function is about to be called
  returned = 'r',    // it returned
  renumbered = 'n',  // the pass ran and updated the model
  progress = 'p',    // how far the pass has got, while it runs
  outcome = 'o',     // the run's one-line outcome
};

// The longest text a record carries; the rest of a longer one is cut off.
constexpr std::size_t kMostToldText = 16384;

// What the starter heard.
struct ToldAccount {
  std::vector<std::string> staged;
  bool calling = false;
  bool returned = false;
  bool renumbered = false;
  std::string progress;  // the latest
  std::string outcome;
};

std::string recordOf(Told what, std::string_view text);

// The starter's reading of the channel, which comes in pieces of any size: a record split
// across reads is taken once whole. A record never ended (the run died while telling it) is
// never taken, so that no part of a file's name is taken for a name.
class ToldReader {
 public:
  // Answers whether a new progress text came.
  bool take(std::string_view bytes);
  const ToldAccount& account() const { return account_; }

 private:
  bool heard(const std::string& record);

  ToldAccount account_;
  std::string pending_;    // the start of a record not yet ended
  bool skipping_ = false;  // through a record far longer than any a run tells
};

// How a starter names the channel to the run it starts (--channel): the number of the run's
// end, and whether the starter shows the run's progress, which it is otherwise not told.
std::string channelArgument(const std::string& runsEnd, bool progressShown);

// The run's end of the channel, as channelArgument named it. Anything but a pipe (a number
// given by hand, a standard stream) is no channel, so that nothing is ever written to a file
// or to standard output.
void openChannelToParent(const std::string& channel);
// Whether the starter shows this run's progress, told through the channel.
bool parentShowsProgress();
// Tells the starter, when there is a channel. Each record goes whole, from any thread; the
// progress is dropped when the pipe has no room for it (on Windows, whose pipes cannot say
// so, it waits like every other record), every other record waits for room, which the
// starter makes as it reads.
void tellParent(Told what, std::string_view text = {});

}  // namespace ufhost
