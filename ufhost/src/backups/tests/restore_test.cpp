#include "restore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include "system_calls.h"

namespace ufhost {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names a file has; Windows' C library counts one for every file.
bool ownFile(const fs::path& path) {
#if defined(_WIN32)
  (void)path;
  return true;
#else
  return fs::hard_link_count(path) == 1;
#endif
}

// Parts a.exp and b.exp, each with its simple backup, in the test's own folder; each replace
// the restore makes goes through `onReplace` first, which answers an error to fail it.
class RestoreCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::absolute(std::string("restore_") +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    for (const char* name : {"a.exp", "b.exp"}) {
      std::ofstream(folder_ / name) << "renumbered " << name;
      std::ofstream(folder_ / (std::string(name) + "~")) << "previous " << name;
    }
    replaces_ = 0;
    onReplace_ = [](int) { return std::error_code(); };
    creates_ = 0;
    onCreate_ = [](int) {};
    stagedFileCalls().createNew = [](const std::string& path, int& fd) {
      onCreate_(++creates_);
      return realSystemCalls().createNew(path, fd);
    };
    stagedFileCalls().replace = [](const std::string& from, const std::string& to) {
      if (std::error_code error = onReplace_(++replaces_)) return error;
      return realSystemCalls().replace(from, to);
    };
  }
  void TearDown() override {
    stagedFileCalls() = realSystemCalls();
    fs::remove_all(folder_);
  }
  std::string at(const char* name) const { return (folder_ / name).string(); }
  int restore(const std::vector<std::string>& parts) {
    messages_.str("");
    return restoreBackups(parts, "~", messages_);
  }
  std::size_t filesLeft() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder_), fs::directory_iterator()));
  }

  fs::path folder_;
  std::ostringstream messages_;
  static inline int replaces_ = 0;
  static inline std::function<std::error_code(int)> onReplace_;
  // Each staged file's creation goes through `onCreate_` first.
  static inline int creates_ = 0;
  static inline std::function<void(int)> onCreate_;
};

// A failure on the second part leaves the first restored and its own file, the second as it
// was with its backup, and no temporary file; the second is restored by running again.
TEST_F(RestoreCalls, ASecondPartThatCannotBeReplacedLeavesEachPartItsOwnFile) {
  onReplace_ = [](int call) {
    return call == 2 ? std::make_error_code(std::errc::io_error) : std::error_code();
  };
  EXPECT_EQ(restore({at("a.exp"), at("b.exp")}), 5);
  EXPECT_EQ(messages_.str(), "ufhost: " + at("a.exp") + ": restored from " + at("a.exp~") +
                                 "\nufhost: " + at("b.exp") + ": cannot replace the file: " +
                                 std::make_error_code(std::errc::io_error).message() +
                                 "; restored before: " + at("a.exp") + "\n");
  EXPECT_EQ(contentOf(at("a.exp")), "previous a.exp");
  EXPECT_FALSE(fs::exists(at("a.exp~")));
  EXPECT_EQ(contentOf(at("b.exp")), "renumbered b.exp");
  EXPECT_EQ(contentOf(at("b.exp~")), "previous b.exp");
  EXPECT_TRUE(ownFile(at("a.exp")) && ownFile(at("b.exp")) && ownFile(at("b.exp~")));
  EXPECT_EQ(filesLeft(), 3u);

  onReplace_ = [](int) { return std::error_code(); };
  EXPECT_EQ(restore({at("b.exp")}), 0) << messages_.str();
  EXPECT_EQ(contentOf(at("b.exp")), "previous b.exp");
  EXPECT_TRUE(ownFile(at("b.exp")));
  EXPECT_EQ(filesLeft(), 2u);
}

// An edit of a later part made while an earlier one is put back, after every part passed the
// first check, is found by the check just before that part's replace: the edit is kept.
TEST_F(RestoreCalls, AnEditMadeWhileAnEarlierPartIsPutBackIsKept) {
  onReplace_ = [this](int call) {
    if (call == 1) std::ofstream(folder_ / "b.exp", std::ios::app) << " edited";
    return std::error_code();
  };
  EXPECT_EQ(restore({at("a.exp"), at("b.exp")}), 7);
  EXPECT_EQ(messages_.str(),
            "ufhost: " + at("a.exp") + ": restored from " + at("a.exp~") + "\nufhost: " +
                at("b.exp") +
                ": changed since this run read it; nothing was written, run again on the new "
                "file; restored before: " +
                at("a.exp") + "\n");
  EXPECT_EQ(contentOf(at("a.exp")), "previous a.exp");
  EXPECT_EQ(contentOf(at("b.exp")), "renumbered b.exp edited");
  EXPECT_EQ(contentOf(at("b.exp~")), "previous b.exp");
  EXPECT_EQ(replaces_, 1);
}

// An edit of a part made after it was read, while a later one is staged, is found before any
// part is put back: none is.
TEST_F(RestoreCalls, AnEditMadeWhileTheRestoreIsStagedRestoresNone) {
  onCreate_ = [this](int call) {
    if (call == 2) std::ofstream(folder_ / "a.exp", std::ios::app) << " edited";
  };
  EXPECT_EQ(restore({at("b.exp"), at("a.exp")}), 7);
  EXPECT_EQ(messages_.str(), "ufhost: " + at("a.exp") +
                                 ": changed since this run read it; nothing was written, run "
                                 "again on the new file\n");
  EXPECT_EQ(contentOf(at("b.exp")), "renumbered b.exp");
  EXPECT_EQ(contentOf(at("a.exp")), "renumbered a.exp edited");
  EXPECT_EQ(replaces_, 0);
  EXPECT_EQ(filesLeft(), 4u);
}

// A run that ended between keeping a part's backup and replacing the part left the two one
// file: the restore drops the backup's name and leaves the part its own file.
TEST_F(RestoreCalls, ABackupThatIsThePartsOwnFileLosesItsName) {
  fs::remove(at("a.exp~"));
  fs::create_hard_link(at("a.exp"), at("a.exp~"));
  EXPECT_EQ(restore({at("a.exp")}), 0) << messages_.str();
  EXPECT_EQ(contentOf(at("a.exp")), "renumbered a.exp");
  EXPECT_FALSE(fs::exists(at("a.exp~")));
  EXPECT_TRUE(ownFile(at("a.exp")));
  EXPECT_EQ(replaces_, 0);
}

}  // namespace
}  // namespace ufhost
