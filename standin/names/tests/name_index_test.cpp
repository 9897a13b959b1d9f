#include "name_index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace standin {
namespace {

// Names are held by index into a list the test owns, as the session holds them in its own.
struct ListedName {
  std::string_view operator()(std::uint32_t value) const { return (*names)[value]; }
  const std::vector<std::string>* names;
};

class NameIndexTest : public ::testing::Test {
 protected:
  std::uint32_t listed(const std::string& name) {
    names.push_back(name);
    return static_cast<std::uint32_t>(names.size() - 1);
  }
  bool insert(const std::string& name) {
    std::uint32_t value = listed(name);
    return index.insert(value, name, NameIndex<ListedName>::hashOf(name)).second;
  }

  std::vector<std::string> names;
  NameIndex<ListedName> index{ListedName{&names}};
};

TEST_F(NameIndexTest, FindsWhatWasAddedAndRefusesANameTwice) {
  EXPECT_FALSE(index.find("p1"));  // an empty table answers too
  EXPECT_TRUE(insert("p1"));
  EXPECT_TRUE(insert("P1"));  // case counts
  EXPECT_FALSE(insert("p1"));
  EXPECT_EQ(index.find("p1"), 0u);
  EXPECT_EQ(index.find("P1"), 1u);
  EXPECT_EQ(index.size(), 2u);
  EXPECT_TRUE(index.rebind("p1", NameIndex<ListedName>::hashOf("p1"), 2u));
  EXPECT_EQ(index.find("p1"), 2u);
  EXPECT_FALSE(index.rebind("q", NameIndex<ListedName>::hashOf("q"), 2u));
}

// Random adds, erases and renames checked against a map after every step: runs of full slots
// wrap around the table's end, and erasing from the middle of a run must leave every later
// name of the run reachable.
TEST_F(NameIndexTest, StaysTheSameSetAsAMapThroughAddsErasesAndGrowth) {
  std::mt19937 random(7);
  std::map<std::string, std::uint32_t> expected;
  for (int step = 0; step < 20000; ++step) {
    std::string name = "n" + std::to_string(random() % 700);
    bool held = expected.count(name) != 0;
    if (held && random() % 2 == 0) {
      index.erase(name);
      expected.erase(name);
    } else {
      std::uint32_t value = listed(name);
      auto [answered, added] = index.insert(value, name, NameIndex<ListedName>::hashOf(name));
      ASSERT_EQ(added, !held) << name;
      if (added) expected[name] = value;
      ASSERT_EQ(answered, expected[name]) << name;
    }
    if (step % 97 == 0) {
      for (const auto& [held, value] : expected) ASSERT_EQ(index.find(held), value) << held;
      for (int probe = 0; probe < 20; ++probe) {
        std::string absent = "n" + std::to_string(700 + probe);
        ASSERT_FALSE(index.find(absent)) << absent;
      }
    }
    ASSERT_EQ(index.size(), expected.size());
  }
}

TEST_F(NameIndexTest, RoomMadeAheadIsEnoughForThatManyNames) {
  index.makeRoom(1000);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(insert("name" + std::to_string(i)));
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(index.find("name" + std::to_string(i)));
  // Erased names are gone, those that shared their runs are still found.
  for (int i = 0; i < 1000; i += 3) index.erase("name" + std::to_string(i));
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(index.find("name" + std::to_string(i)).has_value(), i % 3 != 0) << i;
  }
}

// Filled at once, the table answers as if each name had been added one by one.
TEST_F(NameIndexTest, AFilledTableFindsEveryNameAndTellsTheLeastNameDefinedTwice) {
  std::vector<NameIndex<ListedName>::Entry> entries;
  for (int i = 0; i < 3000; ++i) {
    std::string name = "name" + std::to_string(i);
    entries.push_back(
        NameIndex<ListedName>::entryOf(listed(name), NameIndex<ListedName>::hashOf(name)));
  }
  std::vector<NameIndex<ListedName>::Entry> withTwice = entries;
  for (std::uint32_t again : {2500u, 1200u, 2999u}) {  // as values 3000, 3001, 3002
    withTwice.push_back(NameIndex<ListedName>::entryOf(
        listed(names[again]), NameIndex<ListedName>::hashOf(names[again])));
  }
  EXPECT_EQ(index.fillEmpty(withTwice), 3000u);  // the second of the name of value 2500
  EXPECT_EQ(index.size(), 0u);
  EXPECT_FALSE(index.find("name0"));

  EXPECT_EQ(index.fillEmpty(entries), std::nullopt);
  EXPECT_EQ(index.size(), 3000u);
  for (std::uint32_t i = 0; i < 3000; ++i) ASSERT_EQ(index.find(names[i]), i) << names[i];
  EXPECT_FALSE(index.find("name3000"));
  // It goes on as a table filled one by one.
  EXPECT_TRUE(insert("name3000"));
  for (int i = 0; i < 3000; i += 2) index.erase("name" + std::to_string(i));
  for (std::uint32_t i = 0; i < 3000; ++i) {
    ASSERT_EQ(index.find(names[i]).has_value(), i % 2 == 1) << names[i];
  }
}

}  // namespace
}  // namespace standin
