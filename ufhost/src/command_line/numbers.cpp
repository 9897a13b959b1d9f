#include "numbers.h"

#include <charconv>
#include <limits>

namespace ufhost {

namespace {

std::optional<long> parseAnyWholeNumber(std::string_view text) {
  bool negative = text.substr(0, 1) == "-";
  if (negative) text.remove_prefix(1);
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // from_chars takes no sign of its own here, so "--1" and "0x-1" are refused.
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  unsigned long magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kLargest = static_cast<unsigned long>(std::numeric_limits<long>::max());
  if (magnitude > kLargest + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return static_cast<long>(magnitude);
  return magnitude == kLargest + 1 ? std::numeric_limits<long>::min()
                                   : -static_cast<long>(magnitude);
}

}  // namespace

std::optional<long> parseWholeNumber(std::string_view text, long lowest, long highest) {
  std::optional<long> number = parseAnyWholeNumber(text);
  if (number && (*number < lowest || *number > highest)) return std::nullopt;
  return number;
}

}  // namespace ufhost
