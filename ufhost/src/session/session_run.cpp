#include "session_run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "afx.h"
#include "afx_standin.h"
#include "backups.h"
#include "batch_account.h"
#include "batch_plan.h"
#include "change_review.h"
#include "exit_status.h"
#include "fault_option.h"
#include "host_model.h"
#include "numbers.h"
#include "part_file.h"
#include "part_lock.h"
#include "progress.h"
#include "report.h"
#include "run_channel.h"
#include "same_file.h"
#include "shown_name.h"
#include "staged_file.h"
#include "standard_input.h"
#include "user_function_library.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace ufhost {
namespace {

constexpr int kRetcodeBeforeCall = 0x5EED;

struct LoadedPart {
  std::string path;
  ufhost::PartFile file;
  tag_t tag;
};

// What an output holds, made from the session once the run is over.
enum class Content { workPart, previousWorkPart, listing, report, review };

struct Output {
  std::string option;
  std::string target;
  Content content;
  ufhost::StagedFile* file;        // staged before the user function runs
  std::string backupNumber = {};   // of a numbered backup, in digits
  bool replacesLink = false;       // a backup's name that is a link: the link is replaced
  std::string ownBackup{};         // of the part rewritten in place: see backupSharingFileOf
};

// The file --in-place rewrites: the work part's, as --work names it.
std::string workPartPath(const Options& options) {
  for (const std::string& path : options.parts) {
    if (options.work && partNameOf(path) == *options.work) return path;
  }
  return options.parts.front();
}

std::vector<Output> plannedOutputs(const Options& options) {
  std::vector<Output> outputs;
  // A backup that a run ending before its replace left as a second name of the part holds the
  // previous file once the part is replaced: no other is made.
  std::optional<std::string> ownBackup;
  if (options.inPlace)
    ownBackup = ufhost::backupSharingFileOf(workPartPath(options), options.backupSuffix);
  // Kept before the part is replaced, so that a failed replace never leaves only the new one.
  if (options.inPlace && options.backup && !ownBackup) {
    ufhost::BackupName backup =
        ufhost::nextBackupName(workPartPath(options), *options.backup, options.backupSuffix);
    outputs.push_back({"--backup", backup.path, Content::previousWorkPart, nullptr, backup.number});
  }
  if (options.inPlace) {
    outputs.push_back({"--in-place", workPartPath(options), Content::workPart, nullptr, {}, false,
                       ownBackup.value_or("")});
  }
  if (!options.save.empty())
    outputs.push_back({"--save", options.save, Content::workPart, nullptr});
  if (!options.listing.empty())
    outputs.push_back({"--listing", options.listing, Content::listing, nullptr});
  if (!options.report.empty())
    outputs.push_back({"--report", options.report, Content::report, nullptr});
  for (const std::string& review : options.changes)
    outputs.push_back({"--changes", review, Content::review, nullptr});
  return outputs;
}

// Refuses a backup that would take the place of another loaded part: its file, or the link it
// is loaded through, since a backup replaces a link at its name itself.
void checkBackupTakesNoPart(const Options& options, const Output& backup) {
  std::optional<ufhost::FileIdentity> replaced = ufhost::entryIdentityOf(backup.target);
  if (!replaced) return;
  for (const std::string& part : options.parts) {
    if (part == workPartPath(options)) continue;  // a second name of it is refused when staged
    if (replaced == ufhost::entryIdentityOf(part) || replaced == ufhost::identityOf(part)) {
      throw ExitStatusWithMessage{
          kUsageError, "ufhost: --backup " + backup.target + ": the backup of " +
                           workPartPath(options) + " would replace the loaded part " + part +
                           "; name the backup otherwise with --suffix or --backup=numbered"};
    }
  }
}

// Every output gets its temporary file now, in `staged` and in the order of the outputs, so
// that a target that cannot be written is reported before the work, not after it. Outputs
// never overwrite an input part, nor one another, also not through links nor, in a folder
// that takes names in either letter case for one file, by names that differ only in case.
std::vector<Output> stageOutputs(const Options& options, ufhost::StagedOutputs& staged) {
  std::vector<Output> outputs = plannedOutputs(options);
  for (Output& output : outputs) {
    bool backup = output.content == Content::previousWorkPart;
    // A link at the backup's name is replaced itself: a backup never writes a file elsewhere,
    // and so clashes with no other output.
    std::error_code ignored;
    output.replacesLink = backup && std::filesystem::is_symlink(
                                        std::filesystem::symlink_status(output.target, ignored));
    try {
      output.file = &staged.stage(
          output.target,
          output.option == "--in-place" ? ufhost::kInPlaceElsewhere
          : backup ? "name the backup otherwise with --suffix or --backup=numbered"
                   : "write to another file",
          backup ? ufhost::LinkAtTarget::replace : ufhost::LinkAtTarget::follow, output.ownBackup);
    } catch (const ufhost::OutputError& error) {
      throw ExitStatusWithMessage{kOutputError, std::string("ufhost: ") + error.what()};
    }
    ufhost::tellParent(ufhost::Told::staged, output.file->temporary());
    const bool ignoringCase = ufhost::folderIgnoresCase(output.file->temporary());
    if (backup) checkBackupTakesNoPart(options, output);
    if (output.replacesLink) continue;
    const std::string& destination = output.file->destination();
    for (const Output& earlier : outputs) {
      if (&earlier == &output) break;
      if (earlier.replacesLink) continue;
      const bool same = sameTarget(destination, earlier.file->destination());
      if (same || (ignoringCase && sameTarget(destination, earlier.file->destination(), true))) {
        throw ExitStatusWithMessage{kUsageError, "ufhost: " + output.option + " " + output.target +
                                                     ": names the same file as " + earlier.option +
                                                     (same ? "" : " (letter case aside)") +
                                                     "; give each output its own file"};
      }
    }
    if (output.option == "--in-place") continue;
    for (const std::string& part : options.parts) {
      if (sameTarget(destination, part)) {
        std::string hint = output.option == "--save" ? "; use --in-place to rewrite it" : "";
        throw ExitStatusWithMessage{kUsageError, "ufhost: " + output.option + " " + output.target +
                                                     ": refusing to overwrite the input part " +
                                                     part + hint};
      }
    }
  }
  return outputs;
}

tag_t partNamed(const standin::HostModel& model, const std::string& name, const char* option) {
  if (auto part = model.findPart(name)) return *part;
  std::string loaded;
  for (tag_t part : model.parts()) loaded += (loaded.empty() ? "" : ", ") + model.partName(part);
  throw ExitStatusWithMessage{kUsageError,
                              "ufhost: " + std::string(option) + " " + name +
                                  ": no part of that name is loaded (loaded: " + loaded + ")"};
}

std::vector<LoadedPart> loadParts(standin::HostModel& model, const Options& options) {
  std::vector<LoadedPart> loaded;
  for (const std::string& path : options.parts) {
    std::string name = partNameOf(path);
    if (model.findPart(name)) {
      throw ExitStatusWithMessage{kPartFileError, ufhost::shownPartPath(path) + ": a part named " +
                                                      name +
                                                      " is already loaded; part names must differ"};
    }
    try {
      ufhost::PartFile file = ufhost::PartFile::read(path);
      tag_t tag = file.load(model, name);
      loaded.push_back({path, std::move(file), tag});
    } catch (const ufhost::PartFileError& error) {
      throw ExitStatusWithMessage{kPartFileError, error.what()};
    }
  }
  return loaded;
}

// What the options ask of the session beyond its parts, checked before any part is read.
struct SessionPlan {
  std::optional<int> expressionType;
  std::vector<ufhost::FaultOption> faults;
};

void checkReviewFormat(const Options& options) {
  for (const std::string& review : options.changes) {
    try {
      ufhost::reviewFormatFor(review);
    } catch (const std::invalid_argument& error) {
      throw ExitStatusWithMessage{kUsageError, std::string("ufhost: --changes ") + error.what()};
    }
  }
}

SessionPlan planSession(const Options& options) {
  SessionPlan plan;
  if (!options.expressionType.empty()) {
    std::optional<long> type = ufhost::parseWholeNumber(
        options.expressionType, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    if (!type) {
      throw ExitStatusWithMessage{kUsageError, "ufhost: --expression-type " +
                                                   options.expressionType +
                                                   ": expected a number such as 0x10000"};
    }
    plan.expressionType = static_cast<int>(*type);
  }
  for (const std::string& text : options.faults) {
    try {
      plan.faults.push_back(ufhost::parseFaultOption(text));
    } catch (const std::invalid_argument& error) {
      throw ExitStatusWithMessage{kUsageError, std::string("ufhost: ") + error.what()};
    }
  }
  return plan;
}

void setUpSession(standin::HostModel& model, const Options& options, const SessionPlan& plan) {
  tag_t first = model.parts().front();
  tag_t work = options.work ? partNamed(model, *options.work, "--work") : first;
  model.setWorkPart(work);
  if (!options.noDisplay) {
    model.setDisplayPart(options.display ? partNamed(model, *options.display, "--display") : first);
  }
  model.setInitializeLeavesInactive(options.uninitialized);
  model.setSessionActive(options.activeSession);
  if (plan.expressionType) model.setExpressionType(*plan.expressionType);
  for (const std::string& name : options.refuse) {
    auto expression = model.findExpression(work, name);
    if (!expression) {
      throw ExitStatusWithMessage{kUsageError, "ufhost: --refuse " + name + ": the work part " +
                                                   model.partName(work) +
                                                   " has no expression of that name"};
    }
    model.setLocked(*expression, true);
  }
  for (const ufhost::FaultOption& fault : plan.faults) {
    model.addFault(fault.operation, fault.n, fault.kind);
  }
}

// How many of the part's expressions the user function will take up, by the rule it documents
// (a lower-case p, then a digit or an apostrophe somewhere after it). Only the progress line
// uses it: a host cannot know what a user function selects, so this is an estimate to count
// towards, never a check.
std::size_t candidatesOf(const standin::HostModel& model, tag_t part) {
  std::size_t candidates = 0;
  for (tag_t expression : model.expressionsOf(part)) {
    std::string_view name = model.expressionName(expression);
    if (name.size() > 1 && name[0] == 'p' &&
        name.find_first_of("0123456789'", 1) != std::string_view::npos) {
      ++candidates;
    }
  }
  return candidates;
}

// What the pass has done so far, read while it runs; nothing when no one watches: neither a
// person at a terminal nor a starter drawing the line.
std::function<ufhost::Progress()> describeProgress(const Options& options,
                                                   const standin::HostModel& model) {
  const ufhost::ProgressShown shown = ufhost::progressShownByParent();
  if (shown == ufhost::ProgressShown::no && (options.quiet || !ufhost::standardErrorIsTerminal())) {
    return {};
  }
  std::string prefix = shown == ufhost::ProgressShown::amongRuns
                           ? "renamed "
                           : "ufhost: " + model.partName(model.workPart()) + ": renamed ";
  std::size_t candidates = candidatesOf(model, model.workPart());
  std::string total = " of " + std::to_string(candidates) + " candidates";
  return [&model, prefix, total, candidates] {
    std::size_t renamed = model.renamesMade();
    return ufhost::Progress{prefix + std::to_string(renamed) + total, renamed, candidates};
  };
}

// Calls the user function as the host does, with the host's own module state current;
// `progress`, when given, describes the pass for a progress line while it runs, drawn on the
// terminal or told to the starter that draws it.
bool callUserFunction(ufhost::UserFunctionEntry ufusr,
                      const std::function<ufhost::Progress()>& progress) {
  AFX_MAINTAIN_STATE2 hostState(AfxGetStaticModuleState());
  char param[1] = {'\0'};
  int retcode = kRetcodeBeforeCall;
  {
    // The starter is told each text: it draws the line, or, of a line drawn here (on
    // Windows), it erases it should this process end while the line stands.
    ufhost::ProgressLine line(
        progress, ufhost::progressShownByParent() == ufhost::ProgressShown::no,
        [](const std::string& text) { ufhost::tellParent(ufhost::Told::progress, text); });
    // Should the user function end the process, the process that supervises this one knows
    // the run did not complete.
    ufhost::tellParent(ufhost::Told::calling);
#if !defined(_WIN32)
    const pid_t caller = ::getpid();
#endif
    ufusr(param, &retcode, 0);
#if !defined(_WIN32)
    // A process the user function forked, returning here as well, shares the staged files'
    // descriptors: it ends at once, so that only the session writes and tells.
    if (::getpid() != caller) ::_exit(kIncompleteRun);
#endif
    ufhost::tellParent(ufhost::Told::returned);
  }
  if (AfxGetModuleState() != AfxGetStaticModuleState()) {
    std::cerr << "ufhost: the user function did not restore the module state\n";
  }
  if (retcode != kRetcodeBeforeCall) {
    std::cerr << "ufhost: the user function changed retcode from " << kRetcodeBeforeCall << " to "
              << retcode << "\n";
  }
  return retcode != kRetcodeBeforeCall;
}

// Message boxes, faults no call reached and the listing window: all but the summary.
void giveDetails(const standin::HostModel& model, const Options& options) {
  for (const auto& box : standin::afx::messageBoxes()) {
    std::cerr << "ufhost: message box: " << box.text << "\n";
  }
  for (std::size_t i = 0; i < options.faults.size(); ++i) {
    if (!model.faultFired(i)) {
      std::cerr << "ufhost: --fail " << options.faults[i]
                << ": no call reached it, nothing failed\n";
    }
  }
  if (!model.listing().empty()) std::cerr << "ufhost: listing window:" << model.listing() << "\n";
}

ufhost::PartCounts countsOf(const standin::HostModel& model, tag_t work) {
  std::size_t expressions = model.expressionCountOf(work);
  std::size_t renamed = model.renames().size();
  return {renamed, expressions - std::min(renamed, expressions), model.refusals().size(),
          static_cast<std::size_t>(model.modelUpdates())};
}

// Answers the summary, the last line of the account.
std::string giveAccount(const standin::HostModel& model, const Options& options, tag_t work) {
  ufhost::PartCounts counts = countsOf(model, work);
  std::string summary = "renamed " + std::to_string(counts.renamed) + ", unchanged " +
                        std::to_string(counts.unchanged) + ", refused " +
                        std::to_string(counts.refused) + ", model updates " +
                        std::to_string(counts.modelUpdates);
  if (!options.quiet) giveDetails(model, options);
  std::cerr << "ufhost: " << ufhost::shownName(model.partName(work)) << ": " << summary << "\n";
  return summary;
}

// The pass ran, but an exception ended it before the model update.
bool passLeftUnfinished(const standin::HostModel& model) {
  return model.calls(standin::Operation::UF_PART_ask_display_part) > 0 &&
         model.displayPart() != NULL_TAG && model.modelUpdates() == 0;
}

// What the user function printed must reach standard output whole; says why it did not.
std::string flushStandardOutput() {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return {};
  return errno ? std::strerror(errno) : "write error";
}

// Writes the outputs the run has content for and replaces their targets; an unfinished
// pass saves no part, and a part file changed meanwhile is not replaced. A part the run left
// as it was is not rewritten in place, so that its backup keeps the one before. Answers where
// the part's previous file is kept, if it was replaced.
std::string writeOutputs(const Options& options, const std::vector<Output>& outputs,
                         ufhost::StagedOutputs& staged, const standin::HostModel& model,
                         const std::vector<LoadedPart>& parts, bool retcodeChanged, bool complete,
                         const ufhost::PartFileLock* lock) {
  const LoadedPart* work = nullptr;
  for (const LoadedPart& part : parts) {
    if (part.tag == model.workPart()) work = &part;
  }
  const Output* backup = nullptr;
  const Output* inPlace = nullptr;
  for (const Output& output : outputs) {
    if (output.content == Content::previousWorkPart) backup = &output;
    if (output.option == "--in-place") inPlace = &output;
  }
  // Compared with the bytes as read: the lock's check before the replace makes sure the file
  // is still the one read.
  const bool rewrite = inPlace && complete && !work->file.rendersAsRead(model);
  std::optional<ufhost::ChangeReview> review;
  auto writeContent = [&](std::size_t i, const ufhost::StagedOutputs::ByteSink& sink) {
    const Output& output = outputs[i];
    switch (output.content) {
      case Content::workPart:
        if (!complete || (&output == inPlace && !rewrite)) return false;
        work->file.render(model, sink);
        return true;
      case Content::previousWorkPart:
        return false;  // linked to the part just before it is replaced
      case Content::listing:
        sink(model.listing());
        return true;
      case Content::report:
        sink(ufhost::buildReport(model, retcodeChanged));
        return true;
      case Content::review: {
        ufhost::ReviewFormat format = ufhost::reviewFormatFor(output.target);
        if (format == ufhost::ReviewFormat::diff) {
          sink(ufhost::renderPartDiff(ufhost::shownPartPath(work->path), work->file, model,
                                      complete));
          return true;
        }
        // Collected once for all the reviews asked for, CSV and page alike.
        if (!review) {
          review = ufhost::collectChanges(work->file, model, work->tag, complete);
          review->run =
              ufhost::recordRun(ufhost::shownPartPath(work->path), ufhost::programVersion());
        }
        sink(ufhost::renderReview(*review, format));
        return true;
      }
    }
    return false;
  };
  // The name that holds the part's previous file once the part is replaced.
  std::string keptAs = inPlace ? inPlace->ownBackup : "";
  try {
    staged.commit(writeContent, [&] {
      // The last look at the part before it is replaced: an edit made during the run is kept.
      if (lock) lock->checkUnchanged(work->file.bytesAsRead());
      if (!backup || !rewrite) return;
      ufhost::StagedFile& kept = *backup->file;
      try {
        // The file the part names, links followed: the backup holds its previous bytes.
        if (kept.linkFrom(inPlace->file->destination()) && lock) {
          lock->checkIsLockedFile(kept.temporary());
        }
        if (backup->backupNumber.empty()) {
          kept.commitAsItIs();
        } else {
          kept.commitUnderNewName([&, number = backup->backupNumber]() mutable {
            number = ufhost::followingBackupNumber(number);
            return ufhost::numberedBackupName(workPartPath(options), number);
          });
        }
      } catch (const ufhost::OutputError& error) {
        if (kept.replaced()) {
          keptAs = kept.target();
          throw;
        }
        throw ufhost::OutputError(std::string(error.what()) + "; nothing was written");
      }
      keptAs = kept.target();
    });
  } catch (const ufhost::PartLockError& error) {
    throw ExitStatusWithMessage{kPartInUse, std::string("ufhost: ") + error.what()};
  } catch (const ufhost::OutputError& error) {
    std::string said;
    if (rewrite && !keptAs.empty() && inPlace->file->replaced()) {
      said = "; the previous file is kept as " + keptAs;
    } else if (rewrite && !keptAs.empty() &&
               ufhost::isAnotherNameOf(keptAs, inPlace->file->destination())) {
      // The part is as it was, and a second name of its file is no backup: the part is left
      // the only name of its file, which a later run in place then takes.
      std::error_code error;
      std::filesystem::remove(keptAs, error);
      said = error ? "; " + keptAs + " is still another name of the part (" + error.message() +
                         "); remove it"
                   : "; no backup was kept";
    }
    throw ExitStatusWithMessage{kOutputError, std::string("ufhost: ") + error.what() + said};
  }
  if (inPlace && complete && !rewrite) {
    std::cerr << "ufhost: " << ufhost::shownName(inPlace->target) << ": unchanged, not rewritten"
              << (options.backup ? " (nor its backup)" : "") << "\n";
  }
  if (!rewrite) return {};
  if (!keptAs.empty() && !options.quiet) {
    std::cerr << "ufhost: " << ufhost::shownName(inPlace->target)
              << ": the previous file is kept as " << ufhost::shownName(keptAs) << "\n";
  }
  return keptAs;
}

// The outputs the run put in place of their targets.
std::vector<std::string> writtenTargets(const std::vector<Output>& outputs) {
  std::vector<std::string> written;
  for (const Output& output : outputs) {
    if (output.file && output.file->replaced()) written.push_back(output.target);
  }
  return written;
}

// One session: its parts loaded, the user function called once, the account given and the
// outputs written. `outcome` gets what a batch shows for it.
int runSession(const Options& options, ufhost::PartOutcome& outcome) {
  // Outlive the try, so that a failure too can tell which outputs were written.
  ufhost::StagedOutputs staged;
  std::vector<Output> outputs;
  try {
    checkReviewFormat(options);
    SessionPlan plan = planSession(options);
    std::unique_ptr<ufhost::PartFileLock> lock;
    if (options.inPlace) {
      try {
        lock = std::make_unique<ufhost::PartFileLock>(workPartPath(options));
      } catch (const ufhost::PartLockError& error) {
        throw ExitStatusWithMessage{kPartInUse, std::string("ufhost: ") + error.what()};
      } catch (const ufhost::PartFileError& error) {
        throw ExitStatusWithMessage{kPartFileError, error.what()};
      }
    }
    outputs = stageOutputs(options, staged);
    standin::HostModel& model = standin::hostModel();
    std::vector<LoadedPart> parts = loadParts(model, options);
    setUpSession(model, options, plan);
    std::string libraryPath = options.userFunction.empty()
                                  ? ufhost::UserFunctionLibrary::installedWithProgram()
                                  : options.userFunction;
    bool retcodeChanged = false;
    {
      ufhost::UserFunctionLibrary library = [&]() -> ufhost::UserFunctionLibrary {
        try {
          return ufhost::UserFunctionLibrary(libraryPath);
        } catch (const ufhost::LibraryError& error) {
          throw ExitStatusWithMessage{kLibraryError, std::string("ufhost: ") + error.what()};
        }
      }();
      retcodeChanged = callUserFunction(library.entry(), describeProgress(options, model));
    }
    // Its starter could not be told what is written: nothing is, and the starter says why.
    if (ufhost::channelLost()) return kChannelLost;
    std::string standardOutputProblem = flushStandardOutput();
    outcome.line = giveAccount(model, options, model.workPart());
    outcome.counts = countsOf(model, model.workPart());
    if (!standardOutputProblem.empty()) {
      throw ExitStatusWithMessage{kOutputError,
                                  "ufhost: cannot write the user function's standard output: " +
                                      standardOutputProblem + "; nothing was written"};
    }
    // A batch passes on what the user function printed before the outputs are written.
    if (!ufhost::starterLetsWrite()) {
      throw ExitStatusWithMessage{kOutputError,
                                  "ufhost: what the user function printed could not be passed on "
                                  "to standard output; nothing was written"};
    }
    bool complete = !passLeftUnfinished(model);
    if (!complete) {
      std::cerr << "ufhost: the run did not complete: an exception ended the pass before the "
                   "model update; the model was not updated and the part was not saved\n";
    }
    std::string keptAs =
        writeOutputs(options, outputs, staged, model, parts, retcodeChanged, complete, lock.get());
    outcome.written = writtenTargets(outputs);
    if (!keptAs.empty()) {
      outcome.line += "; the previous file is kept as " + ufhost::shownName(keptAs);
    }
    if (!complete) {
      outcome.line =
          "the run did not complete: an exception ended the pass before the model update, so "
          "the part was not saved and is as it was; its account names the error: mend that and "
          "run the part again";
    }
    if (options.inPlace && complete && outcome.written.empty()) {
      outcome.line += "; unchanged, not rewritten";
    }
    if (complete && model.modelUpdates() > 0) ufhost::tellParent(ufhost::Told::renumbered);
    return complete ? kSuccess : kIncompleteRun;
  } catch (const ExitStatusWithMessage& failure) {
    std::cerr << failure.message << "\n";
    // The first line for the batch's line; the rest (a source line, its caret, a hint) below.
    std::size_t lineEnd = failure.message.find('\n');
    outcome.line = failure.message.substr(0, lineEnd);
    if (outcome.line.rfind("ufhost: ", 0) == 0) outcome.line.erase(0, 8);
    outcome.detail = lineEnd == std::string::npos ? "" : failure.message.substr(lineEnd + 1);
    outcome.written = writtenTargets(outputs);
    return failure.status;
  }
}

}  // namespace

void checkSessionOptions(const Options& options) {
  checkReviewFormat(options);
  planSession(options);
}

int runSessionForStarter(const Options& options) {
  openChannelToParent(options.channel);
  endWithStarter();
#if !defined(_WIN32)
  if (progressShownByParent() == ProgressShown::asTheRunsLine) bufferOutputAsTerminal();
#endif
  PartOutcome outcome;
  int status = runSession(options, outcome);
  tellParent(Told::outcome, encodeOutcome(outcome, kMostOutcome));
  return status;
}

}  // namespace ufhost
