// Finding the references to names in an expression's formula.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "model_export.h"

namespace standin {

struct ReferenceSpan {
  std::size_t offset;
  std::size_t length;
};

// The identifier tokens of a formula, in order: a letter or underscore followed by letters,
// digits, underscores or apostrophes, outside double-quoted strings (where a backslash escapes
// the next character), numbers (digits and dots with an optional exponent) and a trailing
// `//` comment.
UGMODEL_API std::vector<ReferenceSpan> findReferences(std::string_view formula);
// The same into `references`, replacing what it held, so that a caller can reuse its storage.
UGMODEL_API void findReferences(std::string_view formula, std::vector<ReferenceSpan>& references);

namespace scan {
// Sixteen bytes compared at once, as the processor's vector instructions do.
using Lanes = unsigned char __attribute__((vector_size(16)));

// The first byte from `i` on that `marksByte` marks, or the text's size. `marksLanes(lanes,
// marks)` marks sixteen bytes at once, setting each lane of `marks` to 0 or 0xFF, by the same
// rule as `marksByte`; the last bytes, fewer than sixteen, are tested one at a time. (The
// marks are handed back through a parameter: a vector returned by value would take another
// calling convention on 32-bit x86.)
template <typename MarksLanes, typename MarksByte>
std::size_t findFirst(std::string_view text, std::size_t i, MarksLanes marksLanes,
                      MarksByte marksByte) {
  for (; i + sizeof(Lanes) <= text.size(); i += sizeof(Lanes)) {
    Lanes lanes;
    std::memcpy(&lanes, text.data() + i, sizeof lanes);
    Lanes marks;
    marksLanes(lanes, marks);
    std::uint64_t halves[2];
    std::memcpy(halves, &marks, sizeof halves);
    for (std::size_t half = 0; half < 2; ++half) {
      if (halves[half] == 0) continue;
      int bit = std::endian::native == std::endian::little ? std::countr_zero(halves[half])
                                                           : std::countl_zero(halves[half]);
      return i + half * sizeof halves[0] + static_cast<std::size_t>(bit) / 8;
    }
  }
  while (i < text.size() && !marksByte(text[i])) ++i;
  return i;
}
}  // namespace scan

namespace names {
constexpr bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Which bytes may continue a name, by table: a part file's every line starts with a name.
inline constexpr std::array<bool, 256> kContinuesName = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    auto byte = static_cast<char>(c);
    table[static_cast<std::size_t>(c)] =
        isLetter(byte) || isDigit(byte) || byte == '_' || byte == '\'';
  }
  return table;
}();
constexpr bool continuesName(char c) { return kContinuesName[static_cast<unsigned char>(c)]; }

// Where the bytes from `i` on stop continuing a name, since a part file's every line starts
// with a name: sixteen at a time.
inline std::size_t endOfName(std::string_view text, std::size_t i) {
  using scan::Lanes;
  auto stopsLanes = [](const Lanes& lanes, Lanes& stops) {
    stops = reinterpret_cast<Lanes>(~((static_cast<Lanes>((lanes | 0x20) - 'a') < 26) |
                                      (static_cast<Lanes>(lanes - '0') < 10) | (lanes == '_') |
                                      (lanes == '\'')));
  };
  return scan::findFirst(text, i, stopsLanes, [](char c) { return !continuesName(c); });
}
}  // namespace names

// A letter followed by letters, digits, underscores or apostrophes.
UGMODEL_API bool isValidExpressionName(std::string_view name);
// The length of the expression name `text` starts with; 0 when it starts with none. Inline,
// since a reader of part files calls it for every line.
inline std::size_t expressionNameLength(std::string_view text) {
  if (text.empty() || !names::isLetter(text.front())) return 0;
  return names::endOfName(text, 1);
}

}  // namespace standin
