/*
 * Checks the part file's way from bytes to model and back. Malformed bytes must make
 * PartFile::parse throw a PartFileError whose text gives file, line and reason. Well-formed ones
 * are loaded into the session's model, where names, units and formulas are compared, and render
 * then writes the file again with the model's current names. Apart from renamed names and
 * references, the output must match the input byte for byte.
 */
#include "part_file.h"

#include <gtest/gtest.h>

#include "session_fixture.h"

namespace ufhost {
namespace {

struct BadPartCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* title;
  std::string bytes;
  std::string message;
};

class BadPartFile : public ::testing::TestWithParam<BadPartCase> {};

TEST_P(BadPartFile, IsRefusedWithFileLineAndReason) {
  try {
    PartFile::parse(GetParam().bytes, "part.exp");
    FAIL() << "parsed";
  } catch (const PartFileError& error) {
    EXPECT_EQ(std::string(error.what()), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BadPartFile,
    ::testing::Values(
        BadPartCase{"NoEquals", "a=1\nwidth 12\n", "part.exp:2: expected '=' after the name width"},
        BadPartCase{"NoName", "a=1\n\n= 3\n",
                    "part.exp:3: expected an expression name (a letter, then letters, digits, "
                    "underscores or apostrophes) in a line of the form [unit] name = formula"},
        BadPartCase{"NameStartsWithDigit", "1a=1\n",
                    "part.exp:1: expected an expression name (a letter, then letters, digits, "
                    "underscores or apostrophes) in a line of the form [unit] name = formula"},
        BadPartCase{"BadCharacterInName", "p-1=1\n", "part.exp:1: expected '=' after the name p"},
        BadPartCase{"UnclosedUnit", "[MilliMeter p1=1\n",
                    "part.exp:1: unit opened with '[' is not closed with ']'"},
        BadPartCase{"Duplicate", "p1=1\nP1=2\r\np1 = 3\n",
                    "part.exp:3: expression p1 is already defined on line 1"},
        BadPartCase{"Nul", std::string("a=1\nb=\0\n", 8),
                    "part.exp:2: control character 0x00 (a part file holds text; only tabs and "
                    "line ends are allowed)"},
        BadPartCase{"LoneCarriageReturn", "a=1\rb=2\n",
                    "part.exp:1: control character 0x0D (a part file holds text; only tabs and "
                    "line ends are allowed)"},
        BadPartCase{"Escape", "// ok\n// \x1b[31m\n",
                    "part.exp:2: control character 0x1B (a part file holds text; only tabs and "
                    "line ends are allowed)"}),
    [](const auto& info) { return std::string(info.param.title); });

class PartFileTest : public standin::testing::SessionTest {};

TEST_F(PartFileTest, LoadsNamesUnitsAndFormulasInLineOrder) {
  PartFile file = PartFile::parse(
      "// c\n  [MilliMeter]  p2 =\t10 // ten\nwidth= p2*2\n\n[Degrees]a=\"x // y\"\n", "f.exp");
  tag_t part = file.load(model, "f");
  auto expressions = model.expressionsOf(part);
  // Stops the test on a wrong count, since the lines below index into the list.
  ASSERT_EQ(expressions.size(), 3u);
  EXPECT_EQ(file.expressionCount(), 3u);
  EXPECT_EQ(model.expressionName(expressions[0]), "p2");
  EXPECT_EQ(model.expressionUnit(expressions[0]), "MilliMeter");
  // The formula is everything after the = up to the line end, with its leading tab and trailing
  // comment, which lets render give the line back unchanged.
  EXPECT_EQ(model.expressionFormula(expressions[0]), "\t10 // ten");
  EXPECT_EQ(model.expressionName(expressions[1]), "width");
  EXPECT_EQ(model.expressionUnit(expressions[1]), "");
  EXPECT_EQ(model.expressionFormula(expressions[1]), " p2*2");
  EXPECT_EQ(model.expressionUnit(expressions[2]), "Degrees");
}

TEST_F(PartFileTest, RendersRenamedNamesAndReferencesAndNothingElse) {
  // Mixes what a rewrite could easily lose: a byte order mark, CRLF and LF line ends, odd spacing
  // and a last line without an end.
  std::string bytes =
      "\xEF\xBB\xBF// p2 in a comment\r\n [Inch]p2 = 1 // p2\r\n\tq\t=p2+\"p2\"+p22\nlast=p2";
  PartFile file = PartFile::parse(bytes, "f.exp");
  tag_t part = file.load(model, "f");
  EXPECT_EQ(file.render(model), bytes);

  model.rename(model.findExpression(part, "p2").value(), "p0");
  // The definition of p2 and its references in q and last change; the comments, the quoted "p2"
  // and the longer name p22 do not.
  EXPECT_EQ(
      file.render(model),
      "\xEF\xBB\xBF// p2 in a comment\r\n [Inch]p0 = 1 // p2\r\n\tq\t=p0+\"p2\"+p22\nlast=p0");
}

TEST_F(PartFileTest, EmptyAndCommentOnlyFilesHoldNoExpressions) {
  for (std::string bytes : {"", "\n", "// only\r\n  \t\n", "\xEF\xBB\xBF"}) {
    // Each pass loads a part under the same name f, so the model is emptied first.
    model.reset();
    PartFile file = PartFile::parse(bytes, "f.exp");
    tag_t part = file.load(model, "f");
    EXPECT_TRUE(model.expressionsOf(part).empty());
    EXPECT_EQ(file.render(model), bytes);
  }
}

}  // namespace
}  // namespace ufhost
