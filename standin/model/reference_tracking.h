// The sets the tracking of a part's formulas' names keeps: a filter of the names the formulas
// use, each formula's names as fingerprints, and a set of fingerprints to look for.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "formula_names.h"
#include "huge_pages.h"

namespace standin {

// A set of names held as their quickNameHash: a name never added is answered as absent, but
// for about one in twenty thousand; a name added, always as perhaps present. Each name sets six
// bits of one cache line's block, which its hash picks. (A part with thousands of renames looks
// each target up: few enough "perhaps" answers leave its references unworked.)
class NameFilter {
 public:
  static std::uint64_t hashOf(std::string_view name) { return quickNameHash(name); }

  // Throws std::bad_alloc, and then holds nothing.
  void makeRoomFor(std::size_t names) {
    // About 32 bits a name, in huge pages where the filter is large: every block is written as
    // it is made.
    std::size_t count = names / (kBlockBits / 32) + 1;
    blocks_.clear();
    blocks_.shrink_to_fit();
    blocks_.reserve(count);
    adviseHugePages(blocks_.data(), count * sizeof(Block));
    blocks_.resize(count);
    count_ = count;
  }
  // A name's block, brought into the cache there, so that a scan of many names can add each
  // some names later without waiting for it.
  struct Place {
    void* block;
    std::uint64_t hash;
  };
  Place placeOf(std::uint64_t hash) {
    Block* block = &blocks_[blockIndex(hash)];
    __builtin_prefetch(block, 1);
    return {block, hash};
  }
  // A place whose adding sets bits of a block no look-up reads.
  Place nowhere() { return {&spare_, 0}; }
  static void add(const Place& place) {
    auto& block = *static_cast<Block*>(place.block);
    std::uint64_t bits = bitsOf(place.hash);
#pragma GCC unroll 6
    for (unsigned probe = 0; probe < kProbes; ++probe, bits >>= 9) {
      block.words[(bits >> 6) & 7] |= std::uint64_t{1} << (bits & 63);
    }
  }
  bool mayHold(std::uint64_t hash) const {
    const Block& block = blocks_[blockIndex(hash)];
    std::uint64_t bits = bitsOf(hash);
    for (unsigned probe = 0; probe < kProbes; ++probe, bits >>= 9) {
      if (!(block.words[(bits >> 6) & 7] & (std::uint64_t{1} << (bits & 63)))) return false;
    }
    return true;
  }

 private:
  static constexpr unsigned kBlockBits = 512;
  static constexpr unsigned kProbes = 6;
  struct alignas(64) Block {
    std::uint64_t words[kBlockBits / 64];
  };
  // The block from the hash's upper half; the probes' bits, nine each, from the hash stirred
  // once more, so that they owe nothing to the bits the fingerprints take.
  std::size_t blockIndex(std::uint64_t hash) const {
    return static_cast<std::size_t>(((hash >> 32) * count_) >> 32);
  }
  static std::uint64_t bitsOf(std::uint64_t hash) { return hash * 0xD6E8FEB86659FD93ULL; }
  std::vector<Block> blocks_;
  std::uint64_t count_ = 0;  // of blocks_, as the hash's upper half scales it
  Block spare_{};
};

// Each formula's names as a fingerprint of 15 bits each, in the part's order, the last of a
// formula marked: a search for a few names reads only the formulas whose fingerprints hold one
// of theirs, two bytes a name rather than every formula. A formula naming nothing holds one
// mark of fingerprint 0, which no name has.
class FormulaFingerprints {
 public:
  using Fingerprint = std::uint16_t;
  static constexpr std::size_t kFingerprints = std::size_t{1} << 15;

  // Of a name's NameFilter hash, from bits its probes do not take.
  static Fingerprint of(std::uint64_t hash) {
    auto fingerprint = static_cast<Fingerprint>((hash >> 36) & (kFingerprints - 1));
    return fingerprint != 0 ? fingerprint : 1;
  }

  // Throws std::bad_alloc, and then holds what it held. Room never written takes no pages.
  void makeRoomFor(std::size_t marks) {
    if (marks <= capacity()) return;
    auto larger = std::make_unique_for_overwrite<Fingerprint[]>(marks);
    std::copy(marks_.get(), end_, larger.get());
    end_ = larger.get() + (end_ - marks_.get());
    formulaStart_ = larger.get() + (formulaStart_ - marks_.get());
    limit_ = larger.get() + marks;
    marks_ = std::move(larger);
  }
  // Throws std::bad_alloc, past the room made.
  void add(std::uint64_t hash) { push(static_cast<Fingerprint>(of(hash) << 1)); }
  // Ends the formula whose names were added since the last end; throws std::bad_alloc.
  void endFormula() {
    if (end_ == formulaStart_) push(0);
    end_[-1] |= kLast;
    formulaStart_ = end_;
  }

  const Fingerprint* begin() const { return marks_.get(); }
  // Reads the marks of the formula at `at`, leaving `at` at the next formula's: whether
  // `selects(fingerprint)` holds for one of its names.
  template <typename Selects>
  static bool anyOf(const Fingerprint*& at, Selects&& selects) {
    bool any = false;
    Fingerprint mark;
    do {
      mark = *at++;
      any |= selects(static_cast<Fingerprint>(mark >> 1));
    } while (!(mark & kLast));
    return any;
  }

 private:
  static constexpr Fingerprint kLast = 1;
  std::size_t capacity() const { return static_cast<std::size_t>(limit_ - marks_.get()); }
  void push(Fingerprint mark) {
    if (end_ == limit_) grow();
    *end_++ = mark;
  }
  [[gnu::noinline, gnu::cold]] void grow() {
    makeRoomFor(std::max<std::size_t>(16, 2 * capacity()));
  }
  // Pointers rather than counts, which a scan's stores of words elsewhere could not change:
  // kept in registers through it.
  std::unique_ptr<Fingerprint[]> marks_;
  Fingerprint* end_ = nullptr;
  Fingerprint* limit_ = nullptr;
  Fingerprint* formulaStart_ = nullptr;
};

// A set of fingerprints, one bit each.
class FingerprintSet {
 public:
  void add(FormulaFingerprints::Fingerprint fingerprint) {
    words_[fingerprint / 64] |= std::uint64_t{1} << (fingerprint % 64);
  }
  bool has(FormulaFingerprints::Fingerprint fingerprint) const {
    return (words_[fingerprint / 64] >> (fingerprint % 64)) & 1;
  }

 private:
  std::array<std::uint64_t, FormulaFingerprints::kFingerprints / 64> words_{};
};

}  // namespace standin
