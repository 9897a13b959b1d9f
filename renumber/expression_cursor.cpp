#include "expression_cursor.h"

#include "uf.h"
#include "ug_exception.h"

namespace tarnwick {
namespace {

constexpr int kExpressionsOfPart = 0x10000;
constexpr int kLoadedParts = 0x10001;

UgExpression* expressionFor(tag_t tag) { return dynamic_cast<UgExpression*>(UgObject::find(tag)); }

// Releases an array the host handed out with UF_free on every way out.
class HostArrayRelease {
 public:
  explicit HostArrayRelease(tag_t* array) : array_(array) {}
  HostArrayRelease(const HostArrayRelease&) = delete;
  HostArrayRelease& operator=(const HostArrayRelease&) = delete;
  ~HostArrayRelease() { UF_free(array_); }

 private:
  tag_t* array_;
};

}  // namespace

ExpressionCursor::ExpressionCursor(const UgObject& object) : part_(object.askOwningPart()) {
  advance();
}

void ExpressionCursor::advance() {
  // Asked at every step, not once per walk: every read is the host's to answer.
  int type = UgExpression::askObjectType();
  if (type == kExpressionsOfPart || type == kLoadedParts) {
    advanceInList(type);
  } else {
    advanceByCycling(type);
  }
}

void ExpressionCursor::advanceInList(int type) {
  if (!current_) {
    tags_.clear();
    if (type == kExpressionsOfPart) {
      int count = 0;
      tag_t* listed = nullptr;
      UgException::throwOnFailure(UF_MODL_ask_exps_of_part(part_->getTag(), &count, &listed));
      HostArrayRelease release(listed);
      tags_.assign(listed, listed + count);
    } else {
      int count = UF_PART_ask_num_parts();
      tags_.resize(static_cast<std::size_t>(count));
      for (int i = 0; i < count; ++i) tags_[static_cast<std::size_t>(i)] = UF_PART_ask_nth_part(i);
    }
  }
  ++index_;
  if (static_cast<std::size_t>(index_) < tags_.size()) {
    // A tag that is no expression ends the walk here.
    current_ = expressionFor(tags_[static_cast<std::size_t>(index_)]);
  } else {
    index_ = -1;
    current_ = nullptr;
  }
}

void ExpressionCursor::advanceByCycling(int type) {
  tag_t tag = current_ ? current_->getTag() : NULL_TAG;
  for (;;) {
    UgException::throwOnFailure(UF_OBJ_cycle_objs_in_part(part_->getTag(), type, &tag));
    if (tag == NULL_TAG) {
      current_ = nullptr;
      return;
    }
    // Objects that are no expressions are skipped.
    current_ = expressionFor(tag);
    if (current_) return;
  }
}

}  // namespace tarnwick
