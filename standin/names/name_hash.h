// The hash the session's tables of names key on: SipHash under a key drawn at random when the
// process first hashes a name. A part file's author cannot know the key, so cannot choose
// names that fall together and make every look-up a long search; and it is 64 bits wide on
// every word size, where std::hash is only as wide as size_t (32 bits on i686).
//
// Written here because the Windows builds have no packaged keyed hash to link.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>

namespace standin {

struct HashKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

// The bytes from `whole` on, fewer than eight, as the low bytes of a little-endian word: read
// in a few loads of whole words, none outside the bytes, rather than a byte at a time.
inline std::uint64_t lastBytes(std::string_view bytes, std::size_t whole) {
  const char* data = bytes.data();
  const std::size_t left = bytes.size() - whole;
  auto load = [](const char* at, auto word) {
    std::memcpy(&word, at, sizeof word);
    return std::uint64_t{word};
  };
  if (left == 0) return 0;
  // The eight bytes that end where the bytes end, shifted down past those before `whole`.
  if (whole != 0) return load(data + bytes.size() - 8, std::uint64_t{}) >> (8 * (8 - left));
  // A short text: its first and last four, or first, middle and last bytes, which overlap.
  if (left >= 4) {
    return load(data, std::uint32_t{}) | load(data + left - 4, std::uint32_t{}) << (8 * (left - 4));
  }
  return load(data, std::uint8_t{}) | load(data + left / 2, std::uint8_t{}) << (8 * (left / 2)) |
         load(data + left - 1, std::uint8_t{}) << (8 * (left - 1));
}

// SipHash-c-d of the bytes under the key.
template <int CompressionRounds, int FinalRounds>
std::uint64_t sipHash(const HashKey& key, std::string_view bytes) {
  static_assert(std::endian::native == std::endian::little, "words are read little-endian");
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ key.k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ key.k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ key.k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ key.k1;
  auto rounds = [&](int count) {
    for (int i = 0; i < count; ++i) {
      v0 += v1;
      v1 = std::rotl(v1, 13);
      v1 ^= v0;
      v0 = std::rotl(v0, 32);
      v2 += v3;
      v3 = std::rotl(v3, 16);
      v3 ^= v2;
      v0 += v3;
      v3 = std::rotl(v3, 21);
      v3 ^= v0;
      v2 += v1;
      v1 = std::rotl(v1, 17);
      v1 ^= v2;
      v2 = std::rotl(v2, 32);
    }
  };
  auto absorb = [&](std::uint64_t word) {
    v3 ^= word;
    rounds(CompressionRounds);
    v0 ^= word;
  };
  const std::size_t whole = bytes.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    absorb(word);
  }
  absorb(static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56 | lastBytes(bytes, whole));
  v2 ^= 0xFF;
  rounds(FinalRounds);
  return v0 ^ v1 ^ v2 ^ v3;
}

// The process's key, drawn once.
inline const HashKey& processHashKey() {
  static const HashKey key = [] {
    std::random_device random;
    auto draw = [&random] { return (std::uint64_t{random()} << 32) ^ random(); };
    std::uint64_t k0 = draw();
    return HashKey{k0, draw()};
  }();
  return key;
}

// SipHash-1-3, the rounds hash tables take it with: names are short and hashed often.
inline std::uint64_t nameHash(std::string_view name) {
  return sipHash<1, 3>(processHashKey(), name);
}

// A keyed hash of names of up to 32 bytes that costs a few multiplications and table reads
// rather than SipHash's rounds. First the multilinear sum k0 + k1·length + Σ k(i+2)·w(i)
// mod 2^64 of the name's 32-bit words w(i) under 64-bit keys drawn per process, whose upper
// half is strongly universal (Lemire and Kaser, "Strongly universal string hashing is fast",
// 2014): two names give one sum with chance 2^-32 under a key a part file's author cannot
// know. Sums that differ by a multiple of a key, as names that count up do, lie on a lattice
// that fills a table's runs unevenly, so the sum's upper half is then hashed by simple
// tabulation under random tables, with which linear probing takes expected constant time
// (Patrascu and Thorup, "The power of simple tabulation hashing", 2011). Only the upper half
// of the answer is a hash.
constexpr std::size_t kShortNameBytes = 32;
struct ShortNameKey {
  std::uint64_t k[2 + kShortNameBytes / 4];
  std::uint32_t table[4][256];  // by byte of the sum's upper half
};

inline std::uint64_t multilinearSum(const ShortNameKey& key, std::string_view name) {
  const std::uint64_t* k = key.k;
  std::uint64_t sum = k[0] + k[1] * name.size();
  // Bytes past the name's end read as zeros, which the length tells from a name's own.
  auto absorb = [&](std::uint64_t word, std::size_t at) {
    sum += k[2 + at / 4] * (word & 0xFFFFFFFFu) + k[3 + at / 4] * (word >> 32);
  };
  const std::size_t whole = name.size() & ~std::size_t{7};
#pragma GCC unroll 4
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, name.data() + i, sizeof word);
    absorb(word, i);
  }
  if (whole != name.size()) absorb(lastBytes(name, whole), whole);
  return sum;
}

[[gnu::always_inline]] inline std::uint64_t shortNameHash(const ShortNameKey& key,
                                                          std::string_view name) {
  const auto upper = static_cast<std::uint32_t>(multilinearSum(key, name) >> 32);
  const std::uint32_t hash = key.table[0][upper & 0xFF] ^ key.table[1][(upper >> 8) & 0xFF] ^
                             key.table[2][(upper >> 16) & 0xFF] ^ key.table[3][upper >> 24];
  return std::uint64_t{hash} << 32;
}

// The process's key for short names, drawn once: the tables are SipHash of their indices
// under a key drawn for them.
inline const ShortNameKey& processShortNameKey() {
  static const ShortNameKey key = [] {
    std::random_device random;
    auto draw = [&random] { return (std::uint64_t{random()} << 32) ^ random(); };
    ShortNameKey drawn;
    for (std::uint64_t& word : drawn.k) word = draw();
    const std::uint64_t k0 = draw();
    const HashKey tables{k0, draw()};
    std::uint32_t* entry = &drawn.table[0][0];
    for (std::uint64_t i = 0; i < sizeof drawn.table / sizeof *entry; i += 2) {
      char index[sizeof i];
      std::memcpy(index, &i, sizeof i);
      std::uint64_t both = sipHash<2, 4>(tables, {index, sizeof index});
      entry[i] = static_cast<std::uint32_t>(both);
      entry[i + 1] = static_cast<std::uint32_t>(both >> 32);
    }
    return drawn;
  }();
  return key;
}

// The hash the name tables key on, of which they take the upper half.
[[gnu::always_inline]] inline std::uint64_t tableNameHash(std::string_view name) {
  if (name.size() <= kShortNameBytes) return shortNameHash(processShortNameKey(), name);
  return nameHash(name);
}

// For standard containers keyed by names.
struct NameHasher {
  std::size_t operator()(std::string_view name) const {
    return static_cast<std::size_t>(nameHash(name));
  }
};

}  // namespace standin
