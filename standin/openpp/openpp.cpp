// The class interface: host objects over the session model. Every operation is counted and
// may fail as planned, by UgException or by std::bad_alloc.
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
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
  // The name stays where it is until the session is reset: the session's own.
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

// The host objects of a session, one per tag, made on first use (in a walk, a few expressions'
// together) and dropped when the session is reset. Each stands at its tag's place in a table
// made a block of 2 MiB at a time, so that a tag finds its object without a look-up and
// objects of tags asked for one after another are read together. On Linux the blocks a large
// part fills are asked for in huge pages: a pass reads a candidate's object over and over, and
// candidates stand among all the expressions of a large part, too many 4 KiB pages apart for the
// processor's table of page translations to hold.
class SessionObjects {
 public:
  SessionObjects() = default;
  SessionObjects(const SessionObjects&) = delete;
  SessionObjects& operator=(const SessionObjects&) = delete;
  // The objects own nothing (their names are views of the session's where long): they go
  // with their blocks, without a call of a million destructors that do nothing.
  ~SessionObjects() {
    for (void* block : blocks_) {
      if (block) ::operator delete (block, std::align_val_t{kBlockSize});
    }
  }

  // The object made for the tag, or null.
  UgObject* find(tag_t tag) {
    std::size_t index = tag - 1;
    if (tag == NULL_TAG || index >= kinds_.size()) return nullptr;
    auto kind = kindMadeAt(index);
    if (!kind) return nullptr;
    switch (*kind) {
      case ObjectKind::part: return &as<PartObject>(index);
      case ObjectKind::expression: return &as<ExpressionObject>(index);
      case ObjectKind::other: return &as<OtherObject>(index);
    }
    return nullptr;
  }
  // The expression made for the tag, or null.
  ExpressionObject* findExpression(tag_t tag) {
    std::size_t index = tag - 1;
    if (tag == NULL_TAG || index >= kinds_.size()) return nullptr;
    if (kindMadeAt(index) != ObjectKind::expression) return nullptr;
    return &as<ExpressionObject>(index);
  }
  // Makes the tag's object, of the kind the session says; `lastTag` is the session's highest
  // tag, for which room is made at once. Throws std::bad_alloc, and then makes nothing.
  UgObject& make(tag_t tag, ObjectKind kind, std::string_view expressionName, tag_t lastTag) {
    void* slot = slotFor(tag, lastTag);
    UgObject* made = nullptr;
    switch (kind) {
      case ObjectKind::part: made = new (slot) PartObject(tag); break;
      case ObjectKind::expression: made = new (slot) ExpressionObject(tag, expressionName); break;
      case ObjectKind::other: made = new (slot) OtherObject(tag); break;
    }
    kinds_[tag - 1] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 1);
    return *made;
  }
  // How many expressions' objects to make from the tag on, if they are expressions: more than
  // one where the object of the tag before it is made, in a walk over a part's objects, which
  // asks for those after it next; as many as the tag's block has room for after it.
  static constexpr std::size_t kMadeTogether = 32;
  std::size_t toMakeFrom(tag_t tag) const {
    std::size_t index = tag - 1;
    if (index == 0 || index > kinds_.size() || kinds_[index - 1] == kNone) return 1;
    return std::min(kMadeTogether, kPerBlock - index % kPerBlock);
  }
  // Makes the objects of the expressions with the names, their tags from `first` on, where
  // none is made yet, and answers the first; as make.
  UgObject& makeExpressions(tag_t first, std::span<const std::string_view> names, tag_t lastTag) {
    auto* slot = static_cast<Slot*>(slotFor(first, lastTag, names.size()));
    std::uint8_t* kinds = kinds_.data() + (first - 1);
    constexpr auto kExpression = static_cast<std::uint8_t>(ObjectKind::expression) + 1;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (kinds[i] != kNone) continue;
      new (slot + i) ExpressionObject(first + static_cast<tag_t>(i), names[i]);
      kinds[i] = kExpression;
    }
    return as<ExpressionObject>(first - 1);
  }

 private:
  static constexpr std::uint8_t kNone = 0;  // else 1 + the kind
  std::optional<ObjectKind> kindMadeAt(std::size_t index) const {
    if (kinds_[index] == kNone) return std::nullopt;
    return static_cast<ObjectKind>(kinds_[index] - 1);
  }
  struct alignas(std::max({alignof(PartObject), alignof(ExpressionObject),
                           alignof(OtherObject)})) Slot {
    unsigned char bytes[std::max({sizeof(PartObject), sizeof(ExpressionObject),
                                  sizeof(OtherObject)})];
  };
  static constexpr std::size_t kBlockSize = std::size_t{2} << 20;
  static constexpr std::size_t kPerBlock = kBlockSize / sizeof(Slot);

  template <typename Object>
  Object& as(std::size_t index) {
    return *std::launder(reinterpret_cast<Object*>(
        static_cast<Slot*>(blocks_[index / kPerBlock]) + index % kPerBlock));
  }
  // Where the tag's object goes, with room for `count` from it on in its block; throws
  // std::bad_alloc.
  void* slotFor(tag_t tag, tag_t lastTag, std::size_t count = 1) {
    std::size_t index = tag - 1;
    if (index + count > kinds_.size()) [[unlikely]]
      makeRoom(std::max<std::size_t>(index + count, lastTag));
    void*& block = blocks_[index / kPerBlock];
    if (!block) [[unlikely]]
      block = newBlock(lastTag > index - index % kPerBlock + kPerBlock / 2);
    return static_cast<Slot*>(block) + index % kPerBlock;
  }
  // Room in both tables for `tags` tags, made at once: grown a tag at a time, the table of kinds
  // would leave its smaller copies behind in the heap. The blocks' table first, so that one
  // always has a place for each block of kinds_'s tags. Throws std::bad_alloc.
  [[gnu::noinline]] void makeRoom(std::size_t tags) {
    blocks_.resize(std::max(blocks_.size(), (tags + kPerBlock - 1) / kPerBlock));
    kinds_.resize(tags, kNone);
  }
  // Asked for in a huge page only where the session's tags fill most of it: a small part's few
  // objects take the few pages they touch, not a cleared 2 MiB. Throws std::bad_alloc.
  [[gnu::noinline]] static void* newBlock([[maybe_unused]] bool mostlyFilled) {
    void* made = ::operator new (kBlockSize, std::align_val_t{kBlockSize});
#if defined(MADV_HUGEPAGE)
    if (mostlyFilled) madvise(made, kBlockSize, MADV_HUGEPAGE);  // a refusal changes nothing
#endif
    return made;
  }

  std::vector<std::uint8_t> kinds_;  // by tag - 1: the kind of object made there, if any
  std::vector<void*> blocks_;        // null where no object of the block's tags was made
};

std::unique_ptr<SessionObjects> sessionObjects;
std::uint64_t sessionGeneration = 0;

// The name an expression's host object holds, for the session's renames; null when the object
// was not made in this session.
standin::HeldName* heldNameOf(tag_t tag) {
  if (!sessionObjects || sessionGeneration != model.generation()) return nullptr;
  ExpressionObject* found = sessionObjects->findExpression(tag);
  return found ? &found->nameHolder() : nullptr;
}

// Made anew for every session, the first included, so that each allocates alike.
[[gnu::noinline]] void startSessionObjects() {
  sessionObjects = std::make_unique<SessionObjects>();
  sessionGeneration = model.generation();
  model.setNameHolders(heldNameOf);
}

// The tag's object, made now, or null. Apart, so that a call that finds its object needs no
// room for this one's.
[[gnu::noinline]] UgObject* makeObjectFor(tag_t tag) {
  std::string_view names[SessionObjects::kMadeTogether];
  std::span<std::string_view> room(names, sessionObjects->toMakeFrom(tag));
  if (std::size_t count = model.expressionNames(tag, room)) {
    return &sessionObjects->makeExpressions(tag, room.first(count), model.lastTag());
  }
  std::string_view expressionName;
  auto kind = model.kindOf(tag, expressionName);
  if (!kind) return nullptr;
  return &sessionObjects->make(tag, *kind, expressionName, model.lastTag());
}

UgObject* objectFor(tag_t tag) {
  if (!sessionObjects || sessionGeneration != model.generation()) [[unlikely]]
    startSessionObjects();
  if (UgObject* made = sessionObjects->find(tag)) return made;
  return makeObjectFor(tag);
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
