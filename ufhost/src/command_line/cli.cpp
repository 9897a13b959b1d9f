/*
 * Turns ufhost's command line into an Options value or an exit status, and turns Options back into
 * arguments for another run of the program. The options are declared on a CLI11 app that writes
 * straight into the Options fields; the backup options go through BackupWords first, because they
 * depend on one another and on the environment. A scan for options lacking their value comes
 * before the CLI11 parse, and the backup rules, the filter rules and the expansion of part
 * patterns come after it. A refused command line ends as a message on standard error and a status
 * for the caller to exit with. The spelling helpers in between only word those messages. An option
 * that another run must receive has to be declared here and also written out in commandLineOf.
 */
#include "cli.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "exit_status.h"
#include "fault_option.h"
#include "filter_options.h"
#include "nearest_name.h"
#include "part_patterns.h"

#ifndef TARNWICK_VERSION
// Must be a string literal, as the commit below must: programVersion joins both to its text by
// placing literals side by side, which a variable or a bare word would not allow.
#define TARNWICK_VERSION "unknown"
#endif
#ifndef TARNWICK_COMMIT
#define TARNWICK_COMMIT "unknown"
#endif

namespace ufhost {
namespace {

// Which Windows kit this ufhost came in: its user function loads only into a host of the
// same kind.
#if defined(_WIN64)
constexpr const char* kWindowsKit = " for 64-bit Windows";
#elif defined(_WIN32)
constexpr const char* kWindowsKit = " for 32-bit Windows";
#else
constexpr const char* kWindowsKit = "";
#endif

// The line breaks inside these texts are part of the layout, so a changed sentence has to be
// wrapped again by hand.
constexpr const char* kDescription =
    "Renumbers the work part's p-expressions (a lower-case p followed somewhere by a digit or an\n"
    "apostrophe: p12, p7') as p0, p1, p2 ... in the host's order, rewriting the formulas naming "
    "them.\n"
    "It loads the part files into a stand-in host session and runs the user function once, as the\n"
    "host does; its account goes to standard error, what the user function prints to standard "
    "output.";

// Plain text that nothing ties to the code it describes: the exit statuses listed near its end
// have to be kept in step with constants such as kUsageError and kPartFileError, and the named
// environment variables with the code that reads them.
constexpr const char* kFooter =
    "Several parts on one command line form one session: the first (or the --work part) is the\n"
    "only one renumbered, the others are loaded beside it. --each and --batch renumber every\n"
    "part given, each alone as the work part of a session of its own: --each with --in-place\n"
    "rewrites each part in its own file; --batch writes each part's results into a folder.\n"
    "\n"
    "The account ends with the summary line 'PART: renamed R, unchanged U, refused F, model\n"
    "updates M': R expressions were renamed; U counts every other expression of the part (the\n"
    "candidates that kept their names or were refused, and the expressions that are no\n"
    "candidates); F renames were refused by the host; M is how often the user function asked the\n"
    "host to update the model: 1 after a complete pass, 0 when the pass ended before it.\n"
    "\n"
    "A filter, as sed and clang-format are: a part given as - is read from standard input (a\n"
    "pipe or a file), named <stdin> in messages and diffs; --save - writes the renumbered part\n"
    "to standard output, whole and only once the run succeeded (a failed run writes nothing\n"
    "there). What the user function prints then goes to standard error, before the account,\n"
    "as it does with --check and --diff, so that standard output holds only the part or the\n"
    "diff. - cannot go with --in-place, --restore, --each or --batch, nor --save - with several\n"
    "parts.\n"
    "\n"
    "A value that is one of ufhost's options is joined to its option: --save=--in-place. A part\n"
    "pattern that matches no file is refused; ufhost.exe expands * and ? in part names itself.\n"
    "\n"
    // The headings and the layout of the lists below are those help2man reads ufhost.1 from.
    "Examples:\n"
    "  $ ufhost bracket.exp --save out/bracket.exp --changes out/bracket.html\n"
    "  $ ufhost --each --in-place --backup=numbered -j 4 parts/*.exp\n"
    "  $ ufhost --each --in-place -j 4 --changes all.diff parts/*.exp\n"
    "  $ ufhost --batch out -j 4 --also listing,changes.csv parts/*.exp\n"
    "  $ ufhost bracket.exp --in-place --backup=numbered\n"
    "  $ ufhost - --save - < bracket.exp > out/bracket.exp\n"
    "  $ ufhost --restore bracket.exp\n"
    "\n"
    "Environment:\n"
    "  VERSION_CONTROL       the --backup CONTROL when none is given\n"
    "  SIMPLE_BACKUP_SUFFIX  the suffix of a simple backup when no --suffix is given\n"
    "  SOURCE_DATE_EPOCH     seconds since 1970: the time reviews and reports are dated with,\n"
    "                        in place of the clock's\n"
    "  PWD                   (not on Windows) the shell's name of the current folder, which a\n"
    "                        diff review's paths are taken relative to, links and all\n"
    "  GLIBC_TUNABLES        given to the user function as it was set (ufhost adds glibc's\n"
    "                        huge pages for large parts)\n"
    "\n"
    "Files:\n"
    "  libtarnwick.so  the user function run unless --user-function names another: in\n"
    "                  ../lib/tarnwick from ufhost's folder (on Windows tarnwick.dll, beside\n"
    "                  ufhost.exe)\n"
    "\n"
    "Exit status:\n"
    "  0  ufusr was called and returned\n"
    "  1  an internal error of ufhost\n"
    "  2  bad usage\n"
    "  3  a part file that cannot be read or parsed, a part pattern that matches no file, or a\n"
    "     part without a backup to --restore\n"
    "  4  a library that cannot be loaded or lacks ufusr\n"
    "  5  an output or the user function's standard output could not be written\n"
    "  6  the run did not complete (the pass ended before the model update, or the user\n"
    "     function ended the process), so the part was not saved\n"
    "  7  the part file is in use by another --in-place run or --restore, or changed during\n"
    "     the run\n"
    "  8  --check: a run would change a part\n"
    "A batch exits with the highest status of its parts.";

// CLI11 gathers options under one heading of the help when their group strings are equal, so the
// options share these constants instead of repeating the words.
constexpr const char* kOutputs = "Outputs";
#if defined(_WIN32)
// Read by checkSuffix: on Windows a backslash in a backup suffix would lead into another folder,
// while elsewhere it is an ordinary character of a file name and is let through.
constexpr bool kBackslashSeparates = true;
#else
constexpr bool kBackslashSeparates = false;
#endif
constexpr const char* kBatch = "Batch: each part in a session of its own";
constexpr const char* kSimulation = "Host simulation";
constexpr const char* kFaults = "Fault injection";

// Shows a flag with a default value, --backup{~}, by its name; its option text says the rest.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_name(const CLI::Option* option, bool positional) const override {
    // get_fnames lists the names declared with a default value in braces. Positionals and options
    // without such names keep CLI11's own form, short names included.
    if (positional || option->get_fnames().empty()) {
      return CLI::Formatter::make_option_name(option, positional);
    }
    // Gives the first long name alone, so a flag with a braced default that also had a short name
    // would lose the short one in the help.
    return option->get_name();
  }
};

// A file or name given as "" names nothing.
const CLI::Validator kNonEmpty(
    [](std::string& value) {
      // A CLI11 validator answers with the reason for refusal, and an empty answer accepts the
      // value. parseCommandLine attaches this one to the options that take a value.
      return value.empty() ? std::string("an empty value names nothing") : "";
    },
    "", "non-empty");

// The backup options as given, before they are checked.
struct BackupWords {
  // Empty both when --backup is absent and when it comes without CONTROL; checkBackupOptions tells
  // the two apart by the option's count.
  std::string control;
  bool plain = false;
  std::string suffix;
};

// CLI11 keeps references to the fields given here and fills them during the parse, so `options`
// and `backup` must both outlive app.parse.
void addOutputOptions(CLI::App& app, Options& options, BackupWords& backup) {
  app.add_option("--listing", options.listing,
                 "Write the listing window's text to FILE, byte for byte")
      ->type_name("FILE")
      ->group(kOutputs);
  auto* save =
      app.add_option("--save", options.save,
                     "Write the work part to FILE after the run; - writes it to standard output")
          ->type_name("FILE")
          ->group(kOutputs);
  // Exclusion in CLI11 works both ways, so --save and --in-place refuse each other in whichever
  // order they are given.
  auto* inPlace =
      app.add_flag("--in-place", options.inPlace, "Write the work part back over its own file")
          ->excludes(save)
          ->group(kOutputs);
  // The empty braces make a bare --backup store an empty string, where a flag without them would
  // store "true" and be taken for a CONTROL word. --backup=t stores t.
  app.add_flag("--backup{}", backup.control,
               "With --in-place, keep the previous file beside the new one. CONTROL is\n"
               "numbered (t: PART.exp.~1~, ~2~ ..., one more each run), simple (never:\n"
               "PART.exp~), existing (nil, the default: numbered if the part has numbered\n"
               "backups, else simple) or none (off); without it, $VERSION_CONTROL")
      ->option_text("[=CONTROL]")
      ->needs(inPlace)
      ->group(kOutputs);
  app.add_flag("-b", backup.plain, "Like --backup without CONTROL")->group(kOutputs);
  // Carries no needs(): --suffix goes with either --in-place or --restore, and several needs()
  // would demand them together. checkBackupOptions enforces the choice, and also that -b comes
  // with --in-place.
  app.add_option("-S,--suffix", backup.suffix,
                 "The suffix of a simple backup's name (default ~, or\n"
                 "$SIMPLE_BACKUP_SUFFIX); with --in-place it makes a backup")
      ->type_name("SUFFIX")
      ->group(kOutputs);
  app.add_flag("--restore", options.restore,
               "Put each part's newest backup (its highest numbered, else PART.exp~) back in\n"
               "its place, as the same file again; nothing else is run")
      ->group(kOutputs);
  app.add_option("--report", options.report, "Write a JSON report of the run to FILE")
      ->type_name("FILE")
      ->group(kOutputs);
  app.add_option("--changes", options.changes,
                 "Write a review of the run to FILE (repeatable), in the form its suffix names:\n"
                 ".csv, every changed line and refused rename for spreadsheets (UTF-8 led by a\n"
                 "byte-order mark, so that Excel shows accents); .html, the same\n"
                 "as a self-contained page; .diff or .patch, a unified diff of the work part\n"
                 "that patch or git apply applies to the part file. A run with no output option\n"
                 "writes nothing, a dry run; with --changes FILE.diff alone it writes only the\n"
                 "diff of what --save or --in-place would write. With --each, one review of the\n"
                 "whole run, every part's changes (a part column, each part's diff under its\n"
                 "path, a page of the parts), written at the end (after a stop, of the parts\n"
                 "that ended); without --in-place, of what it would do")
      ->option_text("FILE")
      ->allow_extra_args(false)
      ->group(kOutputs);
}

// Names for a message, between commas.
std::string joined(const std::vector<std::string>& names) {
  // The comma goes in front of a name once something is listed, so a single name stands alone and
  // an empty list gives an empty string.
  std::string listed;
  for (const std::string& name : names) listed += (listed.empty() ? "" : ", ") + name;
  return listed;
}

// A kind of batch output, or the one the user likely meant.
const CLI::Validator kBatchOutputKind(
    [](std::string& kind) {
      // The empty answer is spelled std::string() because the returns of a lambda without a
      // declared type must agree, and the refusal below is a std::string.
      if (kBatchOutputSuffixes.count(kind)) return std::string();
      std::vector<std::string> kinds;
      for (const auto& [known, suffix] : kBatchOutputSuffixes) kinds.push_back(known);
      std::string message = kind + " is no kind of output";
      if (auto nearest = nearestName(kind, kinds)) message += "; did you mean " + *nearest + "?";
      return message + " (kinds: " + joined(kinds) + ")";
    },
    "", "batch output kind");

void addBatchOptions(CLI::App& app, Options& options) {
  app.add_flag("--each", options.each,
               "Renumber each part alone, as the work part of a fresh session in a process of\n"
               "its own: with --in-place (and --backup) each part is rewritten in its own file,\n"
               "a part that fails left as it was; one line a part on standard error, what the\n"
               "user function printed on standard output, with several parts each part's under\n"
               "a line '==> PART <==' as head has it. Without --in-place it writes nothing and\n"
               "names each part --in-place would refuse (read-only, hard links, in use); with\n"
               "--changes FILE it writes one review of the whole run")
      ->group(kBatch);
  app.add_option("--batch", options.batchFolder,
                 "Renumber each part alone, as the work part of a fresh session in a process of\n"
                 "its own, writing FOLDER/NAME.exp (the part's extension kept), NAME.log (its\n"
                 "account) and NAME.out (what the user function printed), and FOLDER/summary.csv,\n"
                 "a record a part, written again after each; one line a part on standard error")
      ->type_name("FOLDER")
      ->group(kBatch);
  // The delimiter splits a value before it is checked, so --also listing,changes.csv stores two
  // kinds and kBatchOutputKind sees them one at a time; a wrong one is named alone in the message.
  app.add_option("--also", options.batchOutputs,
                 "Also write each part's listing, report, changes.csv, changes.html or\n"
                 "changes.diff, as FOLDER/NAME.listing, NAME.report.json, NAME.changes.csv,\n"
                 "NAME.changes.html, NAME.changes.diff; each review kind also writes one for\n"
                 "the batch: FOLDER/changes.csv, every part's changes with a part column,\n"
                 "FOLDER/changes.html, an index of the parts' pages, FOLDER/changes.diff, one\n"
                 "patch of every part")
      ->option_text("KIND[,KIND...]")
      ->delimiter(',')
      ->check(kBatchOutputKind)
      ->allow_extra_args(false)
      ->group(kBatch);
  app.add_flag("--check", options.check,
               "Write nothing; name on standard output each part a run would change, one a\n"
               "line, and exit with 8 if there is one, 0 if none (each part as with --each)")
      ->group(kBatch);
  app.add_flag("--diff", options.diff,
               "Write nothing; print on standard output the unified diff a run would make,\n"
               "paths as given (ufhost --diff parts/*.exp | git apply); what the user function\n"
               "prints goes to standard error, and with --check so do the parts' names")
      ->group(kBatch);
  // Stored as text, and commandLineOf writes it out again as given. An empty string means that the
  // option was not given.
  app.add_option("-j,--jobs", options.jobs,
                 "With --each, --batch, --check or --diff, run N parts at once (default 1; 0,\n"
                 "one a processor)")
      ->type_name("N")
      ->group(kBatch);
  // A run started by another ufhost (a batch, or the process that supervises a single run)
  // tells it how far it got through this channel (a pipe; see channelArgument).
  app.add_option("--channel", options.channel)->group("");
}

void addSimulationOptions(CLI::App& app, Options& options) {
  app.add_option("--work", options.work, "Make the part of that name the work part")
      ->type_name("NAME")
      ->group(kSimulation);
  auto* display =
      app.add_option("--display", options.display, "Make the part of that name the displayed part")
          ->type_name("NAME")
          ->group(kSimulation);
  app.add_flag("--no-display", options.noDisplay, "Display no part")
      ->excludes(display)
      ->group(kSimulation);
  app.add_flag("--uninitialized", options.uninitialized,
               "UF_initialize leaves the host API session inactive")
      ->group(kSimulation);
  app.add_flag("--active-session", options.activeSession,
               "The host API session is already open when ufusr is called")
      ->group(kSimulation);
  app.add_option("--expression-type", options.expressionType,
                 "Type code the host enumerates expressions under: 0x10000 (listed, the default),\n"
                 "0x10001 (the loaded parts) or another (cycled)")
      ->type_name("CODE")
      ->group(kSimulation);
  // One value per occurrence, so that a repeatable option never takes a part file.
  app.add_option("--refuse", options.refuse,
                 "The host refuses to rename that expression of the work part (repeatable)")
      ->option_text("NAME")
      ->allow_extra_args(false)
      ->group(kSimulation);
}

void addFaultOptions(CLI::App& app, Options& options) {
  // The faults are stored as typed, one string an occurrence, and commandLineOf repeats them in
  // the same order.
  app.add_option("--fail", options.faults,
                 "Make the N-th call (from 1) of a host operation fail (repeatable). KIND is\n"
                 "code (a non-zero result of an enumeration function), exception (a\n"
                 "UgException from a class-interface operation) or nomem (std::bad_alloc\n"
                 "from one); without KIND, code for the enumeration functions and exception\n"
                 "for the others. 'any:N[:KIND]' fails the N-th call among all operations the\n"
                 "KIND applies to (exception when none is named). A fault that no call\n"
                 "reaches is named in the account. Operations and their kinds:" +
                     faultOperationsHelp() +
                     "\nExample: --fail UgExpression::getLHS:3 --fail any:5:nomem")
      ->option_text("OPERATION:N[:KIND]")
      ->allow_extra_args(false)
      ->group(kFaults);
}

std::vector<std::string> optionNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    // An empty group hides an option from the help, as with --channel. Leaving it out here keeps
    // it from being suggested for a mistyped name.
    if (option->get_group().empty()) continue;
    // CLI11 stores long names without their dashes. They are put back so that nearestName compares
    // like with like: a typed --sav against --save.
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  return names;
}

// The option an argument spells (--name, --name=VALUE, -x, -xVALUE), if it is one of ufhost's.
const CLI::Option* ownOption(const CLI::App& app, std::string_view argument) {
  // A lone - is a part or a value (standard input or output), not an option.
  if (argument.size() < 2 || argument[0] != '-') return nullptr;
  // Cuts --save=x to --save and -j4 to -j. Only the first letter after a single dash counts, so a
  // separate value such as -bak is taken for -b, and `--suffix -bak` is refused until it is
  // written --suffix=-bak.
  std::string_view name =
      argument[1] == '-' ? argument.substr(0, argument.find('=')) : argument.substr(0, 2);
  return app.get_option_no_throw(std::string(name));
}

// CLI11 gives an option that needs a value the next argument, whatever it is, so that
// `--save --in-place` would save to a file named --in-place. An argument that is one of
// ufhost's own options (or the end of options, --) is never taken as a value; spelled out as
// --save=--in-place it still is. Answers the refusal, naming the option that lacks a value.
std::string optionWithoutValue(const CLI::App& app, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--") break;
    const CLI::Option* option = ownOption(app, argument);
    // Flags have an expected minimum of 0 and take nothing from the next argument. An option that
    // ends the line has no next argument to mistake for its value, so that case is left for CLI11
    // to report.
    if (!option || option->get_expected_min() == 0 || i + 1 == argc) continue;
    // Joined means an = after a long name, or anything after the letter of a short one: --jobs=4
    // and -j4 carry their value, --jobs and -j do not.
    bool valueJoined =
        argument[1] == '-' ? argument.find('=') != std::string_view::npos : argument.size() > 2;
    if (valueJoined) continue;
    std::string_view next = argv[++i];
    if (next != "--" && !ownOption(app, next)) continue;
    // The advice uses the long name because = joins a value only to that form: `-S --in-place` is
    // answered with --suffix=--in-place.
    std::string longName =
        option->get_lnames().empty() ? std::string(argument) : "--" + option->get_lnames().front();
    std::string what = next == "--" ? "ends the options" : "is an option of ufhost";
    return "ufhost: " + std::string(argument) + " lacks its value: the next argument, " +
           std::string(next) + ", " + what + "; to give it as the value, write " + longName + "=" +
           std::string(next) + "\n";
  }
  return "";
}

// What a sed user's -i[SUFFIX] or --in-place=SUFFIX is in ufhost's options.
std::string inPlaceWithSuffixHint(std::string_view suffix) {
  // The suffix is empty for a plain -i and for --in-place= with nothing after it. With .bak the
  // other text names PART.exp.bak and advises --in-place --backup --suffix=.bak.
  if (suffix.empty()) {
    return "to rewrite the part in its own file, as sed -i does, use --in-place; to keep the "
           "old file too, --in-place --backup --suffix=.bak";
  }
  return "to rewrite the part in its own file and keep the old one as PART.exp" +
         std::string(suffix) + ", as sed -i" + std::string(suffix) +
         " does, use --in-place --backup --suffix=" + std::string(suffix);
}

// The short option `typed` would be in the other letter case (-v for -V), if ufhost has it.
std::optional<std::string> otherCaseOption(const CLI::App& app, const std::string& typed) {
  // Only a dash and one character qualify. The end of options, --, has the same length and is kept
  // out by the second test.
  if (typed.size() != 2 || typed[1] == '-') return std::nullopt;
  // islower, toupper and tolower are undefined for negative values, which a plain char may hold
  // for a byte outside ASCII.
  auto letter = static_cast<unsigned char>(typed[1]);
  char other =
      static_cast<char>(std::islower(letter) ? std::toupper(letter) : std::tolower(letter));
  // A character without another case comes back unchanged, and the lookup then fails as it did for
  // the typed option. The braces build a string of two characters; parentheses would read them as
  // a count and a character.
  const CLI::Option* option = app.get_option_no_throw(std::string{'-', other});
  if (!option) return std::nullopt;
  std::string name{'-', other};
  if (!option->get_lnames().empty()) name += " (--" + option->get_lnames().front() + ")";
  return name;
}

// An option ufhost does not know, with the one it likely meant.
std::string unknownOptions(const CLI::App& app) {
  // Works on what CLI11 left over, so it has to follow a parse. Leftovers that do not start with a
  // dash are passed over, and an empty result tells parseCommandLine to use the error's own words.
  std::string message;
  for (const std::string& argument : app.remaining()) {
    std::string typed = argument.substr(0, argument.find('='));
    if (typed.size() < 2 || typed[0] != '-') continue;
    message += "ufhost: unknown option " + typed;
    // Tested before the nearest name, so that sed's spelling gets advice on backups and not a
    // similar option name. --in-place itself cannot match, since its second character is a dash.
    if (typed.compare(0, 2, "-i") == 0) {
      // Taken from the whole argument, as `typed` has lost what follows an =. Both -i.bak and
      // -i=.bak give .bak.
      std::string_view suffix = std::string_view(argument).substr(2);
      if (!suffix.empty() && suffix.front() == '=') suffix.remove_prefix(1);
      message += "; " + inPlaceWithSuffixHint(suffix);
    } else if (auto nearest = nearestName(typed, optionNames(app))) {
      message += "; did you mean " + *nearest + "?";
    } else if (auto other = otherCaseOption(app, typed)) {
      message += "; did you mean " + *other + "?";
    }
    message += "\n";
  }
  return message;
}

// The suffix of --in-place=SUFFIX, a value the flag does not take, before the end of options.
std::optional<std::string_view> inPlaceSuffix(int argc, char** argv) {
  constexpr std::string_view kInPlaceWithValue = "--in-place=";
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--") break;
    // compare stops at the end of a shorter argument, so no length test is needed. The returned
    // view points into argv and stays valid as long as the arguments do.
    if (argument.compare(0, kInPlaceWithValue.size(), kInPlaceWithValue) == 0) {
      return argument.substr(kInPlaceWithValue.size());
    }
  }
  return std::nullopt;
}

std::string environment(const char* name) {
  // getenv answers null for an unset variable, from which no std::string may be made. Unset and
  // empty are therefore the same to the callers, and both lead to the default.
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A backup sits beside its part under a name of one line: the suffix names no folder and
// holds no control character.
std::string checkSuffix(const std::string& suffix, const std::string& from) {
  for (char c : suffix) {
    // Where char is signed, the bytes of a UTF-8 letter are negative and would pass for control
    // characters below 0x20; as unsigned they are 0x80 and above and are accepted.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      return from +
             ": the backup suffix holds a control character; give one of printable "
             "characters, such as .bak";
    }
    if (c == '/' || (kBackslashSeparates && c == '\\')) {
      return from +
             ": the backup suffix names a folder; a backup sits beside its part, give a "
             "suffix such as .bak";
    }
  }
  return {};
}

// Resolves the backup options into `options` as GNU tools do; answers why they are refused.
std::string checkBackupOptions(const CLI::App& app, const BackupWords& words, Options& options) {
  // An empty answer means accepted. The count is used, not the stored word, because it tells
  // whether the user gave the option at all.
  bool suffixGiven = app.count("--suffix") > 0;
  if (suffixGiven && !options.inPlace && !options.restore) {
    return "--suffix requires --in-place or --restore";
  }
  // --restore is checked against what was actually given, so an option added later is refused with
  // it unless it is named here: `--restore --in-place` is answered with "not --in-place".
  if (options.restore) {
    for (const CLI::Option* option : app.get_options()) {
      const std::string& name = option->get_name();
      if (option->count() == 0 || name == "parts" || name == "--restore" || name == "--suffix" ||
          name == "--quiet") {
        continue;
      }
      return "--restore puts backups back and takes no option but --suffix and --quiet, not " +
             name;
    }
  }
  // --suffix wins over SIMPLE_BACKUP_SUFFIX, and ~ stands in when neither gives anything. This is
  // settled for --restore too, where the suffix belongs to the backup to put back.
  options.backupSuffix = suffixGiven ? words.suffix : environment("SIMPLE_BACKUP_SUFFIX");
  std::string suffixFrom = suffixGiven ? "--suffix" : "SIMPLE_BACKUP_SUFFIX";
  if (options.backupSuffix.empty()) options.backupSuffix = "~";
  if (words.plain && !options.inPlace) return "-b requires --in-place";
  // A backup is asked for by --backup, by -b, or by --suffix together with --in-place. The
  // environment variables only shape a backup and never ask for one, so without these a bad value
  // in them is not even looked at.
  bool backupGiven = app.count("--backup") > 0 || words.plain || (suffixGiven && options.inPlace);
  if (!backupGiven && !options.restore) return {};
  if (std::string refusal = checkSuffix(options.backupSuffix, suffixFrom); !refusal.empty()) {
    return refusal;
  }
  // Reached with --restore, which needs the checked suffix but no CONTROL, so VERSION_CONTROL
  // cannot make it fail.
  if (!backupGiven) return {};
  // The CONTROL word comes from --backup=CONTROL, else from VERSION_CONTROL, else it is
  // "existing". A bare --backup counts as given but holds no word, so it goes on to the variable.
  bool controlGiven = app.count("--backup") > 0 && !words.control.empty();
  std::string word = controlGiven ? words.control : environment("VERSION_CONTROL");
  if (word.empty()) word = "existing";
  auto parsed = parseBackupControl(word);
  // parseBackupControl answers either a reason in words or a BackupControl. The reason "ambiguous"
  // is compared as text below, so its wording there and here must stay the same.
  if (const std::string* reason = std::get_if<std::string>(&parsed)) {
    std::string given = controlGiven ? "--backup=" + word : "VERSION_CONTROL=" + word;
    std::vector<std::string> names = backupControlNames();
    std::optional<std::string> meant;
    if (*reason != "ambiguous") meant = nearestName(word, names);
    std::string message = given + ": " + *reason;
    if (meant) message += "; did you mean " + *meant + "?";
    message += " (" + joined(names) + ")";
    // A word near no known CONTROL was probably meant as a suffix: --backup=.bak, when nothing is
    // near it, gets the advice --suffix=.bak. Not said for a word from VERSION_CONTROL, which the
    // user did not type here.
    if (controlGiven && *reason != "ambiguous" && !meant) {
      message += "; to name the backup PART.exp" + word + ", use --suffix=" + word;
    }
    return message;
  }
  BackupControl control = std::get<BackupControl>(parsed);
  // `none` leaves options.backup unset, so a set value means that a backup is to be made.
  if (control != BackupControl::none) options.backup = control;
  return {};
}

}  // namespace

// The Options alternative means go on and run; the int is the status to exit with, after a help, a
// version or a refusal has been printed.
std::variant<Options, int> parseCommandLine(int argc, char** argv) {
  CLI::App app{kDescription, "ufhost"};
  Options options;
  app.add_option("parts", options.parts, "Part files (.exp); - reads one from standard input")
      ->required()
      ->type_name("PART.exp");
  app.add_option("--user-function", options.userFunction,
                 "User-function library to run instead of the one installed with ufhost")
      ->type_name("FILE");
  app.add_flag("-q,--quiet", options.quiet,
               "Say only what failed and the summary; with --each, --check or --diff, what\n"
               "the user function printed only for a failed part");
  BackupWords backup;
  addOutputOptions(app, options, backup);
  addBatchOptions(app, options);
  addSimulationOptions(app, options);
  addFaultOptions(app, options);
  app.footer(kFooter);
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_version_flag("-V,--version", programVersion() + kWindowsKit);
  // Options are spelled alike everywhere; on Windows too, /dir/a.exp is a file, not an option.
  app.allow_windows_style_options(false);
  // Must follow the last add_option, since an option declared later would miss the check. With
  // empty values refused here, an empty string in Options can mean "not given", on which
  // commandLineOf relies.
  for (CLI::Option* option : app.get_options()) {
    if (option->get_expected_min() > 0) option->check(kNonEmpty);
  }
#if defined(_WIN32)
  // The help as Windows programs give it.
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    // Has to be caught before the parse, where /? would count as a part name because Windows-style
    // options are off. After -- it is left as a part name.
    if (std::string_view(argv[i]) == "/?") return app.exit(CLI::CallForHelp());
  }
#endif
  // Must run before app.parse, which would already have taken the following option as a value.
  if (std::string refusal = optionWithoutValue(app, argc, argv); !refusal.empty()) {
    std::cerr << refusal << "Run 'ufhost --help' for usage.\n";
    return kUsageError;
  }
  try {
    // Help and version requests are thrown as classes derived from ParseError, so their handlers
    // have to stand before the general one, or they would end as usage errors.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& error) {
    // An unknown option also when it left no part, so that a lone -v has its hint.
    bool extras = dynamic_cast<const CLI::ExtrasError*>(&error) ||
                  dynamic_cast<const CLI::RequiredError*>(&error);
    std::string unknown = extras ? unknownOptions(app) : "";
    // --in-place=.bak names a known option, so it is not among the leftovers; CLI11 fails to read
    // .bak as a flag's value instead. The suffix is looked up in argv and used only for that kind
    // of error.
    auto suffix = inPlaceSuffix(argc, argv);
    if (suffix && dynamic_cast<const CLI::ConversionError*>(&error)) {
      unknown = "ufhost: --in-place takes no suffix; " + inPlaceWithSuffixHint(*suffix) + "\n";
    }
    if (unknown.empty()) {
      // CLI11's own text would name the positional "parts", which the user never typed, so a
      // missing part gets its own words.
      bool noPart = options.parts.empty() && dynamic_cast<const CLI::RequiredError*>(&error);
      unknown = "ufhost: " + std::string(noPart ? "no part file given" : error.what()) + "\n";
    }
    std::cerr << unknown << "Run 'ufhost --help' for usage.\n";
    return kUsageError;
  }
  // A braced list is evaluated from left to right and in full: the backup options are resolved
  // into `options` before filterRefusal reads it, and when both refuse, only the first refusal is
  // shown.
  for (const std::string& refusal :
       {checkBackupOptions(app, backup, options), filterRefusal(options)}) {
    if (refusal.empty()) continue;
    std::cerr << "ufhost: " << refusal << "\nRun 'ufhost --help' for usage.\n";
    return kUsageError;
  }
  // Comes after filterRefusal, which therefore sees the parts as they were typed.
  options.parts = expandPartPatterns(std::move(options.parts));
  // A pattern without a match counts as a missing part file and not as bad usage, hence the other
  // status and no pointer to --help. One such pattern stops the whole run, even if other parts
  // exist.
  if (auto pattern = unmatchedPattern(options.parts)) {
    std::cerr << *pattern << ": no part file matches; nothing was run\n";
    return kPartFileError;
  }
  return options;
}

std::string programVersion() {
  return "ufhost (tarnwick) " TARNWICK_VERSION " (commit " TARNWICK_COMMIT ")";
}

// Holds the arguments only, without the program's name in front. They are spelled for
// parseCommandLine to read, so a renamed option must be renamed here too.
std::vector<std::string> commandLineOf(const Options& options) {
  std::vector<std::string> line;
  // NAME=VALUE, so that a value spelled like an option stays a value.
  auto add = [&](const char* name, const std::string& value) {
    // An empty value is left out, since the reading side would refuse it.
    if (!value.empty()) line.push_back(std::string(name) + "=" + value);
  };
  auto addFlag = [&](const char* name, bool given) {
    if (given) line.emplace_back(name);
  };
  add("--user-function", options.userFunction);
  addFlag("--quiet", options.quiet);
  add("--work", options.work.value_or(""));
  add("--display", options.display.value_or(""));
  addFlag("--no-display", options.noDisplay);
  addFlag("--uninitialized", options.uninitialized);
  addFlag("--active-session", options.activeSession);
  add("--expression-type", options.expressionType);
  for (const std::string& name : options.refuse) add("--refuse", name);
  for (const std::string& fault : options.faults) add("--fail", fault);
  add("--listing", options.listing);
  add("--save", options.save);
  addFlag("--in-place", options.inPlace);
  // Passes on the settled choice, so the other run does not consult VERSION_CONTROL or
  // SIMPLE_BACKUP_SUFFIX again. The suffix goes only with a backup: after --backup=none
  // --suffix=.bak, a --suffix alone beside --in-place would ask for the very backup that was
  // declined.
  if (options.backup) {
    line.push_back(std::string("--backup=") + backupControlName(*options.backup));
    line.push_back("--suffix=" + options.backupSuffix);
  }
  add("--report", options.report);
  for (const std::string& review : options.changes) add("--changes", review);
  addFlag("--each", options.each);
  add("--batch", options.batchFolder);
  for (const std::string& output : options.batchOutputs) add("--also", output);
  add("--jobs", options.jobs);
  add("--channel", options.channel);
  // Whatever the parts are named, they are parts, not options.
  line.emplace_back("--");
  // The parts must come last, as nothing after -- is read as an option.
  line.insert(line.end(), options.parts.begin(), options.parts.end());
  return line;
}

}  // namespace ufhost
