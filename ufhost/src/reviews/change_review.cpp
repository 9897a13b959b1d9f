/*
 * Compares a part file as it was read with the host model after a run, and writes the differences
 * as CSV, an HTML page or a unified diff. collectChanges gathers changed and refused expressions
 * into a ChangeReview, which renderCsv and renderHtml turn into text. The diff takes another path:
 * renderPartDiff compares the file's bytes with the file rendered from the model, so it needs no
 * ChangeReview. collectChanges leaves the review's run record alone; the caller has to fill it,
 * for instance from recordRun, before renderHtml prints it.
 */
#include "change_review.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "formula.h"
#include "numbers.h"
#include "same_file.h"

namespace ufhost {

RunRecord recordRun(std::string partFile, std::string program) {
  std::time_t now = std::time(nullptr);
  // SOURCE_DATE_EPOCH is the usual way to fix the time for reproducible output. A value that does
  // not parse leaves the clock's time in place.
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) {
    if (std::optional<long> seconds = parseWholeNumber(epoch, 0)) {
      now = static_cast<std::time_t>(*seconds);
    }
  }
  // Starts empty, so the record has an empty time if gmtime cannot convert the value.
  char time[32] = "";
  if (const std::tm* utc = std::gmtime(&now)) {
    std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%SZ", utc);
  }
  return {std::move(partFile), time, std::move(program)};
}

// Must be called after the run, as the model supplies the new names and formulas and the file the
// old ones. Refusals are first grouped by expression, then joined to the file's lines in file
// order; those that match no expression come last.
ChangeReview collectChanges(const PartFile& file, const standin::HostModel& model, tag_t part,
                            bool completed) {
  ChangeReview review;
  review.part = model.partName(part);
  review.expressions = file.expressionCount();
  review.completed = completed;
  // A refused expression keeps its name, so the name finds it after the run.
  std::unordered_map<tag_t, std::vector<const standin::Refusal*>> refusalsOf;
  std::vector<const standin::Refusal*> refusalsWithoutLine;
  for (const standin::Refusal& refusal : model.refusals()) {
    // The lookup is by the name the refusal gives. Refusals are collected in a list for each
    // expression, so a second one for the same expression does not replace the first.
    if (auto expression = model.findExpression(part, refusal.expression)) {
      refusalsOf[*expression].push_back(&refusal);
    } else {
      refusalsWithoutLine.push_back(&refusal);
    }
  }
  // Takes the line by value, because one changed line may be copied into several records that
  // differ only in their refusal.
  auto addRefusal = [&](ChangedLine line, const standin::Refusal& refusal) {
    line.refusedName = refusal.target;
    line.refusalReason = refusal.reason;
    review.lines.push_back(std::move(line));
  };
  for (const PartFile::ExpressionLine& line : file.expressionLines()) {
    const std::string name(model.expressionName(line.expression));
    std::string formula = model.expressionFormula(line.expression);
    auto refusals = refusalsOf.find(line.expression);
    bool refused = refusals != refusalsOf.end();
    // A refused expression often has its old name and formula still, so it would look unchanged;
    // the refusal alone is enough to list it.
    if (name == line.name && formula == line.formula && !refused) continue;
    ChangedLine changed{line.number, std::string(line.name), name, std::string(line.formula),
                        std::move(formula), "", ""};
    if (!refused) {
      review.lines.push_back(std::move(changed));
      continue;
    }
    // One record for each refusal, should the host have refused more than one.
    for (const standin::Refusal* refusal : refusals->second) addRefusal(changed, *refusal);
  }
  for (const standin::Refusal* refusal : refusalsWithoutLine) {
    addRefusal({0, refusal->expression, refusal->expression, "", "", "", ""}, *refusal);
  }
  // A refused name counts as unused only if no expression of the part bears it after the run. The
  // set keeps a name refused several times from being listed twice, and the list follows the order
  // of the refusals.
  std::unordered_set<std::string_view> named;
  for (const standin::Refusal& refusal : model.refusals()) {
    if (!model.findExpression(part, refusal.target) && named.insert(refusal.target).second) {
      review.unusedNames.push_back(refusal.target);
    }
  }
  return review;
}

// Only the path's characters are folded to lower case, so PART.CSV matches, but each suffix passed
// to endsWith must itself be in lower case.
ReviewFormat reviewFormatFor(std::string_view path) {
  auto endsWith = [&](std::string_view suffix) {
    return path.size() >= suffix.size() &&
           std::equal(suffix.begin(), suffix.end(), path.end() - suffix.size(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
  };
  if (endsWith(".csv")) return ReviewFormat::csv;
  if (endsWith(".html")) return ReviewFormat::html;
  if (endsWith(".diff") || endsWith(".patch")) return ReviewFormat::diff;
  throw std::invalid_argument(std::string(path) +
                              ": the review's format follows the file's suffix; name a .csv "
                              "file (for spreadsheets), an .html file (a page) or a .diff or "
                              ".patch file (a unified diff)");
}

std::string renderReview(const ChangeReview& review, ReviewFormat format) {
  // Any format other than csv gives HTML here. A diff comes from renderPartDiff, which takes the
  // part file and the model.
  return format == ReviewFormat::csv ? renderCsv(review) : renderHtml(review);
}

namespace {

// Spreadsheets evaluate such a field, also after blanks they trim: a formula like -p3,
// " =1+1" or =HYPERLINK(...) is data here.
bool looksLikeSpreadsheetFormula(std::string_view text) {
  // A leading tab or carriage return is enough by itself, whatever follows it.
  if (!text.empty() && (text.front() == '\t' || text.front() == '\r')) return true;
  std::size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos &&
         std::string_view("=+-@").find(text[first]) != std::string_view::npos;
}

}  // namespace

// The guarding apostrophe goes in before the quoting, so it ends up inside the quotes. For
// example, -p3 becomes '-p3 with no quotes, while =A,"b" becomes "'=A,""b""", with its inner
// quotes doubled.
std::string csvField(std::string_view text) {
  bool formulaLike = looksLikeSpreadsheetFormula(text);
  std::string guarded = formulaLike ? "'" + std::string(text) : std::string(text);
  if (guarded.find_first_of(",\"\r\n") == std::string::npos) return guarded;
  std::string field = "\"";
  for (char c : guarded) {
    if (c == '"') field += '"';
    field += c;
  }
  return field + '"';
}

namespace {

// Every kind of change the line had, as the page counts them: a renamed expression whose
// own formula was rewritten counts under both.
std::string changeKinds(const ChangedLine& line) {
  std::string kinds;
  auto add = [&kinds](bool had, std::string_view kind) {
    if (!had) return;
    if (!kinds.empty()) kinds += "; ";
    kinds += kind;
  };
  add(line.renamed(), "renamed");
  add(line.rewritten(), "formula rewritten");
  add(line.refused(), "refused");
  return kinds;
}

}  // namespace

std::string csvHeader(std::string_view columns) {
  // The three bytes are the UTF-8 byte order mark, by which spreadsheets recognise the encoding.
  // It belongs only at the very start of the text.
  return "\xEF\xBB\xBF" + std::string(columns) + "\r\n";
}

std::string renderCsv(const ChangeReview& review) {
  std::string csv = csvHeader(kReviewColumns);
  for (const ChangedLine& line : review.lines) {
    // The order of these fields has to match the columns in kReviewColumns. Whether the run
    // completed is repeated on each row.
    const std::string fields[] = {review.completed ? "complete" : "incomplete",
                                  line.line ? std::to_string(line.line) : "",
                                  changeKinds(line),
                                  line.oldName,
                                  line.newName,
                                  line.oldFormula,
                                  line.newFormula,
                                  line.refusedName,
                                  line.refusalReason};
    for (const std::string& field : fields) {
      // Comparing addresses finds the first field, the only one with no comma before it; comparing
      // the text would fail on equal fields.
      if (&field != fields) csv += ',';
      csv += csvField(field);
    }
    csv += "\r\n";
  }
  return csv;
}

// Both kinds of quote are escaped too, so the result fits inside an attribute value as well as
// between tags. Escape a text just once, or its ampersands are escaped again.
std::string htmlEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

namespace {

// The rules every page ufhost writes shares: its text, its heading, its tables and its code.
constexpr std::string_view kPageStyle = R"(
body { font-family: system-ui, sans-serif; margin: 2em; color: #1b1b1b; background: #fff; }
h1 { font-size: 1.5em; }
table { border-collapse: collapse; }
th, td { border: 1px solid #c8c8c8; padding: 0.3em 0.7em; text-align: left; vertical-align: top; }
th { background: #eef1f4; }
code { font-family: ui-monospace, Consolas, monospace; white-space: pre-wrap; }
)";

}  // namespace

// The title and the style go in as they stand, the title twice, so the caller must escape the
// title first, as renderHtml does with the part's name. The page's own rules follow the shared
// ones and so win where both are equally specific. The body is left open for the caller to close.
std::string htmlPageStart(std::string_view title, std::string_view pageStyle) {
  std::string start =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  start += title;
  start += "</title>\n<style>";
  start += kPageStyle;
  start += pageStyle;
  start += "</style>\n</head>\n<body>\n<h1>";
  start += title;
  return start + "</h1>\n";
}

// Splits both formulas into the references and the text between them, and marks the references
// that differ. With p3 and p4 as the references of p3*2+p4, a change to width*2+p4 marks only p3
// and width; the pieces *2+ and p4 stay plain. If the formulas differ in more than their
// references, each is marked as a whole.
FormulaDifference compareFormulas(std::string_view before, std::string_view after) {
  std::vector<standin::ReferenceSpan> oldReferences = standin::findReferences(before);
  std::vector<standin::ReferenceSpan> newReferences = standin::findReferences(after);
  FormulaDifference difference;
  auto wholly = [&] {
    return FormulaDifference{{{before, before != after}}, {{after, before != after}}};
  };
  // With unequal counts the references cannot be paired by position.
  if (oldReferences.size() != newReferences.size()) return wholly();
  auto addPiece = [](std::vector<FormulaPiece>& pieces, std::string_view text, bool changed) {
    if (!text.empty()) pieces.push_back({text, changed});
  };
  std::size_t oldAt = 0;
  std::size_t newAt = 0;
  // Runs one turn more than there are references, to compare the text after the last one. A
  // formula without references is handled by that turn alone.
  for (std::size_t i = 0; i <= oldReferences.size(); ++i) {
    bool last = i == oldReferences.size();
    std::size_t oldEnd = last ? before.size() : oldReferences[i].offset;
    std::size_t newEnd = last ? after.size() : newReferences[i].offset;
    std::string_view oldGap = before.substr(oldAt, oldEnd - oldAt);
    std::string_view newGap = after.substr(newAt, newEnd - newAt);
    // A rename changes references only; anything else is shown as a change of the whole.
    if (oldGap != newGap) return wholly();
    addPiece(difference.before, oldGap, false);
    addPiece(difference.after, newGap, false);
    if (last) break;
    std::string_view oldName = before.substr(oldEnd, oldReferences[i].length);
    std::string_view newName = after.substr(newEnd, newReferences[i].length);
    addPiece(difference.before, oldName, oldName != newName);
    addPiece(difference.after, newName, oldName != newName);
    // Each side advances by the length of its own name, since a rename may make the two offsets
    // drift apart.
    oldAt = oldEnd + oldName.size();
    newAt = newEnd + newName.size();
  }
  return difference;
}

namespace {

// The review's own rules, after those every page shares.
constexpr std::string_view kReviewStyle = R"(h2 { font-size: 1.15em; margin-top: 2em; }
summary { cursor: pointer; margin: 2em 0 0.5em; }
summary h2 { display: inline; }
td.line { text-align: right; color: #555; }
del { background: #fbd9d6; color: #8a1c12; }
ins { background: #d5f2d9; color: #11541c; text-decoration: none; }
p.none { color: #555; font-style: italic; }
p.warning { border: 2px solid #b3261e; background: #fdecea; color: #601410; padding: 0.6em 1em;
            font-weight: bold; }
)";

std::string lineCell(const ChangedLine& line) {
  return "<td class=\"line\">" + (line.line ? std::to_string(line.line) : std::string("–")) +
         "</td>";
}

std::string codeCell(std::string_view text) {
  return "<td><code>" + htmlEscape(text) + "</code></td>";
}

std::string markedFormula(const std::vector<FormulaPiece>& pieces, const char* mark) {
  std::string html = "<td><code>";
  for (const FormulaPiece& piece : pieces) {
    // The mark is the bare tag name, del or ins. It is written outside the escaping, so the
    // formula's own text cannot open or close a tag.
    if (piece.changed) html += std::string("<") + mark + ">";
    html += htmlEscape(piece.text);
    if (piece.changed) html += std::string("</") + mark + ">";
  }
  return html + "</code></td>";
}

// Up to this many rows a table starts open; a longer one starts collapsed, since a browser
// lays out a closed <details> only once it is opened.
constexpr std::size_t kRowsShownOpen = 100;

// A table of the lines `wanted` picks under a heading that opens and closes it, or a line
// saying there are none.
template <typename Wanted, typename Row>
std::string section(const ChangeReview& review, const char* id, const char* title,
                    const char* header, const char* none, Wanted wanted, Row row) {
  // Rows are built before the heading, because the heading shows their count and the count decides
  // whether the table starts open: 100 rows are open, 101 closed. The id is on the table, or on
  // the paragraph when there are no rows, so it exists in both cases. Title, header and the text
  // for no rows are inserted unescaped and must be ready markup.
  std::string rows;
  std::size_t count = 0;
  for (const ChangedLine& line : review.lines) {
    if (!wanted(line)) continue;
    rows += "<tr>" + row(line) + "</tr>\n";
    ++count;
  }
  if (count == 0) {
    return std::string("<h2>") + title + "</h2>\n<p class=\"none\" id=\"" + id + "\">" + none +
           "</p>\n";
  }
  return std::string("<details id=\"") + id + "-section\"" +
         (count > kRowsShownOpen ? "" : " open") + ">\n<summary><h2>" + title + " (" +
         std::to_string(count) + ")</h2></summary>\n<table id=\"" + id +
         "\">\n<thead><tr>" + header + "</tr></thead>\n<tbody>\n" + rows +
         "</tbody>\n</table>\n</details>\n";
}

// 2023-11-14T22:13:20Z as 2023-11-14 22:13:20 UTC.
std::string readableTime(std::string time) {
  // A time of any other shape, such as the empty one recordRun can give, is returned unchanged.
  if (time.size() != 20 || time[10] != 'T' || time.back() != 'Z') return time;
  time[10] = ' ';
  time.back() = ' ';
  return time + "UTC";
}

std::string codeList(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    list += (list.empty() ? "<code>" : ", <code>") + htmlEscape(name) + "</code>";
  }
  return list;
}

}  // namespace

std::string renderHtml(const ChangeReview& review) {
  std::size_t renamed = 0;
  std::size_t rewritten = 0;
  std::size_t refused = 0;
  for (const ChangedLine& line : review.lines) {
    // Each test adds 0 or 1, so a line both renamed and rewritten counts in both totals, and the
    // totals may add up to more than the number of lines.
    renamed += line.renamed();
    rewritten += line.rewritten();
    refused += line.refused();
  }
  // Escaped once here, for the title and the summary alike.
  std::string part = htmlEscape(review.part);
  std::string html =
      htmlPageStart("Changes to " + part, kReviewStyle) +
      (review.completed ? ""
                        : "<p class=\"warning\" id=\"incomplete\">The run did not complete: the "
                          "model was not updated and the part was not saved. The changes below "
                          "were made in the session only.</p>\n") +
      "<p id=\"record\">Part file <code>" + htmlEscape(review.run.partFile) +
      "</code>, run at <time datetime=\"" + htmlEscape(review.run.time) + "\">" +
      htmlEscape(readableTime(review.run.time)) + "</time> by " + htmlEscape(review.run.program) +
      "</p>\n" +
      "<p id=\"summary\">" + part +
      ": renamed " + std::to_string(renamed) + ", formulas rewritten " +
      std::to_string(rewritten) + ", refused " + std::to_string(refused) + ", expressions " +
      std::to_string(review.expressions) + "</p>\n";
  if (refused > 0) {
    html += review.unusedNames.empty()
                ? "<p id=\"unused\">The refusals left no number unused.</p>\n"
                : "<p id=\"unused\">Left unused after the refusals: " +
                      codeList(review.unusedNames) + "</p>\n";
  }
  html += section(
      review, "renames", "Renames", "<th>Line</th><th>Old name</th><th>New name</th>",
      "No expression was renamed.", [](const ChangedLine& line) { return line.renamed(); },
      [](const ChangedLine& line) {
        return lineCell(line) + codeCell(line.oldName) + codeCell(line.newName);
      });
  html += section(
      review, "refusals", "Refused renames",
      "<th>Line</th><th>Expression</th><th>Refused name</th><th>Reason</th>",
      "The host refused no rename.", [](const ChangedLine& line) { return line.refused(); },
      [](const ChangedLine& line) {
        // Shows the name the expression has after the run, beside the one it was refused.
        return lineCell(line) + codeCell(line.newName) + codeCell(line.refusedName) + "<td>" +
               htmlEscape(line.refusalReason) + "</td>";
      });
  html += section(
      review, "formulas", "Rewritten formulas",
      "<th>Line</th><th>Old name</th><th>New name</th><th>Before</th><th>After</th>",
      "No formula was rewritten.", [](const ChangedLine& line) { return line.rewritten(); },
      [](const ChangedLine& line) {
        FormulaDifference difference = compareFormulas(line.oldFormula, line.newFormula);
        return lineCell(line) + codeCell(line.oldName) + codeCell(line.newName) +
               markedFormula(difference.before, "del") + markedFormula(difference.after, "ins");
      });
  return html + "</body>\n</html>\n";
}

namespace {

constexpr std::size_t kContextLines = 3;

// The lines of a text, each with its line end; the last may have none.
std::vector<std::string_view> linesOf(std::string_view text) {
  // An empty text has no lines, and a final newline starts no further line: "a\nb" and "a\nb\n"
  // both give two, differing only in the end of the second.
  std::vector<std::string_view> lines;
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t newline = text.find('\n', begin);
    std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    lines.push_back(text.substr(begin, end - begin));
    begin = end;
  }
  return lines;
}

// What git writes of a file name only within quotes, escaped.
bool quotedInDiff(char c) {
  auto byte = static_cast<unsigned char>(c);
  return c == '"' || c == '\\' || byte < 0x20 || byte >= 0x7F;
}

// A file name in a ---/+++ line as git writes it: C-quoted when it holds a quote, a
// backslash, a control character or a byte outside ASCII, and followed by a tab when it holds
// a space, so that patch reads the name whole.
std::string diffFileName(std::string_view prefix, std::string_view name) {
  // The prefix is joined on first because the quotes must enclose it too: a/é.prt is written
  // "a/\303\251.prt", each byte of the letter as three octal digits.
  std::string whole = std::string(prefix) + std::string(name);
  std::string written = whole;
  if (std::any_of(whole.begin(), whole.end(), quotedInDiff)) {
    written = "\"";
    for (char c : whole) {
      const char* escape = c == '"' ? "\\\"" : c == '\\' ? "\\\\" : c == '\t' ? "\\t"
                         : c == '\n' ? "\\n" : c == '\r' ? "\\r" : nullptr;
      if (escape) {
        written += escape;
      } else if (quotedInDiff(c)) {
        char octal[8];
        // Without the cast a negative char would print as a much longer number.
        std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
        written += octal;
      } else {
        written += c;
      }
    }
    written += '"';
  }
  // The space is looked for in the unescaped name, and the tab goes after the closing quote if
  // there is one.
  return whole.find(' ') == std::string::npos ? written : written + "\t";
}

// A hunk's range of one side: its first line and count, the count left out when it is 1; an
// empty range names the line before it.
std::string hunkRange(std::size_t begin, std::size_t count) {
  // begin counts from 0 and the output from 1: begin 4 gives "5" for one line and "5,3" for three.
  // An empty side at the start of the text gives "0,0".
  if (count == 1) return std::to_string(begin + 1);
  return std::to_string(count ? begin + 1 : begin) + "," + std::to_string(count);
}

void appendDiffLine(std::string& diff, char mark, std::string_view line) {
  diff += mark;
  diff += line;
  // The marker tells patch that the newline just added is not part of the line. It also makes a
  // last line that only gained or lost its newline show up as a change.
  if (line.empty() || line.back() != '\n') diff += "\n\\ No newline at end of file\n";
}

}  // namespace

// The part's lines keep their places (a rename changes text within a line, never the lines),
// so the n-th line of one side is compared with the n-th of the other: no search for a
// longest common subsequence is needed, and the diff takes linear time. Sides of different
// lengths still give a diff that applies: the longer side's extra lines are changes.
std::string unifiedDiff(std::string_view name, std::string_view before, std::string_view after) {
  const std::vector<std::string_view> oldLines = linesOf(before);
  const std::vector<std::string_view> newLines = linesOf(after);
  const std::size_t common = std::min(oldLines.size(), newLines.size());
  const std::size_t positions = std::max(oldLines.size(), newLines.size());
  // Places beyond the shorter side count as changed, and testing that first keeps the index within
  // both lists.
  auto differs = [&](std::size_t i) { return i >= common || oldLines[i] != newLines[i]; };
  auto nextChange = [&](std::size_t i) {
    while (i < positions && !differs(i)) ++i;
    return i;
  };
  std::size_t change = nextChange(0);
  // Equal texts give an empty diff, without even the file names.
  if (change == positions) return {};
  std::string diff = "--- " + diffFileName("a/", name) + "\n+++ " + diffFileName("b/", name) + "\n";
  while (change < positions) {
    // Changes at most twice the context apart share a hunk, their contexts joined.
    std::size_t last = change;
    std::size_t scan = change + 1;
    for (; scan < positions && scan - last <= 2 * kContextLines + 1; ++scan) {
      if (differs(scan)) last = scan;
    }
    const std::size_t begin = change > kContextLines ? change - kContextLines : 0;
    const std::size_t end = std::min(positions, last + 1 + kContextLines);
    // Counts the hunk's lines that one side really has. With 5 old lines and 3 added after them,
    // begin is 2 and end 8, so the old side has 3 and the new side 6: "@@ -3,3 +3,6 @@".
    auto countOn = [&](std::size_t size) { return std::min(end, size) - std::min(begin, size); };
    diff += "@@ -" + hunkRange(begin, countOn(oldLines.size())) + " +" +
            hunkRange(begin, countOn(newLines.size())) + " @@\n";
    for (std::size_t i = begin; i < end;) {
      if (!differs(i)) {
        // An unchanged place exists on both sides with equal text, so the old line serves for
        // both.
        appendDiffLine(diff, ' ', oldLines[i++]);
        continue;
      }
      // Takes a whole run of changed lines so that its removals all come before its additions.
      // Each loop also stops at the end of its own side, which may be the shorter one.
      std::size_t runEnd = i;
      while (runEnd < end && differs(runEnd)) ++runEnd;
      for (std::size_t j = i; j < runEnd && j < oldLines.size(); ++j) {
        appendDiffLine(diff, '-', oldLines[j]);
      }
      for (std::size_t j = i; j < runEnd && j < newLines.size(); ++j) {
        appendDiffLine(diff, '+', newLines[j]);
      }
      i = runEnd;
    }
    // The places between the last change and scan are known to be unchanged, so the search can
    // resume at scan.
    change = nextChange(scan);
  }
  return diff;
}

namespace {

// A path's steps, on Windows either slash taken for a separator: empty steps and "." are
// left out, as they change nothing of the file named.
std::vector<std::string> stepsOf(std::string_view path) {
  std::vector<std::string> steps;
  std::string step;
  // The end of the path acts as one more separator, so the last step is stored too. "/a//./b/"
  // gives a and b; ".." is kept as a step.
  for (std::size_t i = 0; i <= path.size(); ++i) {
#if defined(_WIN32)
    bool separator = i == path.size() || path[i] == '/' || path[i] == '\\';
#else
    bool separator = i == path.size() || path[i] == '/';
#endif
    if (!separator) {
      step += path[i];
      continue;
    }
    if (!step.empty() && step != ".") steps.push_back(step);
    step.clear();
  }
  return steps;
}

bool isAbsolute(std::string_view path) {
#if defined(_WIN32)
  // A second character of ':' is taken as a drive, whether or not a slash follows.
  return (!path.empty() && (path[0] == '/' || path[0] == '\\')) ||
         (path.size() >= 2 && path[1] == ':');
#else
  return !path.empty() && path[0] == '/';
#endif
}

bool sameStep(const std::string& a, const std::string& b) {
#if defined(_WIN32)
  return foldedCase(a) == foldedCase(b);
#else
  return a == b;
#endif
}

std::string joined(std::vector<std::string>::const_iterator begin,
                   std::vector<std::string>::const_iterator end) {
  std::string path;
  // Steps from stepsOf are never empty, so an empty path means the first step. The separator is a
  // forward slash on Windows as well.
  for (auto step = begin; step != end; ++step) path += (path.empty() ? "" : "/") + *step;
  return path;
}

}  // namespace

// Names the part relative to the first run folder that contains it: /work/parts/a.prt with the
// folder /work becomes parts/a.prt. Whole steps are compared, so /work2/a.prt is not taken to be
// within /work. A relative path is only tidied.
std::string diffPathOf(std::string_view path, const std::vector<std::string>& runFolders) {
  const std::vector<std::string> steps = stepsOf(path);
  if (!isAbsolute(path)) return joined(steps.begin(), steps.end());
  for (const std::string& folder : runFolders) {
    const std::vector<std::string> folderSteps = stepsOf(folder);
    // The path must have more steps than the folder. This leaves at least one step to name and
    // keeps std::equal from reading past the end of steps.
    if (isAbsolute(folder) && steps.size() > folderSteps.size() &&
        std::equal(folderSteps.begin(), folderSteps.end(), steps.begin(), sameStep)) {
      return joined(steps.begin() + static_cast<std::ptrdiff_t>(folderSteps.size()), steps.end());
    }
  }
  // Outside the run folders the path stays absolute. stepsOf dropped the leading slash, so it is
  // put back; a drive such as C: is a step of its own and needs none.
  bool rooted = path[0] == '/' || path[0] == '\\';
  return (rooted ? "/" : "") + joined(steps.begin(), steps.end());
}

// Gives up to two names of the current folder, as a part may be given by its real path or by one
// that goes through links. If neither can be had the list is empty, and diffPathOf then leaves
// absolute paths absolute.
std::vector<std::string> runFolderNames() {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::path current = std::filesystem::current_path(error);
  try {
    if (!error) names.push_back(current.string());
  } catch (const std::system_error&) {
    // On Windows a folder whose name the code page cannot write: no part is named within it.
  }
#if !defined(_WIN32)
  // The shell's name for it, links and all, when it still names this folder.
  const char* logical = std::getenv("PWD");
  if (logical && logical[0] == '/') {
    std::optional<FileIdentity> named = identityOf(logical);
    // PWD is only an environment variable and may be out of date, so it counts only if it
    // identifies the same folder as ".".
    if (named && named == identityOf(".")) names.push_back(logical);
  }
#endif
  return names;
}

std::string renderPartDiff(const std::string& path, const PartFile& file,
                           const standin::HostModel& model, bool completed) {
  if (!completed) {
    // This is a plain sentence and not a diff, so that an incomplete run is not mistaken for one
    // without changes, whose diff is empty.
    return "The run did not complete: the part was not saved, so nothing changed.\n";
  }
  return unifiedDiff(diffPathOf(path, runFolderNames()), file.bytesAsRead(), file.render(model));
}

}  // namespace ufhost
