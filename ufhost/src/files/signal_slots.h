// Values a signal handler must read, such as the files or processes it cleans up after: a
// handler may only read lock-free atomics, so they stand in slots, in blocks that are linked
// on, never moved nor freed while the program runs. Only `add` may allocate, and only outside
// a handler; a handler may call the others.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

namespace ufhost {

// A value-initialized Value (0, a null pointer) marks a free slot and is never a value.
template <typename Value, std::size_t kSlotsABlock = 64>
class SignalSlots {
 public:
  SignalSlots() = default;
  SignalSlots(const SignalSlots&) = delete;
  SignalSlots& operator=(const SignalSlots&) = delete;
  ~SignalSlots() {
    Block* block = first_.next.load();
    while (block) {
      Block* next = block->next.load();
      delete block;
      block = next;
    }
  }

  // Holds `value` in a free slot, linking on a new block when every slot is taken.
  void add(Value value) {
    for (Block* block = &first_;;) {
      for (auto& slot : block->slots) {
        Value free{};
        if (slot.compare_exchange_strong(free, value)) return;
      }
      Block* next = block->next.load();
      if (!next) {
        Block* fresh = new Block;
        fresh->slots[0].store(value);
        if (block->next.compare_exchange_strong(next, fresh)) return;
        delete fresh;  // another thread linked one first; `next` is that one
      }
      block = next;
    }
  }
  void remove(Value value) {
    for (Block* block = &first_; block; block = block->next.load()) {
      for (auto& slot : block->slots) {
        Value held = value;
        if (slot.compare_exchange_strong(held, Value{})) return;
      }
    }
  }
  // Hands each value held to `use`, leaving it held.
  template <typename Use>
  void forEach(Use use) const {
    for (const Block* block = &first_; block; block = block->next.load()) {
      for (const auto& slot : block->slots) {
        if (Value value = slot.load()) use(value);
      }
    }
  }
  // Hands each value held to `use` and frees its slot first, so that no value is used twice.
  template <typename Use>
  void takeEach(Use use) {
    for (Block* block = &first_; block; block = block->next.load()) {
      for (auto& slot : block->slots) {
        if (Value value = slot.exchange(Value{})) use(value);
      }
    }
  }

 private:
  struct Block {
    std::array<std::atomic<Value>, kSlotsABlock> slots{};
    std::atomic<Block*> next{nullptr};
  };
  Block first_;
};

}  // namespace ufhost
