/*
 * Checks the words for backup kinds, the counting of backup numbers, and the names chosen for next
 * and newest backups, each against expected values written out in full. The name tests create real
 * folders under the working directory, because the code under test lists the folder itself. Asking
 * for a next name creates no file, so several questions can be put to one folder without changing
 * the later answers.
 */
#include "backups.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "same_file.h"

namespace ufhost {
namespace {

namespace fs = std::filesystem;

// An abbreviation must lead to one control: "n" begins "none", "numbered", "nil" and "never" and
// is ambiguous, while one more letter settles it in "nu" and "ne". A longer word such as
// "numbered2" is no abbreviation, though a name begins it.
TEST(BackupControl, ReadsEveryNameAndAnAbbreviationOfOneNameOnly) {
  struct Word {
    const char* word;
    // The control, or the exact message; comparing whole variants checks both which of the two
    // came back and its value.
    std::variant<BackupControl, std::string> read;
  };
  const Word words[] = {
      {"none", BackupControl::none},
      {"off", BackupControl::none},
      {"numbered", BackupControl::numbered},
      {"t", BackupControl::numbered},
      {"existing", BackupControl::existing},
      {"nil", BackupControl::existing},
      {"simple", BackupControl::simple},
      {"never", BackupControl::simple},
      {"num", BackupControl::numbered},
      {"ne", BackupControl::simple},
      {"ex", BackupControl::existing},
      {"n", std::string("ambiguous")},
      {"nu", BackupControl::numbered},
      {".bak", std::string("not a way to make backups")},
      {"", std::string("not a way to make backups")},
      {"numbered2", std::string("not a way to make backups")},
  };
  for (const Word& word : words) EXPECT_EQ(parseBackupControl(word.word), word.read) << word.word;
}

TEST(BackupNumbers, TheFollowingNumberHasAsManyDigitsAsItNeeds) {
  // The rows cover a plain step, a carry that stops partway ("1099" to "1100") and one that runs
  // off the front ("9" to "10"). The twenty-digit row is the largest unsigned 64-bit value, which
  // a count kept in such an integer could not pass.
  const std::pair<const char*, const char*> numbers[] = {
      {"", "1"},
      {"1", "2"},
      {"9", "10"},
      {"199", "200"},
      {"999999999", "1000000000"},
      {"18446744073709551615", "18446744073709551616"},
      {"1099", "1100"},
  };
  for (const auto& [number, following] : numbers) {
    EXPECT_EQ(followingBackupNumber(number), following) << number;
  }
}

// Folders of backups as runs, GNU tools and a user leave them: numbers with gaps and of any
// length, and names that only look like numbered backups. GNU `cp --backup` takes a number
// only when its first digit is not 0 (so neither ~0~ nor ~010~ is a numbered backup).
struct BackupFolder {
  // Shown with a failure, to tell which row of the table it came from.
  const char* title;
  std::vector<const char*> names;  // beside the part pin.exp
  const char* numbered;            // the next backup --backup=numbered makes
  const char* existing;            // the next backup --backup=existing makes
  const char* newest;              // what --restore puts back; "" for none
};

// Each row fills a fresh folder and asks for all the names. Among the look-alikes only ~2~ and
// ~10~ count: ~011~ starts with 0, ~12x~ and the signed or spaced ones hold other characters, ~~
// has no digit, and other.exp is another part. So 10 is newest and 11 is next. The row with ~9~
// and ~10~ fails if numbers are compared as plain text.
TEST(BackupNames, ANumberedBackupIsOneMoreThanTheHighestAndTheNewestIsRestored) {
  const BackupFolder folders[] = {
      {"no backup", {}, "pin.exp.~1~", "pin.exp~", ""},
      {"a simple backup", {"pin.exp~"}, "pin.exp.~1~", "pin.exp~", "pin.exp~"},
      {"gaps and look-alikes",
       {"pin.exp~", "pin.exp.~2~", "pin.exp.~10~", "pin.exp.~011~", "pin.exp.~12x~", "pin.exp.~~",
        "other.exp.~40~", "pin.exp.~+11~", "pin.exp.~ 11~", "pin.exp.~-11~"},
       "pin.exp.~11~",
       "pin.exp.~11~",
       "pin.exp.~10~"},
      {"nine digits and ten",
       {"pin.exp.~999999999~", "pin.exp.~1000000000~"},
       "pin.exp.~1000000001~",
       "pin.exp.~1000000001~",
       "pin.exp.~1000000000~"},
      {"only ten digits",
       {"pin.exp.~1000000000~"},
       "pin.exp.~1000000001~",
       "pin.exp.~1000000001~",
       "pin.exp.~1000000000~"},
      {"beyond 64 bits",
       {"pin.exp.~18446744073709551615~", "pin.exp.~9999999999999999999~"},
       "pin.exp.~18446744073709551616~",
       "pin.exp.~18446744073709551616~",
       "pin.exp.~18446744073709551615~"},
      {"forty digits",
       {"pin.exp.~9999999999999999999999999999999999999999~"},
       "pin.exp.~10000000000000000000000000000000000000000~",
       "pin.exp.~10000000000000000000000000000000000000000~",
       "pin.exp.~9999999999999999999999999999999999999999~"},
      {"shorter but later in digit order",
       {"pin.exp.~9~", "pin.exp.~10~"},
       "pin.exp.~11~",
       "pin.exp.~11~",
       "pin.exp.~10~"},
      {"leading zeros",
       {"pin.exp.~9~", "pin.exp.~010~", "pin.exp.~0010~"},
       "pin.exp.~10~",
       "pin.exp.~10~",
       "pin.exp.~9~"},
      {"only a leading zero", {"pin.exp.~01~", "pin.exp~"}, "pin.exp.~1~", "pin.exp~", "pin.exp~"},
      {"zero", {"pin.exp.~0~"}, "pin.exp.~1~", "pin.exp~", ""},
      {"zero and one", {"pin.exp.~0~", "pin.exp.~1~"}, "pin.exp.~2~", "pin.exp.~2~", "pin.exp.~1~"},
  };
  fs::path folder = fs::absolute("backup_names_test");
  for (const BackupFolder& given : folders) {
    SCOPED_TRACE(given.title);
    // Clears what an earlier row, or a run that ended early, left behind; a leftover higher number
    // would change the answers.
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::string part = (folder / "pin.exp").string();
    std::ofstream(part) << "p1=1\n";
    // Only the names matter to these tests; what the files hold is not read.
    for (const char* name : given.names) std::ofstream(folder / name) << name;
    auto beside = [&](const char* name) { return (folder / name).string(); };
    BackupName numbered = nextBackupName(part, BackupControl::numbered, "~");
    EXPECT_EQ(numbered.path, beside(given.numbered));
    // The number handed back must be the one in the path, as a caller may build the name again
    // from it.
    EXPECT_EQ(numberedBackupName(part, numbered.number), numbered.path);
    EXPECT_EQ(nextBackupName(part, BackupControl::existing, "~").path, beside(given.existing));
    // The simple name ignores numbered backups, so this holds in every row, even beside ~10~.
    EXPECT_EQ(nextBackupName(part, BackupControl::simple, ".bak").path, part + ".bak");
    std::optional<std::string> newest = newestBackupOf(part, "~");
    EXPECT_EQ(newest.value_or(""), *given.newest ? beside(given.newest) : "");
  }
  fs::remove_all(folder);
}

// Where the folder ignores letter case (always on Windows) a backup in the other case is the
// part's, and the restore names it as the folder does; elsewhere it is another part's.
TEST(BackupNames, BackupsInAnotherLetterCaseAreThePartsWhereTheFolderIgnoresCase) {
  fs::path folder = fs::absolute("backup_names_case_test");
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::string part = (folder / "c.exp").string();
  std::ofstream(part) << "p1=1\n";
  // The higher number is in capitals and the lower in mixed case, so finding 5 shows that the
  // whole name is compared without regard to case.
  std::ofstream(folder / "C.EXP.~5~") << "p1=5\n";
  std::ofstream(folder / "c.Exp.~3~") << "p1=3\n";
  // Asks about the folder in use rather than the platform, so either branch may run on one system.
  if (folderIgnoresCase(part)) {
    // The new name follows the part's own spelling, though the 5 it counts on from stands in a
    // name in capitals.
    EXPECT_EQ(nextBackupName(part, BackupControl::existing, "~").path, part + ".~6~");
    EXPECT_EQ(newestBackupOf(part, "~"), (folder / "C.EXP.~5~").string());
  } else {
    // Here neither file fits "c.exp.~", so `existing` falls back to the simple name and there is
    // nothing to restore.
    EXPECT_EQ(nextBackupName(part, BackupControl::existing, "~").path, part + "~");
    EXPECT_EQ(newestBackupOf(part, "~"), std::nullopt);
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace ufhost
