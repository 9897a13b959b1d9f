// The scheduling of a batch's part runs, one home for both modes: how many run at once, when
// each starts, the signals that stop them, the order their lines are printed in and the
// progress line. What differs between --each and --batch is the policy's.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "batch_plan.h"
#include "child_process.h"
#include "cli.h"
#include "part_run.h"

namespace ufhost {

// Prints a line of the batch's account, above the progress line while there is one.
using SayLine = std::function<void(const std::string& line)>;

// What one mode of a batch decides: how its parts are planned (before the scheduler takes
// the plan), what each part's run writes, and how the batch's account is kept. `key` is a
// part's place in the plan.
class BatchPolicy {
 public:
  virtual ~BatchPolicy() = default;

  // The plan, once.
  BatchPlan takePlan() { return std::move(plan_); }
  // What every line of the batch begins with: "ufhost: each: ".
  virtual std::string prefix() const = 0;

  // How a part runs and what its run writes.

  // The options of one part's own run.
  virtual Options optionsFor(const PlannedPart& part) const = 0;
  // Whether a run waits, before it writes any output, to be told whether to (letWrite).
  virtual bool holdsWrites() const = 0;
  // Before the part's run is staged and started.
  virtual void starting(std::size_t /*key*/, const PartRun& /*run*/) {}
  // The part's account is in place, or none was kept when its run could not start.
  virtual void closed(std::size_t /*key*/, const PartRun& /*run*/) {}
  // Releases the runs that ended or wait, in the parts' order: answers how many parts from
  // the first may have their lines printed. All, unless the policy holds their writes.
  virtual std::size_t release(const std::vector<PartRun>& runs, ChildProcesses& /*children*/) {
    return runs.size();
  }
  // The part's line was printed or left out.
  virtual void lineDone(const PartRun& /*run*/) {}
  // No part is to be started any more.
  virtual bool startsNoMore() const { return false; }

  // How the batch's account is kept.

  // The account begins, once the parts given again are told.
  virtual void begin(const std::vector<PartRun>& /*runs*/, SayLine /*say*/) {}
  // What a part's line adds to point to its account: "; see out/a.log".
  virtual std::string seeAccount(const PartRun& run) const = 0;
  // The runs from `first` to before `end` started or ended; `now`: the batch is stopped.
  virtual void changed(const std::vector<PartRun>& /*runs*/, std::size_t /*first*/,
                       std::size_t /*end*/, bool /*now*/) {}
  // The part's run ended and its account is in place.
  virtual void ended(std::size_t /*key*/, PartRun& /*run*/, const ChildEnd& /*end*/) {}
  // Every run is over: writes and tells what is left; answers the worst exit status of that.
  virtual int finish(const std::vector<PartRun>& runs, const SayLine& say) = 0;
  // What the batch's last line says of where its results are: "; nothing was written...".
  virtual std::string where() const = 0;

 protected:
  BatchPlan plan_;
};

// Runs the parts of the policy's plan, `jobs` at once, and answers the highest exit status
// of their runs and the policy's account. The policy goes, with what it keeps aside, before
// the batch ends as a stop signal would have ended it.
int runScheduled(std::size_t jobs, std::unique_ptr<BatchPolicy> policy, const Options& options);

}  // namespace ufhost
