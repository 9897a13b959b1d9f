#include "shown_name.h"

#include <cstdio>
#include <iostream>

#include "progress.h"

namespace ufhost {
namespace {

void appendEscaped(std::string& shown, unsigned char byte) {
  static constexpr std::string_view kNamed = "\a\b\t\n\v\f\r";
  static constexpr std::string_view kLetters = "abtnvfr";
  if (std::size_t named = kNamed.find(static_cast<char>(byte)); named != std::string_view::npos) {
    shown += '\\';
    shown += kLetters[named];
    return;
  }
  char octal[8];
  std::snprintf(octal, sizeof octal, "\\%03o", byte);
  shown += octal;
}

// The character at the start of `text`: how many bytes it takes, whether a terminal would
// take it for a control character, and how many columns it shows in otherwise.
struct Character {
  std::size_t length;
  bool control;
  std::size_t columns = 1;
};

#if defined(_WIN32)
// Names are in the code page: every byte from 0x80 is a character.
Character characterAt(std::string_view text) {
  auto byte = static_cast<unsigned char>(text[0]);
  return {1, byte < 0x20 || byte == 0x7F};
}
#else
// The columns a terminal gives a character: none to a combining mark or a zero-width one, two
// to the wide characters of East Asian scripts and emoji, one to the rest.
std::size_t columnsOf(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kZeroWidth[] = {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD},
                                         {0x0610, 0x061A}, {0x064B, 0x065F}, {0x1AB0, 0x1AFF},
                                         {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x20D0, 0x20FF},
                                         {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}};
  static constexpr Range kWide[] = {{0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},
                                    {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
                                    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},
                                    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
                                    {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};
  auto within = [c](const auto& ranges) {
    for (const Range& range : ranges) {
      if (c >= range.first && c <= range.last) return true;
    }
    return false;
  };
  return within(kZeroWidth) ? 0 : within(kWide) ? 2 : 1;
}

Character characterAt(std::string_view text) {
  auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {1, lead < 0x20 || lead == 0x7F};
  std::size_t length = (lead & 0xE0) == 0xC0   ? 2
                       : (lead & 0xF0) == 0xE0 ? 3
                       : (lead & 0xF8) == 0xF0 ? 4
                                               : 0;
  char32_t codePoint = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    auto next = i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
    if ((next & 0xC0) != 0x80) length = 0;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  // A byte of no character: a terminal that reads it alone may take 0x80 to 0x9F for C1.
  if (length == 0) return {1, lead <= 0x9F};
  return {length, codePoint <= 0x9F, columnsOf(codePoint)};
}
#endif

// The text escaped, its characters taken whole, each with its escape, while they fit in
// `columns`; `taken`, the columns they take.
std::string escaped(std::string_view text, bool keepLayout,
                    std::size_t columns = std::string_view::npos, std::size_t* taken = nullptr) {
  std::string shown;
  shown.reserve(text.size());
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size();) {
    Character character = characterAt(text.substr(i));
    bool layout = keepLayout && (text[i] == '\n' || text[i] == '\t');
    const std::size_t before = shown.size();
    for (std::size_t j = i; j < i + character.length; ++j) {
      if (character.control && !layout) {
        appendEscaped(shown, static_cast<unsigned char>(text[j]));
      } else {
        shown += text[j];
      }
    }
    std::size_t width = character.control && !layout ? shown.size() - before : character.columns;
    if (columns - used < width) {
      shown.resize(before);
      break;
    }
    used += width;
    i += character.length;
  }
  if (taken) *taken = used;
  return shown;
}

}  // namespace

std::string shownName(std::string_view name) { return escaped(name, false); }

ShownWithin shownWithin(std::string_view name, std::size_t columns) {
  ShownWithin shown{{}, 0};
  shown.text = escaped(name, false, columns, &shown.columns);
  return shown;
}

std::string shownText(std::string_view text) { return escaped(text, true); }

ShownStandardError::ShownStandardError() : previous_(std::cerr.rdbuf(&buffer_)) {}

ShownStandardError::~ShownStandardError() { std::cerr.rdbuf(previous_); }

// Each insertion comes whole (std::cerr flushes after each), so that a name is escaped as one;
// a progress line on the terminal is erased before it.
std::streamsize ShownStandardError::Buffer::xsputn(const char* text, std::streamsize size) {
  std::string shown = shownText({text, static_cast<std::size_t>(size)});
  return writeAboveProgress(stderr, shown) ? size : 0;
}

ShownStandardError::Buffer::int_type ShownStandardError::Buffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  char byte = traits_type::to_char_type(c);
  return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

int ShownStandardError::Buffer::sync() { return std::fflush(stderr) == 0 ? 0 : -1; }

}  // namespace ufhost
