#include "part_lines.h"

#include <algorithm>
#include <cstdio>

namespace ufhost::lines {
namespace {

std::string describeByte(unsigned char c) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", c);
  return text;
}

bool isAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// The UTF-8 character that starts at `offset`.
std::string_view characterAt(std::string_view text, std::size_t offset) {
  std::size_t end = offset + 1;
  while (end < text.size() && continuesCharacter(text[end])) ++end;
  return text.substr(offset, end - offset);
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

// The first control character from `i`, or the end of the bytes: in a line of text, its LF.
// Sixteen bytes at a time, since a line rarely holds one before its end.
std::size_t findControl(std::string_view bytes, std::size_t i) {
  return standin::scan::findFirst(bytes, i, markControlLanes, isControl);
}

// Blank lines and comment lines are kept as they stand; `first` is where the line's leading
// blanks end.
bool isKeptLine(std::string_view content, std::size_t first) {
  return first == content.size() || content.substr(first, 2) == "//";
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

// `nameBegin`: where the line's leading blanks end.
ExpressionPieces readExpression(std::string_view content, std::size_t nameBegin) {
  ExpressionPieces pieces;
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

// The line that starts at `begin`, with its line end, and its text without it (LF or CRLF);
// `control` is where in the text its first control character stands, the text's size if
// there is none.
struct LineSpan {
  std::string_view line;
  std::string_view content;
  std::size_t control;
};

// `checked`: the bytes were read before and hold no control character but line ends, so that
// only the line end is looked for.
LineSpan lineAt(std::string_view bytes, std::size_t begin, bool checked) {
  std::size_t control =
      checked ? std::min(bytes.find('\n', begin), bytes.size()) : findControl(bytes, begin);
  std::size_t newline = control;
  if (control < bytes.size() && bytes[control] != '\n') {
    bool lineEnd = bytes[control] == '\r' && bytes.substr(control + 1, 1) == "\n";
    newline = lineEnd ? control + 1 : bytes.find('\n', control);
  }
  if (newline >= bytes.size()) {
    return {bytes.substr(begin), bytes.substr(begin), control - begin};
  }
  std::size_t end = newline > begin && bytes[newline - 1] == '\r' ? newline - 1 : newline;
  return {bytes.substr(begin, newline + 1 - begin), bytes.substr(begin, end - begin),
          std::min(control, end) - begin};
}

}  // namespace

LineRead readLine(std::string_view bytes, std::size_t begin, bool checked) {
  LineSpan span = lineAt(bytes, begin, checked);
  if (span.line.size() > kLongestLine) {
    throw LineProblem{{},
                      0,
                      "line longer than " + std::to_string(kLongestLine) +
                          " bytes; break it into lines of one expression each"};
  }
  if (span.control < span.content.size()) {
    auto byte = static_cast<unsigned char>(span.content[span.control]);
    throw LineProblem{span.content, span.control,
                      "control character " + describeByte(byte) +
                          " (a part file holds text; only tabs and line ends are allowed)"};
  }
  std::size_t first = skipBlanks(span.content, 0);
  LineRead read{span.line, span.content, isKeptLine(span.content, first), {}};
  if (!read.kept) read.pieces = readExpression(read.content, first);
  return read;
}

}  // namespace ufhost::lines
