#include "formula_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace standin {
namespace {

using Named = std::vector<std::tuple<std::size_t, std::size_t, std::uint64_t>>;

// The names taken: those whose first byte is among `starts`, every name where it is empty.
bool takes(std::string_view starts, char first) {
  return starts.empty() || starts.find(first) != std::string_view::npos;
}

Named hashedReferences(std::string_view formula, std::string_view starts = {}) {
  Named named;
  forEachHashedReference(
      formula, [&](char first) { return takes(starts, first); },
      [&](std::size_t offset, std::size_t length, std::uint64_t hash) {
        named.emplace_back(offset, length, hash);
      });
  return named;
}

Named referencesThenHashed(std::string_view formula, std::string_view starts = {}) {
  Named named;
  forEachReference(formula, [&](std::size_t offset, std::size_t length) {
    if (takes(starts, formula[offset])) {
      named.emplace_back(offset, length, quickNameHash(formula.substr(offset, length)));
    }
    return true;
  });
  return named;
}

// The scan of every formula reads most by the classes of their bytes and hashes their names
// from words of the formula: it finds the names forEachReference finds, with the hash of each
// name on its own, and passes over the same names when only some first bytes are taken. Each
// formula is copied to a block of its own size, so that a read past its end is one a sanitizer
// sees.
TEST(ForEachHashedReference, FindsWhatForEachReferenceFindsWithEachNamesHash) {
  const std::string alphabets[] = {
      "ae_'p1.9 +*/\"\\eE-(\x80",  // the bytes the rules turn on
      "ae_'p1.9 +*/eE-(\x80",      // without quotes
      "ae_'p1.9 +*/\"eE-(",        // strings without escapes, which the read by classes reads
      "abcdefghijklmnopqrstuvwxyz_0123456789 ",  // long names and numbers
      "Zz9_' .",
  };
  const std::string_view starts[] = {{}, "p", "ae_"};
  std::mt19937 random(23);
  for (int round = 0; round < 400000; ++round) {
    const std::string& alphabet = alphabets[round % 5];
    std::size_t size = round % 3 == 0 ? random() % 80 : 4 + random() % 32;
    std::string formula(size, ' ');
    for (char& byte : formula) byte = alphabet[random() % alphabet.size()];
    std::vector<char> block(formula.begin(), formula.end());
    std::string_view own(block.data(), block.size());
    std::string_view taken = starts[(round / 15) % 3];  // each with every alphabet and size
    ASSERT_EQ(hashedReferences(own, taken), referencesThenHashed(own, taken))
        << formula << " taking names that start with any of \"" << taken << '"';
  }
}

TEST(ForEachHashedReference, FindsWhatForEachReferenceFindsInHostileFormulas) {
  const char* formulas[] = {
      "abcdefgh",
      "abcdefghi",
      "a1234567890123456789012345678901",
      "p1 +p2*p3-p4/p5^p6(p7)p8,p9",
      "x//yyyyyyyyyyyyyy",
      "12345678e5+p1",
      "1.5e+3*p7'+q'",
      "ab.cdefghijk",
      "''''''''''",
      "\"p1 p2\" + p3 + 44",
      "p1 // p2 // p3 x",
      "a/b/c/d/e/f/g/h/",
      "_a_b_c_d_e_f_g_h_i_j_k_l_m_n_o",
      "9a 9b 9c 9d 9e 9f",
      ".e.e.e.e.e.e",
      "abcdefghijklmnop",
      "abcdefghijklmnopq",
      "a                              b",
      "\x80\xff"
      "abc\x01"
      "def\x7f"
      "g",
      "averyveryverylongnamethatgoesonandon",
      "x1.2.3.4y",
      "p7'' + 3'",
      "width_19 + 1.5 + ug_length(\"p22 bolt\")",
      "a + \"b // c\" + d // \"e\" f",
      "\"unterminated p1 p2 p3 p4 p5 p6 p7 p8 p9 p10 p11",
      "x\"\"y\"\"z + 1\"e\"5 + w",
      "p1 + p2 + p3 + p4 + p5 + p6 + p7 + p8 + p9 + p10 + p11 + p12 + q",
      "abcdefghijklmnopqrstuvwxyz0123456789 + \"s\" + abcdefghijklmnopqrstu",
  };
  for (std::string_view formula : formulas) {
    std::vector<char> block(formula.begin(), formula.end());
    std::string_view own(block.data(), block.size());
    EXPECT_EQ(hashedReferences(own), referencesThenHashed(own)) << formula;
    EXPECT_EQ(hashedReferences(own, "p"), referencesThenHashed(own, "p")) << formula;
  }
}

TEST(QuickNameHash, TellsNamesOfOneWordAndTheirLengthsApart) {
  // A name shorter than a word is its bytes as a word's low bytes, and its length is mixed in:
  // names that differ only in trailing NULs still differ.
  EXPECT_NE(quickNameHash(std::string_view("a", 1)), quickNameHash(std::string_view("a\0", 2)));
  EXPECT_NE(quickNameHash("abcdefgh"), quickNameHash("abcdefgi"));
  EXPECT_NE(quickNameHash("abcdefghi"), quickNameHash("bbcdefghi"));
}

}  // namespace
}  // namespace standin
