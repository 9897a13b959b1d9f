// The part a filter reads: given as "-", it is read from standard input, whatever that is (a
// pipe, a file, a terminal), whole and byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "regular_file.h"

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

// Every byte of standard input, up to its end; throws PartFileError naming <stdin> when
// reading fails.
FileBytes readStandardInput();

}  // namespace ufhost
