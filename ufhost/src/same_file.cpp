/*
 * Decides whether two paths lead to the same file, including paths where nothing exists yet.
 * Existing files are compared by the identity the system gives them; failing that, the resolved
 * paths are compared, with the case of the last name ignored if the caller asks.
 */
#include "same_file.h"

#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace ufhost {
namespace {

namespace fs = std::filesystem;

// The first test matters: two empty identities compare equal, so two missing files would otherwise
// count as one.
bool sameFile(const std::string& a, const std::string& b) {
  std::optional<FileIdentity> first = identityOf(a);
  return first && first == identityOf(b);
}

// Resolves the part of the path that exists and only tidies the rest, so a file still to be made
// can be compared.
fs::path canonical(const std::string& path) {
  std::error_code error;
  return fs::weakly_canonical(fs::absolute(path, error), error);
}

}  // namespace

#if defined(_WIN32)
std::optional<FileIdentity> identityOf(const std::string& path) {
  // No access asked, so that a file open elsewhere or a folder can be asked too.
  HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION information{};
  BOOL known = GetFileInformationByHandle(file, &information);
  CloseHandle(file);
  if (!known) return std::nullopt;
  return FileIdentity{information.dwVolumeSerialNumber,
                      (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

bool folderIgnoresCase(const std::string&) { return true; }
#else
// stat follows symbolic links, so a link has the identity of its target.
std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                      static_cast<std::uint64_t>(status.st_ino)};
}

// Swaps the case of each ASCII letter in the name, "Part1" becoming "pART1", and looks whether
// that spelling reaches the same file. Identities are compared because a separate file may bear
// the swapped name.
bool folderIgnoresCase(const std::string& existing) {
  fs::path path = existing;
  std::string name = path.filename().string();
  std::string otherCase = name;
  for (char& c : otherCase) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A name without letters, such as "123", can show nothing, so the answer is no.
  if (otherCase == name) return false;
  std::optional<FileIdentity> other = identityOf((path.parent_path() / otherCase).string());
  return other && other == identityOf(existing);
}
#endif

std::string foldedCase(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

bool sameTarget(const std::string& a, const std::string& b, bool ignoringCase) {
  if (sameFile(a, b)) return true;
  fs::path first = canonical(a);
  fs::path second = canonical(b);
  if (first == second) return true;
  if (!ignoringCase || foldedCase(first.filename().string()) != foldedCase(second.filename().string())) {
    return false;
  }
  // Only the last name is folded; the folders must match as spelled or be one existing folder.
  return first.parent_path() == second.parent_path() ||
         sameFile(first.parent_path().string(), second.parent_path().string());
}

}  // namespace ufhost
