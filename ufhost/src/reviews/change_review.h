// The review of a run: every expression line of the work part whose name or formula changed,
// and every rename the host refused, as CSV for spreadsheets or as one self-contained page;
// or the change to the part file as a unified diff that patch and git apply take.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "host_model.h"
#include "part_file.h"

namespace ufhost {

struct ChangedLine {
  std::size_t line = 0;  // from 1; 0 for a refusal of an expression not in the part file
  std::string oldName;
  std::string newName;
  std::string oldFormula;
  std::string newFormula;
  std::string refusedName;  // the name the host refused to give; empty when none was refused
  std::string refusalReason;

  bool renamed() const { return oldName != newName; }
  bool rewritten() const { return oldFormula != newFormula; }
  bool refused() const { return !refusedName.empty(); }
};

// What a review page records of the run that made it.
struct RunRecord {
  std::string partFile;  // as the command line named it
  std::string time;      // UTC, as ISO 8601 has it
  std::string program;   // ufhost's version and the commit it was built from
};

// The run as it is now: SOURCE_DATE_EPOCH, when it holds a number of seconds, is taken for
// the time instead of the clock, as reproducible builds do, so that a record can be compared
// byte for byte.
RunRecord recordRun(std::string partFile, std::string program);

struct ChangeReview {
  std::string part;
  RunRecord run;
  std::size_t expressions = 0;
  // False when the pass ended before the model update: the changes were never saved.
  bool completed = true;
  // In the file's order, a line once for each refusal of its expression; then refusals of
  // expressions not in the file.
  std::vector<ChangedLine> lines;
  // The names refused renames were to give that no expression holds after the run, in the
  // order of the refusals: the numbers the renumbering left unused.
  std::vector<std::string> unusedNames;
};

// Compares the part file as it was read with the session after the run; `completed` says
// whether the run got as far as the model update.
ChangeReview collectChanges(const PartFile& file, const standin::HostModel& model, tag_t part,
                            bool completed);

enum class ReviewFormat { csv, html, diff };

// The format a review file's name asks for (.csv, .html, or .diff or .patch, in any letter
// case); throws std::invalid_argument naming the accepted suffixes.
ReviewFormat reviewFormatFor(std::string_view path);

// The CSV or the page; a diff is made from the part file itself, by renderPartDiff.
std::string renderReview(const ChangeReview& review, ReviewFormat format);
// RFC 4180: a header, one record per changed line, CRLF line ends; the first field of each
// says whether the run completed, the third which changes the line had.
std::string renderCsv(const ChangeReview& review);
// The fields of the review's header record.
constexpr std::string_view kReviewColumns =
    "run,line,change,old name,new name,old formula,new formula,refused name,reason";
// The start of every CSV file ufhost writes: a UTF-8 byte-order mark, without which Excel
// reads the file in the system's code page and garbles every accent, then the header record.
std::string csvHeader(std::string_view columns);
// A page that needs nothing but itself: no script, no external resource. Long tables start
// collapsed, so that a page of many thousand rows opens at once.
std::string renderHtml(const ChangeReview& review);

// The unified diff, three lines of context, from `before` to `after` under the file name
// `name` (a/NAME, b/NAME, as git writes them); empty when the two are the same.
std::string unifiedDiff(std::string_view name, std::string_view before, std::string_view after);
// The name a diff gives the part file `path`, so that patch -p1 and git apply, run in the
// folder the run ran in, find the file: the path as given, relative to that folder, its "."
// and empty steps left out (which git apply refuses) and on Windows its separators written
// '/'; an absolute path within one of `runFolders` (the names of that folder) made relative
// to it. A path that leaves the folder (by "..", or absolute elsewhere) keeps that form, which
// both tools refuse rather than patch another file of the same name.
std::string diffPathOf(std::string_view path, const std::vector<std::string>& runFolders);
// The names of the folder the run runs in: the system's, and the shell's (PWD, through links)
// when it names the same folder.
std::vector<std::string> runFolderNames();
// The diff from the part file as read to the part as the run saves it, under the name
// diffPathOf gives it. A run that did not complete saves nothing: its diff is a line that
// says so, which patch and git apply refuse as holding no change.
std::string renderPartDiff(const std::string& path, const PartFile& file,
                           const standin::HostModel& model, bool completed);

// One field of a CSV record, quoted when it holds a comma, a quote, CR or LF; a field a
// spreadsheet would take for a formula (whose first character other than a blank is =, +, -
// or @, or that starts with a tab or CR) is led by a '.
std::string csvField(std::string_view text);
// Text safe in HTML content and in quoted attribute values.
std::string htmlEscape(std::string_view text);
// A page's start through its heading: the head, with the title (text already escaped) and
// the stylesheet, the rules every page shares followed by the page's own, and the title again
// as the page's heading.
std::string htmlPageStart(std::string_view title, std::string_view pageStyle);

// A formula cut into the pieces a rename changed and the ones it left alone.
struct FormulaPiece {
  std::string_view text;
  bool changed;
};
struct FormulaDifference {
  std::vector<FormulaPiece> before;
  std::vector<FormulaPiece> after;
};
// Pairs the references of the two formulas in order; when their counts differ the whole
// formula counts as changed.
FormulaDifference compareFormulas(std::string_view before, std::string_view after);

}  // namespace ufhost
