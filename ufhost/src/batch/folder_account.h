// The account a batch keeps in its folder: the summary and the index of review pages,
// rewritten as parts start and end, and at the end with the whole batch's changes.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "batch_account.h"
#include "cli.h"
#include "exit_status.h"
#include "part_run.h"
#include "staged_file.h"

namespace ufhost {

// The files the batch itself writes into its folder: the summary, and with --also the whole
// batch's changes and the index of the parts' review pages.
constexpr const char* kSummaryFile = "summary.csv";
constexpr const char* kBatchChanges = "changes.csv";
constexpr const char* kBatchIndex = "changes.html";
constexpr const char* kBatchPatch = "changes.diff";
// The batch's reviews, which describe one run: an earlier run's are removed before this one.
constexpr std::array<const char*, 3> kBatchReviews = {kBatchChanges, kBatchIndex, kBatchPatch};

// Rewritten as paced by kAccountInterval and kAccountBytesPerSecond (at once once the batch
// is stopped); each file written whole.
class FolderAccount {
 public:
  // `say` tells a file that could not be written, also from the thread that rewrites them.
  FolderAccount(const Options& options, const std::vector<PartRun>& runs,
                std::function<void(const std::string&)> say);

  // Reads what the account needs of the part's own outputs once its run has ended.
  void take(std::size_t key, const PartRun& run);
  // The runs from `first` to before `end` started or ended; `now`: write without waiting.
  void update(const std::vector<PartRun>& runs, std::size_t first, std::size_t end, bool now);
  // Writes the whole account of the batch now over; answers kOutputError when a file could
  // not be written, now or before.
  int finish(const std::vector<PartRun>& runs);

 private:
  // The summary and the index of `rows`, with `more` files, their sizes added to `bytes`;
  // answers kOutputError when one could not be written, which it has said.
  int write(const std::vector<PartRow>& rows, std::vector<OutputFile> more = {},
            std::size_t* bytes = nullptr);
  std::string inFolder(const char* file) const;
  // The part's review of that kind, when its run wrote one.
  std::string reviewOf(const PartRun& run, const std::string& kind) const;
  PartRow rowOf(const PartRun& run, bool batchOver) const;

  const Options& options_;
  std::function<void(const std::string&)> say_;
  bool changes_ = false;
  bool index_ = false;
  bool patch_ = false;
  // Each part's review CSV and diff, for the batch's.
  WholeRunReviews reviews_;
  // The rows as the batch runs and what became of their writes, kept by the rewrite's lock.
  std::vector<PartRow> rows_;
  int failure_ = kSuccess;
  std::string said_;
  std::optional<PacedRewrite> rewrite_;  // last, so that its thread stops first
};

}  // namespace ufhost
