// A hash set of names kept elsewhere, each held as a 32-bit value that stands for it: a slot
// is that value and the upper half of the name's hash, 8 bytes however long the name.
//
// Written here rather than taken from a library because large parts need what none offers: an
// empty table filled with a part's names at once, each slot brought into the cache some names
// ahead of its name; the slot a name will be looked for in prefetched, so that a run of
// look-ups waits on memory once rather than once per name; and as many slots as the names
// need, not the next power of two. Slots are in the order of the hashes, probed linearly, and
// a name is erased by shifting back the names after it, so that no tombstones build up under
// renames.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "huge_pages.h"
#include "name_hash.h"

namespace standin {

// NameOf: a callable answering the std::string_view name a value stands for.
template <typename NameOf>
class NameIndex {
 public:
  // Values are below this one, which marks an empty slot.
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

  // The part of a name's hash the table holds.
  static std::uint32_t heldHash(std::uint64_t hash) { return upperHalf(hash); }

  explicit NameIndex(NameOf nameOf) : nameOf_(nameOf) {}

  // Only the upper half of a name's hash is read.
  [[gnu::always_inline]] static std::uint64_t hashOf(std::string_view name) {
    return tableNameHash(name);
  }

  // Starts bringing into the cache the slot where a look-up of a name of that hash begins.
  void prefetch(std::uint64_t hash) const {
    if (capacity_ != 0) __builtin_prefetch(&slots_[home(upperHalf(hash))]);
  }

  std::string_view nameOf(std::uint32_t value) const { return nameOf_(value); }

  // The value of the first name held with that hash, read without comparing a name: what a
  // look-up will most likely compare, so that it can be prefetched too.
  std::optional<std::uint32_t> likely(std::uint64_t hash) const {
    std::size_t at = firstSlotWith(hash, [](std::uint32_t) { return true; });
    if (at == kNowhere) return std::nullopt;
    return slots_[at].value;
  }

  std::optional<std::uint32_t> find(std::string_view name) const {
    return find(name, hashOf(name));
  }
  std::optional<std::uint32_t> find(std::string_view name, std::uint64_t hash) const {
    std::size_t at = slotOf(name, hash);
    if (at == kNowhere) return std::nullopt;
    return slots_[at].value;
  }

  // Adds the value, whose name is `name`, unless that name is held already; answers the value
  // holding the name and whether it was added. Takes no memory when room was made for it.
  std::pair<std::uint32_t, bool> insert(std::uint32_t value, std::string_view name,
                                        std::uint64_t hash) {
    std::size_t at = slotOf(name, hash);
    if (at != kNowhere) return {slots_[at].value, false};
    insertAbsent(value, hash);
    return {value, true};
  }

  // Adds the value of a name known not to be held, without looking for it first. Takes no
  // memory when room was made for it.
  void insertAbsent(std::uint32_t value, std::uint64_t hash) {
    makeRoom(1);
    place({upperHalf(hash), value});
    ++size_;
  }

  // Lets the name held stand for another value; false when the name is not held.
  bool rebind(std::string_view name, std::uint64_t hash, std::uint32_t value) {
    std::size_t at = slotOf(name, hash);
    if (at == kNowhere) return false;
    slots_[at].value = value;
    return true;
  }

  // Forgets the name; called while the name its value stands for is still that name.
  void erase(std::string_view name) {
    std::size_t hole = slotOf(name, hashOf(name));
    if (hole == kNowhere) return;
    // Each later slot of the run moves back into the hole unless its home lies after the
    // hole, where a look-up would no longer reach it.
    for (std::size_t next = following(hole); slots_[next].value != kEmpty; next = following(next)) {
      std::size_t wanted = home(slots_[next].hash);
      bool fitsInHole =
          hole <= next ? (wanted <= hole || wanted > next) : (wanted <= hole && wanted > next);
      if (fitsInHole) {
        slots_[hole] = slots_[next];
        hole = next;
      }
    }
    slots_[hole] = {0, kEmpty};
    --size_;
  }

  // Room for `more` names, so that adding them cannot fail midway. The room at least doubles,
  // so that adding names one at a time takes linear time in all; erasing never shrinks it.
  void makeRoom(std::size_t more) {
    std::size_t needed = size_ + more;
    if (needed * kLoadDenominator <= capacity_ * kLoadNumerator) return;
    std::size_t capacity = std::max(needed * kLoadDenominator / kLoadNumerator + 1, 2 * capacity_);
    rehash(capacity);
  }

  std::size_t size() const { return size_; }

  // Fills an empty table at once with the values from `first` on, one for each of `hashes`,
  // their names' held hashes: each takes the first free slot of its run, the slots of the
  // values a few places on brought into the cache meanwhile, so that the misses overlap rather
  // than come one after another. Answers the least value whose name is also the name of a
  // smaller value, and then holds nothing. Takes no memory beyond the room it makes.
  std::optional<std::uint32_t> fillEmpty(std::uint32_t first,
                                         std::span<const std::uint32_t> hashes) {
    makeRoom(hashes.size());
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      if (i + kAhead < hashes.size()) __builtin_prefetch(&slots_[home(hashes[i + kAhead])], 1);
      const Slot entry{hashes[i], first + static_cast<std::uint32_t>(i)};
      // Names held twice have equal hashes, and the one met first is of the smaller value;
      // other names of equal hash are few under a hash no input can aim at.
      std::size_t at = home(entry.hash);
      for (; slots_[at].value != kEmpty; at = following(at)) {
        if (slots_[at].hash == entry.hash && nameOf_(slots_[at].value) == nameOf_(entry.value)) {
          std::fill_n(slots_.get(), capacity_, Slot{0, kEmpty});
          return entry.value;
        }
      }
      slots_[at] = entry;
    }
    size_ = hashes.size();
    return std::nullopt;
  }

 private:
  // A value and the upper half of its name's hash.
  struct Slot {
    std::uint32_t hash;
    std::uint32_t value;
  };
  static constexpr std::size_t kNowhere = SIZE_MAX;
  // At most three quarters full: a look-up that misses then reads two cache lines on average.
  static constexpr std::size_t kLoadNumerator = 3;
  static constexpr std::size_t kLoadDenominator = 4;

  static std::uint32_t upperHalf(std::uint64_t hash) {
    return static_cast<std::uint32_t>(hash >> 32);
  }
  // Slots in the order of the hashes, for any number of slots.
  std::size_t home(std::uint32_t hash) const {
    return static_cast<std::size_t>((std::uint64_t{hash} * capacity_) >> 32);
  }
  std::size_t following(std::size_t at) const { return at + 1 == capacity_ ? 0 : at + 1; }

  // The first slot of the hash's run that holds that hash and a value `accepted`.
  template <typename Accepts>
  std::size_t firstSlotWith(std::uint64_t hash, Accepts accepted) const {
    if (capacity_ == 0) return kNowhere;
    std::uint32_t upper = upperHalf(hash);
    for (std::size_t at = home(upper);; at = following(at)) {
      const Slot& slot = slots_[at];
      if (slot.value == kEmpty) return kNowhere;
      if (slot.hash == upper && accepted(slot.value)) return at;
    }
  }

  std::size_t slotOf(std::string_view name, std::uint64_t hash) const {
    return firstSlotWith(hash, [&](std::uint32_t value) { return nameOf_(value) == name; });
  }

  void place(Slot slot) {
    std::size_t at = home(slot.hash);
    while (slots_[at].value != kEmpty) at = following(at);
    slots_[at] = slot;
  }

  // The hashes are held, so that moving to a larger table reads no name.
  void rehash(std::size_t capacity) {
    auto slots = std::make_unique_for_overwrite<Slot[]>(capacity);
    adviseHugePages(slots.get(), capacity * sizeof(Slot));
    std::fill_n(slots.get(), capacity, Slot{0, kEmpty});
    std::swap(slots, slots_);
    std::size_t oldCapacity = std::exchange(capacity_, capacity);
    for (std::size_t i = 0; i < oldCapacity; ++i) {
      if (slots[i].value != kEmpty) place(slots[i]);
    }
  }

  NameOf nameOf_;
  std::unique_ptr<Slot[]> slots_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace standin
