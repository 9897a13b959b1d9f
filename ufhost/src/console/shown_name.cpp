#include "shown_name.h"

#include <cstdio>
#include <iostream>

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

// The character at the start of `text`: how many bytes it takes, and whether a terminal would
// take it for a control character.
struct Character {
  std::size_t length;
  bool control;
};

#if defined(_WIN32)
// Names are in the code page: every byte from 0x80 is a character.
Character characterAt(std::string_view text) {
  auto byte = static_cast<unsigned char>(text[0]);
  return {1, byte < 0x20 || byte == 0x7F};
}
#else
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
  return {length, codePoint <= 0x9F};
}
#endif

std::string escaped(std::string_view text, bool keepLayout) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Character character = characterAt(text.substr(i));
    bool layout = keepLayout && (text[i] == '\n' || text[i] == '\t');
    for (std::size_t j = i; j < i + character.length; ++j) {
      if (character.control && !layout) {
        appendEscaped(shown, static_cast<unsigned char>(text[j]));
      } else {
        shown += text[j];
      }
    }
    i += character.length;
  }
  return shown;
}

}  // namespace

std::string shownName(std::string_view name) { return escaped(name, false); }

std::string shownText(std::string_view text) { return escaped(text, true); }

ShownStandardError::ShownStandardError() : previous_(std::cerr.rdbuf(&buffer_)) {}

ShownStandardError::~ShownStandardError() { std::cerr.rdbuf(previous_); }

// Each insertion comes whole (std::cerr flushes after each), so that a name is escaped as one.
std::streamsize ShownStandardError::Buffer::xsputn(const char* text, std::streamsize size) {
  std::string shown = shownText({text, static_cast<std::size_t>(size)});
  return std::fwrite(shown.data(), 1, shown.size(), stderr) == shown.size() ? size : 0;
}

ShownStandardError::Buffer::int_type ShownStandardError::Buffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  char byte = traits_type::to_char_type(c);
  return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

int ShownStandardError::Buffer::sync() { return std::fflush(stderr) == 0 ? 0 : -1; }

}  // namespace ufhost
