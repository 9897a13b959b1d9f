/*
 * Reads which kind of backup a word asks for, and finds, numbers and names a part's backups. One
 * listing of the part's folder, in highestNumberedBackup, serves both the name of the next backup
 * and the search for the newest. Numbers stay strings of digits throughout, so their length has no
 * limit. Nothing is remembered between calls: each answer describes the folder as it was when
 * read, and a name given out is not reserved.
 */
#include "backups.h"

#include <array>
#include <filesystem>
#include <system_error>

#include "part_lock.h"
#include "same_file.h"
#include "staged_file.h"

namespace ufhost {
namespace {

namespace fs = std::filesystem;

struct ControlName {
  const char* name;
  BackupControl control;
};

// In the order GNU tools list them: each control under its two names.
constexpr std::array<ControlName, 8> kControlNames{{
    {"none", BackupControl::none},
    {"off", BackupControl::none},
    {"numbered", BackupControl::numbered},
    {"t", BackupControl::numbered},
    {"existing", BackupControl::existing},
    {"nil", BackupControl::existing},
    {"simple", BackupControl::simple},
    {"never", BackupControl::simple},
}};

// The N of `name` when it is `prefix` followed by ~N~; empty when it is no numbered backup.
// Where the folder ignores case, `prefix` comes folded, once for a whole folder's names.
std::string_view numberOf(std::string_view name, std::string_view prefix, bool ignoringCase) {
  // At least one digit and the closing tilde must follow the prefix, which also keeps the lengths
  // below from wrapping: after "pin.exp.~" (9 characters) a name needs 11, so "pin.exp.~~" with
  // its 10 stops here.
  if (name.size() < prefix.size() + 2 || name.back() != '~') return {};
  std::string_view start = name.substr(0, prefix.size());
  if (ignoringCase ? foldedCase(std::string(start)) != prefix : start != prefix) {
    return {};
  }
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 1);
  if (digits.empty() || digits.front() == '0') return {};
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
  }
  // A view into the caller's `name`, to be copied before that string goes.
  return digits;
}

// Numbers without leading zeros: the longer is the higher, and of one length the later in
// digit order.
bool lowerNumber(std::string_view a, std::string_view b) {
  // By length first, since plain digit order would put "10" below "9". No digits at all rank below
  // every number, so a search can start from an empty highest.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

struct NumberedBackup {
  std::string path;    // as the folder names it
  std::string number;  // empty when the part has none
};

NumberedBackup highestNumberedBackup(const std::string& part) {
  fs::path path(part);
  // A bare "pin.exp" has no parent path, and the listing needs a folder to open.
  fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::string name = path.filename().string();
  bool ignoringCase = folderIgnoresCase(part);
  std::string prefix = ignoringCase ? foldedCase(name + ".~") : name + ".~";
  NumberedBackup highest;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    std::string entryName = entry->path().filename().string();
    std::string_view number = numberOf(entryName, prefix, ignoringCase);
    if (!number.empty() && lowerNumber(highest.number, number)) {
      // Keeps the folder as the caller spelled it and the file name as the folder spells it: for
      // "dir/c.exp" the entry "C.EXP.~5~" becomes "dir/C.EXP.~5~".
      highest = {part.substr(0, part.size() - name.size()) + entryName, std::string(number)};
    }
  }
  return highest;
}

bool exists(const std::string& path) {
  std::error_code error;
  // The link itself is looked at, so one whose target is gone still counts as there.
  return fs::exists(fs::symlink_status(path, error));
}

}  // namespace

std::variant<BackupControl, std::string> parseBackupControl(std::string_view word) {
  for (const ControlName& name : kControlNames) {
    if (word == name.name) return name.control;
  }
  std::optional<BackupControl> found;
  for (const ControlName& name : kControlNames) {
    std::string_view full = name.name;
    if (!word.empty() && full.substr(0, word.size()) == word) {
      // Two names clash only when their controls differ: "n" fits "none" and then "numbered", so
      // it is ambiguous, while "ne" fits "never" alone.
      if (found && *found != name.control) return std::string("ambiguous");
      found = name.control;
    }
  }
  if (found) return *found;
  return std::string("not a way to make backups");
}

std::vector<std::string> backupControlNames() {
  std::vector<std::string> names;
  for (const ControlName& name : kControlNames) names.emplace_back(name.name);
  return names;
}

const char* backupControlName(BackupControl control) {
  // The first match wins, so the order within each pair of kControlNames decides which name is
  // shown.
  for (const ControlName& name : kControlNames) {
    if (name.control == control) return name.name;
  }
  return "none";
}

// Adds one as on paper, from the last digit: in "199" both nines turn to 0 and the 1 to 2, giving
// "200". When every digit was 9, or there was none, a 1 goes in front.
std::string followingBackupNumber(std::string number) {
  for (auto digit = number.rbegin(); digit != number.rend(); ++digit) {
    if (*digit != '9') {
      ++*digit;
      return number;
    }
    *digit = '0';
  }
  return "1" + number;
}

// highestNumberedBackup and numberOf read this same shape back; change them together, or new
// backups are not found.
std::string numberedBackupName(const std::string& part, std::string_view number) {
  return part + ".~" + std::string(number) + "~";
}

BackupName nextBackupName(const std::string& part, BackupControl control,
                          const std::string& suffix) {
  std::string highest =
      control == BackupControl::simple ? std::string() : highestNumberedBackup(part).number;
  // `existing` turns to numbers once the folder has a numbered backup: beside ~3~ it gives ~4~,
  // otherwise the simple name. `numbered` with none there starts at 1.
  if (control == BackupControl::numbered || !highest.empty()) {
    std::string number = followingBackupNumber(highest);
    return {numberedBackupName(part, number), number};
  }
  return {part + suffix, {}};
}

std::optional<std::string> newestBackupOf(const std::string& part, const std::string& suffix) {
  NumberedBackup highest = highestNumberedBackup(part);
  // Newest goes by number, not by file time: any numbered backup comes before the simple one.
  if (!highest.number.empty()) return highest.path;
  if (exists(part + suffix)) return part + suffix;
  return std::nullopt;
}

bool isAnotherNameOf(const std::string& backup, const std::string& part) {
  std::error_code error;
  if (fs::is_symlink(fs::symlink_status(backup, error))) return false;
  std::optional<FileIdentity> file = identityOf(part);
  // Without the first test, two files that both have no identity would compare as equal.
  return file && file == identityOf(backup);
}

std::optional<std::string> backupSharingFileOf(const std::string& part,
                                               const std::string& suffix) {
  // A third name is some other file's; fewer than two is no sign (Windows' C library counts
  // one name for every file).
  std::error_code error;
  if (fs::hard_link_count(part, error) > 2 || error) return std::nullopt;
  // The simple name is tried on its own too, because newestBackupOf passes over it when a numbered
  // backup is there.
  for (const std::optional<std::string>& backup : {newestBackupOf(part, suffix),
                                                   std::optional<std::string>(part + suffix)}) {
    if (backup && isAnotherNameOf(*backup, part)) return backup;
  }
  return std::nullopt;
}

std::optional<std::string> inPlaceRefusal(const std::string& part, const std::string& suffix) {
  try {
    // Held until the try block ends, so the destination is checked under the lock.
    PartFileLock lock(part);
    replaceableDestination(part, kInPlaceElsewhere, LinkAtTarget::follow,
                           backupSharingFileOf(part, suffix).value_or(""));
  } catch (const PartLockError& refused) {
    return refused.what();
  } catch (const PartFileError& refused) {
    return refused.what();
  } catch (const OutputError& refused) {
    return refused.what();
  }
  return std::nullopt;
}

}  // namespace ufhost
