#include "part_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "system_calls.h"

namespace ufhost {
namespace {

namespace fs = std::filesystem;

const char* const kBytes = "p1=1\np2=2\n";

// Each test's own files: the tests run in parallel.
std::string kPart, kOtherFile, kInUse, kChanged;

class PartLock : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) c = c == '/' ? '_' : c;
    kPart = fs::absolute("part_lock_" + name + ".exp").string();
    kOtherFile = kPart + ".other";
    kInUse = kPart + ": in use by another ufhost run rewriting it in place; wait for it to end";
    kChanged =
        kPart + ": changed since this run read it; nothing was written, run again on the new file";
  }
  void TearDown() override {
    stagedFileCalls() = realSystemCalls();
    std::error_code ignored;
    fs::permissions(kPart, fs::perms::owner_write, fs::perm_options::add, ignored);
    fs::remove(kPart);
    fs::remove(kOtherFile);
  }
};

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string lockError(const std::function<void()>& action) {
  try {
    action();
  } catch (const PartLockError& error) {
    return error.what();
  }
  return "";
}

TEST_F(PartLock, ASecondLockOnThePartIsRefusedAsInUse) {
  writeFile(kPart, kBytes);
  PartFileLock first(kPart);
  EXPECT_EQ(lockError([] { PartFileLock second(kPart); }), kInUse);
}

// Another run that ends between this run's opening the part and locking it has put a new file
// in its place: the lock then holds a file the path no longer names.
TEST_F(PartLock, APartReplacedBetweenOpeningAndLockingIsRefused) {
  writeFile(kPart, kBytes);
  writeFile(kOtherFile, kBytes);
  stagedFileCalls().lockExclusive = [](const RegularFile& file) {
    realSystemCalls().replace(kOtherFile, kPart);
    return realSystemCalls().lockExclusive(file);
  };
  EXPECT_EQ(lockError([] { PartFileLock lock(kPart); }), kChanged);
}

// Makes `change` until the part's change time has moved on: its clock may tick more slowly
// than a change is made.
void untilChangeTimeMoves(const std::function<void()>& change) {
  constexpr int kAttempts = 100000;
  std::uint64_t before = RegularFile(kPart).identity().changed;
  int attempt = 0;
  do {
    change();
  } while (RegularFile(kPart).identity().changed == before && ++attempt < kAttempts);
  ASSERT_LT(attempt, kAttempts) << "the change time did not move";
}

void keepModificationTime(const std::function<void()>& change) {
  auto modified = fs::last_write_time(kPart);
  change();
  fs::last_write_time(kPart, modified);
}

struct Change {
  const char* title;
  void (*make)();
  bool refused;
};

class PartChanges : public PartLock, public ::testing::WithParamInterface<Change> {};

// Just before the replace: a change of the bytes is refused however its times were set, and
// one of the attributes alone is no change of the part.
TEST_P(PartChanges, TheCheckBeforeTheReplaceRefusesEveryChangeOfTheBytesAlone) {
  writeFile(kPart, kBytes);
  fs::permissions(kPart, fs::perms::owner_read | fs::perms::owner_write);
  {
    PartFileLock lock(kPart);
    GetParam().make();
    std::string error = lockError([&] { lock.checkUnchanged(kBytes); });
    EXPECT_EQ(error, GetParam().refused ? kChanged : "");
  }
}

const Change kChanges[] = {
    Change{"Nothing", [] {}, false},
    Change{"PermissionsOnly",
           [] {
             // Made read-only: the one permission Windows keeps.
             untilChangeTimeMoves([] {
               fs::permissions(
                   kPart, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                   fs::perm_options::remove);
             });
           },
           false},
    Change{"TouchedOnly",
           [] {
             untilChangeTimeMoves([] {
               fs::last_write_time(kPart, fs::file_time_type::clock::now() + std::chrono::hours(1));
             });
           },
           false},
    Change{"SameSizeEditWithItsTimeSetBack",
           [] {
             untilChangeTimeMoves([] {
               keepModificationTime([] {
                 std::fstream file(kPart, std::ios::in | std::ios::out | std::ios::binary);
                 file.seekp(3);
                 file << '7';
               });
             });
           },
           true},
    Change{"ReplacedByTheSameBytes",
           [] {
             writeFile(kOtherFile, kBytes);
             realSystemCalls().replace(kOtherFile, kPart);
           },
           true},
    Change{"Grown", [] { std::ofstream(kPart, std::ios::app) << "p3=3\n"; }, true},
#if !defined(_WIN32)
    // (On Windows a file removed while open stays until its last handle is closed.)
    Change{"Removed", [] { fs::remove(kPart); }, true},
#endif
};

INSTANTIATE_TEST_SUITE_P(OneChange, PartChanges, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.title); });

// Where the file system's time stamps are coarser than the time an edit takes (FAT's two
// seconds, a clock that ticks every few milliseconds), an edit leaves them as they were: a
// change of the size alone then tells it.
class PartResized : public PartLock, public ::testing::WithParamInterface<Change> {};

TEST_P(PartResized, AChangeOfTheSizeIsRefusedWhenTheTimeStampsStayAsTheyWere) {
  writeFile(kPart, kBytes);
  stagedFileCalls().identify = [](const RegularFile& file, RegularFile::Identity& identity) {
    std::error_code error = realSystemCalls().identify(file, identity);
    identity.modified = identity.changed = 1;
    return error;
  };
  PartFileLock lock(kPart);
  GetParam().make();
  EXPECT_EQ(lockError([&] { lock.checkUnchanged(kBytes); }), GetParam().refused ? kChanged : "");
}

const Change kResizes[] = {
    Change{"Nothing", [] {}, false},
    Change{"Grown", [] { std::ofstream(kPart, std::ios::app) << "p3=3\n"; }, true},
    Change{"Shrunk", [] { writeFile(kPart, "p1=1\n"); }, true},
};

INSTANTIATE_TEST_SUITE_P(OneResize, PartResized, ::testing::ValuesIn(kResizes),
                         [](const auto& info) { return std::string(info.param.title); });

}  // namespace
}  // namespace ufhost
