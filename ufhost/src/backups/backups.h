// Backups of a part rewritten in place, named as GNU tools name them: PART.exp~ (a simple
// backup, the suffix the user's) or PART.exp.~N~ (numbered, N one more than the highest there).
// N is any count of decimal digits, the first not 0; a name with another N is no backup. A
// folder that ignores letter case finds a part's backups in either case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ufhost {

enum class BackupControl { none, simple, numbered, existing };

// The control a word names, in full or by an abbreviation of one name only: none/off,
// numbered/t, existing/nil, simple/never; otherwise why it names none.
std::variant<BackupControl, std::string> parseBackupControl(std::string_view word);
// The control's first name, as parseBackupControl reads it back.
const char* backupControlName(BackupControl control);
// The names parseBackupControl takes, for messages: in the order GNU tools list them.
std::vector<std::string> backupControlNames();

struct BackupName {
  std::string path;
  std::string number;  // a numbered backup's N, in digits; empty for a simple backup
};

// The name of the next backup of `part`, as `control` (not none) makes it.
BackupName nextBackupName(const std::string& part, BackupControl control,
                          const std::string& suffix);
// The number after `number`, digits of any count (none stands for 0).
std::string followingBackupNumber(std::string number);
// A numbered backup's name.
std::string numberedBackupName(const std::string& part, std::string_view number);
// The newest backup of `part` by the name it has in the folder: its highest numbered one, or
// else its simple one; none when neither is there.
std::optional<std::string> newestBackupOf(const std::string& part, const std::string& suffix);

// Whether `backup`, no link itself, is another name of the file `part` names.
bool isAnotherNameOf(const std::string& backup, const std::string& part);
// The backup of `part`, its simple one or its newest numbered one, that is the part's own file
// under a second name, the file having no third: what a run leaves when it ends between keeping
// the backup and replacing the part. Nothing when there is none.
std::optional<std::string> backupSharingFileOf(const std::string& part,
                                               const std::string& suffix);

// What a refusal to rewrite a part in place suggests instead.
constexpr const char* kInPlaceElsewhere =
    "save the renumbered part to another file with --save FILE";

// Why --in-place would refuse to rewrite `part` now, as its run would say it, by the checks that
// run makes: another run holds the part's lock, or the file it names is no regular file, has more
// hard links than its own backup (see backupSharingFileOf, `suffix` its simple backup's), or is
// read-only. Nothing when it would not. Takes the part's lock for that moment.
std::optional<std::string> inPlaceRefusal(const std::string& part, const std::string& suffix);

}  // namespace ufhost
