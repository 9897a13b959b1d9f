#include "batch.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "batch_account.h"
#include "change_review.h"
#include "child_process.h"
#include "exit_status.h"
#include "numbers.h"
#include "program_file.h"
#include "progress.h"
#include "progress_channel.h"
#include "same_file.h"
#include "scratch_folder.h"
#include "staged_file.h"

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
  bool started = false;
  PartOutcome outcome{};
  std::string changeRecords{};  // its review's CSV records, each led by the part, for the batch's
};

// The same options for one part alone: with --each, those of a single run; in a batch, its
// outputs in the batch's folder, the part keeping its extension as written.
Options optionsForOne(const Options& batch, const PartRun& run) {
  Options one = batch;
  one.parts = {run.part};
  one.each = false;
  one.batchFolder.clear();
  one.batchOutputs.clear();
  one.jobs.clear();
  if (batch.each) return one;
  std::string base = (fs::path(batch.batchFolder) / run.name).string();
  one.save = base + fs::path(run.part).extension().string();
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

// The files the batch itself writes into its folder: the summary, and with --also the whole
// batch's changes and the index of the parts' review pages.
constexpr const char* kSummaryFile = "summary.csv";
constexpr const char* kBatchChanges = "changes.csv";
constexpr const char* kBatchIndex = "changes.html";

std::vector<std::string> accountFilesOf(const Options& options) {
  std::vector<std::string> files = {kSummaryFile};
  for (const std::string& kind : options.batchOutputs) {
    if (kind == kBatchChanges || kind == kBatchIndex) files.push_back(kind);
  }
  return files;
}

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Refuses a part whose outputs would take the name of one of the batch's own files, in any
// letter case, since some file systems do not tell them apart.
void checkNoTargetIsTheAccount(const Options& options, const std::vector<PartRun>& runs) {
  std::vector<std::string> accountFiles = accountFilesOf(options);
  for (const PartRun& run : runs) {
    for (const std::string& target : targetsOf(options, run)) {
      std::string name = fs::path(target).filename().string();
      for (const std::string& file : accountFiles) {
        if (sameNameIgnoringCase(name, file)) {
          throw ExitStatusWithMessage{
              kUsageError, "ufhost: --batch " + options.batchFolder + ": the run of " + run.part +
                               " would write " + name + ", the name of the batch's own " +
                               (file == kSummaryFile ? "summary" : file) +
                               " in that folder; rename the part"};
        }
      }
    }
  }
}

// With --each a part's account and what it printed are kept apart until they are shown.
std::vector<PartRun> runsThroughScratch(const Options& options, const fs::path& scratch) {
  std::vector<PartRun> runs;
  for (std::size_t i = 0; i < options.parts.size(); ++i) {
    fs::path base = scratch / std::to_string(i);
    PartRun run;
    run.part = options.parts[i];
    run.name = fs::path(run.part).stem().string();
    run.output = base.string() + ".out";
    run.log = base.string() + ".log";
    runs.push_back(std::move(run));
  }
  return runs;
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
  checkNoTargetIsTheAccount(options, runs);
  return runs;
}

std::string contentsOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

// `logKept`: whether the part's account stays where a line can point to it; else a run that
// could not tell its outcome shows the account itself.
void finish(PartRun& run, const ChildEnd& end, bool logKept) {
  run.outcome = decodeOutcome(end.told);
  std::string see = logKept ? "; see " + run.log : "";
  std::string outcome = run.outcome.line;
  if (end.signal != 0) {
    run.status = kInternalError;
    run.summary = "ended by signal " + std::to_string(end.signal) + see;
  } else {
    run.status = end.status;
    if (outcome.empty()) outcome = "ended without an account" + see;
    run.summary =
        run.status == kSuccess ? outcome : "status " + std::to_string(run.status) + ": " + outcome;
  }
  if (!logKept && (end.signal != 0 || run.outcome.line.empty())) {
    std::string account = contentsOf(run.log);
    if (!account.empty() && account.back() == '\n') account.pop_back();
    run.outcome.detail = account;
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
  if (options.each && !options.batchFolder.empty()) {
    refuse("--each and --batch cannot be used together: --each --in-place rewrites each part in "
           "its own file, --batch writes each part's results into FOLDER");
  }
  if (options.batchFolder.empty()) {
    if (!options.batchOutputs.empty()) refuse("--also needs --batch FOLDER");
    if (!options.each) {
      if (!options.jobs.empty()) refuse("--jobs needs --each or --batch FOLDER");
      return;
    }
  }
  if (options.each) {
    const std::pair<bool, const char*> oneFile[] = {
        {!options.save.empty(), "--save"},       {!options.listing.empty(), "--listing"},
        {!options.report.empty(), "--report"},   {!options.changes.empty(), "--changes"},
        {options.work.has_value(), "--work"},    {options.display.has_value(), "--display"},
    };
    for (const auto& [given, name] : oneFile) {
      if (given) {
        refuse(std::string(name) +
               " cannot be used with --each: it names one file or part for every part; use "
               "--batch FOLDER --also ... for each part's outputs");
      }
    }
    jobsOf(options);
    return;
  }
  if (options.inPlace) {
    refuse("--in-place cannot be used with --batch: a batch writes each part into its folder; "
           "--each --in-place rewrites each part in its own file");
  }
  const std::pair<bool, const char*> alone[] = {
      {!options.save.empty(), "--save"},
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

PartState stateOf(const PartRun& run, bool batchOver) {
  if (run.status < 0) {
    if (batchOver) return PartState::notRun;
    return run.started ? PartState::running : PartState::waiting;
  }
  if (run.interrupted) return PartState::interrupted;
  return run.status == kSuccess ? PartState::renumbered : PartState::failed;
}

std::string fileNameOf(const std::string& path) { return fs::path(path).filename().string(); }

// The batch's account in its folder: the summary after every part's run, the index of review
// pages with it, and at the end the whole batch's changes; each file written whole.
class BatchAccount {
 public:
  explicit BatchAccount(const Options& options) : options_(options) {
    for (const std::string& kind : options.batchOutputs) {
      if (kind == kBatchChanges) changes_ = true;
      if (kind == kBatchIndex) index_ = true;
    }
  }

  // Reads what the account needs of a part's own outputs once its run has ended.
  void take(PartRun& run) const {
    if (!changes_) return;
    std::string review = reviewOf(run, kBatchChanges);
    if (!review.empty()) run.changeRecords = recordsWithPart(contentsOf(review), run.part);
  }

  // Answers kOutputError when a file could not be written, which it has had `say` say.
  int write(const std::vector<PartRun>& runs, bool batchOver,
            const std::function<void(const std::string&)>& say) {
    std::vector<PartRow> rows = rowsOf(runs, batchOver);
    std::vector<OutputFile> files = {{inFolder(kSummaryFile), renderBatchSummary(rows)}};
    if (index_) files.push_back({inFolder(kBatchIndex), renderBatchIndex(rows, options_.batchFolder)});
    if (changes_ && batchOver) {
      std::string csv = "part," + renderCsv(ChangeReview{});
      for (const PartRun& run : runs) csv += run.changeRecords;
      files.push_back({inFolder(kBatchChanges), csv});
    }
    try {
      writeOutputFiles(files);
    } catch (const OutputError& error) {
      std::string message = std::string("ufhost: batch: ") + error.what();
      // Said once, not again after each part.
      if (message != failure_) say(message);
      failure_ = message;
      return kOutputError;
    }
    return kSuccess;
  }

 private:
  std::string inFolder(const char* file) const {
    return (fs::path(options_.batchFolder) / file).string();
  }

  // The part's review of that kind, when its run wrote one.
  std::string reviewOf(const PartRun& run, const std::string& kind) const {
    std::string suffix = kBatchOutputSuffixes.at(kind);
    for (const std::string& file : run.outcome.written) {
      if (file.size() >= suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(),
                                                       suffix) == 0) {
        return file;
      }
    }
    return {};
  }

  std::vector<PartRow> rowsOf(const std::vector<PartRun>& runs, bool batchOver) const {
    std::vector<PartRow> rows;
    for (const PartRun& run : runs) {
      PartRow row{run.part, stateOf(run, batchOver), run.status, run.outcome, {}};
      if (row.outcome.line.empty()) row.outcome.line = run.summary;
      for (std::string& file : row.outcome.written) file = fileNameOf(file);
      if (run.status >= 0) {
        for (const std::string* file : {&run.log, &run.output}) {
          row.outcome.written.push_back(fileNameOf(*file));
        }
      }
      if (index_) row.page = fileNameOf(reviewOf(run, kBatchIndex));
      rows.push_back(std::move(row));
    }
    return rows;
  }

  const Options& options_;
  bool changes_ = false;
  bool index_ = false;
  std::string failure_;
};

// The parts running now and, when a progress line is drawn, how far each has got, told through
// a channel of its own; the progress line reads them from another thread.
class RunningParts {
 public:
  explicit RunningParts(bool watched) : watched_(watched) {}

  // Answers the number of the channel's end for the part's run; empty when none is needed.
  std::string add(std::size_t key, const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    Running& running = running_[key];
    running.part = part;
    if (!watched_) return {};
    try {
      running.progress = std::make_unique<ProgressChannel>();
    } catch (const std::runtime_error&) {
      return {};  // shown without its progress
    }
    return running.progress->childEnd();
  }
  void started(std::size_t key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = running_.find(key);
    if (found != running_.end() && found->second.progress) found->second.progress->closeChildEnd();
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
      std::string progress = running.progress ? running.progress->latest() : "";
      if (!progress.empty()) text += " (" + progress + ")";
    }
    return text;
  }

 private:
  struct Running {
    std::string part;
    std::unique_ptr<ProgressChannel> progress;
  };
  const bool watched_;
  std::mutex mutex_;
  std::map<std::size_t, Running> running_;  // by the part's place on the command line
};

// Copies what a part of --each printed to standard output; answers false when it could not.
bool passOnOutput(const PartRun& run) {
  std::string printed = contentsOf(run.output);
  std::fwrite(printed.data(), 1, printed.size(), stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

void makeFolder(const std::string& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error || !fs::is_directory(folder)) {
    throw ExitStatusWithMessage{kOutputError, "ufhost: --batch " + folder +
                                                  ": cannot make the folder: " +
                                                  (error ? error.message() : "not a folder")};
  }
}

}  // namespace

int runBatch(const Options& options) {
  std::optional<ScratchFolder> scratch;
  if (options.each) scratch.emplace();
  std::vector<PartRun> runs =
      options.each ? runsThroughScratch(options, scratch->path()) : plannedRuns(options);
  std::size_t jobs = jobsOf(options);
  if (!options.each) makeFolder(options.batchFolder);
  const std::string prefix = options.each ? "ufhost: each: " : "ufhost: batch: ";
  int worst = kSuccess;
  BatchAccount account(options);
  std::string program = programFile().string();
  std::atomic<std::size_t> done = 0;  // read by the progress line
  const bool watched = !options.quiet && standardErrorIsTerminal();
  RunningParts running(watched);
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
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  };
  auto lineOf = [&](const PartRun& run) {
    std::string line = prefix + run.part + ": " + run.summary;
    return run.outcome.detail.empty() ? line : line + "\n" + run.outcome.detail;
  };
  bool outputLost = false;
  // Lines are printed in the parts' order, each as soon as the runs before it are done; with
  // --quiet only a failure's.
  auto printFinished = [&] {
    for (; printed < runs.size() && runs[printed].status >= 0; ++printed) {
      const PartRun& run = runs[printed];
      if (options.each && run.started) outputLost = !passOnOutput(run) || outputLost;
      if (!options.quiet || run.status != kSuccess) say(lineOf(run));
      if (options.each) {
        std::error_code ignored;
        fs::remove(run.output, ignored);
        fs::remove(run.log, ignored);
      }
    }
  };
  StopSignalsPassedOn stopSignals;
  {
    ChildProcesses children;
    std::size_t next = 0;
    while ((next < runs.size() && stopSignal == 0) || children.running() > 0) {
      const std::size_t firstStarted = next;
      while (next < runs.size() && children.running() < jobs && stopSignal == 0) {
        PartRun& run = runs[next];
        std::string progressChannel = running.add(next, run.part);
        try {
          children.start(
              next, program,
              [&](const std::string& channel) {
                Options one = optionsForOne(options, run);
                one.outcomeChannel = channel;
                one.progressChannel = progressChannel;
                return commandLineOf(one);
              },
              run.output, run.log);
          running.started(next);
          run.started = true;
          // A signal that came while it started was not passed on to it.
          if (stopSignal != 0) signalRunningChildren(stopSignal);
        } catch (const std::runtime_error& failed) {
          run.status = kInternalError;
          run.summary = std::string("status 1: ") + failed.what();
          running.ended(next);
          ++done;
        }
        ++next;
      }
      // The account says which parts run now, and after each end which are done.
      if (next != firstStarted && !options.each) {
        worst = std::max(worst, account.write(runs, false, say));
      }
      if (children.running() > 0) {
        ChildEnd end = children.waitForOne();
        PartRun& run = runs[end.key];
        finish(run, end, !options.each);
        if (stopSignal != 0 && end.signal == stopSignal) {
          run.interrupted = true;
          run.summary = "interrupted by signal " + std::to_string(end.signal);
        }
        account.take(run);
        running.ended(end.key);
        ++done;
        if (!options.each) worst = std::max(worst, account.write(runs, false, say));
      }
      printFinished();
    }
  }
  for (const PartRun& run : runs) worst = std::max(worst, run.status);
  if (!options.each) worst = std::max(worst, account.write(runs, true, say));
  if (outputLost) {
    say(prefix + "cannot write the user function's standard output");
    worst = std::max<int>(worst, kOutputError);
  }
  // The last lines stand alone: no progress line is drawn, nor erased, after them.
  progress.reset();
  std::vector<PartRow> rows;
  for (const PartRun& run : runs) {
    rows.push_back({run.part, stateOf(run, true), run.status, {}, {}});
  }
  std::string where =
      options.each ? (options.inPlace
                          ? ""
                          : "; nothing was written (a dry run: --in-place rewrites each part)")
                   : "; outputs and each part's account in " + options.batchFolder;
  const int signal = stopSignal;
  say(prefix + (signal != 0 ? "stopped by signal " + std::to_string(signal) + ": " : "") +
      tallyOf(rows) + where);
  if (!options.quiet) {
    for (const PartRun& run : runs) {
      if (run.status > 0 && !run.interrupted) {
        say(prefix + "failed: " + run.part + ": " + run.summary);
      }
    }
  }
  scratch.reset();
  StopSignalsPassedOn::endAsStopped();
  return worst;
}

}  // namespace ufhost
