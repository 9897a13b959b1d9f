#include "part_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "session_fixture.h"

namespace ufhost {
namespace {

struct BadPartCase {
  const char* title;
  std::string bytes;
  std::string message;
};

class BadPartFile : public ::testing::TestWithParam<BadPartCase> {};

TEST_P(BadPartFile, IsRefusedAsACompilerReports) {
  try {
    standin::HostModel model;
    PartFile::parse(GetParam().bytes, "part.exp").load(model, "part");
    FAIL() << "loaded";
  } catch (const PartFileError& error) {
    EXPECT_EQ(std::string(error.what()), GetParam().message);
  }
}

const std::string kNameExpected =
    "expected an expression name (a letter, then letters, digits, underscores or apostrophes) "
    "in a line of the form [unit] name = formula\n";
const std::string kControl = " (a part file holds text; only tabs and line ends are allowed)\n";
const std::string kNotAscii =
    "hint: a name holds only ASCII letters, digits, underscores and apostrophes; ";
const std::string kUtf16 =
    "part.exp:1:1: the file is UTF-16 text; a part file is UTF-8 or ASCII\n"
    "hint: save it as UTF-8 in the editor that wrote it";

INSTANTIATE_TEST_SUITE_P(
    Lines, BadPartFile,
    ::testing::Values(
        BadPartCase{"NoEquals", "a=1\nwidth 12\n",
                    "part.exp:2:7: expected '=' after the name width\nwidth 12\n      ^"},
        BadPartCase{"NoName", "a=1\n\n= 3\n", "part.exp:3:1: " + kNameExpected + "= 3\n^"},
        BadPartCase{"NameStartsWithDigit", "1a=1\n", "part.exp:1:1: " + kNameExpected + "1a=1\n^"},
        BadPartCase{"BadCharacterInName", "p-1=1\n",
                    "part.exp:1:2: expected '=' after the name p\np-1=1\n ^"},
        BadPartCase{"UnclosedUnit", "  [MilliMeter p1=1\n",
                    "part.exp:1:3: unit opened with '[' is not closed with ']'\n"
                    "  [MilliMeter p1=1\n  ^"},
        BadPartCase{"Duplicate", "p1=1\nP1=2\r\n\tp1 = 3\n",
                    "part.exp:3:2: expression p1 is already defined on line 1\n\tp1 = 3\n\t^"},
        BadPartCase{"DuplicateAfterKeptLines", "\xEF\xBB\xBF// a\n\nq=1\np1=1\n// q\r\nq = 2\n",
                    "part.exp:6:1: expression q is already defined on line 3\nq = 2\n^"},
        BadPartCase{"BrokenLineAfterDuplicate", "p1=1\np1=2\nwidth 12\n",
                    "part.exp:3:7: expected '=' after the name width\nwidth 12\n      ^"},
        BadPartCase{"BrokenCommentAfterLastExpression", "a=1\n// \x01\n",
                    "part.exp:2:4: control character 0x01" + kControl + "// ?\n   ^"},
        BadPartCase{"Nul", std::string("a=1\nb=\0\n", 8),
                    "part.exp:2:3: control character 0x00" + kControl + "b=?\n  ^"},
        BadPartCase{"LoneCarriageReturn", "a=1\rb=2\n",
                    "part.exp:1:4: control character 0x0D" + kControl + "a=1?b=2\n   ^"},
        BadPartCase{"EscapeIsNotEchoed", "// ok\n// \x1b[31m\n",
                    "part.exp:2:4: control character 0x1B" + kControl + "// ?[31m\n   ^"},
        BadPartCase{"HashComment", "a=1\n  # width\n",
                    "part.exp:2:3: " + kNameExpected +
                        "  # width\n  ^\nhint: '#' does not start a comment in a part file; "
                        "'//' does"},
        BadPartCase{"LetterOutsideAsciiFirst", "\xC3\xA9p=1\n",
                    "part.exp:1:1: " + kNameExpected + "\xC3\xA9p=1\n^\n" + kNotAscii +
                        "'\xC3\xA9' is not ASCII"},
        BadPartCase{"LetterOutsideAsciiWithin", "l\xC3\xA4ngd\xC3\xA4=2\n",
                    "part.exp:1:2: expected '=' after the name l\nl\xC3\xA4ngd\xC3\xA4=2\n ^\n" +
                        kNotAscii + "'\xC3\xA4' is not ASCII"},
        BadPartCase{"ColumnCountsCharacters", "x=\"\xC3\xA4\"\ny\xE2\x82\xAC=1\n",
                    "part.exp:2:2: expected '=' after the name y\ny\xE2\x82\xAC=1\n ^\n" +
                        kNotAscii + "'\xE2\x82\xAC' is not ASCII"},
        BadPartCase{"LongLineIsCut", "p1=" + std::string(300, '1') + "\x01" + std::string(300, '2'),
                    "part.exp:1:304: control character 0x01" + kControl + "..." +
                        std::string(80, '1') + "?" + std::string(79, '2') + "...\n" +
                        std::string(83, ' ') + "^"},
        BadPartCase{"Utf16LittleEndianMark", std::string("\xFF\xFEp\0=\0001\0", 8), kUtf16},
        BadPartCase{"Utf16BigEndianMark", std::string("\xFE\xFF\0p\0=\0001", 8), kUtf16},
        BadPartCase{"Utf16WithoutMark", std::string("p\0001\0=\0001\0\n\0", 10), kUtf16}),
    [](const auto& info) { return std::string(info.param.title); });

// A control character is found wherever it stands among the bytes a line is scanned by at
// once; tabs beside it and letters outside ASCII are text.
TEST(PartFileControlCharacters, AreFoundAtEveryPlaceInALine) {
  for (std::string filler : {"a", "\t", "\xC3\xA4"}) {
    for (char control : {'\x01', '\x1F', '\x7F', '\r'}) {
      for (std::size_t before = 0; before < 40; ++before) {
        std::string line;
        for (std::size_t i = 0; i < before; ++i) line += filler;
        std::string bytes = "a=1\n" + line + control + filler + filler + "\n";
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned char>(control));
        std::string expected =
            "part.exp:2:" + std::to_string(before + 1) + ": control character " + code + " (";
        try {
          standin::HostModel model;
          PartFile::parse(bytes, "part.exp").load(model, "part");
          ADD_FAILURE() << "loaded " << testing::PrintToString(bytes);
        } catch (const PartFileError& error) {
          EXPECT_TRUE(std::string_view(error.what()).starts_with(expected))
              << error.what() << "\nexpected: " << expected;
        }
      }
    }
  }
}

class PartFileTest : public standin::testing::SessionTest {};

TEST_F(PartFileTest, LongLinesOfTabsAndLettersOutsideAsciiAreText) {
  std::string formula = "\t\"";
  for (int i = 0; i < 40; ++i) formula += "\xC3\xA4\t";
  formula += "\"";
  std::string bytes = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\tlength =" + formula + "\r\n";
  PartFile file = PartFile::parse(bytes, "f.exp");
  tag_t part = file.load(model, "f");
  ASSERT_EQ(model.expressionsOf(part).size(), 1u);
  EXPECT_EQ(model.expressionFormula(model.expressionsOf(part)[0]), formula);
  EXPECT_EQ(file.render(model), bytes);
}

// Room is made for the lines that may hold an expression before they are read: wherever the
// line ends fall among the bytes scanned at once, every expression is taken.
TEST_F(PartFileTest, TakesEveryExpressionWhereverItsLineEnds) {
  const std::vector<std::string> keptLines = {"\n", "\r\n", " \t\n", "// c\n", "  // c\r\n"};
  for (std::size_t length = 0; length < 20; ++length) {
    std::string bytes;
    std::size_t expressions = 0;
    for (std::size_t i = 0; i < 40; ++i) {
      if (i % 3 == 1) {
        bytes += keptLines[(i + length) % keptLines.size()];
        continue;
      }
      bytes += (i % 2 ? "  e" : "[mm] e") + std::to_string(i) + "=" + std::string(length, '1') +
               (i % 5 ? "\n" : "\r\n");
      ++expressions;
    }
    for (const std::string& end : {std::string(), std::string("e99=1")}) {
      standin::HostModel session;
      PartFile file = PartFile::parse(bytes + end, "f.exp");
      tag_t part = file.load(session, "f");
      std::size_t expected = expressions + (end.empty() ? 0 : 1);
      EXPECT_EQ(file.expressionCount(), expected) << length;
      EXPECT_EQ(session.expressionsOf(part).size(), expected) << length;
    }
  }
}

TEST_F(PartFileTest, LoadsNamesUnitsAndFormulasInLineOrder) {
  PartFile file = PartFile::parse(
      "// c\n  [MilliMeter]  p2 =\t10 // ten\nwidth= p2*2\n\n[Degrees]a=\"x // y\"\n", "f.exp");
  tag_t part = file.load(model, "f");
  auto expressions = model.expressionsOf(part);
  ASSERT_EQ(expressions.size(), 3u);
  EXPECT_EQ(file.expressionCount(), 3u);
  EXPECT_EQ(model.expressionName(expressions[0]), "p2");
  EXPECT_EQ(model.expressionUnit(expressions[0]), "MilliMeter");
  EXPECT_EQ(model.expressionFormula(expressions[0]), "\t10 // ten");
  EXPECT_EQ(model.expressionName(expressions[1]), "width");
  EXPECT_EQ(model.expressionUnit(expressions[1]), "");
  EXPECT_EQ(model.expressionFormula(expressions[1]), " p2*2");
  EXPECT_EQ(model.expressionUnit(expressions[2]), "Degrees");
}

TEST_F(PartFileTest, RendersRenamedNamesAndReferencesAndNothingElse) {
  std::string bytes =
      "\xEF\xBB\xBF// p2 in a comment\r\n [Inch]p2 = 1 // p2\r\n\tq\t=p2+\"p2\"+p22\nlast=p2";
  PartFile file = PartFile::parse(bytes, "f.exp");
  tag_t part = file.load(model, "f");
  EXPECT_EQ(file.render(model), bytes);

  model.rename(model.findExpression(part, "p2").value(), "p0");
  EXPECT_EQ(
      file.render(model),
      "\xEF\xBB\xBF// p2 in a comment\r\n [Inch]p0 = 1 // p2\r\n\tq\t=p0+\"p2\"+p22\nlast=p0");
}

// Only the lines a rename changed are written anew, whatever stands around them: empty
// formulas, a last line without a line end, and runs of unchanged lines longer than the
// pieces the file is handed out in.
TEST_F(PartFileTest, RendersChangedLinesAmongLongRunsOfUnchangedOnes) {
  // Lines of names from `prefix`, each naming `referred`, more than a few mebibytes of them.
  auto filler = [](const std::string& prefix, const std::string& referred) {
    std::string lines;
    for (int i = 0; i < 100'000; ++i) {
      lines += "[mm] " + prefix + std::to_string(i) + " = 2 * " + referred + " // p1\n";
    }
    return lines;
  };
  std::string bytes =
      "p1 =\n" + filler("v", "p1") + "p7 =  \r\nz = p7\n" + filler("w", "q") + "y = p1 + p7";
  PartFile file = PartFile::parse(bytes, "f.exp");
  tag_t part = file.load(model, "f");
  model.rename(model.findExpression(part, "p1").value(), "p0");
  model.rename(model.findExpression(part, "p7").value(), "p1");
  EXPECT_EQ(file.render(model),
            "p0 =\n" + filler("v", "p0") + "p1 =  \r\nz = p1\n" + filler("w", "q") + "y = p0 + p1");
  model.rename(model.findExpression(part, "p1").value(), "p7");
  model.rename(model.findExpression(part, "p0").value(), "p1");
  EXPECT_TRUE(file.rendersAsRead(model));
}

// A name is found from its formula however long it is and however far before its '=' it
// stands, at each side of the bounds the session keeps it near its formula within; renamed,
// it is written in its place.
TEST_F(PartFileTest, RendersRenamedNamesOfAnyLengthAndDistanceFromTheirFormulas) {
  struct Line {
    std::string name;
    std::size_t blanks;  // between the name and its '='
  };
  const std::vector<Line> lines = {
      {"p1", 1},
      {"q" + std::string(253, 'a'), 0},
      {"r" + std::string(254, 'a'), 0},
      {"s", 254},
      {"t", 255},
      {"u" + std::string(299, 'b'), 300},
      {"p2", 0},
  };
  auto fileOf = [&](const std::vector<std::string>& names) {
    std::string bytes;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string formula = i == 0 ? "1" : names[i - 1] + " + 1";
      bytes += names[i] + std::string(lines[i].blanks, ' ') + "=" + formula + " // " +
               lines[i].name + "\n";
    }
    return bytes;
  };
  std::vector<std::string> names, renamed;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    names.push_back(lines[i].name);
    renamed.push_back(i % 2 ? "n" + std::to_string(i)
                            : "m" + std::string(280, 'c') + std::to_string(i));
  }
  PartFile file = PartFile::parse(fileOf(names), "f.exp");
  tag_t part = file.load(model, "f");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(model.findExpression(part, names[i]), file.expressionLines()[i].expression);
    model.rename(model.findExpression(part, names[i]).value(), renamed[i]);
  }
  // The comments hold the names as they were.
  EXPECT_EQ(file.render(model), fileOf(renamed));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    model.rename(model.findExpression(part, renamed[i]).value(), names[i]);
  }
  EXPECT_TRUE(file.rendersAsRead(model));
}

TEST_F(PartFileTest, EmptyAndCommentOnlyFilesHoldNoExpressions) {
  for (std::string bytes : {"", "\n", "// only\r\n  \t\n", "\xEF\xBB\xBF"}) {
    model.reset();
    PartFile file = PartFile::parse(bytes, "f.exp");
    tag_t part = file.load(model, "f");
    EXPECT_TRUE(model.expressionsOf(part).empty());
    EXPECT_EQ(file.render(model), bytes);
  }
}

// Each expression's line number counts every line before it, runs of blank and comment lines
// and CRLF ends included.
TEST_F(PartFileTest, NumbersExpressionLinesAsAnEditorDoes) {
  struct Case {
    std::string bytes;
    std::vector<std::size_t> numbers;
  };
  for (const Case& c : {Case{"p3=1\np4=2\n", {1, 2}}, Case{"// a\n// b\n\np3=1\n", {4}},
                        Case{"\xEF\xBB\xBF\n\n  \t\np3=1\r\n// x\r\n\r\np4=p3\n// end\n\n", {4, 7}},
                        Case{"p3=1\n//\n//\n//\np4=2", {1, 5}}}) {
    PartFile file = PartFile::parse(c.bytes, "f.exp");
    std::vector<std::size_t> numbers;
    for (const auto& line : file.expressionLines()) numbers.push_back(line.number);
    EXPECT_EQ(numbers, c.numbers) << c.bytes;
  }
}

TEST_F(PartFileTest, ExpressionLinesAreTheSessionsExpressionsOnceLoaded) {
  PartFile file = PartFile::parse("// c\np3=1\n\n[mm] q=p3\nr = q\n", "f.exp");
  std::vector<tag_t> before;
  for (const auto& line : file.expressionLines()) before.push_back(line.expression);
  EXPECT_EQ(before, std::vector<tag_t>(3, NULL_TAG));

  model.addPart("other");
  tag_t part = file.load(model, "f");
  std::vector<tag_t> after;
  for (const auto& line : file.expressionLines()) {
    after.push_back(line.expression);
    EXPECT_EQ(model.expressionName(line.expression), line.name);
  }
  EXPECT_EQ(after, model.expressionsOf(part));
}

}  // namespace
}  // namespace ufhost
