// Finding the references to names in an expression's formula.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "model_export.h"
#include "word_bits.h"

namespace standin {

struct ReferenceSpan {
  std::size_t offset;
  std::size_t length;
};

namespace scan {
// Sixteen bytes compared at once, as the processor's vector instructions do.
using Lanes = unsigned char __attribute__((vector_size(16)));

// One bit for each lane `marks` sets, the first lane's lowest.
inline unsigned markedBits(const Lanes& marks) {
#if defined(__SSE2__)
  // In one instruction where the processor has it.
  return static_cast<unsigned>(_mm_movemask_epi8(reinterpret_cast<__m128i>(marks)));
#else
  unsigned bits = 0;
  for (unsigned lane = 0; lane < sizeof(Lanes); ++lane) bits |= (marks[lane] & 1u) << lane;
  return bits;
#endif
}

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
    if (unsigned bits = markedBits(marks))
      return i + static_cast<std::size_t>(std::countr_zero(bits));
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

// Marks the lanes that may continue a name, as continuesName tells them. Letters and digits
// are moved to the bottom of the signed bytes, each range then found by one comparison.
inline void markNameLanes(const scan::Lanes& lanes, scan::Lanes& continues) {
  using SignedLanes = signed char __attribute__((vector_size(16)));
  auto letters = reinterpret_cast<SignedLanes>((lanes | 0x20) + (0x80 - 'a')) < -0x80 + 26;
  auto digits = reinterpret_cast<SignedLanes>(lanes + (0x80 - '0')) < -0x80 + 10;
  continues =
      reinterpret_cast<scan::Lanes>(letters | digits) | (lanes == '_') | (lanes == '\'');
}

// Where the bytes from `i` on stop continuing a name, since a part file's every line starts
// with a name: sixteen at a time, most names told by one look.
inline std::size_t endOfName(std::string_view text, std::size_t i) {
  using scan::Lanes;
  auto stopsLanes = [](const Lanes& lanes, Lanes& stops) {
    markNameLanes(lanes, stops);
    stops = ~stops;
  };
  return scan::findFirst(text, i, stopsLanes, [](char c) { return !continuesName(c); });
}
}  // namespace names

namespace tokens {
// What a byte can start in a formula, by table, since every formula of a part is scanned.
enum class Start : std::uint8_t { nothing, name, digit, dot, quote, slash };
inline constexpr std::array<Start, 256> kStarts = [] {
  std::array<Start, 256> table{};
  for (int c = 0; c < 256; ++c) {
    auto byte = static_cast<char>(c);
    Start& start = table[static_cast<std::size_t>(c)];
    if (names::isLetter(byte) || byte == '_') start = Start::name;
    if (names::isDigit(byte)) start = Start::digit;
    if (byte == '.') start = Start::dot;
    if (byte == '"') start = Start::quote;
    if (byte == '/') start = Start::slash;
  }
  return table;
}();

// The end of the number starting at `i`: digits and dots, then an exponent only when digits
// follow it (so "7e" is the number 7 followed by the name e).
inline std::size_t skipNumber(std::string_view text, std::size_t i) {
  while (i < text.size() && (names::isDigit(text[i]) || text[i] == '.')) ++i;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t digits = i + 1;
    if (digits < text.size() && (text[digits] == '+' || text[digits] == '-')) ++digits;
    if (digits < text.size() && names::isDigit(text[digits])) {
      i = digits;
      while (i < text.size() && names::isDigit(text[i])) ++i;
    }
  }
  return i;
}

// The end of the string whose opening quote is at `i`.
inline std::size_t skipString(std::string_view text, std::size_t i) {
  ++i;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return i < text.size() ? i + 1 : text.size();
}
}  // namespace tokens

// forEachReference below, a byte at a time: what it does with any formula.
template <typename OnName>
bool forEachReferenceByByte(std::string_view formula, OnName&& onName) {
  using tokens::Start;
  const std::size_t size = formula.size();
  std::size_t i = 0;
  // Tested in turn, the likeliest first: cheaper than a jump by table on every token.
  while (i < size) {
    Start start = tokens::kStarts[static_cast<unsigned char>(formula[i])];
    if (start == Start::name) {
      std::size_t begin = i;
      i = names::endOfName(formula, i + 1);
      if (!onName(begin, i - begin)) return false;
    } else if (start == Start::nothing) {
      ++i;
    } else if (start == Start::digit) {
      i = tokens::skipNumber(formula, i);
    } else if (start == Start::dot) {
      i = i + 1 < size && names::isDigit(formula[i + 1]) ? tokens::skipNumber(formula, i) : i + 1;
    } else if (start == Start::quote) {
      i = tokens::skipString(formula, i);
    } else {  // a slash; with another, the comment that ends the formula
      if (i + 1 < size && formula[i + 1] == '/') return true;
      ++i;
    }
  }
  return true;
}

#if defined(__SSE2__)
namespace tokens {
// Bit i of each stands for byte i of a formula of at most 64 bytes.
struct Classes {
  std::uint64_t continuesName = 0;  // letters, digits, underscores, apostrophes
  std::uint64_t startsName = 0;     // letters, underscores
  std::uint64_t apostropheOrQuote = 0;
  std::uint64_t dot = 0;
  std::uint64_t slash = 0;

  // Adds the classes of sixteen bytes, which stand at `at` in the formula. Bytes read twice
  // set the same bits.
  [[gnu::always_inline]] void add(const scan::Lanes& lanes, unsigned at) {
    using scan::Lanes;
    auto bits = [at](auto marks) {
      return std::uint64_t{scan::markedBits(reinterpret_cast<Lanes>(marks))} << at;
    };
    auto starts = (static_cast<Lanes>((lanes | 0x20) - 'a') < 26) | (lanes == '_');
    auto apostropheOrQuotes = (lanes == '\'') | (lanes == '"');
    startsName |= bits(starts);
    continuesName |= bits(starts | (static_cast<Lanes>(lanes - '0') < 10) | (lanes == '\''));
    apostropheOrQuote |= bits(apostropheOrQuotes);
    dot |= bits(lanes == '.');
    slash |= bits(lanes == '/');
  }
  // A formula of 4 to 15 bytes: its first and last `half` bytes, read side by side.
  [[gnu::always_inline]] void addEnds(const char* bytes, unsigned size, unsigned half) {
    scan::Lanes lanes{};
    auto* lane = reinterpret_cast<unsigned char*>(&lanes);
    std::memcpy(lane, bytes, half);
    std::memcpy(lane + half, bytes + size - half, half);
    Classes ends;
    ends.add(lanes, 0);
    const std::uint64_t first = (std::uint64_t{1} << half) - 1;
    auto placed = [&](std::uint64_t mask) {
      return (mask & first) | ((mask >> half) & first) << (size - half);
    };
    continuesName = placed(ends.continuesName);
    startsName = placed(ends.startsName);
    apostropheOrQuote = placed(ends.apostropheOrQuote);
    dot = placed(ends.dot);
    slash = placed(ends.slash);
  }
  void keepOnly(std::uint64_t kept) {
    continuesName &= kept;
    startsName &= kept;
    apostropheOrQuote &= kept;
    dot &= kept;
    slash &= kept;
  }
};

// The names among a formula's runs of name bytes, from the marks of its bytes by lane: the runs
// of `continues` that begin at a byte of `starts`. `notInNumbers` marks bytes that may not stand
// in a run that begins otherwise, a number, where only digits may follow. Refused where the
// marks need the rules for numbers and dots (such a run holding a byte of `starts` or
// `notInNumbers`, a name right after a dot), and then nothing is handed over; else each name's
// offset and length go to `onName`, in order, while it answers true.
enum class NameRuns { refused, stopped, handedOver };
template <typename Mask, typename OnName>
[[gnu::always_inline]] inline NameRuns forEachNameRun(Mask continues, Mask starts,
                                                      Mask notInNumbers, Mask dots,
                                                      OnName&& onName) {
  const Mask runStarts = continues & static_cast<Mask>(~(continues << 1));
  const Mask nameStarts = runStarts & starts;
  // The other runs, found by the carry their first bit sets off. The carry out of the last bit
  // is lost with nothing past it to mark.
  const Mask otherRuns = continues & static_cast<Mask>(~(continues + (runStarts & ~starts)));
  if ((otherRuns & (starts | notInNumbers)) != 0) return NameRuns::refused;
  if ((nameStarts & static_cast<Mask>(dots << 1)) != 0) return NameRuns::refused;
  for (Mask left = nameStarts; left != 0; left &= left - 1) {
    auto begin = static_cast<unsigned>(trailingZeros(left));
    auto length = static_cast<unsigned>(trailingZeros(static_cast<Mask>(~(continues >> begin))));
    if (!onName(std::size_t{begin}, std::size_t{length})) return NameRuns::stopped;
  }
  return NameRuns::handedOver;
}

// The names of a formula of 4 to 64 bytes found from the classes of its bytes, read sixteen
// at a time (the last sixteen ending at its end, so that no byte past it is read), where no
// byte needs the rules for strings, exponents and the like: false when one might (a quote, a
// name right after a dot, a number's digits followed by a letter or apostrophe, an apostrophe
// that starts a token), and then nothing was handed over.
template <typename OnName>
[[gnu::always_inline]] inline bool forEachReferenceByClass(std::string_view formula,
                                                           OnName& onName, bool& wentOn) {
  const char* bytes = formula.data();
  const auto size = static_cast<unsigned>(formula.size());
  Classes classes;
  if (size >= sizeof(scan::Lanes)) {
    scan::Lanes lanes;
    for (unsigned at = 0; at + sizeof lanes < size; at += sizeof lanes) {
      std::memcpy(&lanes, bytes + at, sizeof lanes);
      classes.add(lanes, at);
    }
    std::memcpy(&lanes, bytes + size - sizeof lanes, sizeof lanes);
    classes.add(lanes, size - static_cast<unsigned>(sizeof lanes));
  } else {
    classes.addEnds(bytes, size, size >= 8 ? 8 : 4);
  }
  // A comment ends the formula at its first two slashes.
  if (std::uint64_t comment = classes.slash & (classes.slash >> 1)) {
    classes.keepOnly((std::uint64_t{1} << trailingZeros(comment)) - 1);
  }
  // No quote may stand outside names.
  if ((classes.apostropheOrQuote & ~classes.continuesName) != 0) return false;
  NameRuns runs = forEachNameRun(classes.continuesName, classes.startsName,
                                 classes.apostropheOrQuote, classes.dot, onName);
  if (runs == NameRuns::refused) return false;
  wentOn = runs == NameRuns::handedOver;
  return true;
}
}  // namespace tokens
#endif

// The identifier tokens of a formula, in order: a letter or underscore followed by letters,
// digits, underscores or apostrophes, outside double-quoted strings (where a backslash escapes
// the next character), numbers (digits and dots with an optional exponent) and a trailing
// `//` comment. Each is handed to `onName(offset, length)`, which answers whether to go on;
// answers whether every token was handed over. Inline, since the host scans every formula of a
// part with it and a call per token would cost more than the scan. A formula of 4 to 64 bytes
// is read by the classes of its bytes, sixteen at a time, unless it needs the rules that only
// a read a byte at a time applies.
template <typename OnName>
bool forEachReference(std::string_view formula, OnName&& onName) {
#if defined(__SSE2__)
  if (formula.size() >= 4 && formula.size() <= 64) {
    bool wentOn = false;
    if (tokens::forEachReferenceByClass(formula, onName, wentOn)) return wentOn;
  }
#endif
  return forEachReferenceByByte(formula, onName);
}

// The same tokens as spans.
UGMODEL_API std::vector<ReferenceSpan> findReferences(std::string_view formula);
// The same into `references`, replacing what it held, so that a caller can reuse its storage.
UGMODEL_API void findReferences(std::string_view formula, std::vector<ReferenceSpan>& references);

// A letter followed by letters, digits, underscores or apostrophes.
UGMODEL_API bool isValidExpressionName(std::string_view name);
// The length of the expression name `text` starts with; 0 when it starts with none. Inline,
// since a reader of part files calls it for every line.
inline std::size_t expressionNameLength(std::string_view text) {
  if (text.empty() || !names::isLetter(text.front())) return 0;
  return names::endOfName(text, 1);
}

}  // namespace standin
