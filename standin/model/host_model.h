// The stand-in host's session: parts, expressions, the host API session, the listing window
// and a record of every call. The function and class interfaces are thin layers over it; a
// host program or a test drives it through this API.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fault_plan.h"
#include "formula.h"
#include "model_export.h"
#include "operation.h"
#include "uf.h"

namespace standin {

// Error codes the stand-in host answers with.
enum HostError : int {
  kErrorNotAPart = 1001,
  kErrorLocked = 1002,
  kErrorInvalidName = 1003,
  kErrorNameInUse = 1004,
  kErrorNoMemory = 1005,
  kErrorNameReferenced = 1006,
  kErrorInjected = 1099,
};

inline constexpr int kExpressionListType = 0x10000;  // listed by UF_MODL_ask_exps_of_part
inline constexpr int kPartListType = 0x10001;        // listed as the session's loaded parts

enum class ObjectKind : std::uint8_t { part, expression, other };

struct Rename {
  std::string from;
  std::string to;
};

struct Refusal {
  std::string expression;
  std::string target;
  std::string reason;
};

// What a loaded expression is made of, as addExpressions takes it.
struct ExpressionText {
  std::string_view name;
  std::string_view formula;
  std::string_view unit;
};

// A name addExpressions found defined twice: the index, in the texts handed to it, of the
// first expression whose name is defined before it, in those texts or in the part.
struct NameDefinedTwice {
  std::size_t later;
};

// A rename the host refused; carries the host's error code and a readable reason.
struct RenameRefused {
  int code;
  std::string reason;
};

// A name as a host object holds it, where a read of it finds it: up to 19 bytes in place, a
// longer one as a view of the session's own copy, which stays where it is until the session is
// reset. With a host object's table pointer and tag it makes an object of 32 bytes, which a
// cache line never splits. It owns nothing, so that a session's host objects go with their
// blocks, without a call of a destructor each.
class HeldName {
 public:
  HeldName() = default;
  // `name` stays where it is until the session is reset.
  explicit HeldName(std::string_view name) {
    if (name.size() <= kInPlace) {
      copyShort(name.data(), name.size());
      size_ = static_cast<unsigned char>(name.size());
    } else {
      const char* data = name.data();
      auto size = static_cast<std::uint32_t>(name.size());
      std::memcpy(bytes_, &data, sizeof data);
      std::memcpy(bytes_ + sizeof data, &size, sizeof size);
      size_ = kLong;
    }
  }
  HeldName(const HeldName&) = delete;
  HeldName& operator=(const HeldName&) = delete;

  std::string_view view() const {
    if (!isLong()) return {bytes_, size_};
    std::uint32_t size;
    std::memcpy(&size, bytes_ + sizeof(char*), sizeof size);
    return {block(), size};
  }
  // The name as a string of its own. A short one is copied whole in a fixed number of bytes,
  // which the compiler does in a few moves rather than a call of memcpy, then cut to length.
  std::string copy() const {
    if (size_ <= kInString) return shortCopy();
    return longCopy();
  }
  // `name` stays where it is until the session is reset.
  void assign(std::string_view name) {
    HeldName held(name);
    std::swap(bytes_, held.bytes_);
    std::swap(size_, held.size_);
  }

 private:
  static constexpr std::size_t kInPlace = 19;
  static constexpr unsigned char kLong = 0xFF;
  // The longest name a std::string of libstdc++ (native and MinGW builds alike) holds without
  // a block of its own; a longer copy would allocate.
  static constexpr std::size_t kInString = 15;
  static_assert(kInString + 1 <= kInPlace);
  static_assert(kInPlace >= sizeof(char*) + sizeof(std::uint32_t));
  bool isLong() const { return size_ == kLong; }
  // In a few loads and stores of whole words, which overlap, none outside the name: a call of
  // memcpy would cost more than the copy (and an empty name's data may be null).
  void copyShort(const char* from, std::size_t size) {
    auto move = [&](std::size_t at, auto word) {
      std::memcpy(&word, from + at, sizeof word);
      std::memcpy(bytes_ + at, &word, sizeof word);
    };
    if (size >= 8) {
      move(0, std::uint64_t{});
      if (size > 16) move(8, std::uint64_t{});
      move(size - 8, std::uint64_t{});
    } else if (size >= 4) {
      move(0, std::uint32_t{});
      move(size - 4, std::uint32_t{});
    } else if (size != 0) {
      bytes_[0] = from[0];
      bytes_[size / 2] = from[size / 2];
      bytes_[size - 1] = from[size - 1];
    }
  }
  // One return of one string, which is then made where the caller wants it rather than moved.
  // The string's own room takes the name and the zeros after it in one store of sixteen bytes:
  // a reader's loads of the string's words, each within that store, then take their bytes from
  // it at once, where bytes that two stores wrote would wait for both to reach the cache.
  std::string shortCopy() const {
    using Room = char __attribute__((vector_size(kInString + 1)));
    Room room;
    std::memcpy(&room, bytes_, sizeof room);
    std::string copied(kInString, '\0');
    std::memcpy(copied.data(), &room, sizeof room);
    copied.erase(size_);
    return copied;
  }
  // Apart, so that a short copy needs no more than a few registers.
  [[gnu::noinline]] std::string longCopy() const { return std::string(view()); }
  const char* block() const {
    const char* address;
    std::memcpy(&address, bytes_, sizeof address);
    return address;
  }
  // The name, or its address and its size; zeros after a short name, which a short copy takes
  // along.
  char bytes_[kInPlace] = {};
  unsigned char size_ = 0;
};
static_assert(std::is_trivially_destructible_v<HeldName>);

class UGMODEL_API HostModel {
 public:
  HostModel();
  ~HostModel();
  HostModel(const HostModel&) = delete;
  HostModel& operator=(const HostModel&) = delete;

  // Forgets every part, setting, record and fault: a new session.
  void reset();
  // Increases with every reset, so that caches of host objects know when to drop them.
  std::uint64_t generation() const { return generation_; }

  // --- Building the session -------------------------------------------------------------
  tag_t addPart(std::string name);
  // Throws std::invalid_argument when the part already has an expression of that name.
  tag_t addExpression(tag_t part, std::string_view name, std::string_view formula,
                      std::string_view unit = {});
  // Fills the span with the texts that follow, from its start, and answers how many; none
  // when they have ended.
  using ExpressionTexts = std::function<std::size_t(std::span<ExpressionText>)>;
  // Adds up to `count` expressions to the part in order, asking `textsOf` for the texts a
  // batch at a time, until it answers none: as adding them one by one, but without a look-up
  // per name, which a large part cannot afford, nor a call per text. Room is made for `count`
  // at once, so that a caller that learns the texts as it goes can give a bound. Their tags
  // follow one another from the one answered (NULL_TAG for none). Throws NameDefinedTwice,
  // std::bad_alloc or what `textsOf` throws; the expressions before the one that could not be
  // added stay added.
  tag_t addExpressions(tag_t part, std::size_t count, const ExpressionTexts& textsOf);
  // Formulas and units added to the part later that lie within `text` are kept as views
  // into it rather than copied; the part keeps `owner`, which holds the text, while it lasts.
  void shareText(tag_t part, std::shared_ptr<const void> owner, std::string_view text);
  // An object of the part that is not an expression, cycled under `type`.
  tag_t addObject(tag_t part, int type);
  // Adds any object's tag to the list UF_MODL_ask_exps_of_part answers for the part.
  void appendToExpressionList(tag_t part, tag_t object);
  void setDisplayPart(tag_t part) { displayPart_ = part; }
  void setWorkPart(tag_t part) { workPart_ = part; }
  // 0x10000 (listed), 0x10001 (the loaded parts) or any other code (cycled).
  void setExpressionType(int type) { expressionType_ = type; }
  void setLocked(tag_t expression, bool locked);
  void setInitializeLeavesInactive(bool inactive) { initializeLeavesInactive_ = inactive; }
  void setSessionActive(bool active) { sessionActive_ = active; }

  // The calls of the session and the failures planned for them; the forwards below are
  // what host programs and tests plan and read.
  FaultPlan& faultPlan() { return faultPlan_; }
  void addFault(std::optional<Operation> operation, long n, FaultKind kind) {
    faultPlan_.add(operation, n, kind);
  }
  bool faultFired(std::size_t index) const { return faultPlan_.fired(index); }
  void setCallObserver(std::function<void(Operation)> observer) {
    faultPlan_.setCallObserver(std::move(observer));
  }

  // --- Reading the session ---------------------------------------------------------------
  const std::vector<tag_t>& parts() const { return parts_; }
  std::optional<tag_t> findPart(std::string_view name) const;
  const std::string& partName(tag_t part) const;
  std::vector<tag_t> expressionsOf(tag_t part) const;  // in the part's order
  // How many expressions expressionsOf answers, without a list of a large part's tags.
  std::size_t expressionCountOf(tag_t part) const;
  std::optional<tag_t> findExpression(tag_t part, std::string_view name) const;
  // The string stays the expression's name, renames included, until the session is reset.
  std::string_view expressionName(tag_t expression) const;
  // Where host objects hold their expressions' names, so that a read of an object's name goes
  // to the object alone: a rename keeps the name that `holderOf` answers for the tag current
  // (none: null). Asked for at each rename rather than kept by tag, which would cost a
  // pointer per expression.
  using NameHolderLookup = HeldName* (*)(tag_t expression);
  void setNameHolders(NameHolderLookup holderOf) { nameHolderOf_ = holderOf; }
  std::string expressionFormula(tag_t expression) const;  // with the current names
  void appendFormula(tag_t expression, std::string& text) const;
  // The name and the formula as they were added: views into the text shared by shareText
  // when they lie there.
  std::string_view addedName(tag_t expression) const;
  std::string_view addedFormula(tag_t expression) const;
  // The part's expressions whose name or formula no longer reads as added: those renamed and
  // those whose formula names a renamed expression, in the part's order.
  std::vector<tag_t> changedExpressions(tag_t part) const;
  std::string_view expressionUnit(tag_t expression) const;
  std::optional<ObjectKind> kindOf(tag_t object) const;
  // The same, and of an expression its name into `name` (expressionName), in one look-up.
  std::optional<ObjectKind> kindOf(tag_t object, std::string_view& name) const;
  // The names of the expressions whose tags follow one another from `first`, as many as `names`
  // holds, into it, and how many: at least one when `first` is an expression's tag (none
  // otherwise), fewer where a run of tags ends. For a class interface that makes the host
  // objects of a walk over a part's expressions a few at a time.
  std::size_t expressionNames(tag_t first, std::span<std::string_view> names) const;
  // The highest tag of the session's objects (NULL_TAG: none).
  tag_t lastTag() const { return lastTag_; }
  tag_t owningPart(tag_t object) const;
  tag_t displayPart() const { return displayPart_; }
  tag_t workPart() const { return workPart_; }
  int expressionType() const { return expressionType_; }
  bool sessionActive() const { return sessionActive_; }

  long calls(Operation operation) const { return faultPlan_.calls(operation); }
  const std::string& listing() const { return listing_; }
  long listingOpens() const { return listingOpens_; }
  long modelUpdates() const { return modelUpdates_; }
  std::size_t outstandingArrays() const { return arrays_.size(); }
  long invalidFrees() const { return invalidFrees_; }
  const std::vector<Rename>& renames() const { return renames_; }
  const std::vector<Refusal>& refusals() const { return refusals_; }
  // The renames so far; unlike the rest, safe to read from another thread during a pass.
  long renamesMade() const { return renamesMade_.load(std::memory_order_relaxed); }

  // --- Serving the host interfaces -------------------------------------------------------
  bool initialize();  // false when the session stays inactive
  void terminate() { sessionActive_ = false; }
  void openListing() { ++listingOpens_; }
  void writeListing(std::string_view text) { listing_.append(text); }
  void updateModel() { ++modelUpdates_; }
  // Copies the part's expression list into an array to be released with freeArray;
  // kErrorNoMemory when memory runs out.
  int askExpressionList(tag_t part, int* count, tag_t** tags);
  void freeArray(void* data);
  // The next object of `type` after `object` (NULL_TAG: the first); NULL_TAG at the end.
  int cycleObjects(tag_t part, int type, tag_t* object) const;
  // Renames an expression and rewrites every reference to its old name in its part's
  // formulas; throws RenameRefused.
  void rename(tag_t expression, const std::string& name);
  void recordRefusal(tag_t expression, const std::string& target, const std::string& reason);

 private:
  struct Object;
  struct Other;
  struct Part;
  struct Expression;
  struct Placed;
  struct Store;

  Object* object(tag_t tag) const;
  Object* objectOfEarlierRun(tag_t tag) const;  // or of the last when it holds no expressions
  // The next tag, for the object at `index` in its kind's store and, but for a part, at
  // `position` in the objects of `part`; takes no memory once room was made in tagRuns_ (and for
  // an expression in expressionTagRuns_) for one run more.
  tag_t giveTag(ObjectKind kind, std::size_t index, tag_t part = NULL_TAG,
                std::uint32_t position = 0);
  void takeBackLastTag();
  Part& part(tag_t tag) const;
  // The part's expression tags, in its order, into `out`.
  template <typename Output>
  void copyExpressionTags(const Part& owner, Output out) const;
  Expression& expression(tag_t tag) const;
  std::string_view nameOf(tag_t tag, const Expression& expression) const;
  // Room for the expressions is made before any is appended.
  void makeRoomForExpressions(Part& part, std::size_t count);
  // An expression's record, listed in the part, its name not yet in the part's names; throws
  // std::bad_alloc, and then nothing is added.
  Expression& appendRecord(Part& part, const ExpressionText& text);
  // The records of the texts, in order, as appendRecord makes each; when one cannot be made,
  // those before it stay and it throws.
  void appendRecords(Part& part, std::span<const ExpressionText> texts);
  // The record's texts as the part keeps them; throws std::bad_alloc.
  void fillRecord(Part& part, Expression& record, const ExpressionText& text);
  // Tags and lists in the part the `count` records from `first` on, the last ones made.
  void tagRecords(Part& part, std::size_t first, std::size_t count);
  // Undoes the last appendRecord.
  void dropLastRecord(Part& part);
  tag_t appendExpression(Part& part, const ExpressionText& text, std::uint64_t nameHash);
  // Calls visit(const Expression&), or visit(const Expression&, const Placed&) when it asks
  // for each one's tag or position, for each of the part's expressions, in its order.
  template <typename Visit>
  void forEachExpression(const Part& part, Visit&& visit) const;
  // visit(const Expression&, const Placed&) for those whose formula has a name whose
  // fingerprint `selects` answers true for: those that may name one of a few names, while the
  // part's formulas' names are filtered.
  template <typename Selects, typename Visit>
  void forEachFormulaSelected(const Part& part, Selects&& selects, Visit&& visit) const;
  // Bytes names start with, a set.
  using FirstBytes = std::bitset<256>;
  static FirstBytes firstBytesOf(std::initializer_list<std::string_view> names);
  // At the part's first rename: the names its formulas use that start with one of the bytes
  // `needed`, into its filter. At a later rename that needs a byte the filter passed over,
  // every name of the formulas, once.
  void startTracking(Part& part, const FirstBytes& needed);
  // Whether a formula of the part uses the name, looked for in those that may name it.
  bool formulasUse(const Part& part, std::string_view name) const;
  void resolveReferences(Part& part);
  void resolveReferencesOf(Part& part, const Expression& expression, std::uint32_t position);

  std::unique_ptr<Store> store_;  // the objects themselves, where they stay until a reset
  // Tags are handed out in order, and each kind's objects lie side by side in its store: the
  // tags of objects made one after another in one store, and but for parts in one part, a run,
  // stand for that store's indices and for the objects' positions in their part by their
  // distance from the run's first tag, which spares an expression's record its tag, part and
  // position. A large part's expressions are one run.
  struct TagRun {
    tag_t first;
    std::uint32_t index;     // of the first tag's object in its kind's store
    tag_t part;              // that owns the objects; NULL_TAG for parts, which own themselves
    std::uint32_t position;  // of the first tag's object in the part's objects
    ObjectKind kind;
    // Of a tag of the run: its object's index in its kind's store, its position in its part.
    std::uint32_t indexOf(tag_t tag) const { return index + (tag - first); }
    std::uint32_t positionOf(tag_t tag) const { return position + (tag - first); }
    tag_t tagAt(std::size_t at) const { return first + static_cast<tag_t>(at - index); }
  };
  std::vector<TagRun> tagRuns_;
  std::vector<std::uint32_t> expressionTagRuns_;  // which of tagRuns_ are expressions'
  // The run that holds a tag of the session.
  std::vector<TagRun>::const_iterator tagRunOf(tag_t tag) const;
  const TagRun& runOf(tag_t tag) const;              // the same, at once for the last run's tags
  tag_t expressionTagAt(std::uint32_t index) const;  // of the expression at an index in the store
  // The part that owns an object (a part owns itself) and the object's index in its objects.
  struct Placement {
    tag_t part;
    std::uint32_t position;
  };
  Placement placementOf(tag_t tag, ObjectKind kind) const;
  tag_t lastTag_ = NULL_TAG;
  std::vector<tag_t> parts_;
  tag_t displayPart_ = NULL_TAG;
  tag_t workPart_ = NULL_TAG;
  int expressionType_ = kExpressionListType;
  bool sessionActive_ = false;
  bool initializeLeavesInactive_ = false;

  FaultPlan faultPlan_;

  std::string listing_;
  long listingOpens_ = 0;
  long modelUpdates_ = 0;
  std::unordered_set<void*> arrays_;
  long invalidFrees_ = 0;
  std::vector<Rename> renames_;
  std::vector<Refusal> refusals_;
  std::atomic<long> renamesMade_{0};  // for progress shown while the pass runs
  std::uint64_t generation_ = 0;
  NameHolderLookup nameHolderOf_ = nullptr;
  mutable std::vector<ReferenceSpan> spans_;  // the references of the formula at hand
};

// The one session of the process.
UGMODEL_API HostModel& hostModel();

}  // namespace standin
