// ufhost: stands in for the host's process. Loads part files into the stand-in session,
// loads the user-function library and calls its ufusr once, then gives an account of the run.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "afx.h"
#include "afx_standin.h"
#include "change_review.h"
#include "fault_option.h"
#include "host_model.h"
#include "part_file.h"
#include "report.h"
#include "staged_file.h"
#include "user_function_library.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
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
};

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

// Outputs never overwrite an input part, nor one another.
void checkOutputTargets(const Options& options) {
  const std::pair<const char*, const std::string*> outputs[] = {
      {"--save", &options.save}, {"--listing", &options.listing}, {"--report", &options.report},
      {"--changes", &options.changes}};
  for (const auto& [option, path] : outputs) {
    if (path->empty()) continue;
    for (const auto& [earlierOption, earlierPath] : outputs) {
      if (earlierPath == path) break;
      if (!earlierPath->empty() && sameTarget(*path, *earlierPath)) {
        throw Failure{kUsageError, "ufhost: " + std::string(option) + " " + *path +
                                       ": names the same file as " + earlierOption +
                                       "; give each output its own file"};
      }
    }
    for (const std::string& part : options.parts) {
      if (sameFile(*path, part)) {
        std::string hint = std::string(option) == "--save" ? "; use --in-place to rewrite it" : "";
        throw Failure{kUsageError, "ufhost: " + std::string(option) + " " + *path +
                                       ": refusing to overwrite the input part " + part + hint};
      }
    }
  }
}

void checkReviewFormat(const Options& options) {
  if (options.changes.empty()) return;
  try {
    ufhost::reviewFormatFor(options.changes);
  } catch (const std::invalid_argument& error) {
    throw Failure{kUsageError, std::string("ufhost: --changes ") + error.what()};
  }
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
    std::string name = std::filesystem::path(path).stem().string();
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
  std::fflush(stdout);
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

void writeOutputs(const standin::HostModel& model, const Options& options,
                  const std::vector<LoadedPart>& parts, bool retcodeChanged) {
  const LoadedPart* work = nullptr;
  for (const LoadedPart& part : parts) {
    if (part.tag == model.workPart()) work = &part;
  }
  std::vector<ufhost::OutputFile> outputs;
  std::string partTarget = options.inPlace ? work->path : options.save;
  if (!partTarget.empty()) outputs.push_back({partTarget, work->file.render(model)});
  if (!options.listing.empty()) outputs.push_back({options.listing, model.listing()});
  if (!options.report.empty()) {
    outputs.push_back({options.report, ufhost::buildReport(model, retcodeChanged)});
  }
  if (!options.changes.empty()) {
    outputs.push_back({options.changes,
                       ufhost::renderReview(ufhost::collectChanges(work->file, model, work->tag),
                                            ufhost::reviewFormatFor(options.changes))});
  }
  ufhost::writeOutputFiles(outputs);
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
  app.set_version_flag("--version", "ufhost (tarnwick) " TARNWICK_VERSION);
  // Options are spelled alike everywhere; on Windows too, /dir/a.exp is a file, not an option.
  app.allow_windows_style_options(false);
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
    checkOutputTargets(options);
    checkReviewFormat(options);
    SessionPlan plan = planSession(options);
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
    giveAccount(model, options, model.workPart());
    try {
      writeOutputs(model, options, parts, retcodeChanged);
    } catch (const ufhost::OutputError& error) {
      throw Failure{kOutputError, std::string("ufhost: ") + error.what()};
    }
    return kSuccess;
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
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "ufhost: internal error: " << error.what() << "\n";
    return kInternalError;
  }
}
