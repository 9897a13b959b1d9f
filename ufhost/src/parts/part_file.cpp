#include "part_file.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "formula.h"
#include "part_lines.h"
#include "regular_file.h"
#include "standard_input.h"
#include "word_bits.h"

namespace ufhost {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// The session numbers a part's names in 32 bits.
constexpr std::size_t kLargestOffset = std::numeric_limits<std::uint32_t>::max();

using lines::continuesCharacter;
using lines::LineProblem;
using lines::LineRead;

// Column from 1, counting characters, as an editor shows it.
std::size_t columnAt(std::string_view content, std::size_t offset) {
  return static_cast<std::size_t>(
             std::count_if(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(offset),
                           [](char c) { return !continuesCharacter(c); })) +
         1;
}

// The line as it is quoted under an error: control characters shown as '?', a long line cut
// to the part around the offset; then a caret under the offset.
std::string quoteWithCaret(std::string_view content, std::size_t offset) {
  constexpr std::size_t kShown = 160;
  std::size_t begin = 0;
  std::size_t end = content.size();
  if (content.size() > kShown) {
    begin = offset > kShown / 2 ? offset - kShown / 2 : 0;
    while (begin < offset && continuesCharacter(content[begin])) ++begin;
    end = std::min(content.size(), begin + kShown);
    while (end > offset && end < content.size() && continuesCharacter(content[end])) --end;
  }
  std::string quoted = begin > 0 ? "..." : "";
  std::string caret(quoted.size(), ' ');
  for (std::size_t i = begin; i < end; ++i) {
    quoted += lines::isControl(content[i]) ? '?' : content[i];
    if (i < offset && !continuesCharacter(content[i])) caret += content[i] == '\t' ? '\t' : ' ';
  }
  if (end < content.size()) quoted += "...";
  return quoted + "\n" + caret + "^";
}

// UTF-16 text has a byte order mark of its own or, for the ASCII it mostly holds, a NUL in
// every other byte.
bool looksLikeUtf16(std::string_view bytes) {
  if (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF") return true;
  std::string_view sample = bytes.substr(0, 64);
  if (sample.size() < 4) return false;
  std::size_t nulsAtEven = 0;
  std::size_t nulsAtOdd = 0;
  for (std::size_t i = 0; i < sample.size(); ++i) {
    if (sample[i] == '\0') ++(i % 2 ? nulsAtOdd : nulsAtEven);
  }
  std::size_t pairs = sample.size() / 2;
  return std::max(nulsAtEven, nulsAtOdd) * 4 >= pairs * 3 && std::min(nulsAtEven, nulsAtOdd) == 0;
}

constexpr bool kChecked = true;     // read by the load before
constexpr bool kUnchecked = false;  // read for the first time

// The lines from `begin` on, one after another.
class LineReader {
 public:
  // `checked`: lines the load read before.
  LineReader(std::string_view bytes, std::size_t begin, bool checked)
      : bytes_(bytes), next_(begin), checked_(checked) {}
  bool atEnd() const { return next_ >= bytes_.size(); }
  // Inlined into each reader of the lines, so that the pieces need not go through memory.
  [[gnu::always_inline]] LineRead next() {
    LineRead read;
    if (!lines::readCommonLine(bytes_, next_, read)) {
      read = lines::readLine(bytes_, next_, checked_);
    }
    next_ += read.line.size();
    return read;
  }
  // The next expression's line, past blank and comment lines.
  LineRead nextExpression() {
    LineRead read = next();
    while (read.kept) read = next();
    return read;
  }

 private:
  std::string_view bytes_;
  std::size_t next_;
  bool checked_;
};

// Whether the line that starts at `start` may hold an expression: it is neither blank nor a
// comment by its first bytes. Most lines start with a name or a unit, told by their first.
[[gnu::always_inline]] inline bool mayHoldExpression(std::string_view bytes, std::size_t start) {
  char c = bytes[start];
  if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '/') return true;
  std::size_t first = lines::skipBlanks(bytes, start);
  if (first == bytes.size() || bytes[first] == '\n') return false;
  std::string_view two = bytes.substr(first, 2);
  return two != "\r\n" && two != "//";
}

// How many of the lines from `begin` may hold an expression. The session makes room for that
// many before the one read of the lines; a bound by the lines alone would make room for many
// in a file of blank lines. The line feeds are found sixty-four bytes at a time, each line
// looked at by its first bytes.
std::size_t expressionLinesAtMost(std::string_view bytes, std::size_t begin) {
  using standin::scan::Lanes;
  constexpr std::size_t kStep = 4 * sizeof(Lanes);
  if (begin >= bytes.size()) return 0;
  std::size_t count = mayHoldExpression(bytes, begin) ? 1 : 0;
  auto countLineAfter = [&](std::size_t newline) {
    if (newline + 1 < bytes.size() && mayHoldExpression(bytes, newline + 1)) ++count;
  };
  std::size_t i = begin;
  for (; i + kStep <= bytes.size(); i += kStep) {
    std::uint64_t newlines = 0;
#pragma GCC unroll 4
    for (std::size_t lane = 0; lane < kStep; lane += sizeof(Lanes)) {
      Lanes lanes;
      std::memcpy(&lanes, bytes.data() + i + lane, sizeof lanes);
      newlines |= std::uint64_t{standin::scan::markedBits(reinterpret_cast<Lanes>(lanes == '\n'))}
                  << lane;
    }
    for (; newlines != 0; newlines &= newlines - 1) {
      countLineAfter(i + static_cast<std::size_t>(standin::trailingZeros(newlines)));
    }
  }
  for (; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') countLineAfter(i);
  }
  return count;
}

std::size_t lineNumberAt(std::string_view bytes, std::size_t offset) {
  return static_cast<std::size_t>(
             std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(offset), '\n')) +
         1;
}

PartFileError refusalOf(const std::string& label, std::size_t lineNumber,
                        const LineProblem& problem) {
  std::string_view content = problem.content;
  return PartFileError(label + ":" + std::to_string(lineNumber) + ":" +
                       std::to_string(columnAt(content, problem.offset)) + ": " + problem.reason +
                       (content.empty() ? "" : "\n" + quoteWithCaret(content, problem.offset)) +
                       (problem.hint.empty() ? "" : "\nhint: " + problem.hint));
}

}  // namespace

PartFile PartFile::parse(std::string_view bytes, const std::string& label) {
  return parseOwned(FileBytes::copyOf(bytes), label);
}

PartFile PartFile::read(const std::string& path) {
  if (namesStandardInput(path)) {
    return parseOwned(readStandardInput(shownPartPath(path)), shownPartPath(path));
  }
  return parseOwned(RegularFile(path).readAll(), path);
}

PartFile PartFile::parseOwned(FileBytes owned, const std::string& label) {
  PartFile file;
  file.label_ = label;
  file.bytes_ = std::make_shared<const FileBytes>(std::move(owned));
  const std::string_view bytes = file.bytes();
  if (looksLikeUtf16(bytes)) {
    throw PartFileError(label +
                        ":1:1: the file is UTF-16 text; a part file is UTF-8 or ASCII\n"
                        "hint: save it as UTF-8 in the editor that wrote it");
  }
  file.textBegin_ = bytes.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  return file;
}

tag_t PartFile::load(standin::HostModel& model, std::string partName) {
  tag_t part = model.addPart(std::move(partName));
  model.shareText(part, bytes_, bytes());
  // Each line is read once, checked as the session takes the expressions in the file's order.
  LineReader lines(bytes(), textBegin_, kUnchecked);
  std::size_t lineNumber = 0;
  std::size_t expressionCount = 0;
  auto textsOfNext = [&](std::span<standin::ExpressionText> texts) {
    // Read through copies, which the texts written cannot alias: kept in registers.
    LineReader reader = lines;
    std::size_t number = lineNumber;
    auto keepPlace = [&] {
      lines = reader;
      lineNumber = number;
    };
    standin::ExpressionText* filling = texts.data();
    standin::ExpressionText* const full = filling + texts.size();
    try {
      while (filling != full && !reader.atEnd()) {
        if (++number > kLargestOffset) {
          throw PartFileError(label_ + ": more than " + std::to_string(kLargestOffset) +
                              " lines; split the part into smaller parts");
        }
        LineRead read = reader.next();
        if (read.kept) continue;
        *filling++ = {read.pieces.name, read.pieces.formula, read.pieces.unit};
      }
    } catch (...) {
      keepPlace();
      throw;
    }
    keepPlace();
    const auto filled = static_cast<std::size_t>(filling - texts.data());
    expressionCount += filled;
    return filled;
  };
  // A line that breaks the grammar is reported before a name defined twice, wherever each
  // stands: the session finds the names defined twice once it has taken every line.
  try {
    firstExpression_ =
        model.addExpressions(part, expressionLinesAtMost(bytes(), textBegin_), textsOfNext);
    // The lines after the last expression, when the session took as many as there is room for.
    standin::ExpressionText after;
    if (textsOfNext({&after, 1}) != 0) {
      throw std::logic_error(label_ + ": an expression line was not counted");
    }
  } catch (const LineProblem& problem) {
    throw refusalOf(label_, lineNumber, problem);
  } catch (const standin::NameDefinedTwice& twice) {
    refuseRedefinition(twice.later);
  }
  expressionCount_ = expressionCount;
  return part;
}

void PartFile::refuseRedefinition(std::size_t later) const {
  LineReader lines(bytes(), textBegin_, kChecked);
  LineRead twice = lines.nextExpression();
  for (std::size_t i = 0; i < later; ++i) twice = lines.nextExpression();
  // Only a refused file pays for finding the earlier line: the first of that name.
  LineReader earlier(bytes(), textBegin_, kChecked);
  LineRead first = earlier.nextExpression();
  while (first.pieces.name != twice.pieces.name) first = earlier.nextExpression();
  auto lineNumberOf = [this](const LineRead& read) {
    return lineNumberAt(bytes(), static_cast<std::size_t>(read.line.data() - bytes().data()));
  };
  std::string_view name = twice.pieces.name;
  throw refusalOf(
      label_, lineNumberOf(twice),
      LineProblem{twice.content, static_cast<std::size_t>(name.data() - twice.content.data()),
                  "expression " + std::string(name) + " is already defined on line " +
                      std::to_string(lineNumberOf(first))});
}

std::vector<PartFile::ExpressionLine> PartFile::expressionLines() const {
  std::vector<ExpressionLine> expressions;
  expressions.reserve(expressionCount_);
  std::size_t number = 0;
  tag_t expression = firstExpression_;
  for (LineReader lines(bytes(), textBegin_, kChecked); !lines.atEnd();) {
    LineRead read = lines.next();
    ++number;
    if (read.kept) continue;
    expressions.push_back({number, read.pieces.name, read.pieces.formula, expression});
    if (expression != NULL_TAG) ++expression;
  }
  return expressions;
}

void PartFile::render(const standin::HostModel& model,
                      const std::function<void(std::string_view)>& sink) const {
  const std::string_view file = bytes();
  // Until something is renamed every name and reference stands as it was read.
  if (model.renames().empty() || firstExpression_ == NULL_TAG) {
    sink(file);
    return;
  }
  // The lines that changed are written anew; the bytes between them as they were read, a
  // long run of them straight from the file, so that a part with few renames is mostly
  // copied. The session's names and formulas as added are views into the file (its lines
  // are short enough for the session to keep them so).
  constexpr std::size_t kPieceSize = std::size_t{1} << 20;
  std::string rendered;
  std::size_t copied = 0;  // the file's bytes before it are written or in `rendered`
  auto offsetOf = [&file](std::string_view piece) {
    return static_cast<std::size_t>(piece.data() - file.data());
  };
  auto passOn = [&] {
    if (!rendered.empty()) sink(rendered);
    rendered.clear();
  };
  auto copyUpTo = [&](std::size_t end) {
    std::string_view unchanged = file.substr(copied, end - copied);
    copied = end;
    if (unchanged.size() >= kPieceSize) {
      passOn();
      sink(unchanged);
      return;
    }
    rendered += unchanged;
    if (rendered.size() >= kPieceSize) passOn();
  };
  for (tag_t expression : model.changedExpressions(model.owningPart(firstExpression_))) {
    std::string_view name = model.addedName(expression);
    std::string_view formula = model.addedFormula(expression);
    copyUpTo(offsetOf(name));
    rendered += model.expressionName(expression);
    copied = offsetOf(name) + name.size();
    copyUpTo(offsetOf(formula));
    model.appendFormula(expression, rendered);
    copied += formula.size();
  }
  copyUpTo(file.size());
  passOn();
}

bool PartFile::rendersAsRead(const standin::HostModel& model) const {
  const std::string_view original = bytes();
  std::size_t compared = 0;
  bool same = true;
  render(model, [&](std::string_view piece) {
    same = same && original.substr(compared, piece.size()) == piece;
    compared += piece.size();
  });
  return same && compared == original.size();
}

std::string PartFile::render(const standin::HostModel& model) const {
  std::string bytes;
  render(model, [&bytes](std::string_view text) { bytes += text; });
  return bytes;
}

}  // namespace ufhost
