#include "each_policy.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "backups.h"
#include "batch_account.h"
#include "batch_scheduler.h"
#include "change_review.h"
#include "exit_status.h"
#include "progress.h"
#include "scratch_folder.h"
#include "shown_name.h"
#include "staged_file.h"
#include "standard_input.h"

namespace ufhost {
namespace {

namespace fs = std::filesystem;

// The suffixes of a part's own reviews of each kind, in a scratch folder.
constexpr std::pair<ReviewFormat, const char*> kPartReviews[] = {
    {ReviewFormat::csv, ".changes.csv"},
    {ReviewFormat::html, ".changes.html"},
    {ReviewFormat::diff, ".changes.diff"},
};

// A name as the folders' entries have it, for names that need not be there yet.
std::string absoluteName(const std::string& path) {
  std::error_code ignored;
  return fs::absolute(path, ignored).lexically_normal().string();
}

// Refuses a backup that would take the place of a part of the run, which would be lost or
// renumbered as a backup, or of another part's backup; and a review of the whole run
// (--changes) that would be a part, a backup or another review. A backup replaces the entry
// at its name: a file, or a link itself, never the file a link names; a review, as every
// output, the file a link names. A simple backup's name is the part's and the suffix; for a
// numbered one (the next, or with --backup=existing whichever) the part's folder is looked at,
// and only where a name of the run could be it, so that the plan grows with the parts.
void checkOutputsTakeNoPart(const Options& options, const std::vector<GivenPart>& parts,
                            const IdentityOf& identityOf, const IdentityOf& entryIdentityOf) {
  const BackupControl control =
      options.inPlace && options.backup ? *options.backup : BackupControl::none;
  const std::vector<std::string>& reviews = options.changes;
  // A part is lost when its file is replaced, or the link it is given by.
  std::unordered_map<FileIdentity, const std::string*, FileIdentityHash> partAt;
  // The names of parts, backups and reviews, for those not there yet.
  enum class Role { part, backup, review };
  struct Taker {
    const std::string* part;  // the part, the backup's part, or the review
    Role role;
  };
  std::unordered_map<std::string, Taker> names;
  for (const GivenPart& part : parts) {
    if (part.identity) partAt.emplace(*part.identity, part.path);
    if (std::optional<FileIdentity> entry = entryIdentityOf(*part.path)) {
      partAt.emplace(*entry, part.path);
    }
    names.emplace(absoluteName(*part.path), Taker{part.path, Role::part});
  }
  // The part a name that is there or not is, if any.
  auto partNamed = [&](const std::string& name,
                       const IdentityOf& identities) -> const std::string* {
    if (std::optional<FileIdentity> identity = identities(name)) {
      auto found = partAt.find(*identity);
      return found == partAt.end() ? nullptr : found->second;
    }
    auto found = names.find(absoluteName(name));
    return found == names.end() || found->second.role != Role::part ? nullptr : found->second.part;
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
  const std::string otherwise = "name the backups otherwise with --suffix or --backup=numbered";
  if (control != BackupControl::none) {
    std::unordered_set<const std::string*> numberedAsked;
    // A review's name has a review's suffix, never a numbered backup's.
    for (const GivenPart& part : parts) {
      if (const std::string* owner = numberedOf(*part.path)) numberedAsked.insert(owner);
    }
    for (const GivenPart& part : parts) {
      if (control == BackupControl::numbered) continue;
      if (const std::string* owner = numberedOf(*part.path + options.backupSuffix)) {
        numberedAsked.insert(owner);
        numberedAsked.insert(part.path);
      }
    }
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
      auto [earlier, added] = names.emplace(absoluteName(backup), Taker{part.path, Role::backup});
      // A backup that is a second name of its own part is refused by the part's run.
      if (taken && taken != part.path) {
        throw ExitStatusWithMessage{
            kUsageError, "ufhost: --each: the backup of " + *part.path + " would be " + backup +
                             ", which is the part " + *taken +
                             " of this run; leave that part out, or " + otherwise};
      }
      if (!added && earlier->second.role == Role::backup) {
        throw ExitStatusWithMessage{kUsageError, "ufhost: --each: the backups of " +
                                                     *earlier->second.part + " and " + *part.path +
                                                     " would both be " + backup + "; " + otherwise};
      }
    }
  }
  std::unordered_map<FileIdentity, const std::string*, FileIdentityHash> reviewAt;
  for (const std::string& review : reviews) {
    auto refuse = [&](const std::string& what) {
      throw ExitStatusWithMessage{kUsageError, "ufhost: --each: --changes " + review + ": " + what +
                                                   "; give the review a name of its own"};
    };
    if (const std::string* part = partNamed(review, identityOf)) {
      refuse("is the part " + *part + " of this run");
    }
    // A simple backup's name, or with --backup=existing whichever the part's next is; a
    // review's name has a review's suffix, never a numbered backup's.
    const std::string& suffix = options.backupSuffix;
    if (control == BackupControl::simple || control == BackupControl::existing) {
      const std::string* owner =
          review.size() > suffix.size() &&
                  review.compare(review.size() - suffix.size(), suffix.size(), suffix) == 0
              ? partNamed(review.substr(0, review.size() - suffix.size()), identityOf)
              : nullptr;
      if (owner &&
          (control == BackupControl::simple ||
           absoluteName(nextBackupName(*owner, control, suffix).path) == absoluteName(review))) {
        refuse("would be the backup of " + *owner);
      }
    }
    auto [earlier, added] = names.emplace(absoluteName(review), Taker{&review, Role::review});
    std::optional<FileIdentity> identity = identityOf(review);
    if (added && identity) {
      auto [other, first] = reviewAt.emplace(*identity, &review);
      if (!first) refuse("is the same file as --changes " + *other->second);
    }
    if (!added) refuse("is given twice");
  }
}

}  // namespace

BatchPlan planEach(const Options& options, const std::string& scratch, const IdentityOf& identityOf,
                   const IdentityOf& entryIdentityOf) {
  BatchPlan plan;
  std::vector<GivenPart> given = distinctParts(options.parts, identityOf, plan.repeats);
  if ((options.inPlace && options.backup) || !options.changes.empty())
    checkOutputsTakeNoPart(options, given, identityOf, entryIdentityOf);
  // Each part's account and what it printed are kept apart until they are shown, and so are
  // the reviews its run writes: with --check or --diff its diff, with --changes its reviews of
  // the kinds the whole run's take.
  std::vector<std::string> reviewSuffixes;
  if (options.check || options.diff) reviewSuffixes.push_back(".diff");
  for (const auto& [format, suffix] : kPartReviews) {
    for (const std::string& review : options.changes) {
      if (reviewFormatFor(review) == format) {
        reviewSuffixes.push_back(suffix);
        break;
      }
    }
  }
  for (std::size_t i = 0; i < given.size(); ++i) {
    std::string base = (fs::path(scratch) / std::to_string(i)).string();
    const std::string& part = *given[i].path;
    plan.parts.push_back({part, partNameOf(part), {"", base + ".out", base + ".log"}});
    for (const std::string& suffix : reviewSuffixes)
      plan.parts.back().targets.push_back(base + suffix);
  }
  return plan;
}

namespace {

// Writes `text` to `stream`, above the progress line; answers false when it could not.
bool writeAll(const std::string& text, std::FILE* stream) {
  return writeAboveProgress(stream, text) && !std::ferror(stream);
}

// The reviews a part's run writes: its diff with --check or --diff, its reviews with --changes.
std::vector<std::string> reviewsOf(const PlannedPart& part) {
  return {part.targets.begin() + 3, part.targets.end()};
}

// The part's review of `format`, when its run wrote one.
std::optional<std::string> writtenReview(const PartRun& run, ReviewFormat format) {
  for (const std::string& review : reviewsOf(run.plan)) {
    if (reviewFormatFor(review) == format &&
        std::find(run.outcome.written.begin(), run.outcome.written.end(), review) !=
            run.outcome.written.end()) {
      return contentsOf(review);
    }
  }
  return std::nullopt;
}

class EachPolicy : public BatchPolicy {
 public:
  explicit EachPolicy(const Options& options)
      : perPart_(options),
        check_(options.check),
        diff_(options.diff),
        quiet_(options.quiet),
        reviewNames_(options.changes) {
    perPart_.parts.clear();
    perPart_.check = perPart_.diff = false;
    perPart_.changes.clear();
    plan_ = planEach(options, scratch_.path().string());
    headed_ = plan_.parts.size() > 1;
    reviews_.emplace(plan_.parts.size());
    pages_.resize(plan_.parts.size());
    // Staged before any part runs, as every output is, so that one that cannot be written is
    // told at once.
    for (const std::string& review : reviewNames_) {
      try {
        reviewFiles_.stage(review);
      } catch (const OutputError& error) {
        throw ExitStatusWithMessage{
            kOutputError, std::string("ufhost: --changes ") + error.what() + "; no part was run"};
      }
    }
  }

  std::string prefix() const override {
    return check_ ? "ufhost: check: " : diff_ ? "ufhost: diff: " : "ufhost: each: ";
  }

  // Those of a single run; with --check or --diff, the diff it would make, with --changes the
  // reviews the whole run's are made of.
  Options optionsFor(const PlannedPart& part) const override {
    Options one = onePartOptions(perPart_, part);
    one.changes = reviewsOf(part);
    return one;
  }

  // Under --quiet what a part printed is passed on only once its run failed, so its writes
  // wait for nothing.
  bool holdsWrites() const override { return !quiet_; }

  // What each part printed is passed on in the parts' order, as soon as the runs before it
  // are done or waiting and its own is too; a run waits, before it writes any output, until
  // it is told to. From the part whose printed output could not be passed on, nothing more
  // is passed on, no run is told to write and no part is started. Under --quiet only a
  // failed part's is passed on.
  std::size_t release(const std::vector<PartRun>& runs, ChildProcesses& children) override {
    for (; passedOn_ < runs.size(); ++passedOn_) {
      const PartRun& run = runs[passedOn_];
      if (run.status < 0 && !run.waiting) break;
      bool shown = !quiet_ || run.status > 0;
      if (run.started && shown && !outputLostAt_ && !passOnOutput(run)) {
        outputLostAt_ = run.plan.part;
      }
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
    if (!check_ && !diff_) return;
    std::string diff = writtenReview(run, ReviewFormat::diff).value_or("");
    fs::remove(run.plan.targets[3], ignored);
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
  // itself, which is not kept. A dry run's part says what --in-place would refuse of it; the
  // whole run's reviews take the part's.
  void ended(std::size_t key, PartRun& run, const ChildEnd& end) override {
    if (!perPart_.inPlace && !check_ && !diff_ && run.status == kSuccess) {
      if (std::optional<std::string> refusal = inPlaceRefusal(run.plan.part, perPart_.backupSuffix))
        run.summary += "; --in-place would refuse it: " + *refusal;
    }
    if (!reviewNames_.empty()) {
      if (auto csv = writtenReview(run, ReviewFormat::csv))
        reviews_->takeCsv(key, run.plan.part, *csv);
      if (auto diff = writtenReview(run, ReviewFormat::diff)) reviews_->takeDiff(key, *diff);
      if (auto page = writtenReview(run, ReviewFormat::html)) pages_[key] = *page;
    }
    if (!incompleteRunReason(end) && !run.outcome.line.empty() && run.status != kIncompleteRun)
      return;
    std::string account = contentsOf(logOf(run.plan));
    if (!account.empty() && account.back() == '\n') account.pop_back();
    run.outcome.detail = account;
  }

  // A failure keeps its status: --check's own is given only when every part's run succeeded.
  int finish(const std::vector<PartRun>& runs, const SayLine& say) override {
    int status = writeReviews(runs, say);
    if (resultLostAt_) {
      say(prefix() + "cannot write to standard output what a run would change in " +
          shownName(shownPartPath(*resultLostAt_)) + "; no part was started after it");
      return kOutputError;
    }
    if (!outputLostAt_) {
      bool allSucceeded = std::all_of(runs.begin(), runs.end(),
                                      [](const PartRun& run) { return run.status == kSuccess; });
      return std::max<int>(status,
                           check_ && changing_ > 0 && allSucceeded ? kWouldChange : kSuccess);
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
    std::string reviewed;
    for (const std::string& review : reviewNames_) {
      reviewed += (reviewed.empty() ? "" : ", ") + shownName(review);
    }
    if (!reviewed.empty()) {
      // After a stop the reviews hold what was done: the parts whose runs ended.
      reviewed = !reviewsWritten_ ? "; no review was written to " + reviewed
                 : StopSignalsPassedOn::received() != 0
                     ? "; " + reviewed + " review only the parts whose runs ended before the stop"
                     : "; reviewed in " + reviewed;
    }
    if (perPart_.inPlace) return reviewed;
    return reviewed.empty() ? "; nothing was written (a dry run: --in-place rewrites each part)"
                            : "; a dry run: --in-place rewrites each part" + reviewed;
  }

 private:
  // Passes on what a part printed: on standard output, but with --check or --diff (whose
  // names or diff it carries) on standard error. With several parts, under a header line
  // naming the part, as head and tail show several files, a blank line before each but the
  // first, and ended by a line end. Answers false when it could not.
  bool passOnOutput(const PartRun& run) {
    // Still staged while the run waits.
    std::string printed = contentsOf(run.output ? run.output->temporary() : outputOf(run.plan));
    const bool toStandardError = check_ || diff_;
    if (!printed.empty() && printed.back() != '\n' && (headed_ || toStandardError)) printed += '\n';
    if (headed_ && !printed.empty()) {
      printed = (headerShown_ ? "\n==> " : "==> ") + shownName(shownPartPath(run.plan.part)) +
                " <==\n" + printed;
      headerShown_ = true;
    }
    return writeAll(printed, toStandardError ? stderr : stdout);
  }

  // The whole run's reviews, of the parts whose runs wrote theirs, in the parts' order.
  int writeReviews(const std::vector<PartRun>& runs, const SayLine& say) {
    if (reviewNames_.empty()) return kSuccess;
    std::vector<PartRow> rows;
    std::string pages;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const PartRun& run = runs[i];
      const std::string& part = run.plan.part;
      PartRow row{part, stateOf(run, true), run.status, run.outcome, {}, {}};
      if (row.outcome.line.empty()) row.outcome.line = run.summary;
      rows.push_back(std::move(row));
      if (!pages_[i].empty()) {
        pages += "<h2><code>" + htmlEscape(part) +
                 "</code></h2>\n<iframe style=\"width: 100%; height: 36em;\" title=\"" +
                 htmlEscape(part) + "\" srcdoc=\"" + htmlEscape(pages_[i]) + "\"></iframe>\n";
      }
    }
    try {
      reviewFiles_.commit([&](std::size_t index, const StagedOutputs::ByteSink& sink) {
        switch (reviewFormatFor(reviewNames_[index])) {
          case ReviewFormat::csv:
            sink(reviews_->csv());
            break;
          case ReviewFormat::diff:
            sink(reviews_->diff());
            break;
          case ReviewFormat::html:
            sink(renderBatchIndex(rows, "Changes of ufhost --each", pages));
            break;
        }
        return true;
      });
    } catch (const OutputError& error) {
      say(prefix() + error.what());
      return kOutputError;
    }
    reviewsWritten_ = true;
    return kSuccess;
  }

  Options perPart_;  // the run's options without its parts
  ScratchFolder scratch_;
  std::size_t passedOn_ = 0;  // the parts from the first whose printed output is passed on
  std::optional<std::string> outputLostAt_;
  const bool check_;
  const bool diff_;
  const bool quiet_;
  bool headed_ = false;  // several parts: what each printed goes under a header
  bool headerShown_ = false;
  std::size_t changing_ = 0;                // parts a run would change, with --check or --diff
  std::optional<std::string> resultLostAt_;  // their names or diffs could not be written
  // The whole run's reviews (--changes), staged from the start, and the parts' own.
  const std::vector<std::string> reviewNames_;
  StagedOutputs reviewFiles_;
  std::optional<WholeRunReviews> reviews_;
  std::vector<std::string> pages_;
  bool reviewsWritten_ = false;
};

}  // namespace

std::unique_ptr<BatchPolicy> eachPolicy(const Options& options) {
  return std::make_unique<EachPolicy>(options);
}

}  // namespace ufhost
