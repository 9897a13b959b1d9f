/*
 * Picks the name of a part's next backup and finds its newest one, either numbered as part.~N~ or
 * the part's name plus a suffix. No count is kept between calls: the numbers are read from the
 * file names in the part's folder each time, and no file is made here. One table serves both to
 * parse the words for a way of naming and to name it again.
 */
#include "backups.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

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

// Numbers beyond this many digits are no backup ufhost made.
constexpr std::size_t kMaxNumberDigits = 9;

// The N of `name` when it is `prefix` followed by ~N~.
unsigned long numberOf(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size() + 2 || name.substr(0, prefix.size()) != prefix ||
      name.back() != '~') {
    return 0;
  }
  // Without the closing tilde: for a.prt.~12~ and the prefix a.prt.~ this leaves 12.
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 1);
  // Zero stands for no backup, so a leading zero is refused too; nine digits fit even a 32-bit
  // unsigned long.
  if (digits.empty() || digits.size() > kMaxNumberDigits || digits.front() == '0') return 0;
  unsigned long number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + static_cast<unsigned long>(c - '0');
  }
  return number;
}

// Gaps do not matter: with ~1~ and ~7~ present the answer is 7. It is 0 when there is none or the
// folder cannot be opened.
unsigned long highestBackupNumber(const std::string& part) {
  fs::path path(part);
  fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::string prefix = path.filename().string() + ".~";
  unsigned long highest = 0;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    highest = std::max(highest, numberOf(entry->path().filename().string(), prefix));
  }
  return highest;
}

// The link itself is looked at, so a symbolic link whose target is gone still counts.
bool exists(const std::string& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

}  // namespace

const char* const kBackupControlNames = "none, off, numbered, t, existing, nil, simple, never";

std::variant<BackupControl, std::string> parseBackupControl(std::string_view word) {
  for (const ControlName& name : kControlNames) {
    if (word == name.name) return name.control;
  }
  std::optional<BackupControl> found;
  for (const ControlName& name : kControlNames) {
    std::string_view full = name.name;
    if (!word.empty() && full.substr(0, word.size()) == word) {
      // The prefix "n" fits none and then numbered, two different controls, so it is ambiguous;
      // "ni" fits nil alone and gives existing.
      if (found && *found != name.control) return std::string("ambiguous");
      found = name.control;
    }
  }
  if (found) return *found;
  return std::string("not a way to make backups");
}

const char* backupControlName(BackupControl control) {
  for (const ControlName& name : kControlNames) {
    // The first entry wins, so existing is answered rather than nil.
    if (name.control == control) return name.name;
  }
  return "none";
}

std::string numberedBackupName(const std::string& part, unsigned long number) {
  return part + ".~" + std::to_string(number) + "~";
}

BackupName nextBackupName(const std::string& part, BackupControl control,
                          const std::string& suffix) {
  unsigned long highest = control == BackupControl::simple ? 0 : highestBackupNumber(part);
  // Under existing, one numbered backup is enough to go on numbering: after ~3~ comes ~4~. The
  // number 0 below marks a suffix name.
  if (control == BackupControl::numbered || highest > 0) {
    return {numberedBackupName(part, highest + 1), highest + 1};
  }
  return {part + suffix, 0};
}

std::optional<std::string> newestBackupOf(const std::string& part, const std::string& suffix) {
  // A numbered backup goes before a suffixed one, whatever their file times.
  if (unsigned long highest = highestBackupNumber(part)) return numberedBackupName(part, highest);
  if (exists(part + suffix)) return part + suffix;
  return std::nullopt;
}

}  // namespace ufhost
