// The part a filter reads: given as "-", it is read from standard input (readStandardInput),
// and messages name it <stdin>.
#pragma once

#include <string>
#include <string_view>

namespace ufhost {

// The part argument that stands for standard input.
inline constexpr std::string_view kStandardInputArgument = "-";
// How messages, diffs and reviews name the part read from standard input, as compilers do.
inline constexpr std::string_view kStandardInputLabel = "<stdin>";

inline bool namesStandardInput(std::string_view part) { return part == kStandardInputArgument; }

// A part as messages show where it came from: its path, or <stdin>.
inline std::string shownPartPath(const std::string& part) {
  return namesStandardInput(part) ? std::string(kStandardInputLabel) : part;
}

}  // namespace ufhost
