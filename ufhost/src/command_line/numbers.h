// Numbers given on the command line, read one way everywhere.
#pragma once

#include <limits>
#include <optional>
#include <string_view>

namespace ufhost {

// A whole number written in decimal or, after 0x, in hexadecimal, with an optional leading
// minus; nothing else, not even blanks. Empty when the text is no such number or lies outside
// [lowest, highest].
std::optional<long> parseWholeNumber(std::string_view text,
                                     long lowest = std::numeric_limits<long>::min(),
                                     long highest = std::numeric_limits<long>::max());

}  // namespace ufhost
