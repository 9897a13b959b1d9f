// Finding the references to names in an expression's formula.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "model_export.h"

namespace standin {

struct ReferenceSpan {
  std::size_t offset;
  std::size_t length;
};

// The identifier tokens of a formula, in order: a letter or underscore followed by letters,
// digits, underscores or apostrophes, outside double-quoted strings (where a backslash escapes
// the next character), numbers (digits and dots with an optional exponent) and a trailing
// `//` comment.
UGMODEL_API std::vector<ReferenceSpan> findReferences(std::string_view formula);
// The same into `references`, replacing what it held, so that a caller can reuse its storage.
UGMODEL_API void findReferences(std::string_view formula, std::vector<ReferenceSpan>& references);

// A letter followed by letters, digits, underscores or apostrophes.
UGMODEL_API bool isValidExpressionName(std::string_view name);
// The length of the expression name `text` starts with; 0 when it starts with none.
UGMODEL_API std::size_t expressionNameLength(std::string_view text);

}  // namespace standin
