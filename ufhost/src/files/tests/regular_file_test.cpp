#include "regular_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

// The bytes read are the run's own, not a view of the file: a run in place compares the file
// with them before it replaces it, so an edit made in place meanwhile, of the same size, must
// not show in them.
TEST(RegularFile, KeepsTheBytesReadWhenTheFileIsEditedInPlace) {
  const fs::path path = fs::absolute("regular_file_edited.bin");
  const std::string first(3u << 20, 'a');
  std::ofstream(path, std::ios::binary) << first;
  FileBytes read = RegularFile(path.string()).readAll();
  {
    std::fstream edit(path, std::ios::binary | std::ios::in | std::ios::out);
    edit.seekp(static_cast<std::streamoff>(first.size() / 2));
    edit << "edited";
  }
  ASSERT_EQ(fs::file_size(path), first.size());
  EXPECT_EQ(read.view(), first);
  fs::remove(path);
}

}  // namespace
}  // namespace ufhost
