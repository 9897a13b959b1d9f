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
  const char* data = bytes.data();
  const std::size_t size = bytes.size();
  auto load = [data]<typename Word>(std::size_t at, Word) -> std::uint64_t {
    Word word;
    std::memcpy(&word, data + at, sizeof word);
    return word;
  };
  const std::size_t whole = size & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) absorb(load(i, std::uint64_t{}));
  // The bytes after the last whole word, read in a few loads rather than one at a time: loads
  // that overlap, each within the name, put the same byte in the same place.
  const std::size_t left = size - whole;
  std::uint64_t tail = 0;
  if (left != 0 && whole != 0) {
    tail = load(size - 8, std::uint64_t{}) >> (64 - 8 * left);
  } else if (left >= 4) {
    tail = load(0, std::uint32_t{}) | load(left - 4, std::uint32_t{}) << (8 * (left - 4));
  } else if (left != 0) {
    tail = load(0, std::uint8_t{}) | load(left / 2, std::uint8_t{}) << (8 * (left / 2)) |
           load(left - 1, std::uint8_t{}) << (8 * (left - 1));
  }
  absorb(tail | static_cast<std::uint64_t>(size & 0xFF) << 56);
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

// For standard containers keyed by names.
struct NameHasher {
  std::size_t operator()(std::string_view name) const {
    return static_cast<std::size_t>(nameHash(name));
  }
};

}  // namespace standin
