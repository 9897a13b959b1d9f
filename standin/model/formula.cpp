/*
 * Gathers what forEachReference finds into a vector, and checks whole names by their measured
 * length.
 */
#include "formula.h"

namespace standin {

std::vector<ReferenceSpan> findReferences(std::string_view formula) {
  std::vector<ReferenceSpan> references;
  findReferences(formula, references);
  return references;
}

void findReferences(std::string_view formula, std::vector<ReferenceSpan>& references) {
  references.clear();
  forEachReference(formula, [&](std::size_t offset, std::size_t length) {
    references.push_back({offset, length});
    return true;
  });
}

bool isValidExpressionName(std::string_view name) {
  // "a b" measures 1 of 3 and is refused; an empty name would measure 0 of 0, hence its own test.
  return !name.empty() && expressionNameLength(name) == name.size();
}

}  // namespace standin
