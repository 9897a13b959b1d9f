#include "folder_policy.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "batch_scheduler.h"
#include "exit_status.h"
#include "folder_account.h"
#include "same_file.h"
#include "staged_file.h"

namespace ufhost {
namespace {

namespace fs = std::filesystem;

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

}  // namespace

BatchPlan planBatch(const Options& options, bool ignoringCase, const IdentityOf& identityOf) {
  BatchPlan plan;
  // Each look-up is one question to the file system and one to a hash table, so that the
  // plan grows with the parts, not with their square.
  std::vector<GivenPart> given = distinctParts(options.parts, identityOf, plan.repeats);
  std::unordered_map<FileIdentity, const std::string*, FileIdentityHash> parts;
  for (const GivenPart& part : given) {
    if (part.identity) parts.emplace(*part.identity, part.path);
    std::string name = partNameOf(*part.path);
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

namespace {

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

class FolderPolicy : public BatchPolicy {
 public:
  explicit FolderPolicy(const Options& options) : perPart_(options) {
    perPart_.parts.clear();
    std::error_code error;
    fs::create_directories(options.batchFolder, error);
    if (error || !fs::is_directory(options.batchFolder)) {
      throw ExitStatusWithMessage{kOutputError, "ufhost: --batch " + options.batchFolder +
                                                    ": cannot make the folder: " +
                                                    (error ? error.message() : "not a folder")};
    }
    const bool ignoringCase = folderIgnoresCaseAt(
        (fs::path(options.batchFolder) / (partNameOf(options.parts.front()) + ".log")).string());
    plan_ = planBatch(options, ignoringCase);
    removeEarlierReviews(options);
    earlierResults_.resize(plan_.parts.size());
  }

  std::string prefix() const override { return "ufhost: batch: "; }

  // Its outputs in the batch's folder.
  Options optionsFor(const PlannedPart& part) const override {
    Options one = onePartOptions(perPart_, part);
    one.save = part.targets[0];
    std::size_t next = 3;
    for (const std::string& also : perPart_.batchOutputs) {
      const std::string& target = part.targets[next++];
      if (also == "listing") one.listing = target;
      if (also == "report") one.report = target;
      if (also.rfind("changes", 0) == 0) one.changes.push_back(target);
    }
    return one;
  }

  bool holdsWrites() const override { return false; }

  // Notes the results an earlier run left at the part's targets, which must not stand beside
  // a failure of this one.
  void starting(std::size_t key, const PartRun& run) override {
    std::vector<const std::string*> results;
    for (std::size_t i = 0; i < run.plan.targets.size(); ++i) {
      if (i != 1 && i != 2) results.push_back(&run.plan.targets[i]);  // not the account, staged
    }
    for (const std::string& other : run.plan.otherResults) results.push_back(&other);
    for (const std::string* result : results) {
      if (std::optional<FileIdentity> identity = identityOf(*result)) {
        earlierResults_[key].emplace_back(*result, *identity);
      }
    }
  }

  // Removes what an earlier run left of a result of any kind that this one did not write,
  // unless this one succeeded.
  void closed(std::size_t key, const PartRun& run) override {
    std::vector<std::pair<std::string, FileIdentity>> earlier = std::move(earlierResults_[key]);
    earlierResults_[key].clear();
    if (run.status == kSuccess && !run.interrupted) return;
    for (const auto& [target, identity] : earlier) {
      if (identityOf(target) == identity) {
        std::error_code ignored;
        fs::remove(target, ignored);
      }
    }
  }

  void begin(const std::vector<PartRun>& runs, SayLine say) override {
    account_.emplace(perPart_, runs, std::move(say));
  }

  std::string seeAccount(const PartRun& run) const override { return "; see " + logOf(run.plan); }

  void changed(const std::vector<PartRun>& runs, std::size_t first, std::size_t end,
               bool now) override {
    account_->update(runs, first, end, now);
  }

  void ended(std::size_t key, PartRun& run, const ChildEnd& /*end*/) override {
    account_->take(key, run);
  }

  int finish(const std::vector<PartRun>& runs, const SayLine& /*say*/) override {
    return account_->finish(runs);
  }

  std::string where() const override {
    return "; outputs and each part's account in " + perPart_.batchFolder;
  }

 private:
  Options perPart_;  // the batch's options without its parts
  // By the part's place: the results an earlier run left, while the part runs.
  std::vector<std::vector<std::pair<std::string, FileIdentity>>> earlierResults_;
  std::optional<FolderAccount> account_;
};
}  // namespace

std::unique_ptr<BatchPolicy> folderPolicy(const Options& options) {
  return std::make_unique<FolderPolicy>(options);
}

}  // namespace ufhost
