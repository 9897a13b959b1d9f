#include "regular_file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "staged_file.h"

namespace ufhost {
namespace {

namespace fs = std::filesystem;

// Sizes around a page, and one of several mebibytes.
TEST(RegularFile, ReadsEveryByteOfFilesOfAnySize) {
  fs::path path = fs::absolute("regular_file_test.bin");
  for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, (5u << 20) + 3}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    EXPECT_EQ(RegularFile(path.string()).readAll().view(), bytes) << size << " bytes";
  }
  fs::remove(path);
}

// A file whose size the system does not tell ahead makes the block grow as it is read.
TEST(RegularFile, ReadsAFileLongerThanItsKnownSize) {
#if defined(__linux__)
  const fs::path path = "/proc/version";
  ASSERT_EQ(fs::file_size(path), 0u);
  std::ifstream in(path, std::ios::binary);
  std::string expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_GT(expected.size(), 1u);
  EXPECT_EQ(RegularFile(path.string()).readAll().view(), expected);
#else
  GTEST_SKIP() << "every file here tells its size";
#endif
}

std::string patternedBytes(std::size_t size, char salt) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096 + salt);
  return bytes;
}

// A large file is mapped, not copied: replacing it by another file under its name, as a run in
// place does, leaves the bytes read as they were.
TEST(RegularFile, KeepsTheBytesReadWhenTheFileIsReplaced) {
  const fs::path path = fs::absolute("regular_file_replaced.bin");
  const std::string first = patternedBytes(3u << 20, 0);
  std::ofstream(path, std::ios::binary) << first;
  FileBytes read = RegularFile(path.string()).readAll();
  std::ofstream(path.string() + ".new", std::ios::binary) << patternedBytes(3u << 20, 1);
  fs::rename(path.string() + ".new", path);
  EXPECT_EQ(read.view(), first);
  FileBytes moved = std::move(read);
  EXPECT_EQ(moved.view(), first);
  fs::remove(path);
}

#if defined(__linux__)
// Reading past the end of a mapped file that another program cut short ends the run by
// SIGBUS, as any crash does, the staged files removed; the message names the part file.
TEST(RegularFileDeathTest, NamesAFileCutShortWhileMapped) {
  const fs::path path = fs::absolute("regular_file_cut_short.bin");
  std::ofstream(path, std::ios::binary) << patternedBytes(2u << 20, 0);
  EXPECT_EXIT(
      {
        guardStagedFilesAgainstSignals();
        FileBytes read = RegularFile(path.string()).readAll();
        fs::resize_file(path, 0);
        volatile char last = read.view().back();
        (void)last;
      },
      testing::KilledBySignal(SIGBUS),
      "regular_file_cut_short.bin: the part file got shorter while it was in use");
  fs::remove(path);
}
#endif

}  // namespace
}  // namespace ufhost
