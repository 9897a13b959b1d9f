/*
 * Checks how words for a backup method are parsed and how backup names are chosen and found again.
 * The name test works on real files under the current directory, asking the same questions of an
 * empty folder and then of one filled with numbered backups and near misses.
 */
#include "backups.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace ufhost {
namespace {

namespace fs = std::filesystem;

TEST(BackupControl, ReadsEveryNameAndAnAbbreviationOfOneNameOnly) {
  struct Word {
    const char* word;
    std::variant<BackupControl, std::string> read;
  };
  // "n" begins none, numbered, nil and never, which differ in meaning, so it is ambiguous. "nu"
  // leaves only numbered and "ne" only never.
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

// A folder of backups as runs and a user leave it: numbers with gaps, and names that only
// look like numbered backups.
TEST(BackupNames, ANumberedBackupIsOneMoreThanTheHighestAndTheNewestIsRestored) {
  fs::path folder = fs::absolute("backup_names_test");
  // Leftovers of an aborted run would raise the next number.
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::string part = (folder / "pin.exp").string();
  // Without a numbered backup, existing falls back to the plain suffix, while numbered starts at
  // 1.
  EXPECT_EQ(nextBackupName(part, BackupControl::existing, "~").path, part + "~");
  EXPECT_EQ(nextBackupName(part, BackupControl::numbered, "~").path, part + ".~1~");
  EXPECT_EQ(newestBackupOf(part, "~"), std::nullopt);
  for (const char* name :
       {"pin.exp~", "pin.exp.~2~", "pin.exp.~10~", "pin.exp.~011~", "pin.exp.~12x~", "pin.exp.~~",
        "other.exp.~40~", "pin.exp.~1234567890~"}) {
    std::ofstream(folder / name) << name;
  }
  // Only 2 and 10 count here, compared as numbers, so the next is 11. The leading zero, the
  // letter, the missing number, the other part and the ten-digit number are passed over.
  EXPECT_EQ(nextBackupName(part, BackupControl::numbered, "~").path, part + ".~11~");
  EXPECT_EQ(nextBackupName(part, BackupControl::existing, "~").path, part + ".~11~");
  EXPECT_EQ(nextBackupName(part, BackupControl::simple, ".bak").path, part + ".bak");
  // The highest number wins even though pin.exp~ is there too.
  EXPECT_EQ(newestBackupOf(part, "~"), part + ".~10~");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace ufhost
