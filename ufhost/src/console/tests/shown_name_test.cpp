#include "shown_name.h"

#include <gtest/gtest.h>

#include <string>

namespace ufhost {
namespace {

struct ShownCase {
  std::string name;
  std::string shown;
};

class ShownName : public ::testing::TestWithParam<ShownCase> {};

TEST_P(ShownName, EscapesEveryControlCharacterAndNothingElse) {
  EXPECT_EQ(shownName(GetParam().name), GetParam().shown);
  // Shown twice, it stays as shown once: a backslash is no control character.
  EXPECT_EQ(shownName(shownName(GetParam().name)), GetParam().shown);
}

const ShownCase kNames[] = {
    ShownCase{"plain part.exp", "plain part.exp"},
    ShownCase{"parts\\sub\\a.exp", "parts\\sub\\a.exp"},
    // An OSC sequence setting the terminal's title, a colour's CSI sequence, DEL.
    ShownCase{"a\x1b]0;owned\x07.exp", "a\\033]0;owned\\a.exp"},
    ShownCase{"b\x1b[31m\x7f.exp", "b\\033[31m\\177.exp"},
    ShownCase{std::string("\b\t\n\v\f\r\x01\0.exp", 12), "\\b\\t\\n\\v\\f\\r\\001\\000.exp"},
#if !defined(_WIN32)
    // C1's CSI as UTF-8 and as a lone byte; other UTF-8 and bytes of no character stay.
    ShownCase{"c\xc2\x9b"
              "31m.exp",
              "c\\302\\23331m.exp"},
    ShownCase{"d\x9b"
              "31m.exp",
              "d\\23331m.exp"},
    ShownCase{"Zahnrad-\xc3\xa4-\xe2\x82\xac.exp", "Zahnrad-\xc3\xa4-\xe2\x82\xac.exp"},
    ShownCase{"e\xff\xfe.exp", "e\xff\xfe.exp"}
#else
    // Names in the code page: every byte from 0x80 is a character.
    ShownCase{"c\x9b"
              "31m.exp",
              "c\x9b"
              "31m.exp"}
#endif
};

INSTANTIATE_TEST_SUITE_P(Names, ShownName, ::testing::ValuesIn(kNames));

TEST(ShownText, KeepsTheLinesOfAMessageAndEscapesTheRest) {
  EXPECT_EQ(shownText("ufhost: a\x1b[2J.exp:2:1: bad\n\tp3=1\r\n^\n"),
            "ufhost: a\\033[2J.exp:2:1: bad\n\tp3=1\\r\n^\n");
}

struct WithinCase {
  std::string name;
  std::size_t columns;
  std::string shown;
  std::size_t taken;
};

class ShownWithinColumns : public ::testing::TestWithParam<WithinCase> {};

TEST_P(ShownWithinColumns, CutsWholeCharactersAndEscapesOnly) {
  ShownWithin shown = shownWithin(GetParam().name, GetParam().columns);
  EXPECT_EQ(shown.text, GetParam().shown);
  EXPECT_EQ(shown.columns, GetParam().taken);
}

const WithinCase kWithin[] = {
    WithinCase{"part.exp", 80, "part.exp", 8},
    WithinCase{"part.exp", 4, "part", 4},
    WithinCase{"part.exp", 0, "", 0},
    // An escape goes whole or not at all: ESC takes the four columns of \033.
    WithinCase{"ab\x1b[2J", 5, "ab", 2},
    WithinCase{"ab\x1b[2J", 6, "ab\\033", 6},
    WithinCase{"ab\r", 3, "ab", 2},
    WithinCase{"ab\r", 4, "ab\\r", 4},
#if !defined(_WIN32)
    // UTF-8: a character of two or three bytes takes one column, a wide one two, a combining
    // mark none; none is cut inside its bytes.
    WithinCase{"Zahnrad-\xc3\xa4-\xe2\x82\xac", 11, "Zahnrad-\xc3\xa4-\xe2\x82\xac", 11},
    WithinCase{"Zahnrad-\xc3\xa4-\xe2\x82\xac", 10, "Zahnrad-\xc3\xa4-", 10},
    WithinCase{"x\xe5\x90\x8d\xe5\x89\x8d", 4, "x\xe5\x90\x8d", 3},
    WithinCase{"x\xe5\x90\x8d\xe5\x89\x8d", 5, "x\xe5\x90\x8d\xe5\x89\x8d", 5},
    WithinCase{"e\xcc\x81x", 1, "e\xcc\x81", 1},
    // C1's CSI, escaped as its two bytes: eight columns together.
    WithinCase{"c\xc2\x9b", 8, "c", 1},
    WithinCase{"c\xc2\x9b", 9, "c\\302\\233", 9},
#endif
};

INSTANTIATE_TEST_SUITE_P(Columns, ShownWithinColumns, ::testing::ValuesIn(kWithin));

}  // namespace
}  // namespace ufhost
