// The names a part's formulas use, each with a quick hash, as the first rename's scan of every
// formula takes them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "formula.h"
#include "name_hash.h"

namespace standin {

// Not the keyed hash of the name tables, which costs several times more and would be paid for
// every name of every formula: what it keys (a filter, fingerprints) answers "perhaps", which
// is always checked, so names made to fall together cost at most a bounded fallback, never a
// wrong answer. The length and the name's words (the last one ending at its end; a name
// shorter than a word, its bytes as the low bytes of one) are mixed in, then stirred once.
namespace quick_hash {
inline constexpr std::uint64_t kOdd = 0x9E3779B97F4A7C15ULL;
inline std::uint64_t start(std::size_t size) { return std::uint64_t{size} * kOdd; }
inline std::uint64_t mix(std::uint64_t hash, std::uint64_t word) {
  hash = (hash ^ word) * kOdd;
  return hash ^ (hash >> 29);
}
inline std::uint64_t finish(std::uint64_t hash) {
  hash ^= hash >> 32;
  hash *= 0xFF51AFD7ED558CCDULL;
  return hash ^ (hash >> 29);
}
inline std::uint64_t wordAt(const char* bytes) {
  std::uint64_t read;
  std::memcpy(&read, bytes, sizeof read);
  return read;
}
}  // namespace quick_hash

inline std::uint64_t quickNameHash(std::string_view name) {
  using namespace quick_hash;
  const char* bytes = name.data();
  const std::size_t size = name.size();
  std::uint64_t hash = start(size);
  if (size >= 8) {
    for (std::size_t i = 0; i + 8 < size; i += 8) hash = mix(hash, wordAt(bytes + i));
    hash = mix(hash, wordAt(bytes + size - 8));
  } else if (size > 0) {
    hash = mix(hash, lastBytes(name, 0));
  }
  return finish(hash);
}

#if defined(__SSE2__)
namespace quick_names {
// How a formula of 8 to 64 bytes is read as sixteen-byte lanes, bit i of a mask standing for
// its byte i: up to 15 bytes, its first eight and last eight side by side; up to 32, its first
// sixteen and the sixteen that end at its end; up to 64, sixteen at a time, the last sixteen
// ending at its end. No byte past it is read; bytes read twice set the same bits.
enum class Layout { halves, two, four };

template <Layout kLayout>
class FormulaLanes {
 public:
  using Mask = std::conditional_t<kLayout == Layout::four, std::uint64_t, std::uint32_t>;

  FormulaLanes(const char* bytes, unsigned size) {
    if constexpr (kLayout == Layout::four) {
      at_[2] = std::min(32u, size - 16);
      at_[3] = size - 16;
      std::memcpy(&lanes_[0], bytes, 16);
      std::memcpy(&lanes_[1], bytes + 16, 16);
      std::memcpy(&lanes_[2], bytes + at_[2], 16);
      std::memcpy(&lanes_[3], bytes + at_[3], 16);
    } else if constexpr (kLayout == Layout::two) {
      std::memcpy(&lanes_[0], bytes, 16);
      std::memcpy(&lanes_[1], bytes + size - 16, 16);
      at_[1] = size - 16;
    } else {
      std::memcpy(&lanes_[0], bytes, 8);
      std::memcpy(reinterpret_cast<unsigned char*>(&lanes_[0]) + 8, bytes + size - 8, 8);
      at_[1] = size - 8;
    }
  }
  // Bit i for byte i of the formula, of the lanes `marks(lanes)` sets.
  template <typename Marks>
  [[gnu::always_inline]] Mask bits(Marks marks) const {
    auto of = [&](const scan::Lanes& lanes) {
      return Mask{scan::markedBits(reinterpret_cast<scan::Lanes>(marks(lanes)))};
    };
    if constexpr (kLayout == Layout::four) {
      return of(lanes_[0]) | of(lanes_[1]) << 16 | of(lanes_[2]) << at_[2] |
             of(lanes_[3]) << at_[3];
    } else if constexpr (kLayout == Layout::two) {
      return of(lanes_[0]) | of(lanes_[1]) << at_[1];
    } else {
      Mask both = of(lanes_[0]);
      return (both & 0xFF) | (both >> 8) << at_[1];
    }
  }

 private:
  static constexpr unsigned kLanes = kLayout == Layout::four ? 4 : kLayout == Layout::two ? 2 : 1;
  scan::Lanes lanes_[kLanes];
  unsigned at_[4] = {};  // of the lanes' bits
};

// Bit i set where the bits up to i are set an odd number of times: of quotes, the bytes from
// each opening quote up to its closing one, which is no name's byte.
template <typename Mask>
Mask oddPrefixes(Mask marks) {
  for (unsigned shift = 1; shift < 8 * sizeof(Mask); shift *= 2) marks ^= marks << shift;
  return marks;
}

// The hash quickNameHash gives the name at `begin`, `length` bytes long, of a formula of
// `size` bytes, at least eight: its words read from the formula, none past its end.
[[gnu::always_inline]] inline std::uint64_t hashAt(const char* bytes, unsigned size, unsigned begin,
                                                   unsigned length) {
  using namespace quick_hash;
  std::uint64_t hash = start(length);
  if (length < 8) {
    unsigned at = begin + 8 <= size ? begin : size - 8;
    std::uint64_t word = wordAt(bytes + at) >> (8 * (begin - at));
    hash = mix(hash, word & ((std::uint64_t{1} << (8 * length)) - 1));
  } else if (length <= 16) {
    if (length > 8) hash = mix(hash, wordAt(bytes + begin));
    hash = mix(hash, wordAt(bytes + begin + length - 8));
  } else {
    return quickNameHash(std::string_view(bytes + begin, length));
  }
  return finish(hash);
}

// The names of a formula of 8 to 64 bytes that `takes` their first byte, with their hashes,
// found from the classes of its bytes, strings and a comment masked out, where no byte needs
// the rules for escapes, exponents and the like: false when one might (a backslash in a
// formula with a quote, a name right after a dot, a number's digits followed by a letter or
// apostrophe, an apostrophe that starts a token), and then nothing was handed over.
template <Layout kLayout, typename Takes, typename OnName>
[[gnu::always_inline]] inline bool byClass(std::string_view formula, Takes& takes, OnName& onName) {
  using Mask = typename FormulaLanes<kLayout>::Mask;
  const char* bytes = formula.data();
  const auto size = static_cast<unsigned>(formula.size());
  using scan::Lanes;
  using SignedLanes = signed char __attribute__((vector_size(16)));
  const FormulaLanes<kLayout> lanes(bytes, size);
  // Letters and digits moved to the bottom of the signed bytes: one comparison a range.
  constexpr unsigned char kLettersDown = 0x80 - 'a';
  constexpr unsigned char kDigitsDown = 0x80 - '0';
  constexpr signed char kLettersBelow = -0x80 + 26;
  constexpr signed char kDigitsBelow = -0x80 + 10;
  auto startsName = [=](const Lanes& at) {
    auto letters = reinterpret_cast<SignedLanes>((at | 0x20) + kLettersDown) < kLettersBelow;
    return reinterpret_cast<Lanes>(letters) | (at == '_');
  };
  Mask starts = lanes.bits(startsName);
  Mask continues = lanes.bits([&](const Lanes& at) {
    auto digits = reinterpret_cast<SignedLanes>(at + kDigitsDown) < kDigitsBelow;
    return startsName(at) | reinterpret_cast<Lanes>(digits) | (at == '\'');
  });
  Mask dot = lanes.bits([](const Lanes& at) { return at == '.'; });
  Mask apostrophes = 0;
  // Quotes, apostrophes and slashes, which the rules of strings, comments and numbers need
  // looked at more closely, are rare: looked for together first, with the bytes that differ
  // from an apostrophe in bits 0 and 2 alone (a quote, '#', '&'), which one comparison finds.
  if (lanes.bits([](const Lanes& at) { return ((at | 5) == '\'') | (at == '/'); })) {
    Mask quotes = lanes.bits([](const Lanes& at) { return at == '"'; });
    Mask slashes = lanes.bits([](const Lanes& at) { return at == '/'; });
    apostrophes = lanes.bits([](const Lanes& at) { return at == '\''; });
    // A backslash escapes the next byte of a string.
    if (quotes != 0 && lanes.bits([](const Lanes& at) { return at == '\\'; }) != 0) return false;
    // Strings, and a comment from the first two slashes outside them, hold no names.
    Mask kept = ~oddPrefixes(quotes);
    if (Mask comment = slashes & (slashes >> 1) & kept) {
      kept &= (Mask{1} << trailingZeros(comment)) - 1;
    }
    continues &= kept;
    starts &= kept;
    dot &= kept;
    apostrophes &= kept;
  }
  return tokens::forEachNameRun(continues, starts, apostrophes, dot,
                                [&](std::size_t begin, std::size_t length) {
                                  if (!takes(bytes[begin])) return true;
                                  onName(begin, length,
                                         hashAt(bytes, size, static_cast<unsigned>(begin),
                                                static_cast<unsigned>(length)));
                                  return true;
                                }) != tokens::NameRuns::refused;
}
}  // namespace quick_names
#endif

// Hands each name forEachReference finds in `formula` whose first byte `takes(byte)` answers
// true for, in order, to `onName(offset, length, hash)` with its quickNameHash; the others are
// passed over before they are hashed. A formula of 8 to 64 bytes (most are) is read by the
// classes of its bytes and its names' words read from it, unless it needs the rules that only
// forEachReference applies.
template <typename Takes, typename OnName>
void forEachHashedReference(std::string_view formula, Takes&& takes, OnName&& onName) {
#if defined(__SSE2__)
  using quick_names::byClass;
  using quick_names::Layout;
  const std::size_t size = formula.size();
  if (size >= 8 && size <= 64) {
    if (size < 16    ? byClass<Layout::halves>(formula, takes, onName)
        : size <= 32 ? byClass<Layout::two>(formula, takes, onName)
                     : byClass<Layout::four>(formula, takes, onName)) {
      return;
    }
  }
#endif
  forEachReference(formula, [&](std::size_t offset, std::size_t length) {
    if (takes(formula[offset]))
      onName(offset, length, quickNameHash(formula.substr(offset, length)));
    return true;
  });
}

}  // namespace standin
