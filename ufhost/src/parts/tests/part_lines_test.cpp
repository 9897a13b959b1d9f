#include "part_lines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace ufhost::lines {
namespace {

// Lines of every shape the grammar allows, each piece drawn at random, and the same lines
// with bytes of trouble put in: control characters, lone carriage returns, a byte order mark,
// broken UTF-8, the grammar's own marks where they do not belong.
class LineMaker {
 public:
  explicit LineMaker(unsigned seed) : random_(seed) {}

  std::string line() {
    std::string line = chance(10) ? keptLine() : expressionLine();
    if (chance(4)) mutate(line);
    return line + (chance(3) ? "\r\n" : "\n");
  }

 private:
  bool chance(unsigned in) { return pick(in) == 0; }
  std::size_t pick(std::size_t below) {
    return std::uniform_int_distribution<std::size_t>(0, below - 1)(random_);
  }
  std::string_view pickOf(std::initializer_list<std::string_view> choices) {
    return choices.begin()[pick(choices.size())];
  }
  // Short pieces mostly; now and then one that spans many sixteen-byte steps.
  std::size_t length() { return chance(20) ? pick(300) : pick(12); }

  std::string blanks() {
    std::string blanks;
    for (std::size_t n = pick(4) == 0 ? pick(3) + 1 : 0; n > 0; --n)
      blanks += chance(3) ? '\t' : ' ';
    return blanks;
  }
  std::string name() {
    static constexpr std::string_view kFirst = "abcxyzABCXYZ";
    static constexpr std::string_view kMore = "abzAZ09_'";
    std::string name(1, kFirst[pick(kFirst.size())]);
    for (std::size_t n = chance(8) ? pick(40) : pick(14); n > 0; --n)
      name += kMore[pick(kMore.size())];
    return name;
  }
  std::string text(std::initializer_list<std::string_view> pieces) {
    std::string text;
    for (std::size_t n = length(); n > 0; --n) text += pickOf(pieces);
    return text;
  }
  std::string keptLine() {
    if (chance(2)) return blanks();
    return blanks() + "//" + text({"a", " ", "\t", "//", "\"", "=", "\xC3\xA4", "#"});
  }
  std::string expressionLine() {
    std::string line = blanks();
    if (chance(3)) {
      line += "[" + text({"m", "M", " ", "\t", "/", "\xC2\xB5", "^2", "[", "="}) + "]" + blanks();
    }
    line += name() + blanks() + "=" + blanks();
    line += text({"p1",       "width_2",    " ",  "\t",   "*", "+", "2.5", "(",
                  ")",        "\"a // b\"", "\"", "\\\"", "[", "]", "=",   "\xE2\x82\xAC",
                  "\xC3\xA4", "'",          "/",  ";",    "#"});
    if (chance(5)) line += " // " + text({"c", " ", "\"", "\xC3\xA4"});
    return line;
  }
  void mutate(std::string& line) {
    std::string_view trouble = pickOf({"\r",
                                       "\t",
                                       std::string_view("\0", 1),
                                       "\x01",
                                       "\x1B",
                                       "\x1F",
                                       "\x7F",
                                       " ",
                                       "\n",
                                       "\xEF\xBB\xBF",
                                       "\xC3",
                                       "\x80",
                                       "\xFF",
                                       "#",
                                       "[",
                                       "]",
                                       "=",
                                       "/",
                                       "//",
                                       "\"",
                                       "'",
                                       "9",
                                       "_"});
    std::size_t at = pick(line.size() + 1);
    if (chance(2) && at < line.size()) {
      line.replace(at, 1, trouble);
    } else {
      line.insert(at, trouble);
    }
  }

  std::mt19937 random_;
};

// Bytes as a failure shows them: control characters as escapes.
std::string shown(std::string_view bytes) {
  std::string text;
  for (char c : bytes) {
    if (isControl(c)) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(c));
      text += escape;
    } else {
      text += c;
    }
  }
  return text;
}

bool sameView(std::string_view a, std::string_view b) {
  return a.data() == b.data() && a.size() == b.size();
}

// The quick reader must read every line the full reader reads, the same way, unless the
// line ends within the file's last bytes, and must leave every other line to the full
// reader, so that its refusal stays as it was.
TEST(PartLines, TheQuickReaderReadsEveryLineAsTheFullReaderDoes) {
  std::size_t quick = 0;
  std::size_t refused = 0;
  // Large files, and many small ones: a file's last lines are read up to its last byte.
  for (unsigned seed = 1; seed <= 4000; ++seed) {
    LineMaker maker(seed);
    std::string text = seed % 2 ? "\xEF\xBB\xBF" : "";
    for (unsigned i = seed <= 40 ? 5000 : 1 + seed % 3; i > 0; --i) text += maker.line();
    // Now and then the last line has no line end.
    if (seed % 3 == 0) text += "tail=1";
    // In a block of exactly its size, so that a sanitizer sees a read past the end.
    const std::vector<char> block(text.begin(), text.end());
    const std::string_view bytes(block.data(), block.size());
    for (std::size_t begin = seed % 2 ? 3 : 0; begin < bytes.size();) {
      std::optional<LineRead> full;
      try {
        full = readLine(bytes, begin, false);
      } catch (const LineProblem&) {
        ++refused;
      }
      LineRead read;
      bool readQuickly = readCommonLine(bytes, begin, read);
      auto where = [&] {
        return "seed " + std::to_string(seed) + ", line at " + std::to_string(begin) + ": " +
               shown(bytes.substr(begin, 80));
      };
      if (!full) {
        ASSERT_FALSE(readQuickly) << where();
        begin = std::min(bytes.find('\n', begin), bytes.size()) + 1;
        continue;
      }
      if (begin + full->line.size() + 15 <= bytes.size()) {
        ASSERT_TRUE(readQuickly) << where();
      }
      if (readQuickly) {
        ++quick;
        ASSERT_TRUE(sameView(read.line, full->line)) << where();
        ASSERT_TRUE(sameView(read.content, full->content)) << where();
        ASSERT_EQ(read.kept, full->kept) << where();
        if (!read.kept) {
          ASSERT_TRUE(sameView(read.pieces.unit, full->pieces.unit)) << where();
          ASSERT_TRUE(sameView(read.pieces.name, full->pieces.name)) << where();
          ASSERT_TRUE(sameView(read.pieces.formula, full->pieces.formula)) << where();
        }
      }
      begin += full->line.size();
    }
  }
  // Both kinds of line were met many times.
  EXPECT_GT(quick, 100000u);
  EXPECT_GT(refused, 10000u);
}

}  // namespace
}  // namespace ufhost::lines
