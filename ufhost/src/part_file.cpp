#include "part_file.h"

#include "formula.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "regular_file.h"

namespace ufhost {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// The session keeps offsets within a formula, and numbers a part's names, in 32 bits.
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
  std::string_view content;  // the line without its line end, quoted under the reason
  std::size_t offset;
  std::string reason;
  std::string hint = {};
};

bool continuesCharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
bool isAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }
// A part file holds text: a tab is the one control character a line may hold.
bool isControl(char c) {
  auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7F;
}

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
    quoted += isControl(content[i]) ? '?' : content[i];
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

// Sixteen bytes compared at once, as the processor's vector instructions do.
using Lanes = unsigned char __attribute__((vector_size(16)));

// Where the first lane of `marks` that is set lies, if any is: each lane is 0 or 0xFF.
std::optional<std::size_t> firstMarked(Lanes marks) {
  std::uint64_t halves[2];
  std::memcpy(halves, &marks, sizeof halves);
  for (std::size_t half = 0; half < 2; ++half) {
    if (halves[half] == 0) continue;
    int bit = std::endian::native == std::endian::little ? std::countr_zero(halves[half])
                                                         : std::countl_zero(halves[half]);
    return half * sizeof halves[0] + static_cast<std::size_t>(bit) / 8;
  }
  return std::nullopt;
}

// The first control character from `i`, or the end of the bytes: in a line of text, its LF.
// Sixteen bytes at a time, since a line rarely holds one before its end.
std::size_t findControl(std::string_view bytes, std::size_t i) {
  for (; i + sizeof(Lanes) <= bytes.size(); i += sizeof(Lanes)) {
    Lanes lanes;
    std::memcpy(&lanes, bytes.data() + i, sizeof lanes);
    auto marks = reinterpret_cast<Lanes>(((lanes < 0x20) & (lanes != '\t')) | (lanes == 0x7F));
    if (std::optional<std::size_t> marked = firstMarked(marks)) return i + *marked;
  }
  while (i < bytes.size() && !isControl(bytes[i])) ++i;
  return i;
}

// Blank lines and comment lines are kept as they stand.
bool isKeptLine(std::string_view content) {
  std::size_t i = skipBlanks(content, 0);
  return i == content.size() || content.substr(i, 2) == "//";
}

// Answers where the name that begins at `begin` ends.
std::size_t readName(std::string_view content, std::size_t begin) {
  std::size_t end = begin + standin::expressionNameLength(content.substr(begin));
  if (end == begin) {
    throw LineProblem{content, begin,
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
    throw LineProblem{content, i,
                      "expected '=' after the name " +
                          std::string(content.substr(nameBegin, nameEnd - nameBegin)),
                      hintAt(content, i)};
  }
  return i + 1;
}

// An expression's line: [unit] name = formula, with blanks around each piece.
struct ExpressionPieces {
  std::string_view unit;  // between '[' and ']'; empty without one
  std::string_view name;
  std::string_view formula;  // to the line end, blanks and comments included
};

ExpressionPieces readExpression(std::string_view content) {
  ExpressionPieces pieces;
  std::size_t nameBegin = skipBlanks(content, 0);
  if (content[nameBegin] == '[') {
    std::size_t close = content.find(']', nameBegin);
    if (close == std::string_view::npos) {
      throw LineProblem{content, nameBegin, "unit opened with '[' is not closed with ']'"};
    }
    pieces.unit = content.substr(nameBegin + 1, close - nameBegin - 1);
    nameBegin = skipBlanks(content, close + 1);
  }
  std::size_t nameEnd = readName(content, nameBegin);
  pieces.name = content.substr(nameBegin, nameEnd - nameBegin);
  pieces.formula = content.substr(readEquals(content, nameBegin, nameEnd));
  return pieces;
}

// One line of a part file as its grammar reads it: its text without its line end (LF or
// CRLF), where the next line begins, and the pieces of its expression unless it is kept.
struct LineRead {
  std::string_view content;
  std::size_t next;
  bool kept;
  ExpressionPieces pieces;
};

// The line that starts at `begin`; throws LineProblem for a line that breaks the grammar.
// The parse reads every line with it, and whatever needs an expression's pieces later reads
// its line again, which then cannot fail.
LineRead readLine(std::string_view bytes, std::size_t begin) {
  std::size_t control = findControl(bytes, begin);
  std::size_t newline = control;
  bool clean = true;
  if (control < bytes.size() && bytes[control] != '\n') {
    clean = bytes[control] == '\r' && bytes.substr(control + 1, 1) == "\n";
    newline = clean ? control + 1 : bytes.find('\n', control);
  }
  LineRead line{bytes.substr(begin), bytes.size(), false, {}};
  if (newline < bytes.size()) {
    std::size_t end = newline > begin && bytes[newline - 1] == '\r' ? newline - 1 : newline;
    line.content = bytes.substr(begin, end - begin);
    line.next = newline + 1;
  }
  if (line.next - begin > kLargestOffset) {
    throw LineProblem{{},
                      0,
                      "line longer than " + std::to_string(kLargestOffset) +
                          " bytes; break it into lines of one expression each"};
  }
  if (!clean) {
    auto byte = static_cast<unsigned char>(bytes[control]);
    throw LineProblem{line.content, control - begin,
                      "control character " + describeByte(byte) +
                          " (a part file holds text; only tabs and line ends are allowed)"};
  }
  line.kept = isKeptLine(line.content);
  if (!line.kept) line.pieces = readExpression(line.content);
  return line;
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
  std::size_t position = 0;
  if (bytes.starts_with(kByteOrderMark)) {
    file.keepLine(0);
    position = kByteOrderMark.size();
  }
  std::size_t lineNumber = 0;
  try {
    while (position < bytes.size()) {
      if (++lineNumber > kLargestOffset) {
        throw PartFileError(label + ": more than " + std::to_string(kLargestOffset) +
                            " lines; split the part into smaller parts");
      }
      LineRead line = readLine(bytes, position);
      if (line.kept) {
        file.keepLine(position);
      } else {
        file.lines_.push_back({position, kNotLoaded});
        ++file.expressionCount_;
      }
      position = line.next;
    }
  } catch (const LineProblem& problem) {
    throw refusalOf(label, lineNumber, problem);
  }
  return file;
}

void PartFile::keepLine(std::size_t begin) {
  if (lines_.empty() || lines_.back().expression != NULL_TAG) lines_.push_back({begin, NULL_TAG});
}

std::string_view PartFile::textOf(std::size_t index) const {
  std::size_t end = index + 1 < lines_.size() ? lines_[index + 1].begin : bytes().size();
  return bytes().substr(lines_[index].begin, end - lines_[index].begin);
}

tag_t PartFile::load(standin::HostModel& model, std::string partName) {
  tag_t part = model.addPart(std::move(partName));
  model.shareText(part, bytes_, bytes());
  // The session asks for the expressions in the file's order, one after another.
  auto next = lines_.begin();
  auto textOfNext = [&](std::size_t) {
    while (next->expression == NULL_TAG) ++next;
    ExpressionPieces pieces = readLine(bytes(), (next++)->begin).pieces;
    return standin::ExpressionText{pieces.name, pieces.formula, pieces.unit};
  };
  tag_t tag = NULL_TAG;
  try {
    tag = model.addExpressions(part, expressionCount_, textOfNext);
  } catch (const standin::NameDefinedTwice& twice) {
    refuseRedefinition(twice.later);
  }
  for (Line& line : lines_) {
    if (line.expression != NULL_TAG) line.expression = tag++;
  }
  return part;
}

void PartFile::refuseRedefinition(std::size_t later) const {
  std::size_t index = 0;
  for (std::size_t expressions = 0;; ++index) {
    if (lines_[index].expression != NULL_TAG && expressions++ == later) break;
  }
  LineRead twice = readLine(bytes(), lines_[index].begin);
  std::string_view name = twice.pieces.name;
  // Only a refused file pays for finding the earlier line: the first before it of that name.
  auto first = std::find_if(
      lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(index), [&](const Line& line) {
        return line.expression != NULL_TAG && readLine(bytes(), line.begin).pieces.name == name;
      });
  throw refusalOf(
      label_, lineNumberAt(bytes(), lines_[index].begin),
      LineProblem{twice.content, static_cast<std::size_t>(name.data() - twice.content.data()),
                  "expression " + std::string(name) + " is already defined on line " +
                      std::to_string(lineNumberAt(bytes(), first->begin))});
}

std::vector<PartFile::ExpressionLine> PartFile::expressionLines() const {
  std::vector<ExpressionLine> expressions;
  expressions.reserve(expressionCount_);
  std::size_t number = 1;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].expression == NULL_TAG) {
      // Blank and comment lines, each ended by a line end but perhaps the file's last.
      std::string_view run = textOf(i);
      number += static_cast<std::size_t>(std::count(run.begin(), run.end(), '\n'));
      continue;
    }
    ExpressionPieces pieces = readLine(bytes(), lines_[i].begin).pieces;
    tag_t expression = lines_[i].expression == kNotLoaded ? NULL_TAG : lines_[i].expression;
    expressions.push_back({number++, pieces.name, pieces.formula, expression});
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
  std::string rendered;
  // A line longer than the rest of a piece lets it grow past its size, never shrink.
  rendered.reserve(kPieceSize + kPieceSize / 8);
  auto between = [](const char* begin, const char* end) {
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
  };
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    std::string_view text = textOf(i);
    if (lines_[i].expression == NULL_TAG) {
      rendered += text;
    } else {
      ExpressionPieces pieces = readLine(bytes(), lines_[i].begin).pieces;
      const char* nameEnd = pieces.name.data() + pieces.name.size();
      const char* formulaEnd = pieces.formula.data() + pieces.formula.size();
      rendered += between(text.data(), pieces.name.data());
      rendered += model.expressionName(lines_[i].expression);
      rendered += between(nameEnd, pieces.formula.data());
      model.appendFormula(lines_[i].expression, rendered);
      rendered += between(formulaEnd, text.data() + text.size());
    }
    if (rendered.size() >= kPieceSize) {
      sink(rendered);
      rendered.clear();
    }
  }
  if (!rendered.empty()) sink(rendered);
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
