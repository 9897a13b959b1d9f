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

bool sameFile(const std::string& a, const std::string& b) {
  std::optional<FileIdentity> first = identityOf(a);
  return first && first == identityOf(b);
}

fs::path canonical(const std::string& path) {
  std::error_code error;
  return fs::weakly_canonical(fs::absolute(path, error), error);
}

}  // namespace

#if defined(_WIN32)
namespace {

// `flags` beyond those that open a folder too.
std::optional<FileIdentity> identityOpenedWith(const std::string& path, DWORD flags) {
  // No access asked, so that a file open elsewhere or a folder can be asked too.
  HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION information{};
  BOOL known = GetFileInformationByHandle(file, &information);
  CloseHandle(file);
  if (!known) return std::nullopt;
  return FileIdentity{information.dwVolumeSerialNumber,
                      (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

}  // namespace

std::optional<FileIdentity> identityOf(const std::string& path) {
  return identityOpenedWith(path, 0);
}

std::optional<FileIdentity> entryIdentityOf(const std::string& path) {
  return identityOpenedWith(path, FILE_FLAG_OPEN_REPARSE_POINT);
}

bool folderIgnoresCase(const std::string&, const IdentityOf&) { return true; }
#else
namespace {

std::optional<FileIdentity> identityFrom(int answer, const struct stat& status) {
  if (answer != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                      static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace

std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat status {};
  return identityFrom(::stat(path.c_str(), &status), status);
}

std::optional<FileIdentity> entryIdentityOf(const std::string& path) {
  struct stat status {};
  return identityFrom(::lstat(path.c_str(), &status), status);
}

bool folderIgnoresCase(const std::string& existing, const IdentityOf& identityOf) {
  fs::path path = existing;
  std::string name = path.filename().string();
  std::string otherCase = name;
  for (char& c : otherCase) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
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
  return first.parent_path() == second.parent_path() ||
         sameFile(first.parent_path().string(), second.parent_path().string());
}

}  // namespace ufhost
