#include "nearest_name.h"

#include <gtest/gtest.h>

namespace ufhost {
namespace {

TEST(EditDistance, CountsInsertionsDeletionsAndSubstitutions) {
  EXPECT_EQ(editDistance("", ""), 0u);
  EXPECT_EQ(editDistance("abc", ""), 3u);
  EXPECT_EQ(editDistance("", "ab"), 2u);
  EXPECT_EQ(editDistance("kitten", "sitting"), 3u);
  EXPECT_EQ(editDistance("--chnages", "--changes"), 2u);
  EXPECT_EQ(editDistance("--save", "--save"), 0u);
}

TEST(NearestName, SuggestsOnlyANameNearEnough) {
  const std::vector<std::string> known = {"--changes", "--save", "--listing", "--in-place",
                                          "--report", "--refuse"};
  struct Case {
    const char* typed;
    std::optional<std::string> suggested;
  };
  const Case cases[] = {
      {"--chnages", "--changes"},     {"--sav", "--save"},
      {"--in_place", "--in-place"},   {"--list", "--listing"},
      {"--frobnicate", std::nullopt}, {"--re", std::nullopt},
      {"--xyz", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(nearestName(c.typed, known), c.suggested) << c.typed;
}

}  // namespace
}  // namespace ufhost
