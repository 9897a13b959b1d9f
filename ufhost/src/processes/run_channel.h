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

// What a run tells its starter: records of a kind, the run's key and a text, each ended by a
// NUL, which no file name holds. The first record gives the key, made by the run before the
// user function is loaded; a record without it was not told by the run's own code (a user
// function writing to a descriptor it did not open) and is not taken. A user function could
// still read the key from the process's memory: the key keeps out accidents and imitations,
// not a user function set on deceiving its host.
enum class Told : char {
  key = 'k',         // the run's key, told first
  staged = 's',      // a temporary file's name, made before the user function is called
  calling = 'c',     // the user function is about to be called
  returned = 'r',    // it returned
  renumbered = 'n',  // the pass ran and updated the model
  progress = 'p',    // how far the pass has got, while it runs
  held = 'h',        // what the user function printed is flushed; the run waits for the
                     // starter's word before it writes any output
  outcome = 'o',     // the run's one-line outcome
};

// The longest text a record carries; the rest of a longer one is cut off.
constexpr std::size_t kMostToldText = 16384;
// A run's key: hexadecimal digits.
constexpr std::size_t kRunKeyLength = 32;

// What the starter heard.
struct ToldAccount {
  std::vector<std::string> staged;
  bool calling = false;
  bool returned = false;
  bool renumbered = false;
  bool held = false;
  std::string progress;  // the latest, until the user function returned
  std::string outcome;
};

std::string recordOf(Told what, std::string_view key, std::string_view text);
// A new key for a run.
std::string newRunKey();

// The starter's reading of the channel, which comes in pieces of any size: a record split
// across reads is taken once whole. A record never ended (the run died while telling it) is
// never taken, so that no part of a file's name is taken for a name. A staged name is taken
// only when told before the user function was called and named as ufhost names its
// temporary files, so that nothing but such a file is ever removed as one.
class ToldReader {
 public:
  // Answers whether the progress changed: a new text came, or the user function returned.
  bool take(std::string_view bytes);
  const ToldAccount& account() const { return account_; }

 private:
  bool heard(const std::string& record);

  ToldAccount account_;
  std::string key_;        // as the first record told it
  bool keyTold_ = false;   // the first record was taken
  std::string pending_;    // the start of a record not yet ended
  bool skipping_ = false;  // through a record far longer than any a run tells
};

// How a starter shows a run's progress, which the run then tells it: not at all (the run may
// draw its own line), beside the run's part among a batch's running parts, or as the run's
// own line, which the run then does not draw.
enum class ProgressShown { no, amongRuns, asTheRunsLine };
// How a starter names the channel to the run it starts (--channel): the number of the run's
// end (with heldChannel, and the end it reads its starter's word from), and how the starter
// shows the run's progress.
std::string channelArgument(const std::string& runsEnd, ProgressShown shown);
// The run's end of a channel whose run holds its outputs until its starter says whether to
// write them, the word a byte in the pipe whose reading end is `wordEnd`.
std::string heldChannel(const std::string& runsEnd, const std::string& wordEnd);
constexpr char kWriteOutputs = 'y';
constexpr char kWriteNothing = 'n';

// The run's end of the channel, as channelArgument named it, on which it tells its key.
// Anything but a pipe (a number given by hand, a standard stream) is no channel, so that
// nothing is ever written to a file or to standard output.
void openChannelToParent(const std::string& channel);
// Ties this run's life to its starter's: should the starter end, gone already or later,
// however it ends, the run is ended at once (by SIGKILL, on Linux; on Windows the starter's
// job object does it).
void endWithStarter();
// How the starter shows this run's progress, told through the channel.
ProgressShown progressShownByParent();
// Tells the starter, when there is a channel. Each record goes whole, from any thread; the
// progress is dropped when the pipe has no room for it (on Windows, whose pipes cannot say
// so, it waits like every other record), every other record waits for room, which the
// starter makes as it reads. Before each record it checks that the descriptor is still the
// pipe it was opened as; once it is not (the user function closed it, another file took its
// number), nothing more is told, not even into that file.
void tellParent(Told what, std::string_view text = {});
// Whether the channel was opened and is no longer the pipe it was.
bool channelLost();
// Whether this run may write its outputs: true unless its starter holds them, and then its
// word (told held, the run waits for it). A starter gone, or a word's pipe the user function
// closed, is no word to write.
bool starterLetsWrite();

}  // namespace ufhost
