/*
 * Asks the system for the running executable's path.
 */
#include "program_file.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace ufhost {

#if defined(_WIN32)
std::filesystem::path programFile() {
  wchar_t path[MAX_PATH] = {};
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A length of MAX_PATH means a truncated path.
  if (length == 0 || length == MAX_PATH) return {};
  return path;
}
#else
std::filesystem::path programFile() {
  std::error_code error;
  // Failure gives an empty path instead of throwing.
  return std::filesystem::read_symlink("/proc/self/exe", error);
}
#endif

}  // namespace ufhost
