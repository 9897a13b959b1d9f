#include "part_file.h"

#include "formula.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

#include "regular_file.h"

namespace ufhost {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kLargestOffset = std::numeric_limits<std::uint32_t>::max();

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::size_t skipBlanks(std::string_view content, std::size_t i) {
  while (i < content.size() && isBlank(content[i])) ++i;
  return i;
}

std::string describeByte(unsigned char c) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", c);
  return text;
}

// What is wrong with one line, and where in it (a byte offset); the caller names the file
// and the line.
struct LineProblem {
  std::size_t offset;
  std::string reason;
  std::string hint = {};
};

bool continuesCharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
bool isAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// The UTF-8 character that starts at `offset`.
std::string_view characterAt(std::string_view text, std::size_t offset) {
  std::size_t end = offset + 1;
  while (end < text.size() && continuesCharacter(text[end])) ++end;
  return text.substr(offset, end - offset);
}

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
    auto byte = static_cast<unsigned char>(content[i]);
    bool control = (byte < 0x20 && content[i] != '\t') || byte == 0x7F;
    quoted += control ? '?' : content[i];
    if (i < offset && !continuesCharacter(content[i])) caret += content[i] == '\t' ? '\t' : ' ';
  }
  if (end < content.size()) quoted += "...";
  return quoted + "\n" + caret + "^";
}

// A name that stops at a letter outside ASCII, or a line that starts with '#', is usually a
// slip the reader can fix once told.
std::string hintAt(std::string_view content, std::size_t offset) {
  if (offset >= content.size()) return {};
  if (content[offset] == '#') return "'#' does not start a comment in a part file; '//' does";
  if (!isAscii(content[offset])) {
    return "a name holds only ASCII letters, digits, underscores and apostrophes; '" +
           std::string(characterAt(content, offset)) + "' is not ASCII";
  }
  return {};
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

void checkText(std::string_view content) {
  for (std::size_t i = 0; i < content.size(); ++i) {
    auto byte = static_cast<unsigned char>(content[i]);
    if ((byte < 0x20 && content[i] != '\t') || byte == 0x7F) {
      throw LineProblem{i, "control character " + describeByte(byte) +
                               " (a part file holds text; only tabs and line ends are allowed)"};
    }
  }
}

// Blank lines and comment lines are kept as they stand.
bool isKeptLine(std::string_view content) {
  std::size_t i = skipBlanks(content, 0);
  return i == content.size() || content.substr(i, 2) == "//";
}

// The lines that are neither blank nor comments, each ended by LF; a CR before the LF counts
// as a line end.
std::size_t countUnkeptLines(std::string_view bytes) {
  std::size_t count = 0;
  for (std::size_t begin = 0; begin < bytes.size();) {
    std::size_t i = skipBlanks(bytes, begin);
    std::size_t newline = bytes.find('\n', i);
    if (newline == std::string_view::npos) newline = bytes.size();
    bool kept =
        i == newline || (bytes[i] == '\r' && i + 1 == newline) || bytes.substr(i, 2) == "//";
    if (!kept) ++count;
    begin = newline + 1;
  }
  return count;
}

// The unit between brackets, if the line has one, from `i`; answers where the name begins.
std::size_t readUnit(std::string_view content, std::size_t i, std::uint32_t& unitBegin,
                     std::uint32_t& unitEnd) {
  unitBegin = unitEnd = 0;
  if (content[i] != '[') return i;
  std::size_t close = content.find(']', i);
  if (close == std::string_view::npos) {
    throw LineProblem{i, "unit opened with '[' is not closed with ']'"};
  }
  unitBegin = static_cast<std::uint32_t>(i + 1);
  unitEnd = static_cast<std::uint32_t>(close);
  return skipBlanks(content, close + 1);
}

// Answers where the name that begins at `begin` ends.
std::size_t readName(std::string_view content, std::size_t begin) {
  std::size_t end = begin + standin::expressionNameLength(content.substr(begin));
  if (end == begin) {
    throw LineProblem{begin,
                      "expected an expression name (a letter, then letters, digits, "
                      "underscores or apostrophes) in a line of the form [unit] name = formula",
                      hintAt(content, begin)};
  }
  return end;
}

// Answers where the formula begins, after the blanks and the '=' that follow the name.
std::size_t readEquals(std::string_view content, std::size_t nameBegin, std::size_t nameEnd) {
  std::size_t i = skipBlanks(content, nameEnd);
  if (i == content.size() || content[i] != '=') {
    throw LineProblem{i,
                      "expected '=' after the name " +
                          std::string(content.substr(nameBegin, nameEnd - nameBegin)),
                      hintAt(content, i)};
  }
  return i + 1;
}

std::size_t lineNumberAt(std::string_view bytes, std::size_t offset) {
  return static_cast<std::size_t>(
             std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(offset), '\n')) +
         1;
}

PartFileError refusalOf(const std::string& label, std::size_t lineNumber, std::string_view content,
                        const LineProblem& problem) {
  return PartFileError(label + ":" + std::to_string(lineNumber) + ":" +
                       std::to_string(columnAt(content, problem.offset)) + ": " + problem.reason +
                       (content.empty() ? "" : "\n" + quoteWithCaret(content, problem.offset)) +
                       (problem.hint.empty() ? "" : "\nhint: " + problem.hint));
}

}  // namespace

PartFile PartFile::parse(std::string_view bytes, const std::string& label) {
  return parseOwned(FileBytes::copyOf(bytes), label);
}

PartFile::LineSpan PartFile::lineAt(std::string_view bytes, std::size_t begin) {
  LineSpan span{begin, bytes.size(), bytes.size()};
  std::size_t newline = bytes.find('\n', begin);
  if (newline != std::string_view::npos) {
    span.end = newline;
    span.next = newline + 1;
    if (span.end > begin && bytes[span.end - 1] == '\r') --span.end;
  }
  if (span.next - begin > kLargestOffset) {
    throw LineProblem{0, "line longer than " + std::to_string(kLargestOffset) +
                             " bytes; break it into lines of one expression each"};
  }
  return span;
}

PartFile PartFile::parseOwned(FileBytes owned, const std::string& label) {
  PartFile file;
  file.label_ = label;
  file.bytes_ = std::make_shared<const FileBytes>(std::move(owned));
  const std::string_view bytes = file.bytes();
  std::size_t position =
      bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark.size() : 0;
  file.textBegin_ = position;
  file.reserveFor(bytes.substr(position));
  if (looksLikeUtf16(bytes)) {
    throw PartFileError(label +
                        ":1:1: the file is UTF-16 text; a part file is UTF-8 or ASCII\n"
                        "hint: save it as UTF-8 in the editor that wrote it");
  }
  std::size_t lineNumber = 0;
  std::string_view content;
  try {
    while (position < bytes.size()) {
      ++lineNumber;
      content = {};
      LineSpan span = lineAt(bytes, position);
      position = span.next;
      content = bytes.substr(span.begin, span.end - span.begin);
      checkText(content);
      if (isKeptLine(content)) {
        file.appendKeptLine(span);
      } else {
        file.appendExpressionLine(span, content);
      }
    }
  } catch (const LineProblem& problem) {
    throw refusalOf(label, lineNumber, content, problem);
  }
  return file;
}

void PartFile::reserveFor(std::string_view text) {
  std::size_t lineCount = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  // The session numbers a part's names in 32 bits.
  if (lineCount > kLargestOffset) {
    throw PartFileError(label_ + ": more than " + std::to_string(kLargestOffset) +
                        " lines; split the part into smaller parts");
  }
  // Room by what the lines hold: blank and comment lines share one entry per run of them, so
  // that only expressions take room of their own.
  lines_.reserve(std::min(lineCount, 2 * countUnkeptLines(text) + 1));
}

PartFile::Line PartFile::lineOf(const LineSpan& span) {
  Line line{};
  line.begin = span.begin;
  line.end = static_cast<std::uint32_t>(span.end - span.begin);
  line.next = static_cast<std::uint32_t>(span.next - span.begin);
  return line;
}

void PartFile::appendKeptLine(const LineSpan& span) {
  Line line = lineOf(span);
  // A run of kept lines is one entry, as long as its offsets fit.
  if (!lines_.empty() && lines_.back().expression == NULL_TAG &&
      lines_.back().nameBegin == lines_.back().nameEnd &&
      span.next - lines_.back().begin <= kLargestOffset) {
    line = lines_.back();
    lines_.pop_back();
    line.end = static_cast<std::uint32_t>(span.end - line.begin);
    line.next = static_cast<std::uint32_t>(span.next - line.begin);
  }
  line.nameBegin = line.nameEnd = line.formulaBegin = line.unitBegin = line.unitEnd = line.end;
  lines_.push_back(line);
}

void PartFile::appendExpressionLine(const LineSpan& span, std::string_view content) {
  Line line = lineOf(span);
  std::size_t nameBegin = readUnit(content, skipBlanks(content, 0), line.unitBegin, line.unitEnd);
  std::size_t nameEnd = readName(content, nameBegin);
  line.nameBegin = static_cast<std::uint32_t>(nameBegin);
  line.nameEnd = static_cast<std::uint32_t>(nameEnd);
  line.formulaBegin = static_cast<std::uint32_t>(readEquals(content, nameBegin, nameEnd));
  lines_.push_back(line);
  ++expressionCount_;
}

PartFile PartFile::read(const std::string& path) {
  return parseOwned(RegularFile(path).readAll(), path);
}

tag_t PartFile::load(standin::HostModel& model, std::string partName) {
  tag_t part = model.addPart(std::move(partName));
  model.shareText(part, bytes_, bytes());
  model.reserveExpressions(part, expressionCount_);
  for (Line& line : lines_) {
    if (line.nameBegin == line.nameEnd) continue;
    std::string_view name = piece(line, line.nameBegin, line.nameEnd);
    try {
      line.expression = model.addExpression(part, name, piece(line, line.formulaBegin, line.end),
                                            piece(line, line.unitBegin, line.unitEnd));
    } catch (const std::invalid_argument&) {
      // The session's table of names is the file's one check of names defined twice.
      std::optional<tag_t> earlier = model.findExpression(part, name);
      if (!earlier) throw;
      refuseRedefinition(line, *earlier);
    }
  }
  return part;
}

void PartFile::refuseRedefinition(const Line& line, tag_t earlier) const {
  auto first = std::find_if(lines_.begin(), lines_.end(),
                            [earlier](const Line& other) { return other.expression == earlier; });
  std::string_view name = piece(line, line.nameBegin, line.nameEnd);
  throw refusalOf(label_, lineNumberAt(bytes(), line.begin), piece(line, 0, line.end),
                  LineProblem{line.nameBegin,
                              "expression " + std::string(name) + " is already defined on line " +
                                  std::to_string(lineNumberAt(bytes(), first->begin))});
}

std::vector<PartFile::ExpressionLine> PartFile::expressionLines() const {
  std::vector<ExpressionLine> expressions;
  expressions.reserve(expressionCount_);
  std::size_t number = 1;
  for (const Line& line : lines_) {
    if (line.nameBegin == line.nameEnd) {
      // A run of blank and comment lines, each ended by a line end but perhaps the file's last.
      std::string_view run = piece(line, 0, line.next);
      number += static_cast<std::size_t>(std::count(run.begin(), run.end(), '\n'));
      continue;
    }
    expressions.push_back({number++, piece(line, line.nameBegin, line.nameEnd),
                           piece(line, line.formulaBegin, line.end), line.expression});
  }
  return expressions;
}

void PartFile::render(const standin::HostModel& model,
                      const std::function<void(std::string_view)>& sink) const {
  // Until something is renamed every name and reference stands as it was read.
  if (model.renames().empty()) {
    sink(bytes());
    return;
  }
  constexpr std::size_t kPieceSize = std::size_t{1} << 20;
  std::string bytes;
  // A line longer than the rest of a piece lets it grow past its size, never shrink.
  bytes.reserve(kPieceSize + kPieceSize / 8);
  bytes += piece(0, textBegin_);
  for (const Line& line : lines_) {
    if (line.expression == NULL_TAG) {
      bytes += piece(line, 0, line.next);
    } else {
      bytes += piece(line, 0, line.nameBegin);
      bytes += model.expressionName(line.expression);
      bytes += piece(line, line.nameEnd, line.formulaBegin);
      model.appendFormula(line.expression, bytes);
      bytes += piece(line, line.end, line.next);
    }
    if (bytes.size() >= kPieceSize) {
      sink(bytes);
      bytes.clear();
    }
  }
  if (!bytes.empty()) sink(bytes);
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
