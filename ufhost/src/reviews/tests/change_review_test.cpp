/*
 * Fixes the exact text that the review code gives for CSV, HTML pages, unified diffs and the paths
 * in them. The plain text functions are run over tables of input and expected output. The review
 * itself is tested through a session: a part file is parsed and loaded into the model, renames and
 * refusals are applied there, and collectChanges compares the file as read with the model as it
 * then stands before a renderer turns the result into text. Many expectations hold whole records
 * or tags, so a change to an id, a separator or a column has to be made here as well.
 */
#include "change_review.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "session_fixture.h"

namespace ufhost {
namespace {

// One input and its exact output, shared by the CSV and the HTML escaping tests.
struct TextCase {
  std::string text;
  std::string expected;
};

class CsvField : public ::testing::TestWithParam<TextCase> {};

TEST_P(CsvField, QuotesOnlyWhatNeedsItAndDoublesQuotes) {
  EXPECT_EQ(csvField(GetParam().text), GetParam().expected);
}

// The leading ' and the quotes are decided separately. "=1,2" first becomes '=1,2 and is then
// quoted for its comma, so the ' stands inside the quotes; a leading tab gets the ' but no quotes,
// a leading CR gets both. " 2 = p3" stays as it is because its first character after the blank is
// 2, not the = further on.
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
                      TextCase{"p3-1", "p3-1"},
                      // Spreadsheets trim blanks before they look for a formula.
                      TextCase{" =1+1", "' =1+1"}, TextCase{" \t-p3", "' \t-p3"},
                      TextCase{"  @SUM(A1)", "'  @SUM(A1)"}, TextCase{"\n+1", "\"'\n+1\""},
                      TextCase{"\r\n =1", "\"'\r\n =1\""}, TextCase{" p3-1", " p3-1"},
                      TextCase{"   ", "   "}, TextCase{" 2 = p3", " 2 = p3"}));

class HtmlEscape : public ::testing::TestWithParam<TextCase> {};

TEST_P(HtmlEscape, LeavesNoMarkupCharacter) {
  EXPECT_EQ(htmlEscape(GetParam().text), GetParam().expected);
}

// The input counts as plain text even where it looks escaped, so "a&amp;b" gains a second "amp;".
// The & that escaping itself adds must not be escaped again: < becomes &lt; and not &amp;lt;. The
// two bytes of a UTF-8 letter pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Texts, HtmlEscape,
    ::testing::Values(TextCase{"p0 + p1", "p0 + p1"},
                      TextCase{"\"</td><script>x()</script>\"",
                               "&quot;&lt;/td&gt;&lt;script&gt;x()&lt;/script&gt;&quot;"},
                      TextCase{"a&amp;b", "a&amp;amp;b"}, TextCase{"it's", "it&#39;s"},
                      TextCase{"\xC3\xA9", "\xC3\xA9"}));

struct FormatCase {
  std::string path;
  // Empty for a path that must be refused with an exception.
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
    // Reached only when nothing was thrown. FAIL records a failure and leaves the test; an
    // exception of another type is not caught here, so it fails the test too.
    FAIL() << "accepted " << GetParam().path;
  } catch (const std::invalid_argument& error) {
    std::string message = error.what();
    // The path must be followed by a colon, so the message has to name the file at fault and not
    // only list the suffixes.
    EXPECT_NE(message.find(GetParam().path + ":"), std::string::npos) << message;
    EXPECT_NE(message.find(".csv"), std::string::npos) << message;
    EXPECT_NE(message.find(".html"), std::string::npos) << message;
    EXPECT_NE(message.find(".diff"), std::string::npos) << message;
  }
}

// Only the end of the path counts: the .csv of a folder does not decide for "dir.csv/review.Html",
// and "review.csv.bak" is refused although .csv occurs in it. "csv" without its dot is no suffix.
INSTANTIATE_TEST_SUITE_P(
    Paths, ReviewFormatFor,
    ::testing::Values(FormatCase{"out/review.csv", ReviewFormat::csv},
                      FormatCase{"REVIEW.CSV", ReviewFormat::csv},
                      FormatCase{"review.html", ReviewFormat::html},
                      FormatCase{"dir.csv/review.Html", ReviewFormat::html},
                      FormatCase{"review.diff", ReviewFormat::diff},
                      FormatCase{"out/Review.PATCH", ReviewFormat::diff},
                      FormatCase{"review.htm", std::nullopt},
                      FormatCase{"review.diff.orig", std::nullopt}, FormatCase{"review.txt", std::nullopt},
                      FormatCase{"csv", std::nullopt}, FormatCase{"review.csv.bak", std::nullopt}));

// Joins the pieces into one string with brackets around the changed ones, so a single comparison
// checks both the text and the flags. How unchanged text is cut does not show: two unchanged
// neighbours read the same as one piece.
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
  // The pieces are string views and own no text. The formulas passed in must outlive the result,
  // as the strings of the test parameter do here.
  FormulaDifference difference = compareFormulas(GetParam().before, GetParam().after);
  EXPECT_EQ(marked(difference.before), GetParam().markedBefore);
  EXPECT_EQ(marked(difference.after), GetParam().markedAfter);
}

// References are paired by position, not by name: in "p1*p2" against "p2*p1" both pairs differ, so
// both are marked. A p3 inside a string or after // is no reference and stays unmarked. "a + 1"
// against "a + 2" has equal references, but the text around them differs, which no rename causes,
// so the whole formula is marked.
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

// A review's first bytes: the UTF-8 byte-order mark Excel needs to read accents, then the
// header record.
const std::string kCsvHeader =
    "\xEF\xBB\xBFrun,line,change,old name,new name,old formula,new formula,refused name,reason\r\n";

// Holds the parsed file beside the session's model, because collectChanges needs both: the file
// gives the old names and formulas, the model the new ones.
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
    // A rename also rewrites the formulas that refer to the expression: this one turns p9's
    // formula into "p0 + 1", the next changes the last reference in note. The lookups go by
    // current name, so p9 must be found before it becomes p1.
    model.rename(*model.findExpression(part, "p7"), "p0");
    model.rename(*model.findExpression(part, "p9"), "p1");
    // Only records a refusal; p4 keeps its name and formula, so its line counts as refused but not
    // as renamed.
    model.recordRefusal(*model.findExpression(part, "p4"), "p2",
                        "cannot rename p4 to p2: the expression is locked");
    return collectChanges(file, model, part, completed);
  }

  // Read when reviewOfHostilePart collects the changes, so a test must set it before that call.
  bool completed = true;

  // An empty part to begin with; tests assign their own text before loading it.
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
  // note kept its name; it is listed only because the renamed p9 stands in its formula.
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
  // Recorded before the two refusals of p6, yet its record comes last, so the order of recording
  // does not decide. Having no line in the file, it gets an empty line field and empty formulas.
  model.recordRefusal(elsewhere, "p0", "locked");
  model.recordRefusal(*model.findExpression(part, "p6"), "p0", "first");
  model.recordRefusal(*model.findExpression(part, "p6"), "p1", "second");
  EXPECT_EQ(renderCsv(collectChanges(file, model, part, true)),
            kCsvHeader +
                "complete,2,refused,p6,p6,p4,p4,p0,first\r\n"
                "complete,2,refused,p6,p6,p4,p4,p1,second\r\n"
                "complete,,refused,p9,p9,,,p0,locked\r\n");
}

// Quoting doubles quotes that are already doubled: note's formula starts with a quote, which gives
// three in the record, one opening the field and two for the quote itself, and its ""quoted""
// comes out with four on either side. Several changes of one line share the third field, joined by
// "; ". A line without a refusal ends in two empty fields.
TEST_F(ChangeReviewTest, CsvIsOneQuotedRecordPerLineWithCrlf) {
  EXPECT_EQ(
      renderCsv(reviewOfHostilePart()),
      kCsvHeader +
          "complete,2,renamed,p7,p0,1,1,,\r\n"
          "complete,3,renamed; formula rewritten,p9,p1,\"p7 + 1 // was \"\"p7\"\", <see> & co\","
          "\"p0 + 1 // was \"\"p7\"\", <see> & co\",,\r\n"
          "complete,4,formula rewritten,note,note,\"\"\"p9, \"\"\"\"quoted\"\"\"\" <b>bold</b> & "
          "'x'\"\" + p9\","
          "\"\"\"p9, \"\"\"\"quoted\"\"\"\" <b>bold</b> & 'x'\"\" + p1\",,\r\n"
          "complete,6,refused,p4,p4,kept,kept,p2,cannot rename p4 to p2: the expression is "
          "locked\r\n");
}

// A pass that ended before the model update saved none of its renames: the review says so.
TEST_F(ChangeReviewTest, AnIncompleteRunIsMarkedOnEveryRecordAndAtopThePage) {
  completed = false;
  ChangeReview review = reviewOfHostilePart();
  std::string csv = renderCsv(review);
  // The inner find gives the end of the header and the outer one the end of the first record;
  // adding 2 keeps its CRLF, so exactly these two lines are compared.
  EXPECT_EQ(csv.substr(0, csv.find("\r\n", csv.find("\r\n") + 2) + 2),
            kCsvHeader + "incomplete,2,renamed,p7,p0,1,1,,\r\n");
  // The CRLF in the search ties the word to the start of a record; "complete," alone would also be
  // found inside "incomplete,".
  EXPECT_EQ(csv.find("\r\ncomplete,"), std::string::npos) << csv;
  const std::string banner =
      "<p class=\"warning\" id=\"incomplete\">The run did not complete: the model was not "
      "updated and the part was not saved.";
  std::string html = renderHtml(review);
  ASSERT_NE(html.find(banner), std::string::npos);
  EXPECT_LT(html.find(banner), html.find("<p id=\"summary\">"));
  // The same review drawn again with only this flag changed: the banner depends on the review, not
  // on the session.
  review.completed = true;
  EXPECT_EQ(renderHtml(review).find("id=\"incomplete\""), std::string::npos);
}

TEST_F(ChangeReviewTest, PageEscapesEveryTextAndMarksOnlyReferences) {
  std::string html = renderHtml(reviewOfHostilePart());
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_EQ(html.find("<see>"), std::string::npos);
  // An escaped & is followed by its entity's name, so an & before a blank can only be one that was
  // left raw.
  EXPECT_EQ(html.find("& "), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;bold&lt;/b&gt; &amp; &#39;x&#39;"), std::string::npos);
  // This is the reference at the end of note's formula. The p9 inside the string of the same
  // formula is not a reference and must not be marked.
  EXPECT_NE(html.find("<del>p9</del></code>"), std::string::npos);
  EXPECT_NE(html.find("<ins>p1</ins></code>"), std::string::npos);
  EXPECT_NE(html.find("<ins>p0</ins> + 1 // was &quot;p7&quot;"), std::string::npos);
  // Renamed are p7 and p9, rewritten are p9 and note, refused is p4. p9 counts in two of the
  // numbers, so they need not add up to the number of changed lines.
  EXPECT_NE(html.find("<p id=\"summary\">hostile: renamed 2, formulas rewritten 2, refused 1, "
                      "expressions 5</p>"),
            std::string::npos);
  // Each of these would load a script or lead outside the page, which has to work on its own.
  for (const char* outside : {"<script", "src=", "href=", "http:", "https:", "url("}) {
    EXPECT_EQ(html.find(outside), std::string::npos) << outside;
  }
}

TEST_F(ChangeReviewTest, PageRecordsThePartFileTheTimeAndTheProgram) {
  ChangeReview review = reviewOfHostilePart();
  // Set by hand, so the expected text does not depend on the clock. The time appears twice on the
  // page: as given in the datetime attribute, and with a blank and "UTC" for the reader.
  review.run = {"parts/<hostile>.exp", "2023-11-14T22:13:20Z", "ufhost (tarnwick) 1.0 (commit c0ffee)"};
  EXPECT_NE(renderHtml(review).find(
                "<p id=\"record\">Part file <code>parts/&lt;hostile&gt;.exp</code>, run at <time "
                "datetime=\"2023-11-14T22:13:20Z\">2023-11-14 22:13:20 UTC</time> by ufhost "
                "(tarnwick) 1.0 (commit c0ffee)</p>"),
            std::string::npos);
}

// Sets the variable for the whole process, or removes it when given null.
void setSourceDateEpoch(const char* value) {
#if defined(_WIN32)
  // On Windows an empty value removes the variable, which matches unsetenv below.
  _putenv_s("SOURCE_DATE_EPOCH", value ? value : "");
#else
  if (value) {
    setenv("SOURCE_DATE_EPOCH", value, 1);
  } else {
    unsetenv("SOURCE_DATE_EPOCH");
  }
#endif
}

TEST(RecordRun, TakesTheTimeFromSourceDateEpochWhenItHoldsANumber) {
  setSourceDateEpoch("1700000000");
  RunRecord pinned = recordRun("a.exp", "ufhost");
  setSourceDateEpoch("soon");
  RunRecord malformed = recordRun("a.exp", "ufhost");
  // Leaves the variable unset, both for the next call and for the tests that run later in this
  // process.
  setSourceDateEpoch(nullptr);
  RunRecord now = recordRun("a.exp", "ufhost");
  EXPECT_EQ(pinned.time, "2023-11-14T22:13:20Z");
  EXPECT_EQ(pinned.partFile, "a.exp");
  for (const RunRecord& clock : {malformed, now}) {
    // A date of 10 characters, the T, a time of 8 and the Z make 20. It is an ASSERT because
    // substr and back below rely on that length.
    ASSERT_EQ(clock.time.size(), 20u) << clock.time;
    // Years of four digits compare correctly as text. The pinned time lies in 2023, so this also
    // shows that it was not used again.
    EXPECT_GE(clock.time.substr(0, 4), "2024") << clock.time;
    EXPECT_EQ(clock.time.substr(10, 1), "T");
    EXPECT_EQ(clock.time.back(), 'Z');
  }
}

TEST_F(ChangeReviewTest, NamesTheNumbersTheRefusalsLeftUnusedOnce) {
  file = PartFile::parse("p4=1\np6=p4\np8=2\n", "three.exp");
  tag_t part = file.load(model, "three");
  tag_t other = model.addPart("other");
  // The refusals name p1, p1, p0 and p2 in this order. The second p1 is not repeated and p0 drops
  // out because p4 takes it below, which leaves p1 and p2.
  model.recordRefusal(model.addExpression(other, "p9", "1"), "p1", "locked");
  model.recordRefusal(*model.findExpression(part, "p6"), "p1", "first");
  model.recordRefusal(*model.findExpression(part, "p6"), "p0", "second");
  model.recordRefusal(*model.findExpression(part, "p8"), "p2", "third");
  // A number refused to one expression and then given to another is used.
  model.rename(*model.findExpression(part, "p4"), "p0");
  ChangeReview review = collectChanges(file, model, part, true);
  EXPECT_EQ(review.unusedNames, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_NE(renderHtml(review).find("<p id=\"unused\">Left unused after the refusals: "
                                    "<code>p1</code>, <code>p2</code></p>"),
            std::string::npos);
}

TEST_F(ChangeReviewTest, RewrittenFormulasShowTheOldAndTheNewName) {
  std::string html = renderHtml(reviewOfHostilePart());
  EXPECT_NE(html.find("<tr><td class=\"line\">3</td><td><code>p9</code></td><td><code>p1</code>"
                      "</td><td><code><del>p7</del> + 1"),
            std::string::npos)
      << html;
  // A line whose name stayed the same shows that name in both name columns.
  EXPECT_NE(html.find("<tr><td class=\"line\">4</td><td><code>note</code></td><td><code>note"
                      "</code></td><td><code>"),
            std::string::npos);
}

TEST_F(ChangeReviewTest, LongTablesStartCollapsedShortOnesOpen) {
  std::string text;
  for (int i = 1; i <= 101; ++i) text += "p" + std::to_string(i) + "=1\n";
  file = PartFile::parse(text, "long.exp");
  tag_t part = file.load(model, "long");
  // Going upwards, each target name is free when it is needed: p1 moves to p0, then p2 can take
  // p1.
  for (int i = 1; i <= 101; ++i) {
    model.rename(*model.findExpression(part, "p" + std::to_string(i)), "p" + std::to_string(i - 1));
  }
  std::string html = renderHtml(collectChanges(file, model, part, true));
  EXPECT_NE(html.find("<details id=\"renames-section\">\n<summary><h2>Renames (101)</h2></summary>"),
            std::string::npos);
  // One rename fewer fits the open table.
  model.rename(*model.findExpression(part, "p100"), "p101");
  // After the loop, the expression read as p101 is called p100, so this rename gives it back its
  // first name. The review compares the file with the final state and not with the list of
  // renames, so 100 remain, and the table starts open.
  html = renderHtml(collectChanges(file, model, part, true));
  EXPECT_NE(html.find("<details id=\"renames-section\" open>\n<summary><h2>Renames (100)</h2>"),
            std::string::npos);
  EXPECT_NE(html.find("<p class=\"none\" id=\"formulas\">No formula was rewritten.</p>"),
            std::string::npos);
}

struct DiffCase {
  std::string name;
  std::string before;
  std::string after;
  std::string expected;
};

// GoogleTest finds this by argument lookup and uses it to print the parameter. PrintToString shows
// strings with escapes, so CR, LF and a byte order mark can be seen.
void PrintTo(const DiffCase& diff, std::ostream* out) {
  *out << ::testing::PrintToString(diff.before) << " to " << ::testing::PrintToString(diff.after);
}

class UnifiedDiff : public ::testing::TestWithParam<DiffCase> {};

TEST_P(UnifiedDiff, GivesTheChangedLinesWithThreeOfContext) {
  EXPECT_EQ(unifiedDiff(GetParam().name, GetParam().before, GetParam().after),
            GetParam().expected);
}

// Lines "l1" to "l20", LF-ended, those numbered in `changed` ending in "x" instead.
std::string numberedLines(std::initializer_list<int> changed) {
  std::string text;
  for (int i = 1; i <= 20; ++i) {
    bool isChanged = std::find(changed.begin(), changed.end(), i) != changed.end();
    text += "l" + std::to_string(i) + (isChanged ? "x\n" : "\n");
  }
  return text;
}

// The lines of `text` from `first` to `last` (from 1), each led by `mark`.
std::string marked(char mark, const std::string& text, int first, int last) {
  std::string lines;
  std::size_t at = 0;
  for (int i = 1; i <= last; ++i) {
    // One past the LF, so the line keeps its end. The text must hold at least `last` lines ended
    // by LF: without one, find gives npos, and adding 1 wraps it to 0.
    std::size_t end = text.find('\n', at) + 1;
    if (i >= first) lines += mark + text.substr(at, end - at);
    at = end;
  }
  return lines;
}

const std::string kHeader = "--- a/x.exp\n+++ b/x.exp\n";
const std::string kLines = numberedLines({});

INSTANTIATE_TEST_SUITE_P(
    Texts, UnifiedDiff,
    ::testing::Values(
        DiffCase{"x.exp", "a=1\n", "a=1\n", ""}, DiffCase{"x.exp", "", "", ""},
        // Each line keeps its line end and the byte order mark stays in the first line.
        DiffCase{"x.exp", "\xEF\xBB\xBF" "a=1\r\nb=2\r\nc=3\r\np4=4\r\nd=5\r\n",
                 "\xEF\xBB\xBF" "a=1\r\nb=2\r\nc=3\r\np0=4\r\nd=5\r\n",
                 kHeader + "@@ -1,5 +1,5 @@\n \xEF\xBB\xBF" "a=1\r\n b=2\r\n c=3\r\n-p4=4\r\n"
                           "+p0=4\r\n d=5\r\n"},
        DiffCase{"x.exp", "a=1\np3=2", "a=1\np0=2",
                 kHeader + "@@ -1,2 +1,2 @@\n a=1\n-p3=2\n\\ No newline at end of file\n"
                           "+p0=2\n\\ No newline at end of file\n"},
        DiffCase{"x.exp", "p3=1\na\nb\nc\nd", "p0=1\na\nb\nc\nd",
                 kHeader + "@@ -1,4 +1,4 @@\n-p3=1\n+p0=1\n a\n b\n c\n"},
        DiffCase{"x.exp", "p3=1\na\nb\nc", "p0=1\na\nb\nc",
                 kHeader + "@@ -1,4 +1,4 @@\n-p3=1\n+p0=1\n a\n b\n c\n\\ No newline at end of file\n"},
        // Six unchanged lines between two changes: their contexts meet in one hunk.
        DiffCase{"x.exp", kLines, numberedLines({5, 12}),
                 kHeader + "@@ -2,14 +2,14 @@\n" + marked(' ', kLines, 2, 4) + "-l5\n+l5x\n" +
                     marked(' ', kLines, 6, 11) + "-l12\n+l12x\n" + marked(' ', kLines, 13, 15)},
        // Seven: two hunks.
        DiffCase{"x.exp", kLines, numberedLines({1, 2, 10, 20}),
                 kHeader + "@@ -1,5 +1,5 @@\n-l1\n-l2\n+l1x\n+l2x\n" + marked(' ', kLines, 3, 5) +
                     "@@ -7,7 +7,7 @@\n" + marked(' ', kLines, 7, 9) + "-l10\n+l10x\n" +
                     marked(' ', kLines, 11, 13) + "@@ -17,4 +17,4 @@\n" +
                     marked(' ', kLines, 17, 19) + "-l20\n+l20x\n"},
        // Sides of different lengths: the longer one's extra lines are changes.
        DiffCase{"x.exp", "a\nb\n", "a\n", kHeader + "@@ -1,2 +1 @@\n a\n-b\n"},
        DiffCase{"x.exp", "", "x\n", kHeader + "@@ -0,0 +1 @@\n+x\n"},
        // File names as git writes them, which patch reads back whole.
        DiffCase{"my part.exp", "a\n", "b\n",
                 "--- a/my part.exp\t\n+++ b/my part.exp\t\n@@ -1 +1 @@\n-a\n+b\n"},
        DiffCase{"Zahnrad-\xC3\xA4 \"1\".exp", "a\n", "b\n",
                 "--- \"a/Zahnrad-\\303\\244 \\\"1\\\".exp\"\t\n"
                 "+++ \"b/Zahnrad-\\303\\244 \\\"1\\\".exp\"\t\n@@ -1 +1 @@\n-a\n+b\n"}));

TEST_F(ChangeReviewTest, PartDiffGoesFromTheFileAsReadToTheFileAsSaved) {
  file = PartFile::parse("\xEF\xBB\xBFp4=1\r\np6=p4", "plate.exp");
  tag_t part = file.load(model, "plate");
  // One rename changes both lines, the name in the first and the formula in the second. They are
  // neighbours, so both removed lines come before both added ones. The byte order mark, the CRLF
  // and the missing last newline are kept on each side.
  model.rename(*model.findExpression(part, "p4"), "p0");
  EXPECT_EQ(
      renderPartDiff("parts/plate.exp", file, model, true),
      "--- a/parts/plate.exp\n+++ b/parts/plate.exp\n@@ -1,2 +1,2 @@\n-\xEF\xBB\xBFp4=1\r\n-p6=p4\n"
      "\\ No newline at end of file\n+\xEF\xBB\xBFp0=1\r\n+p6=p0\n"
      "\\ No newline at end of file\n");
  // A run that did not complete saved nothing; its diff says so and holds no change.
  EXPECT_EQ(renderPartDiff("parts/plate.exp", file, model, false).find("---"), std::string::npos);
}

struct DiffPathCase {
  std::string path;
  std::string expected;
};

class DiffPath : public ::testing::TestWithParam<DiffPathCase> {};

// The run ran in /run, which the shell names /home/me/run.
TEST_P(DiffPath, NamesThePartRelativeToTheFolderTheRunRanIn) {
  // The second folder ends in a slash and the first does not; both must match.
  EXPECT_EQ(diffPathOf(GetParam().path, {"/run", "/home/me/run/"}), GetParam().expected);
}

// A folder matches by whole steps: /runner only starts with the same letters as /run and stays
// absolute. "." and empty steps are dropped even from a path elsewhere, but ".." is never folded
// into the step before it. So /run/../a.exp loses the folder and becomes ../a.exp, which still
// leads out of it.
INSTANTIATE_TEST_SUITE_P(
    Paths, DiffPath,
    ::testing::Values(DiffPathCase{"a.exp", "a.exp"}, DiffPathCase{"sub/a.exp", "sub/a.exp"},
                      // Steps that change nothing, which git apply refuses.
                      DiffPathCase{"./sub/./a.exp", "sub/a.exp"},
                      DiffPathCase{"sub//deeper///a.exp", "sub/deeper/a.exp"},
                      // Within the folder, by either of its names.
                      DiffPathCase{"/run/sub/a.exp", "sub/a.exp"},
                      DiffPathCase{"/home/me/run//a.exp", "a.exp"},
                      // Outside it: kept so, for patch and git apply to refuse.
                      DiffPathCase{"../a.exp", "../a.exp"},
                      DiffPathCase{"sub/../a.exp", "sub/../a.exp"},
                      DiffPathCase{"/runner/a.exp", "/runner/a.exp"},
                      DiffPathCase{"/elsewhere/./a.exp", "/elsewhere/a.exp"},
                      DiffPathCase{"/run/../a.exp", "../a.exp"}));

}  // namespace
}  // namespace ufhost
