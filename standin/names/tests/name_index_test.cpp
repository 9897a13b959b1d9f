#include "name_index.h"
#include "word_bits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace standin {
namespace {

// Names are held by index into a list the test owns, as the session holds them in its own;
// every name the table reads to compare is counted.
struct ListedName {
  std::string_view operator()(std::uint32_t value) const {
    ++*reads;
    return (*names)[value];
  }
  const std::vector<std::string>* names;
  std::size_t* reads;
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

  // The held hashes of the names, each listed in turn, for fillEmpty.
  std::vector<std::uint32_t> hashesOf(const std::vector<std::string>& added) {
    std::vector<std::uint32_t> hashes;
    for (const std::string& name : added) {
      listed(name);
      hashes.push_back(NameIndex<ListedName>::heldHash(NameIndex<ListedName>::hashOf(name)));
    }
    return hashes;
  }

  std::vector<std::string> names;
  std::size_t nameReads = 0;
  NameIndex<ListedName> index{ListedName{&names, &nameReads}};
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
  std::vector<std::string> added;
  for (int i = 0; i < 3000; ++i) added.push_back("name" + std::to_string(i));
  std::vector<std::uint32_t> hashes = hashesOf(added);
  std::vector<std::uint32_t> withTwice = hashes;
  for (std::uint32_t again : {2500u, 1200u, 2999u}) {  // as values 3000, 3001, 3002
    withTwice.push_back(hashesOf({names[again]}).front());
  }
  EXPECT_EQ(index.fillEmpty(0, withTwice), 3000u);  // the second of the name of value 2500
  EXPECT_EQ(index.size(), 0u);
  EXPECT_FALSE(index.find("name0"));

  EXPECT_EQ(index.fillEmpty(0, hashes), std::nullopt);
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

// However often names are defined again, finding the first one defined twice reads each name
// a few times, not once for every earlier definition of it.
TEST_F(NameIndexTest, FindsTheLeastNameDefinedTwiceReadingEachNameAFewTimes) {
  struct Case {
    const char* what;
    std::vector<std::string> added;
    std::uint32_t least;
  };
  constexpr int kTimes = 4000;
  std::vector<Case> cases;
  cases.push_back({"one name over and over", std::vector<std::string>(kTimes, "a"), 1});
  Case everyNameTwice{"every name twice, the second time in reverse order", {}, 0};
  for (int i = 0; i < kTimes; ++i) everyNameTwice.added.push_back("n" + std::to_string(i));
  for (int i = kTimes; i-- > 0;) everyNameTwice.added.push_back("n" + std::to_string(i));
  everyNameTwice.least = kTimes;  // n3999 again
  cases.push_back(everyNameTwice);
  Case fewNames{"ten names each defined many times after one distinct run", {}, 0};
  for (int i = 0; i < kTimes; ++i) fewNames.added.push_back("m" + std::to_string(i % 10));
  fewNames.least = 10;
  cases.push_back(fewNames);
  for (const Case& tried : cases) {
    SCOPED_TRACE(tried.what);
    names.clear();
    nameReads = 0;
    NameIndex<ListedName> table{ListedName{&names, &nameReads}};
    EXPECT_EQ(table.fillEmpty(0, hashesOf(tried.added)), tried.least);
    EXPECT_LE(nameReads, 4 * tried.added.size());
  }
}

// Look-ups compare a name with the names held under the same upper half of the hash only; on
// a 32-bit build as on a 64-bit one, a large table then reads about one name a look-up.
TEST_F(NameIndexTest, ALookUpReadsAboutOneNameOnEveryWordSize) {
  constexpr int kCount = 20000;
  std::vector<std::string> added;
  for (int i = 0; i < kCount; ++i) added.push_back("p" + std::to_string(i));
  ASSERT_EQ(index.fillEmpty(0, hashesOf(added)), std::nullopt);
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(insert("q" + std::to_string(i)));
  for (int i = 0; i < kCount; ++i) ASSERT_FALSE(index.find("r" + std::to_string(i)));
  nameReads = 0;
  for (const std::string& name : added) ASSERT_TRUE(index.find(name));
  for (int i = 0; i < kCount; ++i) ASSERT_FALSE(index.find("s" + std::to_string(i)));
  EXPECT_LE(nameReads, kCount + kCount / 10);
}

// SipHash-2-4 of the reference implementation's test vectors: key 00 01 .. 0F, messages
// 00 01 .. of each length; the tables take the same function with other round counts.
TEST(NameHash, IsSipHashUnderTheKey) {
  const HashKey key{0x0706050403020100ULL, 0x0F0E0D0C0B0A0908ULL};
  std::string message;
  for (char byte = 0; byte < 15; ++byte) message += byte;
  auto prefixHash = [&](std::size_t length) {
    return sipHash<2, 4>(key, std::string_view(message).substr(0, length));
  };
  // Each way the bytes after the last whole word are read: none, 1 to 3, 4 to 7, and after
  // a whole word.
  EXPECT_EQ(prefixHash(0), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(prefixHash(1), 0x74f839c593dc67fdULL);
  EXPECT_EQ(prefixHash(2), 0x0d6c8009d9a94f5aULL);
  EXPECT_EQ(prefixHash(3), 0x85676696d7fb7e2dULL);
  EXPECT_EQ(prefixHash(4), 0xcf2794e0277187b7ULL);
  EXPECT_EQ(prefixHash(5), 0x18765564cd99a68dULL);
  EXPECT_EQ(prefixHash(7), 0xab0200f58b01d137ULL);
  EXPECT_EQ(prefixHash(8), 0x93f5f5799a932462ULL);
  EXPECT_EQ(prefixHash(9), 0x9e0082df0ba9e4b0ULL);
  EXPECT_EQ(prefixHash(12), 0x751e8fbc860ee5fbULL);
  EXPECT_EQ(prefixHash(15), 0xa129ca6149be45e5ULL);
}

// The process's key is drawn at random: names that fall together under one key do not under
// another, and the key is not the all-zero one a missing draw would leave.
TEST(NameHash, KeysTheTablesWithTheProcessKeyDrawnAtRandom) {
  const HashKey& key = processHashKey();
  EXPECT_EQ(&key, &processHashKey());
  EXPECT_FALSE(key.k0 == 0 && key.k1 == 0);
  auto sip13 = [](const HashKey& under, std::string_view name) {
    return sipHash<1, 3>(under, name);
  };
  EXPECT_EQ(nameHash("p1"), sip13(key, "p1"));
  EXPECT_NE(sip13(key, "p1"), sip13(HashKey{0, 0}, "p1"));
}

// Each 32-bit word of a name, the bytes after the last whole 64-bit word and the length take
// a key of their own: keys 1, 2, 3 ... make the sum easy to write out.
TEST(NameHash, ShortNamesTakeTheMultilinearHashOfTheirWords) {
  ShortNameKey key;
  for (std::size_t i = 0; i < std::size(key.k); ++i) key.k[i] = i + 1;
  EXPECT_EQ(multilinearSum(key, ""), 1u);
  EXPECT_EQ(multilinearSum(key, "ab"), 1u + 2 * 2 + 3 * 0x6261u);
  EXPECT_EQ(multilinearSum(key, "abcdefghijkl"),
            1u + 2 * 12 + 3 * 0x64636261ULL + 4 * 0x68676665ULL + 5 * 0x6C6B6A69ULL);
  EXPECT_EQ(multilinearSum(key, "abcdefghijklmnopqrst"), 46148193426ULL);
}

// The hash is the bytes of the sum's upper half looked up in a table each and the entries
// taken together by exclusive or: tables whose entries name their table and index, and keys
// that make a sum easy to write out, make it easy to check.
TEST(NameHash, ShortNamesTakeTheUpperHalfOfTheirSumTabulated) {
  ShortNameKey key;
  for (std::size_t i = 0; i < std::size(key.k); ++i) key.k[i] = std::uint64_t{i} << 32;
  for (std::uint32_t byte = 0; byte < 4; ++byte) {
    for (std::uint32_t value = 0; value < 256; ++value) {
      key.table[byte][value] = (byte + 1) << 28 | value << (8 * (byte % 3));
    }
  }
  // The sum of "ab" is (2 + 2 * 0x6261) << 32: in its upper half bytes 0xC4, 0xC4, 0, 0.
  EXPECT_EQ(multilinearSum(key, "ab"), 0xC4C4ULL << 32);
  const std::uint32_t tabulated = (1u ^ 2 ^ 3 ^ 4) << 28 ^ 0xC4 ^ 0xC4 << 8;
  EXPECT_EQ(shortNameHash(key, "ab"), std::uint64_t{tabulated} << 32);
}

// Trailing zero bytes read as the zeros past a name's end: only its length tells them apart.
TEST(NameHash, ANamesLengthIsPartOfItsShortHash) {
  const ShortNameKey& key = processShortNameKey();
  using namespace std::string_view_literals;
  EXPECT_NE(multilinearSum(key, "a"sv) >> 32, multilinearSum(key, "a\0"sv) >> 32);
  EXPECT_NE(multilinearSum(key, "abcdefgh"sv) >> 32, multilinearSum(key, "abcdefgh\0"sv) >> 32);
}

// Names up to 32 bytes take the short hash under its own process key, longer ones SipHash.
TEST(NameHash, TablesHashShortNamesUnderTheirOwnKey) {
  const ShortNameKey& key = processShortNameKey();
  EXPECT_EQ(&key, &processShortNameKey());
  EXPECT_TRUE(std::any_of(std::begin(key.k), std::end(key.k), [](auto k) { return k != 0; }));
  const std::string shortest(kShortNameBytes, 'a');
  const std::string longer(kShortNameBytes + 1, 'a');
  EXPECT_EQ(NameIndex<ListedName>::hashOf(shortest), shortNameHash(key, shortest));
  EXPECT_EQ(NameIndex<ListedName>::hashOf(longer), nameHash(longer));
  ShortNameKey other{};
  EXPECT_NE(shortNameHash(key, "p1"), shortNameHash(other, "p1"));
}

// Counted by halves on a 32-bit processor: each half, the carry into the upper one, and the
// empty word must count as the standard library does.
TEST(WordBits, TrailingZerosCountAsTheStandardLibraryDoes) {
  for (std::uint64_t word :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x80}, std::uint64_t{0x80000000},
        std::uint64_t{0x100000000}, std::uint64_t{0x8000000000000000},
        std::uint64_t{0xFFFF000000000000}, std::uint64_t{0x0000000100000002}, ~std::uint64_t{0}}) {
    EXPECT_EQ(trailingZeros(word), std::countr_zero(word)) << std::hex << word;
  }
  for (std::uint32_t word : {0u, 1u, 0x10u, 0x80000000u}) {
    EXPECT_EQ(trailingZeros(word), std::countr_zero(word)) << std::hex << word;
  }
}

}  // namespace
}  // namespace standin
