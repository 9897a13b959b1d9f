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

}  // namespace
}  // namespace ufhost
