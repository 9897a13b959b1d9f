#include "part_patterns.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#if defined(_WIN32)
#include <windows.h>
#else
#include <filesystem>
#include <system_error>
#endif

namespace ufhost {
namespace {

#if defined(_WIN32)
constexpr std::string_view kWildcards = "*?";

// What follows the \\?\ of a path that skips Windows' path parsing, or the whole path.
std::string_view patternPart(std::string_view path) {
  constexpr std::string_view kVerbatimPrefix = "\\\\?\\";
  return path.substr(0, kVerbatimPrefix.size()) == kVerbatimPrefix
             ? path.substr(kVerbatimPrefix.size())
             : path;
}

bool beforeIgnoringCase(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The files (not folders) a pattern matches, each named with the pattern's own folder.
std::vector<std::string> filesMatching(const std::string& pattern) {
  std::vector<std::string> files;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return files;
  std::string folder = pattern.substr(0, pattern.find_last_of("\\/:") + 1);
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      files.push_back(folder + found.cFileName);
    }
  } while (FindNextFileA(search, &found));
  FindClose(search);
  std::sort(files.begin(), files.end(), beforeIgnoringCase);
  return files;
}
#else
constexpr std::string_view kWildcards = "*?[";

std::string_view patternPart(std::string_view path) { return path; }
#endif

bool holdsWildcard(std::string_view path) {
  return patternPart(path).find_first_of(kWildcards) != std::string_view::npos;
}

bool namesNoFile([[maybe_unused]] const std::string& path) {
#if defined(_WIN32)
  // No Windows file name holds a wildcard, so a pattern left standing matched nothing.
  return true;
#else
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() ==
         std::filesystem::file_type::not_found;
#endif
}

}  // namespace

std::vector<std::string> expandPartPatterns(std::vector<std::string> parts) {
#if defined(_WIN32)
  std::vector<std::string> expanded;
  for (std::string& part : parts) {
    std::vector<std::string> files =
        holdsWildcard(part) ? filesMatching(part) : std::vector<std::string>{};
    if (files.empty()) {
      expanded.push_back(std::move(part));
    } else {
      expanded.insert(expanded.end(), files.begin(), files.end());
    }
  }
  return expanded;
#else
  return parts;
#endif
}

std::optional<std::string> unmatchedPattern(const std::vector<std::string>& parts) {
  for (const std::string& part : parts) {
    if (holdsWildcard(part) && namesNoFile(part)) return part;
  }
  return std::nullopt;
}

}  // namespace ufhost
