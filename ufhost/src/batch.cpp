#include "batch.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <map>

#include "child_process.h"
#include "exit_status.h"
#include "numbers.h"
#include "program_file.h"
#include "progress.h"
#include "same_file.h"

namespace ufhost {
namespace {

namespace fs = std::filesystem;

struct PartRun {
  std::string part;
  std::string name;
  std::string output;  // what the user function printed
  std::string log;     // ufhost's account
  int status = -1;     // -1 while it runs or before
  std::string summary;
  bool interrupted = false;  // ended by the signal that stopped the batch
};

// The same options for one part alone, its outputs in the batch's folder.
Options optionsForOne(const Options& batch, const PartRun& run) {
  Options one = batch;
  one.parts = {run.part};
  one.batchFolder.clear();
  one.batchOutputs.clear();
  one.jobs.clear();
  std::string base = (fs::path(batch.batchFolder) / run.name).string();
  one.save = base + ".exp";
  for (const std::string& also : batch.batchOutputs) {
    std::string target = base + kBatchOutputSuffixes.at(also);
    if (also == "listing") one.listing = target;
    if (also == "report") one.report = target;
    if (also.rfind("changes", 0) == 0) one.changes.push_back(target);
  }
  return one;
}

// Every file the run of a part writes.
std::vector<std::string> targetsOf(const Options& batch, const PartRun& run) {
  Options one = optionsForOne(batch, run);
  std::vector<std::string> targets = {one.save, run.output, run.log};
  for (const std::string* target : {&one.listing, &one.report}) {
    if (!target->empty()) targets.push_back(*target);
  }
  targets.insert(targets.end(), one.changes.begin(), one.changes.end());
  return targets;
}

// Refuses a batch whose runs would write over one of its parts before they read it.
void checkNoTargetIsAPart(const Options& options, const std::vector<PartRun>& runs) {
  for (const PartRun& run : runs) {
    for (const std::string& target : targetsOf(options, run)) {
      for (const std::string& part : options.parts) {
        if (sameTarget(target, part)) {
          throw ExitStatusWithMessage{
              kUsageError, "ufhost: --batch " + options.batchFolder + ": the run of " + run.part +
                               " would write over the input part " + part +
                               "; give the batch a folder of its own for its outputs"};
        }
      }
    }
  }
}

std::vector<PartRun> plannedRuns(const Options& options) {
  std::vector<PartRun> runs;
  std::map<std::string, std::string> partsByName;
  for (const std::string& part : options.parts) {
    std::string name = fs::path(part).stem().string();
    auto [earlier, added] = partsByName.emplace(name, part);
    if (!added) {
      throw ExitStatusWithMessage{kUsageError, "ufhost: --batch: " + earlier->second + " and " +
                                                   part + " would both write " + name +
                                                   ".exp; rename one of them"};
    }
    fs::path base = fs::path(options.batchFolder) / name;
    runs.push_back({part, name, base.string() + ".out", base.string() + ".log", -1, ""});
  }
  checkNoTargetIsAPart(options, runs);
  return runs;
}

void finish(PartRun& run, const ChildEnd& end) {
  std::string outcome = end.told.substr(0, end.told.find('\n'));
  if (end.signal != 0) {
    run.status = kInternalError;
    run.summary = "ended by signal " + std::to_string(end.signal) + "; see " + run.log;
  } else {
    run.status = end.status;
    if (outcome.empty()) outcome = "ended without an account; see " + run.log;
    run.summary =
        run.status == kSuccess ? outcome : "status " + std::to_string(run.status) + ": " + outcome;
  }
}

std::string countOf(std::size_t n, const char* thing) {
  return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

std::size_t jobsOf(const Options& options) {
  if (options.jobs.empty()) return 1;
  std::optional<long> jobs = parseWholeNumber(options.jobs, 1);
  if (!jobs) {
    throw ExitStatusWithMessage{
        kUsageError, "ufhost: --jobs " + options.jobs + ": expected a whole number from 1"};
  }
  return static_cast<std::size_t>(*jobs);
}

}  // namespace

void checkBatchOptions(const Options& options) {
  auto refuse = [](const std::string& message) {
    throw ExitStatusWithMessage{kUsageError, "ufhost: " + message};
  };
  if (options.batchFolder.empty()) {
    if (!options.batchOutputs.empty()) refuse("--also needs --batch FOLDER");
    if (!options.jobs.empty()) refuse("--jobs needs --batch FOLDER");
    return;
  }
  const std::pair<bool, const char*> alone[] = {
      {!options.save.empty(), "--save"},          {options.inPlace, "--in-place"},
      {!options.listing.empty(), "--listing"},    {!options.report.empty(), "--report"},
      {!options.changes.empty(), "--changes"},    {options.work.has_value(), "--work"},
      {options.display.has_value(), "--display"},
  };
  for (const auto& [given, name] : alone) {
    if (given) {
      refuse(std::string(name) +
             " cannot be used with --batch: each part is the work part of its own session, its "
             "outputs in the batch's folder (see --also)");
    }
  }
  jobsOf(options);
}

namespace {

// A signal that ends the batch: passed on to the running parts, which the batch then waits
// for before it says what was not done and ends as the signal would have ended it.
volatile std::sig_atomic_t stopSignal = 0;

#if !defined(_WIN32)
void onStopSignal(int signal) {
  stopSignal = signal;
  signalRunningChildren(signal);
}
#endif

class StopSignalsPassedOn {
 public:
  StopSignalsPassedOn() {
#if !defined(_WIN32)
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      struct sigaction action {};
      action.sa_handler = onStopSignal;
      sigemptyset(&action.sa_mask);
      ::sigaction(kSignals[i], nullptr, &previous_[i]);
      // A signal ignored by whoever started us (nohup, a background job) stays ignored.
      if (previous_[i].sa_handler != SIG_IGN) ::sigaction(kSignals[i], &action, nullptr);
    }
#endif
  }
  ~StopSignalsPassedOn() {
#if !defined(_WIN32)
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      ::sigaction(kSignals[i], &previous_[i], nullptr);
    }
#endif
  }
  StopSignalsPassedOn(const StopSignalsPassedOn&) = delete;
  StopSignalsPassedOn& operator=(const StopSignalsPassedOn&) = delete;

  // Ends the process by the signal that stopped the batch, if one did.
  static void endAsStopped() {
    if (stopSignal == 0) return;
    std::signal(stopSignal, SIG_DFL);
    std::raise(stopSignal);
  }

 private:
#if !defined(_WIN32)
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction previous_[std::size(kSignals)];
#endif
};

std::string listOf(const std::vector<std::string>& parts) {
  std::string list;
  for (const std::string& part : parts) list += (list.empty() ? "" : ", ") + part;
  return list;
}

std::string summaryOf(const std::vector<PartRun>& runs, const std::string& folder) {
  std::size_t renumbered = 0;
  std::size_t failed = 0;
  std::vector<std::string> interrupted;
  std::vector<std::string> notRun;
  for (const PartRun& run : runs) {
    if (run.status < 0) {
      notRun.push_back(run.part);
    } else if (run.interrupted) {
      interrupted.push_back(run.part);
    } else {
      ++(run.status == kSuccess ? renumbered : failed);
    }
  }
  std::string summary = "ufhost: batch: ";
  if (stopSignal != 0) summary += "stopped by signal " + std::to_string(stopSignal) + ": ";
  summary += countOf(runs.size(), "part") + ", " + std::to_string(renumbered) + " renumbered, " +
             std::to_string(failed) + " failed";
  if (!interrupted.empty()) {
    summary +=
        ", " + std::to_string(interrupted.size()) + " interrupted (" + listOf(interrupted) + ")";
  }
  if (!notRun.empty()) {
    summary += ", " + std::to_string(notRun.size()) + " not run (" + listOf(notRun) + ")";
  }
  return summary + "; outputs and each part's account in " + folder;
}

}  // namespace

int runBatch(const Options& options) {
  std::vector<PartRun> runs = plannedRuns(options);
  std::size_t jobs = jobsOf(options);
  std::error_code error;
  fs::create_directories(options.batchFolder, error);
  if (error || !fs::is_directory(options.batchFolder)) {
    throw ExitStatusWithMessage{kOutputError, "ufhost: --batch " + options.batchFolder +
                                                  ": cannot make the folder: " +
                                                  (error ? error.message() : "not a folder")};
  }
  std::string program = programFile().string();
  std::atomic<std::size_t> done = 0;  // read by the progress line
  std::size_t printed = 0;
  ProgressLine progress(!options.quiet && standardErrorIsTerminal(), [&] {
    return "ufhost: batch: " + std::to_string(done.load()) + " of " + std::to_string(runs.size()) +
           " parts done";
  });
  // Lines are printed in the parts' order, each as soon as the runs before it are done.
  auto printFinished = [&] {
    for (; printed < runs.size() && runs[printed].status >= 0; ++printed) {
      progress.print("ufhost: batch: " + runs[printed].part + ": " + runs[printed].summary);
    }
  };
  StopSignalsPassedOn stopSignals;
  {
    ChildProcesses children;
    std::size_t next = 0;
    while ((next < runs.size() && stopSignal == 0) || children.running() > 0) {
      while (next < runs.size() && children.running() < jobs && stopSignal == 0) {
        PartRun& run = runs[next];
        try {
          children.start(
              next, program,
              [&](const std::string& channel) {
                Options one = optionsForOne(options, run);
                one.outcomeChannel = channel;
                return commandLineOf(one);
              },
              run.output, run.log);
          // A signal that came while it started was not passed on to it.
          if (stopSignal != 0) signalRunningChildren(stopSignal);
        } catch (const std::runtime_error& failed) {
          run.status = kInternalError;
          run.summary = std::string("status 1: ") + failed.what();
          ++done;
        }
        ++next;
      }
      if (children.running() > 0) {
        ChildEnd end = children.waitForOne();
        finish(runs[end.key], end);
        if (stopSignal != 0 && end.signal == stopSignal) {
          runs[end.key].interrupted = true;
          runs[end.key].summary = "interrupted by signal " + std::to_string(end.signal);
        }
        ++done;
      }
      printFinished();
    }
  }
  int worst = kSuccess;
  for (const PartRun& run : runs) worst = std::max(worst, run.status);
  progress.print(summaryOf(runs, options.batchFolder));
  StopSignalsPassedOn::endAsStopped();
  return worst;
}

}  // namespace ufhost
