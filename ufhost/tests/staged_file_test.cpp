#include "staged_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#endif

namespace ufhost {
namespace {

namespace fs = std::filesystem;

// The reason the system gives for replacing a folder with a file.
std::string folderInTheWayReason() {
#if defined(_WIN32)
  return std::system_category().message(ERROR_ACCESS_DENIED);
#else
  return std::generic_category().message(EISDIR);
#endif
}

TEST(StagedFile, CommitOverAFolderNamesTheSystemsReasonAndLeavesNoTemporary) {
  // In the folder the test runs in: each build has its own.
  fs::path folder = fs::absolute("staged_file_test");
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::string target = (folder / "taken").string();
  {
    StagedFile file(target, "p0=1\n");
    // A folder named as the target is refused when staging; one that appears before the
    // commit makes the replace itself fail.
    fs::create_directory(target);
    try {
      file.commit();
      FAIL() << "a folder was replaced";
    } catch (const OutputError& error) {
      EXPECT_EQ(std::string(error.what()),
                target + ": cannot replace the file: " + folderInTheWayReason());
    }
  }
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace ufhost
