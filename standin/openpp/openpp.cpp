// The class interface: host objects over the session model. Every operation is counted and
// may fail as planned, by UgException or by std::bad_alloc.
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "host_model.h"
#include "ug_exception.h"
#include "ug_expression.h"
#include "ug_session.h"

using standin::FaultKind;
using standin::hostModel;
using standin::ObjectKind;
using standin::Operation;

namespace {

class PartObject final : public UgPart {
 public:
  explicit PartObject(tag_t tag) : UgPart(tag) {}
};

// Holds its name, which the session keeps current through renames, so that a read goes to
// the object alone.
class ExpressionObject final : public UgExpression {
 public:
  // Throws std::bad_alloc.
  ExpressionObject(tag_t tag, std::string_view name) : UgExpression(tag), name_(name) {}
  standin::HeldName& nameHolder() { return name_; }
  const standin::HeldName& nameHolder() const { return name_; }

 private:
  standin::HeldName name_;
};

// Any object of a part that is not an expression.
class OtherObject final : public UgObject {
 public:
  explicit OtherObject(tag_t tag) : UgObject(tag) {}
  UgPart* askOwningPart() const override;
};

[[noreturn, gnu::noinline]] void fail(FaultKind kind, Operation operation) {
  if (kind == FaultKind::nomem) throw std::bad_alloc();
  throw UgException(standin::kErrorInjected,
                    "injected failure of " + std::string(standin::operationName(operation)));
}

// The one session, looked up once rather than on every call.
standin::HostModel& model = hostModel();

// Counts the call and throws the failure planned for it, if any. Inlined, so that a call with
// no fault planned costs a counter increment and a test of a flag.
[[gnu::always_inline]] inline void countCallOrFail(Operation operation) {
  if (auto fault = model.faultPlan().countCall(operation)) [[unlikely]]
    fail(*fault, operation);
}

// Objects side by side in blocks of 2 MiB, where they stay until the arena goes. On Linux
// the blocks are asked for in huge pages: a pass reads a candidate's object over and over,
// and candidates stand among all the expressions of a large part, too many 4 KiB pages apart
// for the processor's table of page translations to hold.
template <typename Object>
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    while (size_ != 0) popBack();
    for (void* block : blocks_) ::operator delete (block, std::align_val_t{kBlockSize});
  }

  // Throws std::bad_alloc, and then adds nothing.
  template <typename... Arguments>
  Object& emplaceBack(Arguments&&... arguments) {
    if (size_ == blocks_.size() * kPerBlock) {
      blocks_.reserve(blocks_.size() + 1);
      void* block = ::operator new (kBlockSize, std::align_val_t{kBlockSize});
#if defined(MADV_HUGEPAGE)
      madvise(block, kBlockSize, MADV_HUGEPAGE);  // advice: a refusal changes nothing
#endif
      blocks_.push_back(block);
    }
    Object* made = new (at(size_)) Object(std::forward<Arguments>(arguments)...);
    ++size_;
    return *made;
  }
  void popBack() { at(--size_)->~Object(); }
  std::size_t size() const { return size_; }
  Object& operator[](std::size_t index) { return *at(index); }

 private:
  static constexpr std::size_t kBlockSize = std::size_t{2} << 20;
  static constexpr std::size_t kPerBlock = kBlockSize / sizeof(Object);
  Object* at(std::size_t index) {
    return static_cast<Object*>(blocks_[index / kPerBlock]) + index % kPerBlock;
  }
  std::vector<void*> blocks_;
  std::size_t size_ = 0;
};

// The host objects of a session, one per tag, made on first use and dropped when the session
// is reset. Objects of a kind stand side by side in the order they were made, so that objects
// a caller asks for one after another are read together.
struct SessionObjects {
  // By tag - 1: 1 + the object's index among those of its kind; 0 until made. An index, not a
  // pointer, for half the room a tag.
  std::vector<std::uint32_t> byTag;
  std::deque<PartObject> parts;
  Arena<ExpressionObject> expressions;
  std::deque<OtherObject> others;
};

std::unique_ptr<SessionObjects> sessionObjects;
std::uint64_t sessionGeneration = 0;

// The name an expression's host object holds, for the session's renames; null when the object
// was not made in this session.
standin::HeldName* heldNameOf(tag_t tag) {
  if (!sessionObjects || sessionGeneration != model.generation()) return nullptr;
  const std::vector<std::uint32_t>& byTag = sessionObjects->byTag;
  if (tag == NULL_TAG || tag > byTag.size() || !byTag[tag - 1]) return nullptr;
  // Only expressions are renamed.
  return &sessionObjects->expressions[byTag[tag - 1] - 1].nameHolder();
}

UgObject* objectFor(tag_t tag) {
  if (!sessionObjects || sessionGeneration != model.generation()) {
    // Made anew for every session, the first included, so that each allocates alike.
    sessionObjects = std::make_unique<SessionObjects>();
    sessionGeneration = model.generation();
    model.setNameHolders(heldNameOf);
  }
  SessionObjects& objects = *sessionObjects;
  std::string_view expressionName;
  auto kind = model.kindOf(tag, expressionName);
  if (!kind) return nullptr;
  // Room for every tag at once: grown a tag at a time, the table would leave its smaller
  // copies behind in the heap.
  if (objects.byTag.size() < tag) objects.byTag.resize(std::max(tag, model.lastTag()));
  std::uint32_t& slot = objects.byTag[tag - 1];
  switch (*kind) {
    case ObjectKind::part:
      if (!slot) {
        objects.parts.emplace_back(tag);
        slot = static_cast<std::uint32_t>(objects.parts.size());
      }
      return &objects.parts[slot - 1];
    case ObjectKind::expression:
      if (!slot) {
        objects.expressions.emplaceBack(tag, expressionName);
        slot = static_cast<std::uint32_t>(objects.expressions.size());
      }
      return &objects.expressions[slot - 1];
    case ObjectKind::other:
      if (!slot) {
        objects.others.emplace_back(tag);
        slot = static_cast<std::uint32_t>(objects.others.size());
      }
      return &objects.others[slot - 1];
  }
  return nullptr;
}

UgPart* owningPartOf(tag_t tag) {
  countCallOrFail(Operation::UgObject_askOwningPart);
  return static_cast<UgPart*>(objectFor(model.owningPart(tag)));
}

UgPart* OtherObject::askOwningPart() const { return owningPartOf(tag_); }

}  // namespace

// --- UgObject ---------------------------------------------------------------------------

UgObject::UgObject(tag_t tag) : tag_(tag) {}
UgObject::~UgObject() = default;

UgObject* UgObject::find(tag_t tag) {
  countCallOrFail(Operation::UgObject_find);
  return objectFor(tag);
}

tag_t UgObject::getTag() const {
  countCallOrFail(Operation::UgObject_getTag);
  return tag_;
}

// --- UgPart -----------------------------------------------------------------------------

UgPart::UgPart(tag_t tag) : UgObject(tag) {}
UgPart::~UgPart() = default;

UgPart* UgPart::askOwningPart() const {
  countCallOrFail(Operation::UgObject_askOwningPart);
  return const_cast<UgPart*>(this);
}

// --- UgExpression -----------------------------------------------------------------------

UgExpression::UgExpression(tag_t tag) : UgObject(tag) {}
UgExpression::~UgExpression() = default;

UgPart* UgExpression::askOwningPart() const { return owningPartOf(tag_); }

int UgExpression::askObjectType() {
  countCallOrFail(Operation::UgExpression_askObjectType);
  return model.expressionType();
}

// Every UgExpression is made by objectFor as an ExpressionObject.
std::string UgExpression::getLHS() const {
  countCallOrFail(Operation::UgExpression_getLHS);
  return static_cast<const ExpressionObject*>(this)->nameHolder().copy();
}

void UgExpression::setLHS(const std::string& name) {
  tag_t tag = tag_;
  if (auto fault = model.faultPlan().countCall(Operation::UgExpression_setLHS)) {
    if (*fault == FaultKind::exception) model.recordRefusal(tag, name, "injected failure");
    fail(*fault, Operation::UgExpression_setLHS);
  }
  try {
    model.rename(tag, name);
  } catch (const standin::RenameRefused& refused) {
    model.recordRefusal(tag, name, refused.reason);
    throw UgException(refused.code, refused.reason);
  }
}

// --- UgSession --------------------------------------------------------------------------

UgPart* UgSession::getWorkPart() {
  countCallOrFail(Operation::UgSession_getWorkPart);
  return static_cast<UgPart*>(objectFor(model.workPart()));
}

// --- UgException ------------------------------------------------------------------------

UgException::UgException(int code, std::string reason) : code_(code), reason_(std::move(reason)) {}
UgException::UgException(const UgException&) = default;
UgException& UgException::operator=(const UgException&) = default;
UgException::~UgException() = default;

const char* UgException::what() const noexcept { return reason_.c_str(); }

void UgException::throwOnFailure(int code) {
  model.faultPlan().countCall(Operation::UgException_throwOnFailure);
  if (code != 0) throw UgException(code, "host call failed with error " + std::to_string(code));
}

void UgException::processError() const {
  model.faultPlan().countCall(Operation::UgException_processError);
  model.writeListing("\n*** Error " + std::to_string(code_) + ": " + reason_);
}
