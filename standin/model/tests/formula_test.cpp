#include "formula.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace standin {
namespace {

std::vector<std::string> referencesIn(const std::string& formula) {
  std::vector<std::string> names;
  for (const ReferenceSpan& span : findReferences(formula)) {
    names.push_back(formula.substr(span.offset, span.length));
  }
  return names;
}

struct ReferenceCase {
  const char* formula;
  std::vector<std::string> references;
};

class FindReferences : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(FindReferences, FindsIdentifierTokensOnly) {
  EXPECT_EQ(referencesIn(GetParam().formula), GetParam().references) << GetParam().formula;
}

INSTANTIATE_TEST_SUITE_P(
    Formulas, FindReferences,
    ::testing::Values(ReferenceCase{"p1 + length*2", {"p1", "length"}},
                      ReferenceCase{"_hidden+p7'-x_2", {"_hidden", "p7'", "x_2"}},
                      ReferenceCase{"\"p1\" + p2", {"p2"}},  // strings are text
                      ReferenceCase{"\"say \\\"p1\\\" \" + p3",
                                    {"p3"}},                     // escaped quotes stay inside
                      ReferenceCase{"\"open p1", {}},            // unterminated string
                      ReferenceCase{"1e5 + 2.5E-3*p1", {"p1"}},  // exponents are numbers
                      ReferenceCase{"7e", {"e"}},                // no digits: e is a name
                      ReferenceCase{"7e+x", {"e", "x"}},
                      ReferenceCase{"3.14.15p2", {"p2"}},  // digits and dots, then a name
                      ReferenceCase{".5*w", {"w"}},
                      ReferenceCase{"x.e5", {"x", "e5"}},  // a dot before a letter starts no number
                      ReferenceCase{"p1 // p2 is the width", {"p1"}},  // trailing comment
                      ReferenceCase{"\"a//b\" + p4 // p5", {"p4"}},    // // inside a string
                      ReferenceCase{"p1/p2", {"p1", "p2"}},            // a single slash divides
                      ReferenceCase{"sin(angle)", {"sin", "angle"}}, ReferenceCase{"", {}}));

// Formulas of up to 64 bytes are read sixteen bytes at a time where their bytes allow it:
// random formulas of the bytes the rules turn on, of every length about that bound, give the
// same names as a read a byte at a time, and stop where the caller stops.
TEST(ForEachReference, FindsWhatAReadAByteAtATimeFinds) {
  // Half of them without quotes, which a read by classes leaves to the read a byte at a time.
  const std::string alphabets[] = {"ae_'p1.9 +*/\"\\eE-(\x80", "ae_'p1.9 +*/eE-(\x80"};
  std::mt19937 random(11);
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
  for (int round = 0; round < 200000; ++round) {
    std::string formula(random() % 80, ' ');
    const std::string& alphabet = alphabets[round % 2];
    for (char& byte : formula) byte = alphabet[random() % alphabet.size()];
    std::size_t stopAfter = random() % 4;
    auto read = [&](auto reader) {
      Spans spans;
      bool all = reader(std::string_view(formula), [&](std::size_t offset, std::size_t length) {
        spans.emplace_back(offset, length);
        return spans.size() <= stopAfter;
      });
      return std::pair{all, spans};
    };
    auto byClass = read([](std::string_view text, auto onName) {
      return forEachReference(text, onName);
    });
    auto byByte = read([](std::string_view text, auto onName) {
      return forEachReferenceByByte(text, onName);
    });
    ASSERT_EQ(byClass, byByte) << formula;
  }
}

TEST(ExpressionName, IsALetterThenNameCharacters) {
  for (const char* valid : {"p", "p0", "P12", "hole_dia", "p7'", "x'y_z1"}) {
    EXPECT_TRUE(isValidExpressionName(valid)) << valid;
  }
  for (const char* invalid : {"", "1p", "_p", "'p", "p-1", "p 1", "p%d", "p.1"}) {
    EXPECT_FALSE(isValidExpressionName(invalid)) << invalid;
  }
}

// Names are measured sixteen bytes at a time: every byte value, at every place of such a run
// and past it, ends a name exactly where the rule says.
TEST(ExpressionName, EndsAtTheFirstByteThatIsNoNameCharacterWhereverItStands) {
  auto continues = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '\'';
  };
  for (std::size_t at = 1; at < 40; ++at) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string text = "q" + std::string(at - 1, 'a') + static_cast<char>(byte) + "bcd_9";
      std::size_t expected = continues(static_cast<unsigned char>(byte)) ? text.size() : at;
      ASSERT_EQ(expressionNameLength(text), expected) << "byte " << byte << " at " << at;
    }
  }
}

}  // namespace
}  // namespace standin
