#include "part_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace ufhost {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool continuesName(char c) {
  return isLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '\'';
}

std::string describeByte(unsigned char c) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", c);
  return text;
}

}  // namespace

PartFile PartFile::parse(std::string_view bytes, const std::string& label) {
  PartFile file;
  if (bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    file.byteOrderMark_ = kByteOrderMark;
    bytes.remove_prefix(kByteOrderMark.size());
  }
  std::unordered_map<std::string_view, std::size_t> definedOnLine;
  std::size_t lineNumber = 0;
  while (!bytes.empty()) {
    ++lineNumber;
    auto fail = [&](const std::string& reason) {
      throw PartFileError(label + ":" + std::to_string(lineNumber) + ": " + reason);
    };
    std::size_t newline = bytes.find('\n');
    std::string_view content = bytes.substr(0, newline);
    Line line;
    if (newline == std::string_view::npos) {
      bytes = {};
    } else {
      bytes.remove_prefix(newline + 1);
      line.ending = "\n";
      if (!content.empty() && content.back() == '\r') {
        content.remove_suffix(1);
        line.ending = "\r\n";
      }
    }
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
      line.text = content;
      file.lines_.push_back(std::move(line));
      continue;
    }
    if (content[i] == '[') {
      std::size_t close = content.find(']', i);
      if (close == std::string_view::npos) fail("unit opened with '[' is not closed with ']'");
      line.unit = content.substr(i + 1, close - i - 1);
      i = close + 1;
      while (i < content.size() && isBlank(content[i])) ++i;
    }
    std::size_t nameBegin = i;
    if (i < content.size() && isLetter(content[i])) {
      ++i;
      while (i < content.size() && continuesName(content[i])) ++i;
    }
    if (i == nameBegin) {
      fail(
          "expected an expression name (a letter, then letters, digits, underscores or "
          "apostrophes) in a line of the form [unit] name = formula");
    }
    std::string_view name = content.substr(nameBegin, i - nameBegin);
    std::size_t betweenBegin = i;
    while (i < content.size() && isBlank(content[i])) ++i;
    if (i == content.size() || content[i] != '=') {
      fail("expected '=' after the name " + std::string(name));
    }
    ++i;
    auto [previous, inserted] = definedOnLine.emplace(name, lineNumber);
    if (!inserted) {
      fail("expression " + std::string(name) + " is already defined on line " +
           std::to_string(previous->second));
    }
    line.text = content.substr(0, nameBegin);
    line.name = name;
    line.between = content.substr(betweenBegin, i - betweenBegin);
    line.formula = content.substr(i);
    file.lines_.push_back(std::move(line));
    ++file.expressionCount_;
  }
  return file;
}

PartFile PartFile::read(const std::string& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    throw PartFileError(path + ": is a folder, not a part file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw PartFileError(path + ": cannot open the part file: " + std::strerror(errno));
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw PartFileError(path + ": cannot read the part file");
  return parse(bytes.view(), path);
}

tag_t PartFile::load(standin::HostModel& model, std::string partName) {
  tag_t part = model.addPart(std::move(partName));
  for (Line& line : lines_) {
    if (line.name.empty()) continue;
    line.expression =
        model.addExpression(part, line.name, std::move(line.formula), std::move(line.unit));
    line.formula.clear();  // the session holds it from now on
    line.unit.clear();
  }
  return part;
}

std::string PartFile::render(const standin::HostModel& model) const {
  std::string bytes = byteOrderMark_;
  for (const Line& line : lines_) {
    bytes += line.text;
    if (line.expression != NULL_TAG) {
      bytes += model.expressionName(line.expression);
      bytes += line.between;
      bytes += model.expressionFormula(line.expression);
    }
    bytes += line.ending;
  }
  return bytes;
}

}  // namespace ufhost
