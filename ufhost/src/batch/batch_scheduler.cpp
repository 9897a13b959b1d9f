#include "batch_scheduler.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "exit_status.h"
#include "program_file.h"
#include "progress.h"
#include "run_environment.h"
#include "shown_name.h"
#include "standard_input.h"

namespace ufhost {
namespace {

// The parts running now and how far each has got, as its run tells when a progress line is
// drawn; the progress line reads them from another thread.
class RunningParts {
 public:
  void add(std::size_t key, const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    running_[key].part = part;
  }
  void heard(std::size_t key, const std::string& progress) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = running_.find(key);
    if (found != running_.end()) found->second.progress = progress;
  }
  void ended(std::size_t key) {
    std::lock_guard<std::mutex> lock(mutex_);
    running_.erase(key);
  }
  // "a.exp, big.exp (renamed 5120 of 16000 candidates)"
  std::string describe() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (auto& [key, running] : running_) {
      text += (text.empty() ? "" : ", ") + running.part;
      if (!running.progress.empty()) text += " (" + running.progress + ")";
    }
    return text;
  }

 private:
  struct Running {
    std::string part;
    std::string progress;
  };
  std::mutex mutex_;
  std::map<std::size_t, Running> running_;  // by the part's place on the command line
};

// Stages the part's account; throws OutputError.
void stageAccount(PartRun& run) {
  run.output = std::make_unique<StagedFile>(outputOf(run.plan));
  run.log = std::make_unique<StagedFile>(logOf(run.plan));
}

// Puts the part's account in place, now that it is whole.
void closeAccount(PartRun& run) {
  try {
    for (StagedFile* account : {run.output.get(), run.log.get()}) {
      if (!account) continue;
      account->finish();
      account->commit();
    }
  } catch (const OutputError& error) {
    run.status = std::max<int>(run.status, kOutputError);
    run.summary = std::string("status 5: ") + error.what();
  }
  run.output.reset();
  run.log.reset();
}

// `see` points to the part's account where it is kept.
void finish(PartRun& run, const ChildEnd& end, const std::string& see) {
  run.renumbered = end.told.renumbered;
  run.outcome = decodeOutcome(end.told.outcome);
  std::string outcome = run.outcome.line;
  if (std::optional<std::string> reason = incompleteRunReason(end)) {
    run.status = kIncompleteRun;
    run.summary = "status 6: " + *reason + see;
  } else {
    run.status = end.status;
    if (outcome.empty()) outcome = "ended without an account" + see;
    run.summary =
        run.status == kSuccess ? outcome : "status " + std::to_string(run.status) + ": " + outcome;
  }
}

// Runs a plan's parts, as many at once as its jobs, and prints their lines as they end.
class Scheduler {
 public:
  Scheduler(std::size_t jobs, std::unique_ptr<BatchPolicy> policy, const Options& options)
      : options_(options), jobs_(jobs), prefix_(policy->prefix()), mode_(std::move(policy)) {
    plan_ = mode_->takePlan();
    for (PlannedPart& part : plan_.parts) {
      runs_.emplace_back();
      runs_.back().plan = std::move(part);
    }
  }

  int run() {
    program_ = programFile().string();
    watched_ = !options_.quiet && standardErrorIsTerminal();
    progress_.emplace(
        [this] {
          std::string names = running_.describe();
          return Progress{prefix_ + std::to_string(done_.load()) + " of " +
                          std::to_string(runs_.size()) + " parts done" +
                          (names.empty() ? "" : "; running " + names)};
        },
        watched_);
    if (!options_.quiet) {
      for (const RepeatedPart& repeat : plan_.repeats) {
        std::string again = repeat.given == repeat.part
                                ? "given again"
                                : "the same file as " + shownName(repeat.part);
        say(prefix_ + shownName(repeat.given) + ": " + again + ", taken once");
      }
    }
    mode_->begin(runs_, [this](const std::string& line) { say(line); });
    StopSignalsPassedOn stopSignals;
    {
      ChildProcesses children;
      while ((next_ < runs_.size() && !noMoreStarted()) || children.running() > 0) {
        const std::size_t firstStarted = next_;
        while (next_ < runs_.size() && children.running() < jobs_ && !noMoreStarted()) {
          start(children);
        }
        // The account says which parts run now, and after each end which are done.
        mode_->changed(runs_, firstStarted, next_, stopped());
        if (children.running() > 0) takeEnd(children);
        release(children);
        printFinished();
      }
    }
    return end();
  }

 private:
  static bool stopped() { return StopSignalsPassedOn::received() != 0; }
  bool noMoreStarted() const { return stopped() || mode_->startsNoMore(); }

  // Lines of the account, above the progress line while there is one (std::cerr erases it).
  void say(const std::string& line) { std::cerr << line << "\n"; }

  // Starts the next part, or ends it as failed when its run cannot start.
  void start(ChildProcesses& children) {
    PartRun& run = runs_[next_];
    running_.add(next_, run.plan.part);
    try {
      mode_->starting(next_, run);
      stageAccount(run);
      children.start(
          next_, program_,
          [&](const std::string& channel) {
            Options one = mode_->optionsFor(run.plan);
            one.channel =
                channelArgument(channel, watched_ ? ProgressShown::amongRuns : ProgressShown::no);
            return commandLineOf(one);
          },
          {run.output->descriptor(), run.log->descriptor()}, wantHugePages({run.plan.part}),
          mode_->holdsWrites());
      run.started = true;
      // A signal that came while it started was not passed on to it.
      StopSignalsPassedOn::passOnReceived();
    } catch (const OutputError& failed) {
      run.status = kOutputError;
      run.summary = std::string("status 5: ") + failed.what();
    } catch (const std::runtime_error& failed) {
      run.status = kInternalError;
      run.summary = std::string("status 1: ") + failed.what();
    }
    if (run.status >= 0) {
      // No run, so no account of one: an earlier run's stands.
      run.output.reset();
      run.log.reset();
      running_.ended(next_);
      closeAccount(run);
      mode_->closed(next_, run);
      ++done_;
    }
    ++next_;
  }

  // Waits for a run to end, releasing the runs that wait meanwhile, and takes its end.
  void takeEnd(ChildProcesses& children) {
    ChildEnd end = children.waitForOne(
        [&](std::size_t key, const std::string& told) { running_.heard(key, told); },
        [&](std::size_t key) {
          runs_[key].waiting = true;
          release(children);
        });
    PartRun& run = runs_[end.key];
    finish(run, end, mode_->seeAccount(run));
    if (stopped() && (end.signal == StopSignalsPassedOn::received() || end.killedAfterStop)) {
      run.interrupted = true;
      run.summary = "interrupted by " + signalName(StopSignalsPassedOn::received()) +
                    (end.killedAfterStop ? "; it " + stopKillReason() : "");
    }
    closeAccount(run);
    mode_->closed(end.key, run);
    mode_->ended(end.key, run, end);
    running_.ended(end.key);
    ++done_;
    mode_->changed(runs_, end.key, end.key + 1, stopped());
  }

  void release(ChildProcesses& children) { releasedTo_ = mode_->release(runs_, children); }

  // Lines are printed in the parts' order, each as soon as the runs before it are done and
  // it is released; with --quiet only a failure's.
  void printFinished() {
    for (; printed_ < runs_.size() && runs_[printed_].status >= 0 && printed_ < releasedTo_;
         ++printed_) {
      const PartRun& run = runs_[printed_];
      if (!options_.quiet || run.status != kSuccess) say(lineOf(run));
      mode_->lineDone(run);
    }
  }

  std::string lineOf(const PartRun& run) const {
    std::string line = prefix_ + shownName(shownPartPath(run.plan.part)) + ": " + run.summary;
    return run.outcome.detail.empty() ? line : line + "\n" + run.outcome.detail;
  }

  // The batch's last lines, once every run is over; the policy goes before the batch ends as
  // a stop signal would have ended it.
  int end() {
    int worst = kSuccess;
    for (const PartRun& run : runs_) worst = std::max(worst, run.status);
    worst = std::max(worst, mode_->finish(runs_, [this](const std::string& line) { say(line); }));
    // The last lines stand alone: no progress line is drawn, nor erased, after them.
    progress_.reset();
    std::vector<PartRow> rows;
    for (const PartRun& run : runs_) {
      rows.push_back(
          {shownName(shownPartPath(run.plan.part)), stateOf(run, true), run.status, {}, {}, {}});
    }
    const int signal = StopSignalsPassedOn::received();
    say(prefix_ + (signal != 0 ? "stopped by " + signalName(signal) + ": " : "") + tallyOf(rows) +
        mode_->where());
    if (!options_.quiet) {
      for (const PartRun& run : runs_) {
        if (run.status > 0 && !run.interrupted) {
          say(prefix_ + "failed: " + shownName(shownPartPath(run.plan.part)) + ": " + run.summary);
        }
      }
    }
    mode_.reset();
    StopSignalsPassedOn::endAsStopped();
    return worst;
  }

  const Options& options_;
  const std::size_t jobs_;
  const std::string prefix_;
  BatchPlan plan_;  // its repeats; its parts are in runs_
  std::vector<PartRun> runs_;
  std::string program_;
  bool watched_ = false;
  RunningParts running_;
  std::atomic<std::size_t> done_ = 0;  // read by the progress line
  std::size_t next_ = 0;               // the next part to start
  std::size_t releasedTo_ = 0;         // the parts from the first whose lines may be printed
  std::size_t printed_ = 0;
  std::optional<ProgressLine> progress_;
  // After the progress line, so that it goes first: its account may say a line from a
  // thread of its own.
  std::unique_ptr<BatchPolicy> mode_;
};

}  // namespace

int runScheduled(std::size_t jobs, std::unique_ptr<BatchPolicy> policy, const Options& options) {
  return Scheduler(jobs, std::move(policy), options).run();
}

}  // namespace ufhost
