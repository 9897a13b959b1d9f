#include "part_file.h"

#include "formula.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "name_index.h"

namespace ufhost {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string describeByte(unsigned char c) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", c);
  return text;
}

}  // namespace

PartFile PartFile::parse(std::string_view bytes, const std::string& label) {
  return parseOwned(std::string(bytes), label);
}

PartFile PartFile::parseOwned(std::string owned, const std::string& label) {
  PartFile file;
  file.bytes_ = std::move(owned);
  const std::string_view bytes = file.bytes_;
  std::size_t position =
      bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark.size() : 0;
  file.textBegin_ = position;
  std::size_t lineCount =
      static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
  // The table of names holds lines by their 32-bit index.
  if (lineCount > std::numeric_limits<std::uint32_t>::max()) {
    throw PartFileError(label + ": more than " +
                        std::to_string(std::numeric_limits<std::uint32_t>::max()) +
                        " lines; split the part into smaller parts");
  }
  // Room by what the lines hold: blank and comment lines share one entry per run of them, so
  // only expressions, each with its '=', take room of their own.
  auto equals = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '='));
  std::size_t expressionsAtMost = std::min(equals, lineCount);
  file.lines_.reserve(std::min(lineCount, 2 * expressionsAtMost + 1));
  struct NameOnLine {
    std::string_view operator()(std::uint32_t index) const {
      const Line& line = (*lines)[index];
      return bytes.substr(line.begin + line.nameBegin, line.nameEnd - line.nameBegin);
    }
    const std::vector<Line>* lines;
    std::string_view bytes;
  };
  standin::NameIndex definedNames(NameOnLine{&file.lines_, bytes});
  definedNames.makeRoom(expressionsAtMost);
  std::size_t lineNumber = 0;
  while (position < bytes.size()) {
    ++lineNumber;
    auto fail = [&](const std::string& reason) {
      throw PartFileError(label + ":" + std::to_string(lineNumber) + ": " + reason);
    };
    std::size_t begin = position;
    std::size_t end = bytes.size();
    std::size_t next = end;
    std::size_t newline = bytes.find('\n', position);
    if (newline != std::string_view::npos) {
      end = newline;
      next = newline + 1;
      if (end > begin && bytes[end - 1] == '\r') --end;
    }
    position = next;
    if (next - begin > std::numeric_limits<std::uint32_t>::max()) {
      fail("line longer than " + std::to_string(std::numeric_limits<std::uint32_t>::max()) +
           " bytes; break it into lines of one expression each");
    }
    Line line{};
    line.begin = begin;
    line.end = static_cast<std::uint32_t>(end - begin);
    line.next = static_cast<std::uint32_t>(next - begin);
    std::string_view content = bytes.substr(begin, end - begin);
    for (char c : content) {
      auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
        fail("control character " + describeByte(byte) +
             " (a part file holds text; only tabs and line ends are allowed)");
      }
    }

    std::size_t i = 0;
    while (i < content.size() && isBlank(content[i])) ++i;
    if (i == content.size() || content.substr(i, 2) == "//") {
      if (!file.lines_.empty() && file.lines_.back().expression == NULL_TAG &&
          file.lines_.back().nameBegin == file.lines_.back().nameEnd &&
          next - file.lines_.back().begin <= std::numeric_limits<std::uint32_t>::max()) {
        line = file.lines_.back();
        file.lines_.pop_back();
        line.end = static_cast<std::uint32_t>(end - line.begin);
        line.next = static_cast<std::uint32_t>(next - line.begin);
      }
      line.nameBegin = line.nameEnd = line.formulaBegin = line.unitBegin = line.unitEnd = line.end;
      file.lines_.push_back(line);
      continue;
    }
    line.unitBegin = line.unitEnd = 0;
    if (content[i] == '[') {
      std::size_t close = content.find(']', i);
      if (close == std::string_view::npos) fail("unit opened with '[' is not closed with ']'");
      line.unitBegin = static_cast<std::uint32_t>(i + 1);
      line.unitEnd = static_cast<std::uint32_t>(close);
      i = close + 1;
      while (i < content.size() && isBlank(content[i])) ++i;
    }
    std::size_t nameBegin = i;
    i += standin::expressionNameLength(content.substr(i));
    if (i == nameBegin) {
      fail(
          "expected an expression name (a letter, then letters, digits, underscores or "
          "apostrophes) in a line of the form [unit] name = formula");
    }
    std::string_view name = content.substr(nameBegin, i - nameBegin);
    line.nameBegin = static_cast<std::uint32_t>(nameBegin);
    line.nameEnd = static_cast<std::uint32_t>(i);
    while (i < content.size() && isBlank(content[i])) ++i;
    if (i == content.size() || content[i] != '=') {
      fail("expected '=' after the name " + std::string(name));
    }
    ++i;
    line.formulaBegin = static_cast<std::uint32_t>(i);
    file.lines_.push_back(line);
    auto [previous, inserted] =
        definedNames.insert(static_cast<std::uint32_t>(file.lines_.size() - 1));
    if (!inserted) {
      std::size_t previousBegin = file.lines_[previous].begin;
      fail("expression " + std::string(name) + " is already defined on line " +
           std::to_string(std::count(bytes.begin(),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(previousBegin),
                                     '\n') +
                          1));
    }
    ++file.expressionCount_;
  }
  return file;
}

void refuseUnlessRegular(const std::string& path, bool folder, bool regular) {
  if (folder) throw PartFileError(path + ": is a folder, not a part file");
  if (!regular) {
    throw PartFileError(path + ": not a regular file (a pipe or a device); a part file is one");
  }
}

PartFile PartFile::read(const std::string& path) {
  std::error_code error;
  // Checked before opening, which would wait on a pipe.
  std::filesystem::file_status status = std::filesystem::status(path, error);
  if (std::filesystem::exists(status)) {
    refuseUnlessRegular(path, std::filesystem::is_directory(status),
                        std::filesystem::is_regular_file(status));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw PartFileError(path + ": cannot open the part file: " + std::strerror(errno));
  }
  std::string bytes;
  auto size = std::filesystem::file_size(path, error);
  if (!error) bytes.reserve(size);
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw PartFileError(path + ": cannot read the part file");
  return parseOwned(std::move(bytes), path);
}

tag_t PartFile::load(standin::HostModel& model, std::string partName) {
  tag_t part = model.addPart(std::move(partName));
  model.reserveExpressions(part, expressionCount_);
  for (Line& line : lines_) {
    if (line.nameBegin == line.nameEnd) continue;
    line.expression = model.addExpression(part, piece(line, line.nameBegin, line.nameEnd),
                                          piece(line, line.formulaBegin, line.end),
                                          piece(line, line.unitBegin, line.unitEnd));
  }
  return part;
}

std::vector<PartFile::ExpressionLine> PartFile::expressionLines() const {
  std::vector<ExpressionLine> expressions;
  expressions.reserve(expressionCount_);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const Line& line = lines_[i];
    if (line.nameBegin == line.nameEnd) continue;
    expressions.push_back({i + 1, piece(line, line.nameBegin, line.nameEnd),
                           piece(line, line.formulaBegin, line.end), line.expression});
  }
  return expressions;
}

std::string PartFile::render(const standin::HostModel& model) const {
  // Until something is renamed every name and reference stands as it was read.
  if (model.renames().empty()) return bytes_;
  std::string bytes;
  // Renames seldom lengthen a part by much.
  bytes.reserve(bytes_.size() + bytes_.size() / 8);
  bytes += piece(0, textBegin_);
  for (const Line& line : lines_) {
    if (line.expression == NULL_TAG) {
      bytes += piece(line, 0, line.next);
      continue;
    }
    bytes += piece(line, 0, line.nameBegin);
    bytes += model.expressionName(line.expression);
    bytes += piece(line, line.nameEnd, line.formulaBegin);
    model.appendFormula(line.expression, bytes);
    bytes += piece(line, line.end, line.next);
  }
  return bytes;
}

}  // namespace ufhost
