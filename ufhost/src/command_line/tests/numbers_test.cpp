/*
 * Pins down which texts parseWholeNumber reads and which it answers with nullopt: first by
 * spelling, then at the limits of long, then against bounds the caller passes.
 */
#include "numbers.h"

#include <gtest/gtest.h>

#include <limits>

namespace ufhost {
namespace {

TEST(WholeNumber, ReadsDecimalAndHexadecimalAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<long> value;
  };
  // A leading zero does not mean octal: "010" is 10, not 8. A minus sign goes before the 0x, not
  // after it.
  const Case cases[] = {
      {"0", 0},
      {"12", 12},
      {"-3", -3},
      {"0x10000", 0x10000},
      {"0X1f", 0x1F},
      {"-0x10", -16},
      {"010", 10},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"0x", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"--1", std::nullopt},
      {"0x-1", std::nullopt},
      {"0xZZ", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseWholeNumber(c.text), c.value) << c.text;
}

TEST(WholeNumber, ReachesBothEndsOfItsRange) {
  EXPECT_EQ(parseWholeNumber(std::to_string(std::numeric_limits<long>::max())),
            std::numeric_limits<long>::max());
  // The minimum's magnitude is one more than the maximum, so negating a positive long would not
  // reach it.
  EXPECT_EQ(parseWholeNumber(std::to_string(std::numeric_limits<long>::min())),
            std::numeric_limits<long>::min());
}

TEST(WholeNumber, RefusesWhatLiesOutsideTheRangeAsked) {
  EXPECT_EQ(parseWholeNumber("1", 1), 1);
  EXPECT_EQ(parseWholeNumber("0", 1), std::nullopt);
  EXPECT_EQ(parseWholeNumber("-5", 1), std::nullopt);
  // The upper bound is inclusive; one more is refused, even where a 32-bit long could not hold it.
  EXPECT_EQ(parseWholeNumber("0x7fffffff", 0, 0x7fffffff), 0x7fffffff);
  EXPECT_EQ(parseWholeNumber("0x80000000", 0, 0x7fffffff), std::nullopt);
}

}  // namespace
}  // namespace ufhost
