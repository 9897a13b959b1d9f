// Values a signal handler must read, such as the files or processes it cleans up after: a
// handler may only read lock-free atomics, so they stand in a fixed number of slots. A value
// beyond the slots is not held; whoever adds it still deals with it on every other way out.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

namespace ufhost {

// A value-initialized Value (0, a null pointer) marks a free slot and is never a value.
template <typename Value, std::size_t kSlots>
class SignalSlots {
 public:
  void add(Value value) {
    for (auto& slot : slots_) {
      Value free{};
      if (slot.compare_exchange_strong(free, value)) return;
    }
  }
  void remove(Value value) {
    for (auto& slot : slots_) {
      Value held = value;
      if (slot.compare_exchange_strong(held, Value{})) return;
    }
  }
  // Hands each value held to `use`, leaving it held.
  template <typename Use>
  void forEach(Use use) const {
    for (const auto& slot : slots_) {
      if (Value value = slot.load()) use(value);
    }
  }
  // Hands each value held to `use` and frees its slot first, so that no value is used twice.
  template <typename Use>
  void takeEach(Use use) {
    for (auto& slot : slots_) {
      if (Value value = slot.exchange(Value{})) use(value);
    }
  }

 private:
  std::array<std::atomic<Value>, kSlots> slots_{};
};

}  // namespace ufhost
