#include "each_policy.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "backups.h"
#include "batch_scheduler.h"
#include "exit_status.h"
#include "progress.h"
#include "scratch_folder.h"
#include "shown_name.h"
#include "standard_input.h"

namespace ufhost {
namespace {

namespace fs = std::filesystem;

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
    plan.parts.push_back({part, partNameOf(part), {"", base + ".out", base + ".log"}});
    // --check and --diff read what a run would change from its diff.
    if (options.check || options.diff) plan.parts.back().targets.push_back(base + ".diff");
  }
  return plan;
}

namespace {

// Writes `text` to `stream`, above the progress line; answers false when it could not.
bool writeAll(const std::string& text, std::FILE* stream) {
  return writeAboveProgress(stream, text) && !std::ferror(stream);
}

// The diff a part's run would make, when --check or --diff asked for one.
const std::string* diffOf(const PlannedPart& part) {
  return part.targets.size() > 3 ? &part.targets[3] : nullptr;
}

// Copies what a part printed to standard output; answers false when it could not. Standard
// output carries the names or the diff of --check and --diff, and then what the user function
// printed goes to standard error, ended by a line end before the account's next line.
bool passOnOutput(const PartRun& run) {
  // Still staged while the run waits.
  std::string printed = contentsOf(run.output ? run.output->temporary() : outputOf(run.plan));
  if (!diffOf(run.plan)) return writeAll(printed, stdout);
  if (!printed.empty() && printed.back() != '\n') printed += '\n';
  return writeAll(printed, stderr);
}

class EachPolicy : public BatchPolicy {
 public:
  explicit EachPolicy(const Options& options)
      : perPart_(options), check_(options.check), diff_(options.diff) {
    perPart_.parts.clear();
    perPart_.check = perPart_.diff = false;
    plan_ = planEach(options, scratch_.path().string());
  }

  std::string prefix() const override {
    return check_ ? "ufhost: check: " : diff_ ? "ufhost: diff: " : "ufhost: each: ";
  }

  // Those of a single run; with --check or --diff, the diff it would make.
  Options optionsFor(const PlannedPart& part) const override {
    Options one = onePartOptions(perPart_, part);
    if (const std::string* diff = diffOf(part)) one.changes = {*diff};
    return one;
  }

  bool holdsWrites() const override { return true; }

  // What each part printed is passed on in the parts' order, as soon as the runs before it
  // are done or waiting and its own is too; a run waits, before it writes any output, until
  // it is told to. From the part whose printed output could not be passed on, nothing more
  // is passed on, no run is told to write and no part is started.
  std::size_t release(const std::vector<PartRun>& runs, ChildProcesses& children) override {
    for (; passedOn_ < runs.size(); ++passedOn_) {
      const PartRun& run = runs[passedOn_];
      if (run.status < 0 && !run.waiting) break;
      // Still staged while the run waits. Standard output carries the diff or the names of
      // --diff and --check, and not what the user function printed.
      if (run.started && !outputLostAt_ && !passOnOutput(run)) outputLostAt_ = run.plan.part;
      if (run.status < 0) children.letWrite(passedOn_, !outputLostAt_);
    }
    return passedOn_;
  }

  // Its account and what it printed were shown: they are not kept. With --check or --diff,
  // a part whose run completed and would change it is named, or its diff printed.
  void lineDone(const PartRun& run) override {
    std::error_code ignored;
    fs::remove(outputOf(run.plan), ignored);
    fs::remove(logOf(run.plan), ignored);
    const std::string* diffFile = diffOf(run.plan);
    if (!diffFile) return;
    std::string diff = contentsOf(*diffFile);
    fs::remove(*diffFile, ignored);
    if (run.status != kSuccess || !run.renumbered || diff.empty()) return;
    ++changing_;
    if (check_ && !writeAll(shownPartPath(run.plan.part) + "\n", diff_ ? stderr : stdout)) {
      resultLostAt_ = run.plan.part;
    }
    if (diff_ && !resultLostAt_ && !writeAll(diff, stdout)) resultLostAt_ = run.plan.part;
  }

  bool startsNoMore() const override {
    return outputLostAt_.has_value() || resultLostAt_.has_value();
  }

  std::string seeAccount(const PartRun& /*run*/) const override { return ""; }

  // A part whose run could not tell its outcome, or did not complete, shows its account
  // itself, which is not kept.
  void ended(std::size_t /*key*/, PartRun& run, const ChildEnd& end) override {
    if (!incompleteRunReason(end) && !run.outcome.line.empty() && run.status != kIncompleteRun)
      return;
    std::string account = contentsOf(logOf(run.plan));
    if (!account.empty() && account.back() == '\n') account.pop_back();
    run.outcome.detail = account;
  }

  // A failure keeps its status: --check's own is given only when every part's run succeeded.
  int finish(const std::vector<PartRun>& runs, const SayLine& say) override {
    if (resultLostAt_) {
      say(prefix() + "cannot write to standard output what a run would change in " +
          shownName(shownPartPath(*resultLostAt_)) + "; no part was started after it");
      return kOutputError;
    }
    if (!outputLostAt_) {
      bool allSucceeded = std::all_of(runs.begin(), runs.end(),
                                      [](const PartRun& run) { return run.status == kSuccess; });
      return check_ && changing_ > 0 && allSucceeded ? kWouldChange : kSuccess;
    }
    say(prefix() + "cannot write the user function's standard output of " +
        shownName(shownPartPath(*outputLostAt_)) +
        "; from that part on nothing was written, and no part was started");
    return kOutputError;
  }

  std::string where() const override {
    if (check_ || diff_) {
      return "; " + std::to_string(changing_) + " would change" +
             (check_ && !diff_ && changing_ > 0 ? ", named on standard output" : "") +
             "; nothing was written";
    }
    return perPart_.inPlace ? ""
                            : "; nothing was written (a dry run: --in-place rewrites each part)";
  }

 private:
  Options perPart_;  // the run's options without its parts
  ScratchFolder scratch_;
  std::size_t passedOn_ = 0;  // the parts from the first whose printed output is passed on
  std::optional<std::string> outputLostAt_;
  const bool check_;
  const bool diff_;
  std::size_t changing_ = 0;                // parts a run would change, with --check or --diff
  std::optional<std::string> resultLostAt_;  // their names or diffs could not be written
};

}  // namespace

std::unique_ptr<BatchPolicy> eachPolicy(const Options& options) {
  return std::make_unique<EachPolicy>(options);
}

}  // namespace ufhost
