// What a part's run tells the batch that started it, and the batch's own account of its
// parts: the summary file, the whole batch's changes and the index of the review pages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ufhost {

struct PartCounts {
  std::size_t renamed = 0;
  std::size_t unchanged = 0;
  std::size_t refused = 0;
  std::size_t modelUpdates = 0;
};

// A part run's outcome: the line the batch shows for it, the rest of a failure's message (a
// part file's source line, caret and hint), the counts once the pass ran, and the files it
// wrote.
struct PartOutcome {
  std::string line;
  std::string detail;
  std::optional<PartCounts> counts;
  std::vector<std::string> written;
};

// What a part run's outcome takes at most, well within what its channel carries.
constexpr std::size_t kMostOutcome = 4096;

// Encoded in at most `most` bytes: what does not fit is cut from the detail first, then from
// the files written. A NUL byte, which ends a record of the channel, stands as '?'.
std::string encodeOutcome(const PartOutcome& outcome, std::size_t most);
// Reads what encodeOutcome wrote; a field cut off or garbled is left out.
PartOutcome decodeOutcome(std::string_view text);

// `withoutPass`: its run ended with 0 but ran no pass (no displayed part, no session).
enum class PartState { waiting, running, renumbered, withoutPass, failed, interrupted, notRun };

// A part as the batch's account shows it.
struct PartRow {
  std::string part;  // the part file, as given
  PartState state = PartState::waiting;
  int status = -1;      // its exit status once it ended
  PartOutcome outcome;  // its written files relative to the batch's folder
  std::string page;     // its review page, relative to the folder; empty if none
  std::string log;      // a failed part's account, relative to the folder; empty otherwise
};

// "3 parts, 2 renumbered, 1 failed", with the parts that ran no pass, were interrupted or not
// run, and those running and waiting.
std::string tallyOf(const std::vector<PartRow>& rows);

// The summary file: CSV with one record a part (see the README's Batch runs).
std::string renderBatchSummary(const std::vector<PartRow>& rows);
// The index page under `title` (plain text): each part with its status and counts, linked to
// its review page, and a failed part to its account; `after`, HTML, follows the table.
std::string renderBatchIndex(const std::vector<PartRow>& rows, std::string_view title,
                             std::string_view after = {});
// The records of a part's review CSV after its header, each led by a field naming the part.
std::string recordsWithPart(std::string_view csv, std::string_view part);

// The reviews of a whole batch, made of its parts' own reviews in the parts' order: the CSV,
// every part's records led by a field naming the part, and the diff, one patch of every part
// (each part's diff names it by its path as given).
class WholeRunReviews {
 public:
  explicit WholeRunReviews(std::size_t parts) : records_(parts), diffs_(parts) {}
  // The review CSV and the diff that the run of the part at `key` wrote.
  void takeCsv(std::size_t key, std::string_view part, std::string_view csv) {
    records_[key] = recordsWithPart(csv, part);
  }
  void takeDiff(std::size_t key, std::string diff) { diffs_[key] = std::move(diff); }
  std::string csv() const;
  std::string diff() const;

 private:
  std::vector<std::string> records_;
  std::vector<std::string> diffs_;
};

// Rewrites files that change often, as a batch's summary does after every part, so that their
// writes grow with the time the batch takes rather than with its parts times their files:
// after each write, the next waits at least `interval`, and for large files as long as
// writing their bytes at `bytesPerSecond` would take. A change made once that wait is over
// is written at once, by the thread that made it; one that comes sooner is written by a
// thread of this writer's own as soon as the wait is over, so that none waits longer.
class PacedRewrite {
 public:
  // `write` answers the bytes it wrote.
  PacedRewrite(std::chrono::steady_clock::duration interval, double bytesPerSecond,
               std::function<std::size_t()> write);
  // Stops its thread; a change not yet written stays so.
  ~PacedRewrite();
  PacedRewrite(const PacedRewrite&) = delete;
  PacedRewrite& operator=(const PacedRewrite&) = delete;

  // Runs `change` under the lock every write runs under, then writes at once when the wait
  // is over or `now`.
  void change(const std::function<void()>& change, bool now = false);
  // Stops its thread, so that the caller's own last write comes after every other.
  void stop();

 private:
  void writeDueChanges();
  void writeNow();  // with mutex_ held

  std::chrono::steady_clock::duration interval_;
  double bytesPerSecond_;
  std::function<std::size_t()> write_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;
  bool stopping_ = false;
  std::optional<std::chrono::steady_clock::time_point> nextWrite_;  // none before the first
  std::thread writer_;
};

}  // namespace ufhost
