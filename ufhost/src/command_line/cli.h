// ufhost's command line: what it accepts, its help, and the options it makes of it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backups.h"

namespace ufhost {

// What a batch's --also may ask for, and the file each goes to, after the part's name.
inline const std::map<std::string, std::string> kBatchOutputSuffixes = {
    {"listing", ".listing"},
    {"report", ".report.json"},
    {"changes.csv", ".changes.csv"},
    {"changes.html", ".changes.html"},
    {"changes.diff", ".changes.diff"},
};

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
  // With --in-place: how the previous file is kept, if at all, and a simple backup's suffix.
  std::optional<BackupControl> backup;
  std::string backupSuffix = "~";
  bool restore = false;  // put each part's newest backup back instead of running
  std::string report;
  std::vector<std::string> changes;  // one review a file, in the format its name asks for
  bool quiet = false;
  // Each part alone in a session of its own, with the outputs of a single run (--in-place).
  bool each = false;
  // A batch: each part alone in a session of its own, its outputs in this folder.
  std::string batchFolder;
  std::vector<std::string> batchOutputs;  // kinds of kBatchOutputSuffixes
  std::string jobs;                       // parts run at once in a batch
  // As --each without --in-place, nothing written: name the parts a run would change, or
  // print the diff it would make on standard output.
  bool check = false;
  bool diff = false;
  std::string channel;                    // where a run tells the process that started it
};

// The options, or the exit status when the command line was answered (--help, --version) or
// refused (a part pattern that matched no file among them); either way, whatever was to be
// said has been printed. On Windows the part arguments' wildcards are expanded here.
std::variant<Options, int> parseCommandLine(int argc, char** argv);

// What --version says: ufhost's version and the commit it was built from.
std::string programVersion();

// The command line, without the program, that parseCommandLine reads back as `options`.
std::vector<std::string> commandLineOf(const Options& options);

}  // namespace ufhost
