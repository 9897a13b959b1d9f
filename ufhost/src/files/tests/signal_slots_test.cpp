#include "signal_slots.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <set>

namespace ufhost {
namespace {

TEST(SignalSlots, HoldsEveryValueHoweverManyAndHandsEachOnceWhenTaken) {
  SignalSlots<long> slots;
  constexpr long kValues = 5000;  // many blocks' worth
  for (long value = 1; value <= kValues; ++value) slots.add(value);
  std::size_t held = 0;
  slots.forEach([&](long) { ++held; });
  EXPECT_EQ(held, static_cast<std::size_t>(kValues));
  for (long value = 1; value <= kValues; value += 2) slots.remove(value);
  std::set<long> taken;
  slots.takeEach([&](long value) { EXPECT_TRUE(taken.insert(value).second) << value; });
  EXPECT_EQ(taken.size(), static_cast<std::size_t>(kValues / 2));
  EXPECT_EQ(*taken.begin(), 2);
  EXPECT_EQ(*taken.rbegin(), kValues);
  held = 0;
  slots.forEach([&](long) { ++held; });
  EXPECT_EQ(held, 0u);
  // Freed slots are taken again before any block is added.
  slots.add(7);
  slots.forEach([&](long value) { EXPECT_EQ(value, 7); });
}

}  // namespace
}  // namespace ufhost
