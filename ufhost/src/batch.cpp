#include "batch.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

#include "child_process.h"
#include "exit_status.h"
#include "numbers.h"
#include "program_file.h"
#include "progress.h"

namespace ufhost {
namespace {

namespace fs = std::filesystem;

// What each --also asks for, and the file it goes to, after the part's name.
const std::map<std::string, std::string> kAlsoSuffixes = {
    {"listing", ".listing"},
    {"report", ".report.json"},
    {"changes.csv", ".changes.csv"},
    {"changes.html", ".changes.html"},
};

struct PartRun {
  std::string part;
  std::string name;
  std::string output;   // what the user function printed
  std::string log;      // ufhost's account
  std::string outcome;  // the run's one-line outcome, left by it in this file
  int status = -1;      // -1 while it runs
  std::string summary;
};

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
    runs.push_back({part, name, base.string() + ".out", base.string() + ".log",
                    base.string() + ".outcome", -1, ""});
  }
  return runs;
}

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
    std::string target = base + kAlsoSuffixes.at(also);
    if (also == "listing") one.listing = target;
    if (also == "report") one.report = target;
    if (also.rfind("changes", 0) == 0) one.changes = target;
  }
  one.outcomeFile = run.outcome;
  return one;
}

std::string takeOutcome(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  std::getline(in, line);
  in.close();
  std::error_code ignored;
  fs::remove(file, ignored);
  return line;
}

void finish(PartRun& run, const ChildEnd& end) {
  std::string outcome = takeOutcome(run.outcome);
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
  {
    ChildProcesses children;
    std::size_t next = 0;
    while (next < runs.size() || children.running() > 0) {
      while (next < runs.size() && children.running() < jobs) {
        PartRun& run = runs[next];
        try {
          children.start(next, program, commandLineOf(optionsForOne(options, run)), run.output,
                         run.log);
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
        ++done;
      }
      printFinished();
    }
  }
  int worst = kSuccess;
  std::size_t failed = 0;
  for (const PartRun& run : runs) {
    worst = std::max(worst, run.status);
    if (run.status != kSuccess) ++failed;
  }
  progress.print("ufhost: batch: " + std::to_string(runs.size()) + " parts, " +
                 std::to_string(runs.size() - failed) + " renumbered, " + std::to_string(failed) +
                 " failed; outputs and each part's account in " + options.batchFolder);
  return worst;
}

}  // namespace ufhost
