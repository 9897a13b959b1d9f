// Suggestions for a mistyped name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ufhost {

// The number of single-character insertions, deletions and substitutions that turn a into b.
std::size_t editDistance(std::string_view a, std::string_view b);

// The known name nearest to `typed`, if one is near enough to be what was meant: within a
// third of its length in edits, or the only name that `typed` begins.
std::optional<std::string> nearestName(std::string_view typed,
                                       const std::vector<std::string>& known);

}  // namespace ufhost
