#include "formula.h"

namespace standin {
namespace {

using names::continuesName;
using names::isDigit;
using names::isLetter;

// Returns the end of the number starting at `i`: digits and dots, then an exponent only when
// digits follow it (so "7e" is the number 7 followed by the name e).
std::size_t skipNumber(std::string_view text, std::size_t i) {
  while (i < text.size() && (isDigit(text[i]) || text[i] == '.')) ++i;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t digits = i + 1;
    if (digits < text.size() && (text[digits] == '+' || text[digits] == '-')) ++digits;
    if (digits < text.size() && isDigit(text[digits])) {
      i = digits;
      while (i < text.size() && isDigit(text[i])) ++i;
    }
  }
  return i;
}

std::size_t skipString(std::string_view text, std::size_t i) {
  ++i;  // opening quote
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return i < text.size() ? i + 1 : text.size();
}

}  // namespace

std::vector<ReferenceSpan> findReferences(std::string_view formula) {
  std::vector<ReferenceSpan> references;
  findReferences(formula, references);
  return references;
}

void findReferences(std::string_view formula, std::vector<ReferenceSpan>& references) {
  references.clear();
  std::size_t i = 0;
  while (i < formula.size()) {
    char c = formula[i];
    if (c == '"') {
      i = skipString(formula, i);
    } else if (c == '/' && i + 1 < formula.size() && formula[i + 1] == '/') {
      break;
    } else if (isDigit(c) || (c == '.' && i + 1 < formula.size() && isDigit(formula[i + 1]))) {
      i = skipNumber(formula, i);
    } else if (isLetter(c) || c == '_') {
      std::size_t begin = i++;
      while (i < formula.size() && continuesName(formula[i])) ++i;
      references.push_back({begin, i - begin});
    } else {
      ++i;
    }
  }
}

bool isValidExpressionName(std::string_view name) {
  return !name.empty() && expressionNameLength(name) == name.size();
}

}  // namespace standin
