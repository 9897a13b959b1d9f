/*
 * Decides whether the options describe a batch that can run, then hands it to the scheduler.
 * checkBatchOptions throws kUsageError at the first conflict it meets, and the order of its tests
 * decides which message the user sees. runBatch repeats only the reading of --jobs, so the other
 * conflicts have to be refused before it is called. It then picks one of two policies, eachPolicy
 * or folderPolicy, and returns the scheduler's exit status.
 */
#include "batch.h"

#include <optional>
#include <string>
#include <utility>

#include "batch_scheduler.h"
#include "exit_status.h"
#include "numbers.h"
#include "processors.h"

namespace ufhost {
namespace {

// 0 is one job a processor the run may use, as xargs -P 0 and GNU parallel take it.
std::size_t jobsOf(const Options& options) {
  // Without --jobs the parts run one after another. An empty value counts as not given, so it
  // never reaches the parser.
  if (options.jobs.empty()) return 1;
  std::optional<long> jobs = parseWholeNumber(options.jobs, 0);
  if (!jobs) {
    throw ExitStatusWithMessage{kUsageError,
                                "ufhost: --jobs " + options.jobs +
                                    ": expected a whole number from 1, or 0 for one a processor"};
  }
  if (*jobs == 0) return processorsAvailable();
  return static_cast<std::size_t>(*jobs);
}

[[noreturn]] void refuse(const std::string& message) {
  throw ExitStatusWithMessage{kUsageError, "ufhost: " + message};
}

// Options that name one file or part are refused where every part runs alone; `why` follows
// the option's name in the refusal. --each writes one review of the whole run.
void refuseOnePartOptions(const Options& options, const std::string& why) {
  // --changes passes only with plain --each: `--each --changes f` is allowed, while adding
  // --check, --diff or --batch makes it one more single-file option to refuse.
  const bool oneReview = !options.changes.empty() && (!options.each || options.check ||
                                                      options.diff || !options.batchFolder.empty());
  const std::pair<bool, const char*> onePart[] = {
      {!options.save.empty(), "--save"},     {!options.listing.empty(), "--listing"},
      {!options.report.empty(), "--report"}, {oneReview, "--changes"},
      {options.work.has_value(), "--work"},  {options.display.has_value(), "--display"},
  };
  // refuse throws, so only the first option given, in the table's order, is named.
  for (const auto& [given, name] : onePart) {
    if (given) refuse(name + why);
  }
}

// The option that runs each part alone: --check, --diff or --each.
std::string eachModeName(const Options& options) {
  // --check wins over --diff when both are given, and --each is the answer when neither is.
  return options.check ? "--check" : options.diff ? "--diff" : "--each";
}

}  // namespace

bool runsEachPart(const Options& options) { return options.each || options.check || options.diff; }

void checkBatchOptions(const Options& options) {
  if ((options.check || options.diff) && (options.inPlace || !options.batchFolder.empty())) {
    refuse(eachModeName(options) + " writes nothing and cannot be used with " +
           (options.inPlace ? "--in-place" : "--batch") + "; leave that option out");
  }
  // --check and --diff with --batch were refused above, so only --each can still meet a folder
  // here.
  if (options.each && !options.batchFolder.empty()) {
    refuse(
        "--each and --batch cannot be used together: --each --in-place rewrites each part in "
        "its own file, --batch writes each part's results into FOLDER");
  }
  if (options.batchFolder.empty()) {
    if (!options.batchOutputs.empty()) refuse("--also needs --batch FOLDER");
    if (!runsEachPart(options)) {
      if (!options.jobs.empty()) refuse("--jobs needs --each, --check, --diff or --batch FOLDER");
      // Neither a folder nor a mode that runs each part: this is no batch, and the checks below do
      // not apply.
      return;
    }
  }
  if (runsEachPart(options)) {
    refuseOnePartOptions(options, " cannot be used with " + eachModeName(options) +
                                      ": it names one file or part for every part; use "
                                      "--batch FOLDER --also ... for each part's outputs");
    // Called for its exception alone: a bad --jobs is refused here, before any part starts, and
    // the number is dropped.
    jobsOf(options);
    return;
  }
  if (options.inPlace) {
    refuse(
        "--in-place cannot be used with --batch: a batch writes each part into its folder; "
        "--each --in-place rewrites each part in its own file");
  }
  refuseOnePartOptions(options,
                       " cannot be used with --batch: each part is the work part of its own "
                       "session, its outputs in the batch's folder (see --also)");
  jobsOf(options);
}

int runBatch(const Options& options) {
  std::size_t jobs = jobsOf(options);
  return runScheduled(jobs, runsEachPart(options) ? eachPolicy(options) : folderPolicy(options), options);
}

}  // namespace ufhost
