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

}  // namespace

int runScheduled(std::size_t jobs, std::unique_ptr<BatchPolicy> policy, const Options& options) {
  BatchPlan plan = policy->takePlan();
  std::vector<PartRun> runs;
  for (PlannedPart& part : plan.parts) {
    runs.emplace_back();
    runs.back().plan = std::move(part);
  }
  const std::string prefix = policy->prefix();
  int worst = kSuccess;
  std::string program = programFile().string();
  std::atomic<std::size_t> done = 0;  // read by the progress line
  const bool watched = !options.quiet && standardErrorIsTerminal();
  RunningParts running;
  std::size_t printed = 0;
  std::optional<ProgressLine> progress;
  progress.emplace(watched, [&] {
    std::string names = running.describe();
    return prefix + std::to_string(done.load()) + " of " + std::to_string(runs.size()) +
           " parts done" + (names.empty() ? "" : "; running " + names);
  });
  // Lines of the account, above the progress line while there is one.
  auto say = [&](const std::string& line) {
    if (progress) {
      progress->print(line);
    } else {
      std::cerr << line << "\n";
    }
  };
  // The policy's account may say a line from a thread of its own: it goes before the
  // progress line does.
  std::unique_ptr<BatchPolicy> mode = std::move(policy);
  if (!options.quiet) {
    for (const RepeatedPart& repeat : plan.repeats) {
      std::string again = repeat.given == repeat.part
                              ? "given again"
                              : "the same file as " + shownName(repeat.part);
      say(prefix + shownName(repeat.given) + ": " + again + ", taken once");
    }
  }
  mode->begin(runs, say);
  auto lineOf = [&](const PartRun& run) {
    std::string line = prefix + shownName(run.plan.part) + ": " + run.summary;
    return run.outcome.detail.empty() ? line : line + "\n" + run.outcome.detail;
  };
  std::size_t releasedTo = 0;  // the parts from the first whose lines may be printed
  auto release = [&](ChildProcesses& children) { releasedTo = mode->release(runs, children); };
  // Lines are printed in the parts' order, each as soon as the runs before it are done and
  // it is released; with --quiet only a failure's.
  auto printFinished = [&] {
    for (; printed < runs.size() && runs[printed].status >= 0 && printed < releasedTo; ++printed) {
      const PartRun& run = runs[printed];
      if (!options.quiet || run.status != kSuccess) say(lineOf(run));
      mode->lineDone(run);
    }
  };
  StopSignalsPassedOn stopSignals;
  auto stopped = [] { return StopSignalsPassedOn::received() != 0; };
  auto noMoreStarted = [&] { return stopped() || mode->startsNoMore(); };
  {
    ChildProcesses children;
    std::size_t next = 0;
    while ((next < runs.size() && !noMoreStarted()) || children.running() > 0) {
      const std::size_t firstStarted = next;
      while (next < runs.size() && children.running() < jobs && !noMoreStarted()) {
        PartRun& run = runs[next];
        running.add(next, run.plan.part);
        try {
          mode->starting(next, run);
          stageAccount(run);
          children.start(
              next, program,
              [&](const std::string& channel) {
                Options one = mode->optionsFor(run.plan);
                one.channel = channelArgument(channel, watched);
                return commandLineOf(one);
              },
              {run.output->descriptor(), run.log->descriptor()}, wantHugePages({run.plan.part}),
              mode->holdsWrites());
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
          running.ended(next);
          closeAccount(run);
          mode->closed(next, run);
          ++done;
        }
        ++next;
      }
      // The account says which parts run now, and after each end which are done.
      mode->changed(runs, firstStarted, next, stopped());
      if (children.running() > 0) {
        ChildEnd end = children.waitForOne(
            [&](std::size_t key, const std::string& told) { running.heard(key, told); },
            [&](std::size_t key) {
              runs[key].waiting = true;
              release(children);
            });
        PartRun& run = runs[end.key];
        finish(run, end, mode->seeAccount(run));
        if (stopped() && (end.signal == StopSignalsPassedOn::received() || end.killedAfterStop)) {
          run.interrupted = true;
          run.summary = "interrupted by signal " + std::to_string(StopSignalsPassedOn::received()) +
                        (end.killedAfterStop ? "; it " + stopKillReason() : "");
        }
        closeAccount(run);
        mode->closed(end.key, run);
        mode->ended(end.key, run, end);
        running.ended(end.key);
        ++done;
        mode->changed(runs, end.key, end.key + 1, stopped());
      }
      release(children);
      printFinished();
    }
  }
  for (const PartRun& run : runs) worst = std::max(worst, run.status);
  worst = std::max(worst, mode->finish(runs, say));
  // The last lines stand alone: no progress line is drawn, nor erased, after them.
  progress.reset();
  std::vector<PartRow> rows;
  for (const PartRun& run : runs) {
    rows.push_back({shownName(run.plan.part), stateOf(run, true), run.status, {}, {}});
  }
  const int signal = StopSignalsPassedOn::received();
  say(prefix + (signal != 0 ? "stopped by signal " + std::to_string(signal) + ": " : "") +
      tallyOf(rows) + mode->where());
  if (!options.quiet) {
    for (const PartRun& run : runs) {
      if (run.status > 0 && !run.interrupted) {
        say(prefix + "failed: " + shownName(run.plan.part) + ": " + run.summary);
      }
    }
  }
  mode.reset();
  StopSignalsPassedOn::endAsStopped();
  return worst;
}

}  // namespace ufhost
