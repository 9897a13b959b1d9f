#include "folder_account.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "change_review.h"

namespace ufhost {
namespace {

namespace fs = std::filesystem;

// How often at most the batch rewrites its summary and index while it runs, and how many
// bytes a second at most: often enough to look current to whoever reads them, seldom enough
// that the bytes grow with the time the batch takes, not with its parts times the account's
// size (some 4 MB for 10,000 parts, rewritten every 8 s), and a batch of many quick parts
// spends its time on the parts, not on rewriting its account after each.
constexpr auto kAccountInterval = std::chrono::milliseconds(250);
constexpr double kAccountBytesPerSecond = 512 * 1024;

}  // namespace

FolderAccount::FolderAccount(const Options& options, const std::vector<PartRun>& runs,
                             std::function<void(const std::string&)> say)
    : options_(options), say_(std::move(say)), reviews_(runs.size()) {
  for (const std::string& kind : options.batchOutputs) {
    if (kind == kBatchChanges) changes_ = true;
    if (kind == kBatchIndex) index_ = true;
    if (kind == kBatchPatch) patch_ = true;
  }
  for (const PartRun& run : runs) rows_.push_back(rowOf(run, false));
  rewrite_.emplace(kAccountInterval, kAccountBytesPerSecond, [this] {
    std::size_t bytes = 0;
    failure_ = std::max(failure_, write(rows_, {}, &bytes));
    return bytes;
  });
}

void FolderAccount::take(std::size_t key, const PartRun& run) {
  if (changes_) {
    std::string review = reviewOf(run, kBatchChanges);
    if (!review.empty()) reviews_.takeCsv(key, run.plan.part, contentsOf(review));
  }
  if (patch_) {
    // Each part's diff names the part as given, so that one after another they are a patch
    // of every part, applied where the batch ran.
    std::string review = reviewOf(run, kBatchPatch);
    if (!review.empty()) reviews_.takeDiff(key, contentsOf(review));
  }
}

void FolderAccount::update(const std::vector<PartRun>& runs, std::size_t first, std::size_t end,
                           bool now) {
  if (first == end) return;
  rewrite_->change(
      [&] {
        for (std::size_t i = first; i < end; ++i) rows_[i] = rowOf(runs[i], false);
      },
      now);
}

int FolderAccount::finish(const std::vector<PartRun>& runs) {
  rewrite_->stop();
  std::vector<PartRow> rows;
  for (const PartRun& run : runs) rows.push_back(rowOf(run, true));
  std::vector<OutputFile> reviews;
  if (changes_) reviews.push_back({inFolder(kBatchChanges), reviews_.csv()});
  if (patch_) reviews.push_back({inFolder(kBatchPatch), reviews_.diff()});
  return std::max(failure_, write(rows, std::move(reviews)));
}

int FolderAccount::write(const std::vector<PartRow>& rows, std::vector<OutputFile> more,
                         std::size_t* bytes) {
  std::vector<OutputFile> files = {{inFolder(kSummaryFile), renderBatchSummary(rows)}};
  if (index_)
    files.push_back(
        {inFolder(kBatchIndex), renderBatchIndex(rows, "Batch " + options_.batchFolder)});
  for (OutputFile& file : more) files.push_back(std::move(file));
  for (const OutputFile& file : files) {
    if (bytes) *bytes += file.bytes.size();
  }
  try {
    writeOutputFiles(files);
  } catch (const OutputError& error) {
    std::string message = std::string("ufhost: batch: ") + error.what();
    // Said once, not again after each part.
    if (message != said_) say_(message);
    said_ = message;
    return kOutputError;
  }
  return kSuccess;
}

std::string FolderAccount::inFolder(const char* file) const {
  return (fs::path(options_.batchFolder) / file).string();
}

std::string FolderAccount::reviewOf(const PartRun& run, const std::string& kind) const {
  std::string suffix = kBatchOutputSuffixes.at(kind);
  for (const std::string& file : run.outcome.written) {
    if (file.size() >= suffix.size() &&
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return file;
    }
  }
  return {};
}

PartRow FolderAccount::rowOf(const PartRun& run, bool batchOver) const {
  PartRow row{run.plan.part, stateOf(run, batchOver), run.status, run.outcome, {}, {}};
  if (row.outcome.line.empty()) row.outcome.line = run.summary;
  for (std::string& file : row.outcome.written) file = fileNameOf(file);
  if (run.status >= 0) {
    for (const std::string* file : {&logOf(run.plan), &outputOf(run.plan)}) {
      row.outcome.written.push_back(fileNameOf(*file));
    }
  }
  if (index_) row.page = fileNameOf(reviewOf(run, kBatchIndex));
  if (run.status > 0) row.log = fileNameOf(logOf(run.plan));
  return row;
}

}  // namespace ufhost
