#include "batch.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <unordered_map>

#include "child_process.h"
#include "exit_status.h"
#include "numbers.h"
#include "program_file.h"
#include "progress.h"
#include "same_file.h"
#include "staged_file.h"

namespace ufhost {
namespace {

namespace fs = std::filesystem;

struct PartRun {
  PlannedPart plan;
  int status = -1;  // -1 while it runs or before
  std::string summary;
  bool interrupted = false;  // ended by the signal that stopped the batch
  bool renumbered = false;   // its pass ran and updated the model
  // While it runs: its account, staged as every output is, and the results an earlier run
  // left at its targets, which must not stand beside a failure of this one.
  std::unique_ptr<StagedFile> output;
  std::unique_ptr<StagedFile> log;
  std::vector<std::pair<std::string, FileIdentity>> earlierResults;
};

const std::string& outputOf(const PlannedPart& part) { return part.targets[1]; }
const std::string& logOf(const PlannedPart& part) { return part.targets[2]; }

// The same options for one part alone, its outputs in the batch's folder; `perPart` is the
// batch's options without its parts.
Options optionsForOne(const Options& perPart, const PlannedPart& part) {
  Options one = perPart;
  one.parts = {part.part};
  one.batchFolder.clear();
  one.batchOutputs.clear();
  one.jobs.clear();
  one.save = part.targets[0];
  std::size_t next = 3;
  for (const std::string& also : perPart.batchOutputs) {
    const std::string& target = part.targets[next++];
    if (also == "listing") one.listing = target;
    if (also == "report") one.report = target;
    if (also.rfind("changes", 0) == 0) one.changes.push_back(target);
  }
  return one;
}

std::string nameOf(const std::string& part) { return fs::path(part).stem().string(); }

}  // namespace

std::vector<PlannedPart> planBatch(const Options& options, bool ignoringCase,
                                   const IdentityOf& identityOf) {
  std::vector<PlannedPart> planned;
  // Each look-up is one question to the file system and one to a hash table, so that the
  // plan grows with the parts, not with their square.
  std::unordered_map<std::string, const std::string*> partsByName;
  std::unordered_map<FileIdentity, const std::string*, FileIdentityHash> parts;
  for (const std::string& part : options.parts) {
    std::string name = nameOf(part);
    auto [earlier, added] = partsByName.emplace(ignoringCase ? foldedCase(name) : name, &part);
    if (!added) {
      std::string other = nameOf(*earlier->second);
      throw ExitStatusWithMessage{
          kUsageError, "ufhost: --batch: " + *earlier->second + " and " + part +
                           " would both write " + other + ".exp" +
                           (other == name ? "" : " (" + name + ".exp is the same file in " +
                                                     options.batchFolder +
                                                     ", which ignores letter case)") +
                           "; rename one of them"};
    }
    if (std::optional<FileIdentity> identity = identityOf(part)) parts.emplace(*identity, &part);
    std::string base = (fs::path(options.batchFolder) / name).string();
    PlannedPart one{part, name, {base + ".exp", base + ".out", base + ".log"}};
    for (const std::string& also : options.batchOutputs) {
      one.targets.push_back(base + kBatchOutputSuffixes.at(also));
    }
    planned.push_back(std::move(one));
  }
  std::unordered_map<FileIdentity, const std::string*, FileIdentityHash> targets;
  for (const PlannedPart& one : planned) {
    for (const std::string& target : one.targets) {
      std::optional<FileIdentity> identity = identityOf(target);
      if (!identity) continue;
      if (auto part = parts.find(*identity); part != parts.end()) {
        throw ExitStatusWithMessage{
            kUsageError, "ufhost: --batch " + options.batchFolder + ": the run of " + one.part +
                             " would write over the input part " + *part->second +
                             "; give the batch a folder of its own for its outputs"};
      }
      auto [earlier, added] = targets.emplace(*identity, &target);
      if (!added) {
        throw ExitStatusWithMessage{
            kUsageError, "ufhost: --batch " + options.batchFolder + ": " + *earlier->second +
                             " and " + target + " are one file, through a link; remove the link"};
      }
    }
  }
  return planned;
}

namespace {

void finish(PartRun& run, const ChildEnd& end) {
  run.renumbered = end.told.renumbered;
  std::string outcome = end.told.outcome.substr(0, end.told.outcome.find('\n'));
  if (std::optional<std::string> reason = incompleteRunReason(end)) {
    run.status = kIncompleteRun;
    run.summary = "status 6: " + *reason + "; see " + logOf(run.plan);
  } else {
    run.status = end.status;
    if (outcome.empty()) outcome = "ended without an account; see " + logOf(run.plan);
    run.summary =
        run.status == kSuccess ? outcome : "status " + std::to_string(run.status) + ": " + outcome;
  }
}

// Puts the part's account in place, now that it is whole, and removes what an earlier run
// left of a result this one did not write, unless this one succeeded.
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
  if (run.status == kSuccess && !run.interrupted) return;
  for (const auto& [target, identity] : run.earlierResults) {
    if (identityOf(target) == identity) {
      std::error_code ignored;
      fs::remove(target, ignored);
    }
  }
  run.earlierResults.clear();
}

// Stages the part's account and notes the results an earlier run left; throws OutputError.
void prepare(PartRun& run) {
  for (std::size_t i = 0; i < run.plan.targets.size(); ++i) {
    if (i == 1 || i == 2) continue;  // the account, staged now
    const std::string& target = run.plan.targets[i];
    if (std::optional<FileIdentity> identity = identityOf(target)) {
      run.earlierResults.emplace_back(target, *identity);
    }
  }
  run.output = std::make_unique<StagedFile>(outputOf(run.plan));
  run.log = std::make_unique<StagedFile>(logOf(run.plan));
}

// Whether the batch's folder takes names in either letter case for one file, asked of a
// file made there: the first part's account, staged and dropped. Throws for a folder that
// cannot be written, naming that file.
bool folderIgnoresCaseAt(const std::string& account) {
  try {
    StagedFile probe(account);
    return folderIgnoresCase(probe.temporary());
  } catch (const OutputError& error) {
    throw ExitStatusWithMessage{kOutputError, std::string("ufhost: --batch: ") + error.what() +
                                                  "; no part was run"};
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

std::string listOf(const std::vector<std::string>& parts) {
  std::string list;
  for (const std::string& part : parts) list += (list.empty() ? "" : ", ") + part;
  return list;
}

std::string summaryOf(const std::vector<PartRun>& runs, const std::string& folder) {
  std::size_t renumbered = 0;
  std::size_t failed = 0;
  std::vector<std::string> withoutPass;
  std::vector<std::string> interrupted;
  std::vector<std::string> notRun;
  for (const PartRun& run : runs) {
    if (run.status < 0) {
      notRun.push_back(run.plan.part);
    } else if (run.interrupted) {
      interrupted.push_back(run.plan.part);
    } else if (run.status != kSuccess) {
      ++failed;
    } else if (run.renumbered) {
      ++renumbered;
    } else {
      withoutPass.push_back(run.plan.part);
    }
  }
  std::string summary = "ufhost: batch: ";
  if (int signal = StopSignalsPassedOn::received()) {
    summary += "stopped by signal " + std::to_string(signal) + ": ";
  }
  summary += countOf(runs.size(), "part") + ", " + std::to_string(renumbered) + " renumbered, ";
  if (!withoutPass.empty()) {
    summary += std::to_string(withoutPass.size()) + " not renumbered, no pass ran (" +
               listOf(withoutPass) + "), ";
  }
  summary += std::to_string(failed) + " failed";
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
  std::size_t jobs = jobsOf(options);
  std::error_code error;
  fs::create_directories(options.batchFolder, error);
  if (error || !fs::is_directory(options.batchFolder)) {
    throw ExitStatusWithMessage{kOutputError, "ufhost: --batch " + options.batchFolder +
                                                  ": cannot make the folder: " +
                                                  (error ? error.message() : "not a folder")};
  }
  const bool ignoringCase = folderIgnoresCaseAt(
      (fs::path(options.batchFolder) / (nameOf(options.parts.front()) + ".log")).string());
  std::vector<PartRun> runs;
  for (PlannedPart& part : planBatch(options, ignoringCase)) {
    runs.emplace_back();
    runs.back().plan = std::move(part);
  }
  Options perPart = options;
  perPart.parts.clear();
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
      progress.print("ufhost: batch: " + runs[printed].plan.part + ": " + runs[printed].summary);
    }
  };
  StopSignalsPassedOn stopSignals;
  auto stopped = [] { return StopSignalsPassedOn::received() != 0; };
  {
    ChildProcesses children;
    std::size_t next = 0;
    while ((next < runs.size() && !stopped()) || children.running() > 0) {
      while (next < runs.size() && children.running() < jobs && !stopped()) {
        PartRun& run = runs[next];
        try {
          prepare(run);
          children.start(
              next, program,
              [&](const std::string& channel) {
                Options one = optionsForOne(perPart, run.plan);
                one.outcomeChannel = channel;
                return commandLineOf(one);
              },
              {run.output->descriptor(), run.log->descriptor()});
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
          closeAccount(run);
          ++done;
        }
        ++next;
      }
      if (children.running() > 0) {
        ChildEnd end = children.waitForOne();
        PartRun& run = runs[end.key];
        finish(run, end);
        if (stopped() && end.signal == StopSignalsPassedOn::received()) {
          run.interrupted = true;
          run.summary = "interrupted by signal " + std::to_string(end.signal);
        }
        closeAccount(run);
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
