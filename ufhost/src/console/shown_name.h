// Names and messages as the terminal is to show them: a control character in a file name
// (ESC starting an escape sequence, CR, a line end) is shown escaped, not obeyed.
#pragma once

#include <streambuf>
#include <string>
#include <string_view>

namespace ufhost {

// `name` with every control character written as C writes it in a string: \a \b \t \n \v \f
// \r by name, the others in octal (ESC as \033, DEL as \177). Control characters are the
// bytes below 0x20 and DEL, and (outside Windows, where names are UTF-8) the C1 controls
// U+0080 to U+009F and the lone bytes 0x80 to 0x9F that a terminal may take for them. Every
// other byte stands as it is, a backslash too, so that a Windows path reads as written.
std::string shownName(std::string_view name);
// As shownName, the characters that fit in `columns` of a terminal, and the columns they
// take: a character is cut off whole with its escape, never in part; a wide one of East
// Asian scripts takes two columns, a combining mark none, an escape as many as it has
// characters.
struct ShownWithin {
  std::string text;
  std::size_t columns;
};
ShownWithin shownWithin(std::string_view name, std::size_t columns);
// A message of ufhost's for standard error, escaped as shownName escapes a name, but for its
// line ends and tabs, which lay out its lines: a name printed raw within it shows no control
// character either.
std::string shownText(std::string_view text);

// While it lives, what is written to std::cerr reaches standard error as shownText has it,
// the progress line erased before it.
class ShownStandardError {
 public:
  ShownStandardError();
  ~ShownStandardError();
  ShownStandardError(const ShownStandardError&) = delete;
  ShownStandardError& operator=(const ShownStandardError&) = delete;

 private:
  class Buffer : public std::streambuf {
   protected:
    std::streamsize xsputn(const char* text, std::streamsize size) override;
    int_type overflow(int_type c) override;
    int sync() override;
  };
  Buffer buffer_;
  std::streambuf* previous_;
};

}  // namespace ufhost
