// The grammar of a part file's lines: blank lines, comment lines and expression lines of the
// form [unit] name = formula. Two readers of one line: the full one, which says what is wrong
// with a line that breaks the grammar, and a quick one for the lines a part is made of.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "formula.h"
#include "word_bits.h"

namespace ufhost::lines {

// The session measures each formula in 32 bits: a line shorter than that keeps its pieces as
// views into the file.
constexpr std::size_t kLongestLine = std::numeric_limits<std::int32_t>::max();

// A part file holds text: a tab is the one control character a line may hold.
inline bool isControl(char c) {
  auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7F;
}
// Marks the lanes that hold a control character or a tab: a byte below 0x20, or 0x7F.
inline void markControlOrTabLanes(const standin::scan::Lanes& lanes,
                                  standin::scan::Lanes& marks) {
  using standin::scan::Lanes;
  marks = reinterpret_cast<Lanes>((lanes < 0x20) | (lanes == 0x7F));
}
// Marks the lanes that hold a control character, as isControl tells one: the tabs taken out.
inline void markControlLanes(const standin::scan::Lanes& lanes, standin::scan::Lanes& controls) {
  using standin::scan::Lanes;
  markControlOrTabLanes(lanes, controls);
  controls ^= reinterpret_cast<Lanes>(lanes == '\t');
}
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }
inline std::size_t skipBlanks(std::string_view content, std::size_t i) {
  while (i < content.size() && isBlank(content[i])) ++i;
  return i;
}
inline bool continuesCharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// What is wrong with one line, and where in it (a byte offset); the caller names the file
// and the line.
struct LineProblem {
  std::string_view content;  // the line without its line end, quoted under the reason
  std::size_t offset;
  std::string reason;
  std::string hint = {};
};

// An expression's line: [unit] name = formula, with blanks around each piece.
struct ExpressionPieces {
  std::string_view unit;  // between '[' and ']'; empty without one
  std::string_view name;
  std::string_view formula;  // to the line end, blanks and comments included
};

// One line: the line with its line end (LF or CRLF), its text without it, and the pieces of
// its expression unless it is blank or a comment (`kept`: kept as it stands).
struct LineRead {
  std::string_view line;
  std::string_view content;
  bool kept;
  ExpressionPieces pieces;
};

// The line that starts at `begin`; throws LineProblem for a line that breaks the grammar.
// `checked`: the bytes were read before and hold no control character but line ends.
LineRead readLine(std::string_view bytes, std::size_t begin, bool checked);

// Where the name whose first letter is at `i` ends. Most names end within sixteen bytes, told
// by one look at them without a loop.
[[gnu::always_inline]] inline std::size_t findNameEnd(std::string_view bytes, std::size_t i) {
  using standin::scan::Lanes;
  if (i + sizeof(Lanes) > bytes.size()) return standin::names::endOfName(bytes, i + 1);
  Lanes lanes;
  std::memcpy(&lanes, bytes.data() + i, sizeof lanes);
  Lanes continues;
  standin::names::markNameLanes(lanes, continues);
  unsigned stops = ~standin::scan::markedBits(continues);
  if (stops == 0xFFFF0000u) return standin::names::endOfName(bytes, i + sizeof(Lanes));
  return i + static_cast<std::size_t>(__builtin_ctz(stops));  // not 0: stops past the sixteen
}

// The line that starts at `begin` as readLine reads it, into `read`, when it ends in a line
// end and reads as text; false, for readLine to read it, when it breaks the grammar or ends
// within the last sixteen bytes. Inlined into the readers of many lines: a line is mostly
// looked at once, sixteen bytes at a time, and its pieces need not go through memory. Its
// first sixteen bytes mostly hold its unit, its name and its '='.
[[gnu::always_inline]] inline bool readCommonLine(std::string_view bytes, std::size_t begin,
                                                  LineRead& read) {
  using standin::scan::Lanes;
  using standin::scan::markedBits;
  constexpr std::size_t kStep = sizeof(Lanes);
  const char* const text = bytes.data();
  // The first control character: in a line of text, its line end. Looked for among the bytes
  // below 0x20 and 0x7F, tabs, which lines seldom hold, then taken out one by one. Most lines
  // end within forty-eight bytes, told by one look at them.
  auto markMayBeControl = [text](std::size_t at) -> std::uint64_t {
    Lanes lanes;
    std::memcpy(&lanes, text + at, sizeof lanes);
    Lanes controlsOrTabs;
    markControlOrTabLanes(lanes, controlsOrTabs);
    return markedBits(controlsOrTabs);
  };
  std::uint64_t marks;
  std::size_t looked;  // the bytes before it are marked
  if (begin + 3 * kStep <= bytes.size()) {
    marks = markMayBeControl(begin) | markMayBeControl(begin + kStep) << kStep |
            markMayBeControl(begin + 2 * kStep) << 2 * kStep;
    looked = begin + 3 * kStep;
  } else {
    if (begin + kStep > bytes.size()) return false;
    marks = markMayBeControl(begin);
    looked = begin + kStep;
  }
  std::size_t end = begin;  // where the marks start, then the line end
  for (;; marks &= marks - 1) {
    while (marks == 0) {
      end = looked;
      // A line of nearly kLongestLine bytes is left to readLine, which tells a longer one.
      if (end + kStep > bytes.size() || end - begin > kLongestLine - 2 * kStep) return false;
      marks = markMayBeControl(end);
      looked = end + kStep;
    }
    std::size_t at = end + static_cast<std::size_t>(standin::trailingZeros(marks));
    // Mostly the line feed, told apart first; a tab is taken out.
    if (text[at] == '\n') [[likely]] {
      end = at;
      break;
    }
    if (text[at] != '\t') {
      end = at;
      break;
    }
  }
  std::size_t newline = end;
  if (text[end] != '\n') {
    if (text[end] != '\r' || end + 1 == bytes.size() || text[end + 1] != '\n') return false;
    ++newline;
  }
  read.line = {text + begin, newline + 1 - begin};
  read.content = {text + begin, end - begin};
  // The text's end holds a control character, which no piece takes in: it ends each scan.
  auto skipBlanks = [text](std::size_t i) {
    while (text[i] == ' ' || text[i] == '\t') ++i;
    return i;
  };
  read.kept = false;
  read.pieces = {};
  Lanes head;
  std::memcpy(&head, text + begin, sizeof head);
  std::size_t i = begin;
  // Most lines start with their name.
  if (!standin::names::isLetter(text[i])) {
    i = skipBlanks(i);
    read.kept = i == end || (text[i] == '/' && text[i + 1] == '/');
    if (read.kept) return true;
    if (text[i] == '[') {
      std::size_t close = i + 1;
      // The ']' mostly among the first sixteen bytes.
      unsigned closes = 0;
      if (close - begin < kStep) {
        closes = markedBits(reinterpret_cast<Lanes>(head == ']')) >> (close - begin);
      }
      if (closes != 0) {
        close += static_cast<std::size_t>(std::countr_zero(closes));
        if (close > end) return false;
      } else {
        close = std::max(close, begin + kStep);
        while (close < end && text[close] != ']') ++close;
        if (close >= end) return false;
      }
      read.pieces.unit = {text + i + 1, close - i - 1};
      // Mostly one blank, then the name.
      i = close + 1 + (text[close + 1] == ' ');
    }
    if (!standin::names::isLetter(text[i])) {
      i = skipBlanks(i);
      if (!standin::names::isLetter(text[i])) return false;
    }
  }
  // The name's end: for a line that starts with it, mostly among the first sixteen bytes.
  std::size_t nameEnd = begin + kStep;
  if (i == begin) {
    Lanes continues;
    standin::names::markNameLanes(head, continues);
    // The lanes past the sixteen stop the name too, so that one ends at their start.
    nameEnd = begin + static_cast<std::size_t>(__builtin_ctz(~markedBits(continues)));
  }
  if (nameEnd == begin + kStep) nameEnd = findNameEnd(bytes, i);
  read.pieces.name = {text + i, nameEnd - i};
  // Mostly one blank, then the '='.
  i = nameEnd + (text[nameEnd] == ' ');
  if (text[i] != '=') {
    i = skipBlanks(i);
    if (text[i] != '=') return false;
  }
  read.pieces.formula = {text + i + 1, end - i - 1};
  return true;
}

}  // namespace ufhost::lines
