#include "standard_input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ufhost {
namespace {

// What a pipe or a terminal gives is not known beforehand; the block grows as it fills.
constexpr std::size_t kFirstBlock = std::size_t{64} << 10;

[[noreturn]] void cannotRead(const std::string& reason) {
  throw PartFileError(std::string(kStandardInputLabel) + ": cannot read the part from standard " +
                      "input: " + reason);
}

}  // namespace

#if defined(_WIN32)
// The handle is read as it is, below the C library, so that no line end is translated.
FileBytes readStandardInput() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  LARGE_INTEGER size{};
  FileBytes bytes(GetFileType(input) == FILE_TYPE_DISK && GetFileSizeEx(input, &size)
                      ? static_cast<std::size_t>(size.QuadPart) + 1
                      : kFirstBlock);
  for (;;) {
    std::span<char> room = bytes.room();
    auto wanted = static_cast<DWORD>(std::min<std::size_t>(room.size(), std::size_t{1} << 30));
    DWORD got = 0;
    if (!ReadFile(input, room.data(), wanted, &got, nullptr)) {
      DWORD error = GetLastError();
      // A pipe whose writer closed it has ended.
      if (error == ERROR_BROKEN_PIPE) return bytes;
      cannotRead(std::system_category().message(static_cast<int>(error)));
    }
    if (got == 0) return bytes;
    bytes.wrote(got);
  }
}
#else
FileBytes readStandardInput() {
  struct stat status {};
  // A file given with < is read in one block of its size; it is read from where it stands.
  FileBytes bytes(::fstat(0, &status) == 0 && S_ISREG(status.st_mode)
                      ? static_cast<std::size_t>(status.st_size) + 1
                      : kFirstBlock);
  for (;;) {
    std::span<char> room = bytes.room();
    ssize_t got = ::read(0, room.data(), room.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) cannotRead(std::strerror(errno));
    if (got == 0) return bytes;
    bytes.wrote(static_cast<std::size_t>(got));
  }
}
#endif

}  // namespace ufhost
