/*
 * Makes a uniquely named folder under the system's temporary one on construction and removes it on
 * destruction; a constructor that fails throws, so no object stands without a folder.
 */
#include "scratch_folder.h"

#include <string>
#include <system_error>

#include "exit_status.h"

#if defined(_WIN32)
#include <random>
#else
#include <cerrno>
#include <cstdlib>
#include <cstring>
#endif

namespace ufhost {

ScratchFolder::ScratchFolder() {
  std::error_code error;
  std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  auto fail = [&](const std::string& why) {
    throw ExitStatusWithMessage{
        kOutputError,
        "ufhost: cannot make a folder for temporary files in " + temporary.string() + ": " + why};
  };
  if (error) fail(error.message());
#if defined(_WIN32)
  // A name nobody else can have guessed; create_directory fails on one that is there.
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate = temporary / ("ufhost-" + std::to_string(random()));
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate;
      return;
    }
    // No error here means the name is already a folder, so the next attempt draws another.
    if (error) fail(error.message());
  }
  fail("every name tried was taken");
#else
  std::string pattern = (temporary / "ufhost-XXXXXX").string();
  // mkdtemp writes the name it chose over the X's in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) fail(std::strerror(errno));
  path_ = pattern;
#endif
}

ScratchFolder::~ScratchFolder() {
  std::error_code error;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, error);
}

}  // namespace ufhost
