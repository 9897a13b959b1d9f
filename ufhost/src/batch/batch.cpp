#include "batch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "backups.h"
#include "batch_account.h"
#include "change_review.h"
#include "child_process.h"
#include "exit_status.h"
#include "numbers.h"
#include "program_file.h"
#include "progress.h"
#include "run_environment.h"
#include "same_file.h"
#include "scratch_folder.h"
#include "shown_name.h"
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
  bool started = false;
  bool waiting = false;  // its run of --each waits to be told whether to write its outputs
  PartOutcome outcome{};
  std::string changeRecords{};  // its review's CSV records, each led by the part, for the batch's
  std::string patch{};          // its diff review, for the batch's
};

const std::string& outputOf(const PlannedPart& part) { return part.targets[1]; }
const std::string& logOf(const PlannedPart& part) { return part.targets[2]; }

// The same options for one part alone: with --each, those of a single run; in a batch, its
// outputs in the batch's folder. `perPart` is the batch's options without its parts.
Options optionsForOne(const Options& perPart, const PlannedPart& part) {
  Options one = perPart;
  one.parts = {part.part};
  one.each = false;
  one.batchFolder.clear();
  one.batchOutputs.clear();
  one.jobs.clear();
  if (perPart.each) return one;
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
std::string fileNameOf(const std::string& path) { return fs::path(path).filename().string(); }

// The files the batch itself writes into its folder: the summary, and with --also the whole
// batch's changes and the index of the parts' review pages.
constexpr const char* kSummaryFile = "summary.csv";
constexpr const char* kBatchChanges = "changes.csv";
constexpr const char* kBatchIndex = "changes.html";
constexpr const char* kBatchPatch = "changes.diff";
// The batch's reviews, which describe one run: an earlier run's are removed before this one.
constexpr std::array<const char*, 3> kBatchReviews = {kBatchChanges, kBatchIndex, kBatchPatch};

// Refuses an output named like one of the batch's own files, in any letter case, since some
// file systems do not tell them apart; all of them, written by this run or not, since an
// earlier run's are removed.
void checkNotTheAccount(const Options& options, const PlannedPart& one, const std::string& target) {
  std::string name = fileNameOf(target);
  for (const char* file : {kSummaryFile, kBatchChanges, kBatchIndex, kBatchPatch}) {
    if (foldedCase(name) == file) {
      throw ExitStatusWithMessage{
          kUsageError, "ufhost: --batch " + options.batchFolder + ": the run of " + one.part +
                           " would write " + name + ", the name of the batch's own " +
                           (file == std::string(kSummaryFile) ? "summary" : file) +
                           " in that folder; rename the part"};
    }
  }
}

// What a part's target at `index` holds, for messages: "its listing".
std::string roleOf(const Options& options, std::size_t index) {
  constexpr std::array<const char*, 3> kRoles = {"its renumbered part",
                                                 "what its user function printed", "its account"};
  return index < kRoles.size() ? kRoles[index]
                               : "its " + options.batchOutputs[index - kRoles.size()];
}

// Refuses two outputs of one name, of two parts or of one (by letter case too, when
// `ignoringCase`), and outputs named like the batch's own files. Then notes each part's
// results of the kinds this run does not write, unless another output of the run has the name.
void checkOutputNames(const Options& options, std::vector<PlannedPart>& planned,
                      bool ignoringCase) {
  auto keyOf = [&](const std::string& path) {
    std::string name = fileNameOf(path);
    return ignoringCase ? foldedCase(name) : name;
  };
  struct Writer {
    std::size_t part;
    std::size_t target;
  };
  std::unordered_map<std::string, Writer> writers;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    const PlannedPart& one = planned[i];
    for (std::size_t t = 0; t < one.targets.size(); ++t) {
      checkNotTheAccount(options, one, one.targets[t]);
      auto [earlier, added] = writers.emplace(keyOf(one.targets[t]), Writer{i, t});
      if (added) continue;
      const PlannedPart& other = planned[earlier->second.part];
      std::string role = roleOf(options, t);
      std::string otherRole = roleOf(options, earlier->second.target);
      if (&other == &one && role == otherRole) continue;  // a kind asked for twice
      std::string name = fileNameOf(other.targets[earlier->second.target]);
      std::string sameName = fileNameOf(one.targets[t]);
      std::string caseAside = sameName == name
                                  ? ""
                                  : " (" + sameName + " is the same file in " +
                                        options.batchFolder + ", which ignores letter case)";
      if (&other == &one) {
        throw ExitStatusWithMessage{kUsageError, "ufhost: --batch: the run of " + one.part +
                                                     " would write " + name + " twice, as " +
                                                     otherRole + " and as " + role + caseAside +
                                                     "; rename the part"};
      }
      std::string roles = role == otherRole ? ""
                                            : " (" + other.part + " as " + otherRole + ", " +
                                                  one.part + " as " + role + ")";
      throw ExitStatusWithMessage{kUsageError, "ufhost: --batch: " + other.part + " and " +
                                                   one.part + " would both write " + name + roles +
                                                   caseAside + "; rename one of them"};
    }
  }
  for (PlannedPart& one : planned) {
    std::string base = (fs::path(options.batchFolder) / one.name).string();
    for (const auto& [kind, suffix] : kBatchOutputSuffixes) {
      bool written = std::find(options.batchOutputs.begin(), options.batchOutputs.end(), kind) !=
                     options.batchOutputs.end();
      if (!written && !writers.count(keyOf(base + suffix)))
        one.otherResults.push_back(base + suffix);
    }
  }
}

// A part as given, and the file it names.
struct GivenPart {
  const std::string* path;
  std::optional<FileIdentity> identity;
};

// The parts given, each file once: one given again (by identity, so through a link and in
// another letter case too) is noted in `repeats`. A part that is not there is kept, for its
// run to report.
std::vector<GivenPart> distinctParts(const std::vector<std::string>& given,
                                     const IdentityOf& identityOf,
                                     std::vector<RepeatedPart>& repeats) {
  std::vector<GivenPart> parts;
  std::unordered_map<FileIdentity, const std::string*, FileIdentityHash> first;
  for (const std::string& part : given) {
    std::optional<FileIdentity> identity = identityOf(part);
    if (identity) {
      auto [earlier, added] = first.emplace(*identity, &part);
      if (!added) {
        repeats.push_back({part, *earlier->second});
        continue;
      }
    }
    parts.push_back({&part, identity});
  }
  return parts;
}

// A name as the folders' entries have it, for names that need not be there yet.
std::string absoluteName(const std::string& path) {
  std::error_code ignored;
  return fs::absolute(path, ignored).lexically_normal().string();
}

// Refuses a backup that would take the place of a part of the run, which would be lost or
// renumbered as a backup, or of another part's backup. A backup replaces the entry at its
// name: a file, or a link itself, never the file a link names. A simple backup's name is the
// part's and the suffix; for a numbered one (the next, or with --backup=existing whichever)
// the part's folder is looked at, and only where a name of the run could be it, so that the
// plan grows with the parts.
void checkBackupsTakeNoPart(const Options& options, const std::vector<GivenPart>& parts,
                            const IdentityOf& identityOf, const IdentityOf& entryIdentityOf) {
  const BackupControl control = *options.backup;
  // A part is lost when its file is replaced, or the link it is given by.
  std::unordered_map<FileIdentity, const std::string*, FileIdentityHash> partAt;
  // The names of parts and backups, for those not there yet.
  struct Taker {
    const std::string* part;
    bool backup;
  };
  std::unordered_map<std::string, Taker> names;
  for (const GivenPart& part : parts) {
    if (part.identity) partAt.emplace(*part.identity, part.path);
    if (std::optional<FileIdentity> entry = entryIdentityOf(*part.path)) {
      partAt.emplace(*entry, part.path);
    }
    names.emplace(absoluteName(*part.path), Taker{part.path, false});
  }
  // The part a name that is there or not is, if any.
  auto partNamed = [&](const std::string& name,
                       const IdentityOf& identities) -> const std::string* {
    if (std::optional<FileIdentity> identity = identities(name)) {
      auto found = partAt.find(*identity);
      return found == partAt.end() ? nullptr : found->second;
    }
    auto found = names.find(absoluteName(name));
    return found == names.end() || found->second.backup ? nullptr : found->second.part;
  };
  // The part whose numbered backup `name` could be: the name up to its last ".~", when it ends
  // in "~".
  auto numberedOf = [&](const std::string& name) -> const std::string* {
    std::size_t mark = name.rfind(".~");
    if (name.back() != '~' || mark == std::string::npos || mark + 3 > name.size() ||
        fileNameOf(name).size() <= name.size() - mark) {
      return nullptr;
    }
    return partNamed(name.substr(0, mark), identityOf);
  };
  std::unordered_set<const std::string*> numberedAsked;
  for (const GivenPart& part : parts) {
    if (const std::string* owner = numberedOf(*part.path)) numberedAsked.insert(owner);
    if (control == BackupControl::numbered) continue;
    if (const std::string* owner = numberedOf(*part.path + options.backupSuffix)) {
      numberedAsked.insert(owner);
      numberedAsked.insert(part.path);
    }
  }
  const std::string otherwise = "name the backups otherwise with --suffix or --backup=numbered";
  for (const GivenPart& part : parts) {
    std::string backup = *part.path + options.backupSuffix;
    const std::string* taken =
        control == BackupControl::numbered ? nullptr : partNamed(backup, entryIdentityOf);
    if (control != BackupControl::simple) {
      // Its next numbered backup is no name of the run, and with --backup=existing, a simple
      // one it might make is none either.
      if (!numberedAsked.count(part.path) && (control == BackupControl::numbered || !taken)) {
        continue;
      }
      backup = nextBackupName(*part.path, control, options.backupSuffix).path;
      taken = partNamed(backup, entryIdentityOf);
    }
    auto [earlier, added] = names.emplace(absoluteName(backup), Taker{part.path, true});
    // A backup that is a second name of its own part is refused by the part's run.
    if (taken && taken != part.path) {
      throw ExitStatusWithMessage{kUsageError, "ufhost: --each: the backup of " + *part.path +
                                                   " would be " + backup + ", which is the part " +
                                                   *taken + " of this run; leave that part out, " +
                                                   "or " + otherwise};
    }
    if (!added && earlier->second.backup) {
      throw ExitStatusWithMessage{kUsageError, "ufhost: --each: the backups of " +
                                                   *earlier->second.part + " and " + *part.path +
                                                   " would both be " + backup + "; " + otherwise};
    }
  }
}

}  // namespace

BatchPlan planBatch(const Options& options, bool ignoringCase, const IdentityOf& identityOf) {
  BatchPlan plan;
  // Each look-up is one question to the file system and one to a hash table, so that the
  // plan grows with the parts, not with their square.
  std::vector<GivenPart> given = distinctParts(options.parts, identityOf, plan.repeats);
  std::unordered_map<FileIdentity, const std::string*, FileIdentityHash> parts;
  for (const GivenPart& part : given) {
    if (part.identity) parts.emplace(*part.identity, part.path);
    std::string name = nameOf(*part.path);
    std::string base = (fs::path(options.batchFolder) / name).string();
    // The part keeps its extension as written: PLATE2.EXP stays PLATE2.EXP.
    PlannedPart one{
        *part.path,
        name,
        {base + fs::path(*part.path).extension().string(), base + ".out", base + ".log"}};
    for (const std::string& also : options.batchOutputs) {
      one.targets.push_back(base + kBatchOutputSuffixes.at(also));
    }
    plan.parts.push_back(std::move(one));
  }
  std::vector<std::optional<FileIdentity>> identities;  // of every target, part after part
  for (const PlannedPart& one : plan.parts) {
    for (const std::string& target : one.targets) {
      std::optional<FileIdentity> identity = identityOf(target);
      if (auto part = identity ? parts.find(*identity) : parts.end(); part != parts.end()) {
        throw ExitStatusWithMessage{
            kUsageError, "ufhost: --batch " + options.batchFolder + ": the run of " + one.part +
                             " would write over the input part " + *part->second +
                             "; give the batch a folder of its own for its outputs"};
      }
      identities.push_back(identity);
    }
  }
  checkOutputNames(options, plan.parts, ignoringCase);
  // Outputs of other names that are one file, through a link.
  std::unordered_map<FileIdentity, const std::string*, FileIdentityHash> targets;
  std::size_t next = 0;
  for (const PlannedPart& one : plan.parts) {
    for (const std::string& target : one.targets) {
      std::optional<FileIdentity> identity = identities[next++];
      if (!identity) continue;
      auto [earlier, added] = targets.emplace(*identity, &target);
      if (!added && *earlier->second != target) {
        throw ExitStatusWithMessage{
            kUsageError, "ufhost: --batch " + options.batchFolder + ": " + *earlier->second +
                             " and " + target + " are one file, through a link; remove the link"};
      }
    }
  }
  return plan;
}

BatchPlan planEach(const Options& options, const std::string& scratch, const IdentityOf& identityOf,
                   const IdentityOf& entryIdentityOf) {
  BatchPlan plan;
  std::vector<GivenPart> given = distinctParts(options.parts, identityOf, plan.repeats);
  if (options.inPlace && options.backup)
    checkBackupsTakeNoPart(options, given, identityOf, entryIdentityOf);
  // Each part's account and what it printed are kept apart until they are shown.
  for (std::size_t i = 0; i < given.size(); ++i) {
    std::string base = (fs::path(scratch) / std::to_string(i)).string();
    const std::string& part = *given[i].path;
    plan.parts.push_back({part, nameOf(part), {"", base + ".out", base + ".log"}});
  }
  return plan;
}

namespace {

std::string contentsOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

// `logKept`: whether the part's account stays where a line can point to it.
void finish(PartRun& run, const ChildEnd& end, bool logKept) {
  run.renumbered = end.told.renumbered;
  run.outcome = decodeOutcome(end.told.outcome);
  std::string see = logKept ? "; see " + logOf(run.plan) : "";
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

// A part of --each whose run could not tell its outcome shows its account itself, which is
// not kept.
void showAccountIfUntold(PartRun& run, const ChildEnd& end) {
  if (!incompleteRunReason(end) && !run.outcome.line.empty()) return;
  std::string account = contentsOf(logOf(run.plan));
  if (!account.empty() && account.back() == '\n') account.pop_back();
  run.outcome.detail = account;
}

// Puts the part's account in place, now that it is whole, and removes what an earlier run
// left of a result of any kind that this one did not write, unless this one succeeded.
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
  std::vector<const std::string*> results;
  for (std::size_t i = 0; i < run.plan.targets.size(); ++i) {
    if (i != 1 && i != 2) results.push_back(&run.plan.targets[i]);  // not the account, staged now
  }
  for (const std::string& other : run.plan.otherResults) results.push_back(&other);
  for (const std::string* result : results) {
    if (std::optional<FileIdentity> identity = identityOf(*result)) {
      run.earlierResults.emplace_back(*result, *identity);
    }
  }
  run.output = std::make_unique<StagedFile>(outputOf(run.plan));
  run.log = std::make_unique<StagedFile>(logOf(run.plan));
}

// An earlier run's reviews of the whole batch would show what this run did not do: they go
// before any part runs, whether this run writes them again or not. A link there is the user's.
void removeEarlierReviews(const Options& options) {
  for (const char* review : kBatchReviews) {
    fs::path file = fs::path(options.batchFolder) / review;
    std::error_code ignored;
    if (fs::is_regular_file(fs::symlink_status(file, ignored))) fs::remove(file, ignored);
  }
}

// Whether the batch's folder takes names in either letter case for one file, asked of a
// file made there: the first part's account, staged and dropped. Throws for a folder that
// cannot be written, naming that file.
bool folderIgnoresCaseAt(const std::string& account) {
  try {
    StagedFile probe(account);
    return folderIgnoresCase(probe.temporary());
  } catch (const OutputError& error) {
    throw ExitStatusWithMessage{
        kOutputError, std::string("ufhost: --batch: ") + error.what() + "; no part was run"};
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

[[noreturn]] void refuse(const std::string& message) {
  throw ExitStatusWithMessage{kUsageError, "ufhost: " + message};
}

// Options that name one file or part are refused where every part runs alone; `why` follows
// the option's name in the refusal.
void refuseOnePartOptions(const Options& options, const char* why) {
  const std::pair<bool, const char*> onePart[] = {
      {!options.save.empty(), "--save"},     {!options.listing.empty(), "--listing"},
      {!options.report.empty(), "--report"}, {!options.changes.empty(), "--changes"},
      {options.work.has_value(), "--work"},  {options.display.has_value(), "--display"},
  };
  for (const auto& [given, name] : onePart) {
    if (given) refuse(name + std::string(why));
  }
}

}  // namespace

void checkBatchOptions(const Options& options) {
  if (options.each && !options.batchFolder.empty()) {
    refuse(
        "--each and --batch cannot be used together: --each --in-place rewrites each part in "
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
    refuseOnePartOptions(options,
                         " cannot be used with --each: it names one file or part for every part; "
                         "use --batch FOLDER --also ... for each part's outputs");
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

namespace {

PartState stateOf(const PartRun& run, bool batchOver) {
  if (run.status < 0) {
    if (batchOver) return PartState::notRun;
    return run.started ? PartState::running : PartState::waiting;
  }
  if (run.interrupted) return PartState::interrupted;
  if (run.status != kSuccess) return PartState::failed;
  return run.renumbered ? PartState::renumbered : PartState::withoutPass;
}

// How often at most the batch rewrites its summary and index while it runs, and how many
// bytes a second at most: often enough to look current to whoever reads them, seldom enough
// that the bytes grow with the time the batch takes, not with its parts times the account's
// size (some 4 MB for 10,000 parts, rewritten every 8 s), and a batch of many quick parts
// spends its time on the parts, not on rewriting its account after each.
constexpr auto kAccountInterval = std::chrono::milliseconds(250);
constexpr double kAccountBytesPerSecond = 512 * 1024;

// The batch's account in its folder: the summary and the index of review pages, rewritten
// as parts start and end, paced as kAccountInterval and kAccountBytesPerSecond say (at once
// once the batch is stopped), and at the end with the whole batch's changes; each file
// written whole.
class BatchAccount {
 public:
  // `say` tells a file that could not be written, also from the thread that rewrites them.
  BatchAccount(const Options& options, const std::vector<PartRun>& runs,
               std::function<void(const std::string&)> say)
      : options_(options), say_(std::move(say)) {
    for (const std::string& kind : options.batchOutputs) {
      if (kind == kBatchChanges) changes_ = true;
      if (kind == kBatchIndex) index_ = true;
      if (kind == kBatchPatch) patch_ = true;
    }
    if (options.each) return;
    for (const PartRun& run : runs) rows_.push_back(rowOf(run, false));
    rewrite_.emplace(kAccountInterval, kAccountBytesPerSecond, [this] {
      std::size_t bytes = 0;
      failure_ = std::max(failure_, write(rows_, {}, &bytes));
      return bytes;
    });
  }

  // Reads what the account needs of a part's own outputs once its run has ended.
  void take(PartRun& run) const {
    if (changes_) {
      std::string review = reviewOf(run, kBatchChanges);
      if (!review.empty()) run.changeRecords = recordsWithPart(contentsOf(review), run.plan.part);
    }
    if (patch_) {
      // Each part's diff names the part as given, so that one after another they are a patch
      // of every part, applied where the batch ran.
      std::string review = reviewOf(run, kBatchPatch);
      if (!review.empty()) run.patch = contentsOf(review);
    }
  }

  // The runs from `first` to before `end` started or ended; `now`: write without waiting.
  void update(const std::vector<PartRun>& runs, std::size_t first, std::size_t end, bool now) {
    if (!rewrite_ || first == end) return;
    rewrite_->change(
        [&] {
          for (std::size_t i = first; i < end; ++i) rows_[i] = rowOf(runs[i], false);
        },
        now);
  }

  // Writes the whole account of the batch now over; answers kOutputError when a file could
  // not be written, now or before.
  int finish(const std::vector<PartRun>& runs) {
    if (!rewrite_) return kSuccess;
    rewrite_->stop();
    std::vector<PartRow> rows;
    for (const PartRun& run : runs) rows.push_back(rowOf(run, true));
    std::vector<OutputFile> reviews;
    if (changes_) {
      std::string csv = "part," + renderCsv(ChangeReview{});
      for (const PartRun& run : runs) csv += run.changeRecords;
      reviews.push_back({inFolder(kBatchChanges), csv});
    }
    if (patch_) {
      std::string patch;
      for (const PartRun& run : runs) patch += run.patch;
      reviews.push_back({inFolder(kBatchPatch), patch});
    }
    return std::max(failure_, write(rows, std::move(reviews)));
  }

 private:
  // The summary and the index of `rows`, with `more` files, their sizes added to `bytes`;
  // answers kOutputError when one could not be written, which it has said.
  int write(const std::vector<PartRow>& rows, std::vector<OutputFile> more = {},
            std::size_t* bytes = nullptr) {
    std::vector<OutputFile> files = {{inFolder(kSummaryFile), renderBatchSummary(rows)}};
    if (index_)
      files.push_back({inFolder(kBatchIndex), renderBatchIndex(rows, options_.batchFolder)});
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

  std::string inFolder(const char* file) const {
    return (fs::path(options_.batchFolder) / file).string();
  }

  // The part's review of that kind, when its run wrote one.
  std::string reviewOf(const PartRun& run, const std::string& kind) const {
    std::string suffix = kBatchOutputSuffixes.at(kind);
    for (const std::string& file : run.outcome.written) {
      if (file.size() >= suffix.size() &&
          file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return file;
      }
    }
    return {};
  }

  PartRow rowOf(const PartRun& run, bool batchOver) const {
    PartRow row{run.plan.part, stateOf(run, batchOver), run.status, run.outcome, {}};
    if (row.outcome.line.empty()) row.outcome.line = run.summary;
    for (std::string& file : row.outcome.written) file = fileNameOf(file);
    if (run.status >= 0) {
      for (const std::string* file : {&logOf(run.plan), &outputOf(run.plan)}) {
        row.outcome.written.push_back(fileNameOf(*file));
      }
    }
    if (index_) row.page = fileNameOf(reviewOf(run, kBatchIndex));
    return row;
  }

  const Options& options_;
  std::function<void(const std::string&)> say_;
  bool changes_ = false;
  bool index_ = false;
  bool patch_ = false;
  // The rows as the batch runs and what became of their writes, kept by the rewrite's lock.
  std::vector<PartRow> rows_;
  int failure_ = kSuccess;
  std::string said_;
  std::optional<PacedRewrite> rewrite_;  // last, so that its thread stops first
};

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

// Copies what a part of --each printed to standard output; answers false when it could not.
bool passOnOutput(const PartRun& run) {
  // Still staged while the run waits.
  std::string printed = contentsOf(run.output ? run.output->temporary() : outputOf(run.plan));
  std::fwrite(printed.data(), 1, printed.size(), stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

}  // namespace

int runBatch(const Options& options) {
  std::size_t jobs = jobsOf(options);
  std::optional<ScratchFolder> scratch;
  BatchPlan plan;
  if (options.each) {
    scratch.emplace();
    plan = planEach(options, scratch->path().string());
  } else {
    std::error_code error;
    fs::create_directories(options.batchFolder, error);
    if (error || !fs::is_directory(options.batchFolder)) {
      throw ExitStatusWithMessage{kOutputError, "ufhost: --batch " + options.batchFolder +
                                                    ": cannot make the folder: " +
                                                    (error ? error.message() : "not a folder")};
    }
    const bool ignoringCase = folderIgnoresCaseAt(
        (fs::path(options.batchFolder) / (nameOf(options.parts.front()) + ".log")).string());
    plan = planBatch(options, ignoringCase);
    removeEarlierReviews(options);
  }
  std::vector<PartRun> runs;
  for (PlannedPart& part : plan.parts) {
    runs.emplace_back();
    runs.back().plan = std::move(part);
  }
  Options perPart = options;
  perPart.parts.clear();
  const std::string prefix = options.each ? "ufhost: each: " : "ufhost: batch: ";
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
  if (!options.quiet) {
    for (const RepeatedPart& repeat : plan.repeats) {
      std::string again = repeat.given == repeat.part
                              ? "given again"
                              : "the same file as " + shownName(repeat.part);
      say(prefix + shownName(repeat.given) + ": " + again + ", taken once");
    }
  }
  BatchAccount account(options, runs, say);
  auto lineOf = [&](const PartRun& run) {
    std::string line = prefix + shownName(run.plan.part) + ": " + run.summary;
    return run.outcome.detail.empty() ? line : line + "\n" + run.outcome.detail;
  };
  // With --each, what each part printed is passed on in the parts' order, as soon as the
  // runs before it are done or waiting and its own is too; a run waits, before it writes any
  // output, until it is told to. From the part whose printed output could not be passed on,
  // nothing more is passed on, no run is told to write and no part is started.
  std::size_t passedOn = 0;
  std::optional<std::string> outputLostAt;
  auto passOnOutputs = [&](ChildProcesses& children) {
    for (; options.each && passedOn < runs.size(); ++passedOn) {
      const PartRun& run = runs[passedOn];
      if (run.status < 0 && !run.waiting) return;
      if (run.started && !outputLostAt && !passOnOutput(run)) outputLostAt = run.plan.part;
      if (run.status < 0) children.letWrite(passedOn, !outputLostAt);
    }
  };
  // Lines are printed in the parts' order, each as soon as the runs before it are done and
  // what it printed is passed on; with --quiet only a failure's.
  auto printFinished = [&] {
    for (; printed < runs.size() && runs[printed].status >= 0 &&
           (!options.each || printed < passedOn);
         ++printed) {
      const PartRun& run = runs[printed];
      if (!options.quiet || run.status != kSuccess) say(lineOf(run));
      if (options.each) {
        std::error_code ignored;
        fs::remove(outputOf(run.plan), ignored);
        fs::remove(logOf(run.plan), ignored);
      }
    }
  };
  StopSignalsPassedOn stopSignals;
  auto stopped = [] { return StopSignalsPassedOn::received() != 0; };
  auto noMoreStarted = [&] { return stopped() || outputLostAt.has_value(); };
  {
    ChildProcesses children;
    std::size_t next = 0;
    while ((next < runs.size() && !noMoreStarted()) || children.running() > 0) {
      const std::size_t firstStarted = next;
      while (next < runs.size() && children.running() < jobs && !noMoreStarted()) {
        PartRun& run = runs[next];
        running.add(next, run.plan.part);
        try {
          prepare(run);
          children.start(
              next, program,
              [&](const std::string& channel) {
                Options one = optionsForOne(perPart, run.plan);
                one.channel = channelArgument(channel, watched);
                return commandLineOf(one);
              },
              {run.output->descriptor(), run.log->descriptor()}, wantHugePages({run.plan.part}),
              options.each);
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
          ++done;
        }
        ++next;
      }
      // The account says which parts run now, and after each end which are done.
      account.update(runs, firstStarted, next, stopped());
      if (children.running() > 0) {
        ChildEnd end = children.waitForOne(
            [&](std::size_t key, const std::string& told) { running.heard(key, told); },
            [&](std::size_t key) {
              runs[key].waiting = true;
              passOnOutputs(children);
            });
        PartRun& run = runs[end.key];
        finish(run, end, !options.each);
        if (stopped() && (end.signal == StopSignalsPassedOn::received() || end.killedAfterStop)) {
          run.interrupted = true;
          run.summary = "interrupted by signal " + std::to_string(StopSignalsPassedOn::received()) +
                        (end.killedAfterStop ? "; it " + stopKillReason() : "");
        }
        closeAccount(run);
        if (options.each) showAccountIfUntold(run, end);
        account.take(run);
        running.ended(end.key);
        ++done;
        account.update(runs, end.key, end.key + 1, stopped());
      }
      passOnOutputs(children);
      printFinished();
    }
  }
  for (const PartRun& run : runs) worst = std::max(worst, run.status);
  worst = std::max(worst, account.finish(runs));
  if (outputLostAt) {
    say(prefix + "cannot write the user function's standard output of " + shownName(*outputLostAt) +
        "; from that part on nothing was written, and no part was started");
    worst = std::max<int>(worst, kOutputError);
  }
  // The last lines stand alone: no progress line is drawn, nor erased, after them.
  progress.reset();
  std::vector<PartRow> rows;
  for (const PartRun& run : runs) {
    rows.push_back({shownName(run.plan.part), stateOf(run, true), run.status, {}, {}});
  }
  std::string where =
      options.each
          ? (options.inPlace ? ""
                             : "; nothing was written (a dry run: --in-place rewrites each part)")
          : "; outputs and each part's account in " + options.batchFolder;
  const int signal = StopSignalsPassedOn::received();
  say(prefix + (signal != 0 ? "stopped by signal " + std::to_string(signal) + ": " : "") +
      tallyOf(rows) + where);
  if (!options.quiet) {
    for (const PartRun& run : runs) {
      if (run.status > 0 && !run.interrupted) {
        say(prefix + "failed: " + shownName(run.plan.part) + ": " + run.summary);
      }
    }
  }
  scratch.reset();
  StopSignalsPassedOn::endAsStopped();
  return worst;
}

}  // namespace ufhost
