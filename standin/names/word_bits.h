// Bit counts of the words the scans of names and formulas mark bytes in.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>

namespace standin {

// The zero bits below a word's lowest set bit, as std::countr_zero. A word wider than the
// processor's is counted by its halves: for a 64-bit word on 32-bit x86 the compiler would
// call its runtime library, across a DLL on Windows, at every byte a scan finds.
template <std::unsigned_integral Word>
constexpr int trailingZeros(Word bits) {
  if constexpr (sizeof(Word) == 8 && sizeof(void*) == 4) {
    const auto low = static_cast<std::uint32_t>(bits);
    if (low != 0) return std::countr_zero(low);
    return 32 + std::countr_zero(static_cast<std::uint32_t>(bits >> 32));
  } else {
    return std::countr_zero(bits);
  }
}

}  // namespace standin
