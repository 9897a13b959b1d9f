/*
 * Turns the state of a host model after a run into a list of changed lines, and prints that list
 * as CSV or as an HTML page. collectChanges compares each expression line read from the part file
 * with what the model holds now, and joins in the refusals the host recorded. The renderers take
 * only the resulting ChangeReview, so they need neither the model nor the file. The HTML path also
 * splits each pair of formulas into equal and differing pieces, so that a renamed reference is
 * marked inside an otherwise unchanged formula.
 */
#include "change_review.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <unordered_map>

#include "formula.h"

namespace ufhost {

// Call it after the run, while the model still holds the part: names and formulas are read as they
// stand at that moment. Records follow the order of expressionLines(), and refusals that match no
// expression come last.
ChangeReview collectChanges(const PartFile& file, const standin::HostModel& model, tag_t part,
                            bool completed) {
  ChangeReview review;
  review.part = model.partName(part);
  review.expressions = file.expressionCount();
  review.completed = completed;
  // A refused expression keeps its name, so the name finds it after the run.
  std::unordered_map<tag_t, std::vector<const standin::Refusal*>> refusalsOf;
  // Refusals whose expression the model does not find by name; kept apart so that they still reach
  // the review.
  std::vector<const standin::Refusal*> refusalsWithoutLine;
  for (const standin::Refusal& refusal : model.refusals()) {
    if (auto expression = model.findExpression(part, refusal.expression)) {
      refusalsOf[*expression].push_back(&refusal);
    } else {
      refusalsWithoutLine.push_back(&refusal);
    }
  }
  // The line is taken by value: with several refusals for one expression, each fills its own copy
  // and the caller's record stays clean for the next.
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
    // A refused rename can leave both name and formula as they were, so the refusal alone must
    // keep the line in.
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
  return review;
}

// Ignores case in the path, so "Report.CSV" gives csv. Only the path's characters are lowered, so
// the suffixes passed to endsWith must be lowercase. Any other path, the empty one included,
// throws.
ReviewFormat reviewFormatFor(std::string_view path) {
  auto endsWith = [&](std::string_view suffix) {
    // The size test must come first: for a path shorter than the suffix, the subtraction would
    // reach before its beginning.
    return path.size() >= suffix.size() &&
           std::equal(suffix.begin(), suffix.end(), path.end() - suffix.size(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
  };
  if (endsWith(".csv")) return ReviewFormat::csv;
  if (endsWith(".html")) return ReviewFormat::html;
  throw std::invalid_argument(std::string(path) +
                              ": the review's format follows the file's suffix; name a .csv "
                              "file (for spreadsheets) or an .html file (a page)");
}

std::string renderReview(const ChangeReview& review, ReviewFormat format) {
  return format == ReviewFormat::csv ? renderCsv(review) : renderHtml(review);
}

// The apostrophe goes on first and the quoting is decided on the result, so =f(1,2) becomes
// "'=f(1,2)" while -p3 becomes just '-p3. Inner quotes are doubled: a,"b" becomes "a,""b""".
std::string csvField(std::string_view text) {
  // Spreadsheets evaluate such a field: a formula like -p3 or =HYPERLINK(...) is data here.
  bool formulaLike = !text.empty() && std::string_view("=+-@\t\r").find(text.front()) !=
                                          std::string_view::npos;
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

// The order decides for a record that is both: it counts as renamed, and the refused name and
// reason columns still show the refusal.
const char* changeKind(const ChangedLine& line) {
  if (line.renamed()) return "renamed";
  if (line.refused()) return "refused";
  return "formula";
}

}  // namespace

// The fields below must stay in the order of this header. With no changed lines the header is
// still written, so an empty review gives a valid table.
std::string renderCsv(const ChangeReview& review) {
  std::string csv =
      "run,line,change,old name,new name,old formula,new formula,refused name,reason\r\n";
  for (const ChangedLine& line : review.lines) {
    const std::string fields[] = {review.completed ? "complete" : "incomplete",
                                  line.line ? std::to_string(line.line) : "",
                                  changeKind(line),
                                  line.oldName,
                                  line.newName,
                                  line.oldFormula,
                                  line.newFormula,
                                  line.refusedName,
                                  line.refusalReason};
    for (const std::string& field : fields) {
      // The loop variable is a reference, so its address equals the start of the array for the
      // first field alone. Looping over copies would break this test.
      if (&field != fields) csv += ',';
      csv += csvField(field);
    }
    csv += "\r\n";
  }
  return csv;
}

// Escapes both kinds of quote, so the result fits in an attribute value as well as in text. Each
// input character is looked at once, so the ampersand of an entity just written is not escaped
// again.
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

// Walks both formulas in step, from reference to reference. With p1, p2 and width found as
// references, 2*p1+p2 against 2*width+p2 gives the equal pieces 2*, + and p2, and the differing
// pair p1 and width. The pieces are views into the arguments, whose text must outlive the result.
FormulaDifference compareFormulas(std::string_view before, std::string_view after) {
  std::vector<standin::ReferenceSpan> oldReferences = standin::findReferences(before);
  std::vector<standin::ReferenceSpan> newReferences = standin::findReferences(after);
  FormulaDifference difference;
  // The fallback drops the pieces gathered so far and gives each formula as one piece, marked as
  // changed unless the two texts are equal.
  auto wholly = [&] {
    return FormulaDifference{{{before, before != after}}, {{after, before != after}}};
  };
  if (oldReferences.size() != newReferences.size()) return wholly();
  auto addPiece = [](std::vector<FormulaPiece>& pieces, std::string_view text, bool changed) {
    if (!text.empty()) pieces.push_back({text, changed});
  };
  std::size_t oldAt = 0;
  std::size_t newAt = 0;
  // Runs one step past the last reference, to compare the text that follows it.
  for (std::size_t i = 0; i <= oldReferences.size(); ++i) {
    bool last = i == oldReferences.size();
    std::size_t oldEnd = last ? before.size() : oldReferences[i].offset;
    std::size_t newEnd = last ? after.size() : newReferences[i].offset;
    // Relies on the references being sorted by offset without overlap; otherwise the length would
    // wrap around.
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
    oldAt = oldEnd + oldName.size();
    newAt = newEnd + newName.size();
  }
  return difference;
}

namespace {

// Goes into the page unescaped. Its selectors depend on the class names and the del and ins tags
// written by the functions below, so change them together.
constexpr std::string_view kStyle = R"(
body { font-family: system-ui, sans-serif; margin: 2em; color: #1b1b1b; background: #fff; }
h1 { font-size: 1.5em; }
h2 { font-size: 1.15em; margin-top: 2em; }
table { border-collapse: collapse; }
th, td { border: 1px solid #c8c8c8; padding: 0.3em 0.7em; text-align: left; vertical-align: top; }
th { background: #eef1f4; }
td.line { text-align: right; color: #555; }
code { font-family: ui-monospace, Consolas, monospace; white-space: pre-wrap; }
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

// The mark is a bare tag name, such as del. Text is escaped piece by piece, so that the tags
// around it stay markup.
std::string markedFormula(const std::vector<FormulaPiece>& pieces, const char* mark) {
  std::string html = "<td><code>";
  for (const FormulaPiece& piece : pieces) {
    if (piece.changed) html += std::string("<") + mark + ">";
    html += htmlEscape(piece.text);
    if (piece.changed) html += std::string("</") + mark + ">";
  }
  return html + "</code></td>";
}

// A table of the lines `wanted` picks, or a line saying there are none.
template <typename Wanted, typename Row>
std::string section(const ChangeReview& review, const char* id, const char* title,
                    const char* header, const char* none, Wanted wanted, Row row) {
  // The rows are built first, since only they tell whether a table or the sentence is needed. Both
  // carry the id, so it can be found either way. Title, header, none and the row's cells go in
  // unescaped, so a row function must escape its own text.
  std::string rows;
  for (const ChangedLine& line : review.lines) {
    if (wanted(line)) rows += "<tr>" + row(line) + "</tr>\n";
  }
  std::string html = std::string("<h2>") + title + "</h2>\n";
  if (rows.empty()) return html + "<p class=\"none\" id=\"" + id + "\">" + none + "</p>\n";
  return html + "<table id=\"" + id + "\">\n<thead><tr>" + header + "</tr></thead>\n<tbody>\n" +
         rows + "</tbody>\n</table>\n";
}

}  // namespace

std::string renderHtml(const ChangeReview& review) {
  std::size_t renamed = 0;
  std::size_t rewritten = 0;
  std::size_t refused = 0;
  // Counts records, not expressions: one with two refusals has two records and counts twice as
  // refused. A record may add to several counts and appear in several sections.
  for (const ChangedLine& line : review.lines) {
    renamed += line.renamed();
    rewritten += line.rewritten();
    refused += line.refused();
  }
  std::string part = htmlEscape(review.part);
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Changes to " + part + "</title>\n<style>" + std::string(kStyle) +
      "</style>\n</head>\n<body>\n<h1>Changes to " + part + "</h1>\n" +
      (review.completed ? ""
                        : "<p class=\"warning\" id=\"incomplete\">The run did not complete: the "
                          "model was not updated and the part was not saved. The changes below "
                          "were made in the session only.</p>\n") +
      "<p id=\"summary\">" + part +
      ": renamed " + std::to_string(renamed) + ", formulas rewritten " +
      std::to_string(rewritten) + ", refused " + std::to_string(refused) + ", expressions " +
      std::to_string(review.expressions) + "</p>\n";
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
        // The new name is the one the expression holds after the run, so it is the one a reader
        // can look up in the part.
        return lineCell(line) + codeCell(line.newName) + codeCell(line.refusedName) + "<td>" +
               htmlEscape(line.refusalReason) + "</td>";
      });
  html += section(
      review, "formulas", "Rewritten formulas",
      "<th>Line</th><th>Expression</th><th>Before</th><th>After</th>",
      "No formula was rewritten.", [](const ChangedLine& line) { return line.rewritten(); },
      [](const ChangedLine& line) {
        FormulaDifference difference = compareFormulas(line.oldFormula, line.newFormula);
        return lineCell(line) + codeCell(line.newName) + markedFormula(difference.before, "del") +
               markedFormula(difference.after, "ins");
      });
  return html + "</body>\n</html>\n";
}

}  // namespace ufhost
