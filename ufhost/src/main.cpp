// ufhost: stands in for the host's process. Loads part files into the stand-in session,
// loads the user-function library and calls its ufusr once, then gives an account of the run.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "afx.h"
#include "afx_standin.h"
#include "change_review.h"
#include "fault_option.h"
#include "host_model.h"
#include "part_file.h"
#include "part_lock.h"
#include "report.h"
#include "staged_file.h"
#include "user_function_library.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#ifndef TARNWICK_VERSION
#define TARNWICK_VERSION "unknown"
#endif

namespace {

enum ExitStatus : int {
  kSuccess = 0,
  kInternalError = 1,
  kUsageError = 2,
  kPartFileError = 3,
  kLibraryError = 4,
  kOutputError = 5,
  kIncompleteRun = 6,
  kPartInUse = 7,
};

constexpr const char* kExitStatuses =
    "Exit status: 0 ufusr was called and returned; 1 an internal error of ufhost; 2 bad usage;\n"
    "3 a part file that cannot be read or parsed; 4 a library that cannot be loaded or lacks\n"
    "ufusr; 5 an output or the user function's standard output could not be written; 6 the\n"
    "run did not complete (the pass ended before the model update), so the part was not\n"
    "saved; 7 the part file is in use by another --in-place run, or changed during the run.";

constexpr int kRetcodeBeforeCall = 0x5EED;

struct Options {
  std::vector<std::string> parts;
  std::string userFunction;
  std::optional<std::string> work;
  std::optional<std::string> display;
  bool noDisplay = false;
  bool uninitialized = false;
  bool activeSession = false;
  std::string expressionType;
  std::vector<std::string> refuse;
  std::vector<std::string> faults;
  std::string listing;
  std::string save;
  bool inPlace = false;
  std::string report;
  std::string changes;
};

// A failure with its exit status; the message is printed as it stands.
struct Failure {
  ExitStatus status;
  std::string message;
};

struct LoadedPart {
  std::string path;
  ufhost::PartFile file;
  tag_t tag;
};

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  return std::filesystem::exists(a, error) && std::filesystem::exists(b, error) &&
         std::filesystem::equivalent(a, b, error);
}

bool sameTarget(const std::string& a, const std::string& b) {
  std::error_code error;
  auto canonical = [&](const std::string& path) {
    return std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
  };
  return sameFile(a, b) || canonical(a) == canonical(b);
}

std::string partNameOf(const std::string& path) {
  return std::filesystem::path(path).stem().string();
}

// What an output holds, made from the session once the run is over.
enum class Content { workPart, listing, report, review };

struct Output {
  std::string option;
  std::string target;
  Content content;
  std::unique_ptr<ufhost::StagedFile> file;  // staged before the user function runs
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
  if (options.inPlace)
    outputs.push_back({"--in-place", workPartPath(options), Content::workPart, nullptr});
  if (!options.save.empty())
    outputs.push_back({"--save", options.save, Content::workPart, nullptr});
  if (!options.listing.empty())
    outputs.push_back({"--listing", options.listing, Content::listing, nullptr});
  if (!options.report.empty())
    outputs.push_back({"--report", options.report, Content::report, nullptr});
  if (!options.changes.empty())
    outputs.push_back({"--changes", options.changes, Content::review, nullptr});
  return outputs;
}

// Every output gets its temporary file now, so that a target that cannot be written is
// reported before the work, not after it. Outputs never overwrite an input part, nor one
// another, also not through links.
std::vector<Output> stageOutputs(const Options& options) {
  std::vector<Output> outputs = plannedOutputs(options);
  for (Output& output : outputs) {
    try {
      output.file = std::make_unique<ufhost::StagedFile>(output.target);
    } catch (const ufhost::OutputError& error) {
      throw Failure{kOutputError, std::string("ufhost: ") + error.what() + "; nothing was written"};
    }
    const std::string& destination = output.file->destination();
    for (const Output& earlier : outputs) {
      if (&earlier == &output) break;
      if (sameTarget(destination, earlier.file->destination())) {
        throw Failure{kUsageError, "ufhost: " + output.option + " " + output.target +
                                       ": names the same file as " + earlier.option +
                                       "; give each output its own file"};
      }
    }
    if (output.option == "--in-place") continue;
    for (const std::string& part : options.parts) {
      if (sameTarget(destination, part)) {
        std::string hint = output.option == "--save" ? "; use --in-place to rewrite it" : "";
        throw Failure{kUsageError, "ufhost: " + output.option + " " + output.target +
                                       ": refusing to overwrite the input part " + part + hint};
      }
    }
  }
  return outputs;
}

tag_t partNamed(const standin::HostModel& model, const std::string& name, const char* option) {
  if (auto part = model.findPart(name)) return *part;
  std::string loaded;
  for (tag_t part : model.parts()) loaded += (loaded.empty() ? "" : ", ") + model.partName(part);
  throw Failure{kUsageError, "ufhost: " + std::string(option) + " " + name +
                                 ": no part of that name is loaded (loaded: " + loaded + ")"};
}

std::vector<LoadedPart> loadParts(standin::HostModel& model, const Options& options) {
  std::vector<LoadedPart> loaded;
  for (const std::string& path : options.parts) {
    std::string name = partNameOf(path);
    if (model.findPart(name)) {
      throw Failure{kPartFileError,
                    path + ": a part named " + name + " is already loaded; part names must differ"};
    }
    try {
      ufhost::PartFile file = ufhost::PartFile::read(path);
      tag_t tag = file.load(model, name);
      loaded.push_back({path, std::move(file), tag});
    } catch (const ufhost::PartFileError& error) {
      throw Failure{kPartFileError, error.what()};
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
  if (options.changes.empty()) return;
  try {
    ufhost::reviewFormatFor(options.changes);
  } catch (const std::invalid_argument& error) {
    throw Failure{kUsageError, std::string("ufhost: --changes ") + error.what()};
  }
}

SessionPlan planSession(const Options& options) {
  SessionPlan plan;
  if (!options.expressionType.empty()) {
    try {
      std::size_t used = 0;
      plan.expressionType = std::stoi(options.expressionType, &used, 0);
      if (used != options.expressionType.size()) throw std::invalid_argument("trailing text");
    } catch (const std::exception&) {
      throw Failure{kUsageError, "ufhost: --expression-type " + options.expressionType +
                                     ": expected a number such as 0x10000"};
    }
  }
  for (const std::string& text : options.faults) {
    try {
      plan.faults.push_back(ufhost::parseFaultOption(text));
    } catch (const std::invalid_argument& error) {
      throw Failure{kUsageError, std::string("ufhost: ") + error.what()};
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
      throw Failure{kUsageError, "ufhost: --refuse " + name + ": the work part " +
                                     model.partName(work) + " has no expression of that name"};
    }
    model.setLocked(*expression, true);
  }
  for (const ufhost::FaultOption& fault : plan.faults) {
    model.addFault(fault.operation, fault.n, fault.kind);
  }
}

// Calls the user function as the host does, with the host's own module state current.
bool callUserFunction(ufhost::UserFunctionEntry ufusr) {
  AFX_MAINTAIN_STATE2 hostState(AfxGetStaticModuleState());
  char param[1] = {'\0'};
  int retcode = kRetcodeBeforeCall;
  ufusr(param, &retcode, 0);
  if (AfxGetModuleState() != AfxGetStaticModuleState()) {
    std::cerr << "ufhost: the user function did not restore the module state\n";
  }
  if (retcode != kRetcodeBeforeCall) {
    std::cerr << "ufhost: the user function changed retcode from " << kRetcodeBeforeCall << " to "
              << retcode << "\n";
  }
  return retcode != kRetcodeBeforeCall;
}

void giveAccount(const standin::HostModel& model, const Options& options, tag_t work) {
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
  std::size_t expressions = model.expressionsOf(work).size();
  std::size_t renamed = model.renames().size();
  std::cerr << "ufhost: " << model.partName(work) << ": renamed " << renamed << ", unchanged "
            << expressions - std::min(renamed, expressions) << ", refused "
            << model.refusals().size() << ", model updates " << model.modelUpdates() << "\n";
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
// pass saves no part, and a part file changed meanwhile is not replaced.
void writeOutputs(std::vector<Output>& outputs, const standin::HostModel& model,
                  const std::vector<LoadedPart>& parts, bool retcodeChanged, bool complete,
                  const ufhost::PartFileLock* lock) {
  const LoadedPart* work = nullptr;
  for (const LoadedPart& part : parts) {
    if (part.tag == model.workPart()) work = &part;
  }
  std::vector<ufhost::StagedFile*> written;
  try {
    for (Output& output : outputs) {
      switch (output.content) {
        case Content::workPart:
          if (!complete) continue;
          output.file->write(work->file.render(model));
          break;
        case Content::listing:
          output.file->write(model.listing());
          break;
        case Content::report:
          output.file->write(ufhost::buildReport(model, retcodeChanged));
          break;
        case Content::review:
          output.file->write(
              ufhost::renderReview(ufhost::collectChanges(work->file, model, work->tag),
                                   ufhost::reviewFormatFor(output.target)));
          break;
      }
      written.push_back(output.file.get());
    }
  } catch (const ufhost::OutputError& error) {
    throw Failure{kOutputError, std::string("ufhost: ") + error.what() + "; nothing was written"};
  }
  try {
    if (lock) lock->checkUnchanged();
  } catch (const ufhost::PartLockError& error) {
    throw Failure{kPartInUse, std::string("ufhost: ") + error.what()};
  }
  try {
    ufhost::commitAll(written);
  } catch (const ufhost::OutputError& error) {
    throw Failure{kOutputError, std::string("ufhost: ") + error.what()};
  }
}

// A file or name given as "" names nothing.
const CLI::Validator kNonEmpty(
    [](std::string& value) {
      return value.empty() ? std::string("an empty value names nothing") : "";
    },
    "", "non-empty");

// A descriptor left closed by whoever started ufhost would be taken by the first file ufhost
// opens, and what goes to that stream would land in the file. Standard output carries the
// user function's output, so its loss is an error; the others are given /dev/null.
bool standardStreamsOpen() {
#if defined(_WIN32)
  return true;
#else
  for (int fd : {0, 2}) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return false;
    }
  }
  return !(::fcntl(1, F_GETFD) < 0 && errno == EBADF);
#endif
}

int run(int argc, char** argv) {
  CLI::App app{
      "Loads part files into a stand-in host session, runs a user function on the work\n"
      "part once, as the host does, and gives an account of the run on standard error.\n"
      "Standard output carries only what the user function writes.",
      "ufhost"};
  Options options;
  app.add_option("parts", options.parts,
                 "Part files (.exp); the first is the work part and the displayed part")
      ->required()
      ->type_name("PART.exp");
  app.add_option("--user-function", options.userFunction,
                 "User-function library to run instead of the one beside ufhost")
      ->type_name("FILE");
  app.add_option("--work", options.work, "Make the part of that name the work part")
      ->type_name("NAME");
  auto* display =
      app.add_option("--display", options.display, "Make the part of that name the displayed part")
          ->type_name("NAME");
  app.add_flag("--no-display", options.noDisplay, "Display no part")->excludes(display);
  app.add_flag("--uninitialized", options.uninitialized,
               "UF_initialize leaves the host API session inactive");
  app.add_flag("--active-session", options.activeSession,
               "The host API session is already open when ufusr is called");
  app.add_option("--expression-type", options.expressionType,
                 "Type code the host enumerates expressions under: 0x10000 (listed, the default),\n"
                 "0x10001 (the loaded parts) or another (cycled)")
      ->type_name("CODE");
  // One value per occurrence, so that a repeatable option never takes a part file.
  app.add_option("--refuse", options.refuse,
                 "The host refuses to rename that expression of the work part (repeatable)")
      ->type_name("NAME")
      ->allow_extra_args(false);
  app.add_option("--fail", options.faults,
                 "Make the N-th call (from 1) of a host operation fail (repeatable). KIND is\n"
                 "code (a non-zero result of an enumeration function), exception (a\n"
                 "UgException from a class-interface operation) or nomem (std::bad_alloc\n"
                 "from one); without KIND, code for the enumeration functions and exception\n"
                 "for the others. 'any:N[:KIND]' fails the N-th call among all operations the\n"
                 "KIND applies to (exception when none is named). A fault that no call\n"
                 "reaches is named in the account. Operations and their kinds:" +
                     ufhost::faultOperationsHelp() +
                     "\nExample: --fail UgExpression::getLHS:3 --fail any:5:nomem")
      ->type_name("OPERATION:N[:KIND]")
      ->allow_extra_args(false);
  app.add_option("--listing", options.listing,
                 "Write the listing window's text to FILE, byte for byte")
      ->type_name("FILE");
  auto* save = app.add_option("--save", options.save, "Write the work part to FILE after the run")
                   ->type_name("FILE");
  app.add_flag("--in-place", options.inPlace, "Write the work part back over its own file")
      ->excludes(save);
  app.add_option("--report", options.report, "Write a JSON report of the run to FILE")
      ->type_name("FILE");
  app.add_option("--changes", options.changes,
                 "Write a review of every changed line and refused rename to FILE: CSV when it\n"
                 "ends in .csv, a self-contained page when it ends in .html")
      ->type_name("FILE");
  app.footer(kExitStatuses);
  app.set_version_flag("--version", "ufhost (tarnwick) " TARNWICK_VERSION);
  // Options are spelled alike everywhere; on Windows too, /dir/a.exp is a file, not an option.
  app.allow_windows_style_options(false);
  for (CLI::Option* option : app.get_options()) {
    if (option->get_expected_min() > 0) option->check(kNonEmpty);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& error) {
    std::string problem = options.parts.empty() && dynamic_cast<const CLI::RequiredError*>(&error)
                              ? "no part file given"
                              : error.what();
    std::cerr << "ufhost: " << problem << "\nRun 'ufhost --help' for usage.\n";
    return kUsageError;
  }

  try {
    checkReviewFormat(options);
    SessionPlan plan = planSession(options);
    std::unique_ptr<ufhost::PartFileLock> lock;
    if (options.inPlace) {
      try {
        lock = std::make_unique<ufhost::PartFileLock>(workPartPath(options));
      } catch (const ufhost::PartLockError& error) {
        throw Failure{kPartInUse, std::string("ufhost: ") + error.what()};
      } catch (const ufhost::PartFileError& error) {
        throw Failure{kPartFileError, error.what()};
      }
    }
    std::vector<Output> outputs = stageOutputs(options);
    standin::HostModel& model = standin::hostModel();
    std::vector<LoadedPart> parts = loadParts(model, options);
    setUpSession(model, options, plan);
    std::string libraryPath = options.userFunction.empty()
                                  ? ufhost::UserFunctionLibrary::besideProgram()
                                  : options.userFunction;
    bool retcodeChanged = false;
    {
      ufhost::UserFunctionLibrary library = [&]() -> ufhost::UserFunctionLibrary {
        try {
          return ufhost::UserFunctionLibrary(libraryPath);
        } catch (const ufhost::LibraryError& error) {
          throw Failure{kLibraryError, std::string("ufhost: ") + error.what()};
        }
      }();
      retcodeChanged = callUserFunction(library.entry());
    }
    std::string standardOutputProblem = flushStandardOutput();
    giveAccount(model, options, model.workPart());
    if (!standardOutputProblem.empty()) {
      throw Failure{kOutputError, "ufhost: cannot write the user function's standard output: " +
                                      standardOutputProblem + "; nothing was written"};
    }
    bool complete = !passLeftUnfinished(model);
    if (!complete) {
      std::cerr << "ufhost: the run did not complete: an exception ended the pass before the "
                   "model update; the model was not updated and the part was not saved\n";
    }
    writeOutputs(outputs, model, parts, retcodeChanged, complete, lock.get());
    return complete ? kSuccess : kIncompleteRun;
  } catch (const Failure& failure) {
    std::cerr << failure.message << "\n";
    return failure.status;
  }
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // Part files, the listing and what the user function prints are bytes, not text.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  if (!standardStreamsOpen()) {
    std::cerr << "ufhost: standard output is closed; what the user function prints would be "
                 "lost\n";
    return kOutputError;
  }
  ufhost::guardStagedFilesAgainstSignals();
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "ufhost: internal error: " << error.what() << "\n";
    return kInternalError;
  }
}
