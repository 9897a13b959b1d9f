// Walks the expressions of one part in the host's order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ug_expression.h"

namespace tarnwick {

class ExpressionCursor {
 public:
  // Opens on the part of `object` and stands on its first expression, or at the end.
  explicit ExpressionCursor(const UgObject& object);

  UgExpression* current() const { return current_; }
  // Moves to the next expression. Must not be called once current() is null.
  void advance();
  // At most how many expressions the walk still stands on, from current() on, where the host
  // listed them (0 where the walk cycles): room a caller can make at once.
  std::size_t listedAhead() const {
    return index_ < 0 ? 0 : tags_.size() - static_cast<std::size_t>(index_);
  }

 private:
  void advanceInList(int type);
  void advanceByCycling(int type);

  UgPart* part_;
  UgExpression* current_ = nullptr;
  std::vector<tag_t> tags_;  // the host's list, for the list-based type codes
  std::int32_t index_ = -1;  // position of current_ in tags_
};

}  // namespace tarnwick
