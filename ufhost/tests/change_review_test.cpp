/*
 * Checks how the outcome of a rename run becomes a report, from the small text helpers up to whole
 * CSV and HTML output. Parameterized tests pin down field quoting, markup escaping, the choice of
 * format from a path and the marking of changed formula pieces. The fixture tests then parse a
 * part file, load it into the session's model, rename or refuse expressions there and have
 * collectChanges build a ChangeReview from both. That review is checked directly or through
 * renderCsv and renderHtml. Loading has to come before the renames, which find their expressions
 * by the part's tag.
 */
#include "change_review.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "session_fixture.h"

namespace ufhost {
namespace {

struct TextCase {
  std::string text;
  std::string expected;
};

class CsvField : public ::testing::TestWithParam<TextCase> {};

TEST_P(CsvField, QuotesOnlyWhatNeedsItAndDoublesQuotes) {
  EXPECT_EQ(csvField(GetParam().text), GetParam().expected);
}

// Only the first character decides about the leading ', so p3-1 and a = behind a space stay as
// they are. The ' goes inside the quotes: =1,2 becomes '=1,2 and is wrapped because of its comma,
// while a leading tab gets the ' but no quotes.
INSTANTIATE_TEST_SUITE_P(
    Fields, CsvField,
    ::testing::Values(TextCase{"", ""}, TextCase{"p12*2", "p12*2"},
                      TextCase{"max(a, b)", "\"max(a, b)\""},
                      TextCase{"\"say \"\"hi\"\"\"", "\"\"\"say \"\"\"\"hi\"\"\"\"\"\"\""},
                      TextCase{"a\rb", "\"a\rb\""}, TextCase{"a\nb", "\"a\nb\""},
                      TextCase{"a\r\nb", "\"a\r\nb\""}, TextCase{"'<&>'", "'<&>'"},
                      // What a spreadsheet would evaluate is led by a ' and so stays text.
                      TextCase{"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
                      TextCase{"+p3", "'+p3"}, TextCase{"-p3*2", "'-p3*2"},
                      TextCase{"@SUM(A1)", "'@SUM(A1)"}, TextCase{"\tp3", "'\tp3"},
                      TextCase{"\rp3", "\"'\rp3\""}, TextCase{"=1,2", "\"'=1,2\""},
                      TextCase{"p3-1", "p3-1"}, TextCase{" =p3", " =p3"}));

class HtmlEscape : public ::testing::TestWithParam<TextCase> {};

TEST_P(HtmlEscape, LeavesNoMarkupCharacter) {
  EXPECT_EQ(htmlEscape(GetParam().text), GetParam().expected);
}

// Text that already holds an entity is escaped once more, so that the page shows it as it was
// typed. Bytes outside ASCII, here one UTF-8 character of two bytes, pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Texts, HtmlEscape,
    ::testing::Values(TextCase{"p0 + p1", "p0 + p1"},
                      TextCase{"\"</td><script>x()</script>\"",
                               "&quot;&lt;/td&gt;&lt;script&gt;x()&lt;/script&gt;&quot;"},
                      TextCase{"a&amp;b", "a&amp;amp;b"}, TextCase{"it's", "it&#39;s"},
                      TextCase{"\xC3\xA9", "\xC3\xA9"}));

struct FormatCase {
  std::string path;
  // Without a value, the path has to be refused with std::invalid_argument.
  std::optional<ReviewFormat> format;
};

class ReviewFormatFor : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ReviewFormatFor, FollowsTheSuffixOrNamesTheAcceptedOnes) {
  if (GetParam().format) {
    EXPECT_EQ(reviewFormatFor(GetParam().path), *GetParam().format);
    return;
  }
  try {
    reviewFormatFor(GetParam().path);
    FAIL() << "accepted " << GetParam().path;
  } catch (const std::invalid_argument& error) {
    std::string message = error.what();
    EXPECT_NE(message.find(GetParam().path + ":"), std::string::npos) << message;
    EXPECT_NE(message.find(".csv"), std::string::npos) << message;
    EXPECT_NE(message.find(".html"), std::string::npos) << message;
  }
}

// Case does not matter, and only the end of the path counts: dir.csv/review.Html is HTML despite
// its folder, review.csv.bak is refused, and so is csv, which has no dot.
INSTANTIATE_TEST_SUITE_P(
    Paths, ReviewFormatFor,
    ::testing::Values(FormatCase{"out/review.csv", ReviewFormat::csv},
                      FormatCase{"REVIEW.CSV", ReviewFormat::csv},
                      FormatCase{"review.html", ReviewFormat::html},
                      FormatCase{"dir.csv/review.Html", ReviewFormat::html},
                      FormatCase{"review.htm", std::nullopt}, FormatCase{"review.txt", std::nullopt},
                      FormatCase{"csv", std::nullopt}, FormatCase{"review.csv.bak", std::nullopt}));

// Puts brackets around each changed piece and joins all pieces, so one comparison checks both the
// marks and that no text of the formula got lost. Two changed pieces side by side would show as
// [a][b], not as [ab].
std::string marked(const std::vector<FormulaPiece>& pieces) {
  std::string text;
  for (const FormulaPiece& piece : pieces) {
    text += piece.changed ? "[" + std::string(piece.text) + "]" : std::string(piece.text);
  }
  return text;
}

struct FormulaCase {
  std::string before;
  std::string after;
  std::string markedBefore;
  std::string markedAfter;
};

class CompareFormulas : public ::testing::TestWithParam<FormulaCase> {};

TEST_P(CompareFormulas, MarksTheRenamedReferencesOnly) {
  FormulaDifference difference = compareFormulas(GetParam().before, GetParam().after);
  EXPECT_EQ(marked(difference.before), GetParam().markedBefore);
  EXPECT_EQ(marked(difference.after), GetParam().markedAfter);
}

// Names are compared as whole references, so p12 against p5 is marked although the lengths differ.
// The same name inside a string or after // is left unmarked. In a + 1 against a + 2 a number
// differs, not a reference, so the whole formula is marked.
INSTANTIATE_TEST_SUITE_P(
    Formulas, CompareFormulas,
    ::testing::Values(
        FormulaCase{"p12*2 + p3", "p5*2 + p3", "[p12]*2 + p3", "[p5]*2 + p3"},
        FormulaCase{"p3 + \"p3\" // p3", "p0 + \"p3\" // p3", "[p3] + \"p3\" // p3",
                    "[p0] + \"p3\" // p3"},
        FormulaCase{"p1*p2", "p2*p1", "[p1]*[p2]", "[p2]*[p1]"},
        FormulaCase{"width", "width", "width", "width"},
        // Not what a rename does: the whole formula is shown as changed.
        FormulaCase{"a + b", "a + b + c", "[a + b]", "[a + b + c]"},
        FormulaCase{"a + 1", "a + 2", "[a + 1]", "[a + 2]"}));

class ChangeReviewTest : public standin::testing::SessionTest {
 protected:
  // A part whose strings hold every character CSV and HTML treat specially.
  ChangeReview reviewOfHostilePart() {
    file = PartFile::parse(
        "// a part\n"
        "p7=1\n"
        "p9=p7 + 1 // was \"p7\", <see> & co\n"
        "note=\"p9, \"\"quoted\"\" <b>bold</b> & 'x'\" + p9\n"
        "kept=2\n"
        "p4=kept\n",
        "hostile.exp");
    tag_t part = file.load(model, "hostile");
    model.setWorkPart(part);
    model.rename(*model.findExpression(part, "p7"), "p0");
    model.rename(*model.findExpression(part, "p9"), "p1");
    // Recording a refusal leaves the expression under its old name; p2 appears only as the name it
    // was refused.
    model.recordRefusal(*model.findExpression(part, "p4"), "p2",
                        "cannot rename p4 to p2: the expression is locked");
    return collectChanges(file, model, part, completed);
  }

  // Read when reviewOfHostilePart collects the changes, so a test has to set it before that call.
  bool completed = true;

  // Starts as an empty part and is replaced before any changes are collected. As a member it
  // outlives the helper that fills it.
  PartFile file = PartFile::parse("", "empty.exp");
};

TEST_F(ChangeReviewTest, CollectsChangedAndRefusedLinesInFileOrder) {
  ChangeReview review = reviewOfHostilePart();
  EXPECT_EQ(review.part, "hostile");
  EXPECT_EQ(review.expressions, 5u);
  ASSERT_EQ(review.lines.size(), 4u);
  EXPECT_EQ(review.lines[0].line, 2u);
  EXPECT_EQ(review.lines[1].line, 3u);
  EXPECT_EQ(review.lines[1].newFormula, "p0 + 1 // was \"p7\", <see> & co");
  EXPECT_EQ(review.lines[2].line, 4u);
  // The expression note keeps its own name, but its formula refers to p9, so the rename of p9
  // rewrites it.
  EXPECT_FALSE(review.lines[2].renamed());
  EXPECT_TRUE(review.lines[2].rewritten());
  EXPECT_EQ(review.lines[3].line, 6u);
  EXPECT_TRUE(review.lines[3].refused());
  EXPECT_FALSE(review.lines[3].renamed());
  EXPECT_EQ(review.lines[3].refusedName, "p2");
}

TEST_F(ChangeReviewTest, EachRefusalHasItsRecordAndOnesOutsideTheFileComeLast) {
  file = PartFile::parse("p4=1\np6=p4\n", "two.exp");
  tag_t part = file.load(model, "two");
  tag_t other = model.addPart("other");
  tag_t elsewhere = model.addExpression(other, "p9", "1");
  // Recorded first on purpose: its record must still come last, since the file has no line for p9.
  model.recordRefusal(elsewhere, "p0", "locked");
  model.recordRefusal(*model.findExpression(part, "p6"), "p0", "first");
  model.recordRefusal(*model.findExpression(part, "p6"), "p1", "second");
  // Two refusals of p6 give two records, in the order they were recorded. The one from the other
  // part leaves its line and both formulas empty, and p4, neither renamed nor refused, has no
  // record.
  EXPECT_EQ(renderCsv(collectChanges(file, model, part, true)),
            "run,line,change,old name,new name,old formula,new formula,refused name,reason\r\n"
            "complete,2,refused,p6,p6,p4,p4,p0,first\r\n"
            "complete,2,refused,p6,p6,p4,p4,p1,second\r\n"
            "complete,,refused,p9,p9,,,p0,locked\r\n");
}

// Formulas that contain quotes show the doubling: the opening quote of note's string becomes
// three, one to open the field and two for itself, and each inner pair becomes four. Records
// without a refusal end in two empty fields.
TEST_F(ChangeReviewTest, CsvIsOneQuotedRecordPerLineWithCrlf) {
  EXPECT_EQ(renderCsv(reviewOfHostilePart()),
            "run,line,change,old name,new name,old formula,new formula,refused name,reason\r\n"
            "complete,2,renamed,p7,p0,1,1,,\r\n"
            "complete,3,renamed,p9,p1,\"p7 + 1 // was \"\"p7\"\", <see> & co\","
            "\"p0 + 1 // was \"\"p7\"\", <see> & co\",,\r\n"
            "complete,4,formula,note,note,\"\"\"p9, \"\"\"\"quoted\"\"\"\" <b>bold</b> & 'x'\"\" + p9\","
            "\"\"\"p9, \"\"\"\"quoted\"\"\"\" <b>bold</b> & 'x'\"\" + p1\",,\r\n"
            "complete,6,refused,p4,p4,kept,kept,p2,cannot rename p4 to p2: the expression is "
            "locked\r\n");
}

// A pass that ended before the model update saved none of its renames: the review says so.
TEST_F(ChangeReviewTest, AnIncompleteRunIsMarkedOnEveryRecordAndAtopThePage) {
  completed = false;
  ChangeReview review = reviewOfHostilePart();
  std::string csv = renderCsv(review);
  // The inner find gives the end of the header, the outer one the end of the first record; adding
  // 2 each time steps over the CRLF. The header and one record are compared.
  EXPECT_EQ(csv.substr(0, csv.find("\r\n", csv.find("\r\n") + 2) + 2),
            "run,line,change,old name,new name,old formula,new formula,refused name,reason\r\n"
            "incomplete,2,renamed,p7,p0,1,1,,\r\n");
  // The CRLF in front ties the search to the start of a record; a plain search for complete would
  // also match inside incomplete.
  EXPECT_EQ(csv.find("\r\ncomplete,"), std::string::npos) << csv;
  const std::string banner =
      "<p class=\"warning\" id=\"incomplete\">The run did not complete: the model was not "
      "updated and the part was not saved.";
  std::string html = renderHtml(review);
  ASSERT_NE(html.find(banner), std::string::npos);
  EXPECT_LT(html.find(banner), html.find("<p id=\"summary\">"));
  // Only the flag changes here, so the banner has to depend on it alone and not on the collected
  // lines.
  review.completed = true;
  EXPECT_EQ(renderHtml(review).find("id=\"incomplete\""), std::string::npos);
}

TEST_F(ChangeReviewTest, PageEscapesEveryTextAndMarksOnlyReferences) {
  std::string html = renderHtml(reviewOfHostilePart());
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_EQ(html.find("<see>"), std::string::npos);
  // The part's text holds an ampersand before a space twice, so an unescaped one would be found
  // here.
  EXPECT_EQ(html.find("& "), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;bold&lt;/b&gt; &amp; &#39;x&#39;"), std::string::npos);
  // The closing code tag right after the mark shows that this is the reference ending note's
  // formula, not the p9 inside its string.
  EXPECT_NE(html.find("<del>p9</del></code>"), std::string::npos);
  EXPECT_NE(html.find("<ins>p1</ins></code>"), std::string::npos);
  EXPECT_NE(html.find("<ins>p0</ins> + 1 // was &quot;p7&quot;"), std::string::npos);
  // The counts overlap: p9 is both renamed and rewritten. Renamed are p7 and p9, rewritten the
  // formulas of p9 and note, refused is p4.
  EXPECT_NE(html.find("<p id=\"summary\">hostile: renamed 2, formulas rewritten 2, refused 1, "
                      "expressions 5</p>"),
            std::string::npos);
  // The page has to stand alone, with no script and nothing that loads from or links to another
  // place.
  for (const char* outside : {"<script", "src=", "href=", "http:", "https:", "url("}) {
    EXPECT_EQ(html.find(outside), std::string::npos) << outside;
  }
}

}  // namespace
}  // namespace ufhost
