#include "host_model.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <new>
#include <stdexcept>
#include <utility>

#include "formula.h"
#include "name_index.h"

namespace standin {
namespace {

constexpr std::uint32_t kNoSite = UINT32_MAX;
constexpr std::uint32_t kNoCopy = UINT32_MAX;

// Room for `more` elements, made before a change so that the change cannot fail midway. The
// capacity at least doubles, so that a run of renames takes linear time in all.
template <typename Vector>
void makeRoom(Vector& vector, std::size_t more) {
  std::size_t needed = vector.size() + more;
  if (needed > vector.capacity()) vector.reserve(std::max(needed, 2 * vector.capacity()));
}

// Drops the contents and the storage, so that a new session allocates as the first one did.
template <typename Container>
void release(Container& container) {
  Container().swap(container);
}

// Texts copied in one after another into large blocks, where they stay: one allocation for
// many formulas, and no bookkeeping per text.
class TextPool {
 public:
  std::string_view add(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > capacity_ - used_) {
      std::size_t size = std::max(text.size(), kBlockSize);
      makeRoom(blocks_, 1);
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      used_ = 0;
      capacity_ = size;
    }
    char* copy = blocks_.back().get() + used_;
    std::copy(text.begin(), text.end(), copy);
    used_ += text.size();
    return {copy, text.size()};
  }

 private:
  static constexpr std::size_t kBlockSize = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = 0;      // of the last block
  std::size_t capacity_ = 0;  // of the last block
};

}  // namespace

struct HostModel::Object {
  explicit Object(ObjectKind kind) : kind(kind) {}
  ObjectKind kind;
  tag_t tag = NULL_TAG;
  tag_t part = NULL_TAG;     // the owning part; a part owns itself
  int type = 0;                // cycle type of an object that is not an expression
  std::uint32_t position = 0;  // index in the owning part's objects
};

// One name of a part: the expression of that name, if any, and every formula reference to it.
// An expression and the references to its name are renamed together, so they share it.
struct HostModel::Symbol {
  std::string name;
  tag_t expression = NULL_TAG;
  std::uint32_t firstSite = kNoSite;  // a reference to it in the part; each names the next
};

struct HostModel::Expression : Object {
  Expression() : Object(ObjectKind::expression) {}
  std::uint32_t symbol = 0;  // its name, in the part's symbols
  // Its references, in order, stand together in the part's references.
  std::uint32_t firstReference = 0;
  std::uint32_t referenceCount = 0;
  std::uint32_t nameCopy = kNoCopy;  // in the store's name copies
  bool locked = false;
  // In the part's texts; the formula as loaded, its references rendered from their symbols.
  std::string_view unit;
  std::string_view formula;
};

struct HostModel::Part : Object {
  Part() : Object(ObjectKind::part), symbolsByName(SymbolName{&symbols}) {}
  struct SymbolName {
    std::string_view operator()(std::uint32_t index) const { return (*symbols)[index].name; }
    const std::deque<Symbol>* symbols;
  };
  struct Reference {
    std::uint32_t offset;  // in the formula as loaded
    std::uint32_t length;
    std::uint32_t symbol;
    std::uint32_t nextSite;  // the next reference to the same symbol
  };
  std::string name;
  std::vector<tag_t> objects;  // expressions and other objects, in order of creation
  std::vector<tag_t> listed;   // what UF_MODL_ask_exps_of_part answers
  std::deque<Symbol> symbols;  // an index stays the symbol's while the part lasts
  NameIndex<SymbolName> symbolsByName;
  std::deque<Reference> references;
  TextPool texts;
  std::shared_ptr<const void> sharedOwner;
  std::string_view sharedText;

  // A formula's or unit's text as the part keeps it: a view into the shared text when it lies
  // there, else a copy.
  std::string_view keep(std::string_view text) {
    if (!sharedText.empty() && !text.empty()) {
      std::less_equal<const char*> atOrBefore;
      const char* begin = sharedText.data();
      if (atOrBefore(begin, text.data()) &&
          atOrBefore(text.data() + text.size(), begin + sharedText.size())) {
        return text;
      }
    }
    return texts.add(text);
  }
};

// Objects of each kind stay where they were made, so that the tags' table can point at them.
struct HostModel::Store {
  std::deque<Part> parts;
  std::deque<Expression> expressions;
  std::deque<Object> others;
  std::deque<std::string> nameCopies;
};

HostModel::HostModel() : store_(std::make_unique<Store>()) {}
// The members go with their storage; only the arrays handed out are freed by hand.
HostModel::~HostModel() {
  for (void* array : arrays_) std::free(array);
}

void HostModel::reset() {
  for (void* array : arrays_) std::free(array);
  release(objects_);
  release(store_->parts);
  release(store_->expressions);
  release(store_->others);
  release(store_->nameCopies);
  release(parts_);
  displayPart_ = workPart_ = NULL_TAG;
  expressionType_ = kExpressionListType;
  sessionActive_ = initializeLeavesInactive_ = false;
  faultPlan_.reset();
  release(listing_);
  listingOpens_ = modelUpdates_ = invalidFrees_ = 0;
  release(arrays_);
  release(renames_);
  release(refusals_);
  release(spans_);
  renamesMade_.store(0, std::memory_order_relaxed);
  ++generation_;
}

HostModel::Object* HostModel::object(tag_t tag) const {
  if (tag == NULL_TAG || tag > objects_.size()) return nullptr;
  return objects_[tag - 1];
}

HostModel::Part& HostModel::part(tag_t tag) const {
  Object* found = object(tag);
  if (!found || found->kind != ObjectKind::part) throw std::invalid_argument("not a part tag");
  return static_cast<Part&>(*found);
}

HostModel::Expression& HostModel::expression(tag_t tag) const {
  Object* found = object(tag);
  if (!found || found->kind != ObjectKind::expression) {
    throw std::invalid_argument("not an expression tag");
  }
  return static_cast<Expression&>(*found);
}

tag_t HostModel::addPart(std::string name) {
  makeRoom(objects_, 1);
  makeRoom(parts_, 1);
  Part& added = store_->parts.emplace_back();
  added.name = std::move(name);
  added.tag = added.part = static_cast<tag_t>(objects_.size() + 1);
  objects_.push_back(&added);
  parts_.push_back(added.tag);
  return added.tag;
}

void HostModel::shareText(tag_t partTag, std::shared_ptr<const void> owner,
                          std::string_view text) {
  Part& owning = part(partTag);
  owning.sharedOwner = std::move(owner);
  owning.sharedText = text;
}

tag_t HostModel::addExpressions(tag_t partTag, std::size_t count,
                                const std::function<ExpressionText(std::size_t)>& textOf) {
  tag_t first = NULL_TAG;
  for (std::size_t i = 0; i < count; ++i) {
    ExpressionText text = textOf(i);
    tag_t added;
    try {
      added = addExpression(partTag, text.name, text.formula, text.unit);
    } catch (const std::invalid_argument&) {
      throw NameDefinedTwice{i};
    }
    if (i == 0) first = added;
  }
  return first;
}

void HostModel::reserveExpressions(tag_t partTag, std::size_t count) {
  Part& owner = part(partTag);
  makeRoom(objects_, count);
  makeRoom(owner.objects, count);
  makeRoom(owner.listed, count);
  // Most expressions are named in some formula, and most names are of expressions.
  owner.symbolsByName.makeRoom(count);
}

std::uint32_t HostModel::symbolFor(Part& owner, std::string_view name) {
  // One probe of the table: the symbol is made first and dropped again if the name has one.
  auto index = static_cast<std::uint32_t>(owner.symbols.size());
  Symbol& created = owner.symbols.emplace_back();
  try {
    created.name = name;
    auto [held, inserted] = owner.symbolsByName.insert(index);
    if (!inserted) owner.symbols.pop_back();
    return held;
  } catch (...) {
    owner.symbols.pop_back();
    throw;
  }
}

tag_t HostModel::addExpression(tag_t partTag, std::string_view name, std::string_view formula,
                               std::string_view unit) {
  Part& owner = part(partTag);
  auto named = owner.symbolsByName.find(name);
  if (named && owner.symbols[*named].expression != NULL_TAG) {
    throw std::invalid_argument("the part already has an expression named " + std::string(name));
  }
  makeRoom(objects_, 1);
  makeRoom(owner.objects, 1);
  makeRoom(owner.listed, 1);
  Expression& added = store_->expressions.emplace_back();
  added.tag = static_cast<tag_t>(objects_.size() + 1);
  added.part = partTag;
  added.position = static_cast<std::uint32_t>(owner.objects.size());
  std::size_t firstReference = owner.references.size();
  try {
    added.unit = owner.keep(unit);
    added.formula = owner.keep(formula);
    findReferences(added.formula, spans_);
    for (const ReferenceSpan& span : spans_) {
      std::uint32_t symbol = symbolFor(owner, added.formula.substr(span.offset, span.length));
      owner.references.push_back({static_cast<std::uint32_t>(span.offset),
                                  static_cast<std::uint32_t>(span.length), symbol, kNoSite});
    }
    // A name some formula named before has its symbol already.
    added.symbol = named ? *named : symbolFor(owner, name);
  } catch (...) {
    // Symbols made on the way are left without references, as if never named.
    owner.references.resize(firstReference);
    store_->expressions.pop_back();
    throw;
  }
  // Nothing allocates from here on.
  added.firstReference = static_cast<std::uint32_t>(firstReference);
  added.referenceCount = static_cast<std::uint32_t>(spans_.size());
  for (std::size_t site = firstReference; site < owner.references.size(); ++site) {
    Part::Reference& reference = owner.references[site];
    Symbol& symbol = owner.symbols[reference.symbol];
    reference.nextSite = symbol.firstSite;
    symbol.firstSite = static_cast<std::uint32_t>(site);
  }
  owner.symbols[added.symbol].expression = added.tag;
  objects_.push_back(&added);
  owner.objects.push_back(added.tag);
  owner.listed.push_back(added.tag);
  return added.tag;
}

tag_t HostModel::addObject(tag_t partTag, int type) {
  Part& owner = part(partTag);
  makeRoom(objects_, 1);
  makeRoom(owner.objects, 1);
  Object& added = store_->others.emplace_back(ObjectKind::other);
  added.tag = static_cast<tag_t>(objects_.size() + 1);
  added.part = partTag;
  added.type = type;
  added.position = static_cast<std::uint32_t>(owner.objects.size());
  objects_.push_back(&added);
  owner.objects.push_back(added.tag);
  return added.tag;
}

void HostModel::appendToExpressionList(tag_t partTag, tag_t objectTag) {
  part(partTag).listed.push_back(objectTag);
}

void HostModel::setLocked(tag_t tag, bool locked) { expression(tag).locked = locked; }

std::optional<tag_t> HostModel::findPart(std::string_view name) const {
  for (tag_t tag : parts_) {
    if (part(tag).name == name) return tag;
  }
  return std::nullopt;
}

const std::string& HostModel::partName(tag_t tag) const { return part(tag).name; }

std::vector<tag_t> HostModel::expressionsOf(tag_t partTag) const {
  std::vector<tag_t> expressions;
  for (tag_t tag : part(partTag).objects) {
    if (object(tag)->kind == ObjectKind::expression) expressions.push_back(tag);
  }
  return expressions;
}

std::optional<tag_t> HostModel::findExpression(tag_t partTag, std::string_view name) const {
  const Part& owner = part(partTag);
  auto found = owner.symbolsByName.find(name);
  if (!found) return std::nullopt;
  tag_t named = owner.symbols[*found].expression;
  if (named == NULL_TAG) return std::nullopt;
  return named;
}

std::string_view HostModel::expressionName(tag_t tag) const {
  const Expression& named = expression(tag);
  return part(named.part).symbols[named.symbol].name;
}

const std::string& HostModel::nameCopy(tag_t tag) {
  Expression& named = expression(tag);
  if (named.nameCopy == kNoCopy) {
    store_->nameCopies.emplace_back(expressionName(tag));
    named.nameCopy = static_cast<std::uint32_t>(store_->nameCopies.size() - 1);
  }
  return store_->nameCopies[named.nameCopy];
}

std::string HostModel::expressionFormula(tag_t tag) const {
  std::string text;
  appendFormula(tag, text);
  return text;
}

void HostModel::appendFormula(tag_t tag, std::string& text) const {
  const Expression& source = expression(tag);
  const Part& owner = part(source.part);
  std::size_t copied = 0;
  for (std::uint32_t i = 0; i < source.referenceCount; ++i) {
    const Part::Reference& reference = owner.references[source.firstReference + i];
    text.append(source.formula, copied, reference.offset - copied);
    text.append(owner.symbols[reference.symbol].name);
    copied = reference.offset + reference.length;
  }
  text.append(source.formula, copied, std::string::npos);
}

std::string_view HostModel::expressionUnit(tag_t tag) const { return expression(tag).unit; }

std::optional<ObjectKind> HostModel::kindOf(tag_t tag) const {
  Object* found = object(tag);
  if (!found) return std::nullopt;
  return found->kind;
}

tag_t HostModel::owningPart(tag_t tag) const {
  Object* found = object(tag);
  return found ? found->part : NULL_TAG;
}

bool HostModel::initialize() {
  if (!initializeLeavesInactive_) sessionActive_ = true;
  return sessionActive_;
}

int HostModel::askExpressionList(tag_t partTag, int* count, tag_t** tags) {
  *count = 0;
  *tags = nullptr;
  Object* found = object(partTag);
  if (!found || found->kind != ObjectKind::part) return kErrorNotAPart;
  const std::vector<tag_t>& listed = static_cast<Part&>(*found).listed;
  if (listed.empty()) return 0;
  auto* array = static_cast<tag_t*>(std::malloc(listed.size() * sizeof(tag_t)));
  if (!array) return kErrorNoMemory;
  std::copy(listed.begin(), listed.end(), array);
  try {
    arrays_.insert(array);
  } catch (const std::bad_alloc&) {
    std::free(array);
    return kErrorNoMemory;
  }
  *count = static_cast<int>(listed.size());
  *tags = array;
  return 0;
}

void HostModel::freeArray(void* data) {
  if (!data) return;
  if (arrays_.erase(data)) {
    std::free(data);
  } else {
    ++invalidFrees_;
  }
}

int HostModel::cycleObjects(tag_t partTag, int type, tag_t* objectTag) const {
  Object* found = object(partTag);
  if (!found || found->kind != ObjectKind::part) return kErrorNotAPart;
  const Part& owner = static_cast<Part&>(*found);
  std::size_t next = 0;
  if (*objectTag != NULL_TAG) {
    Object* from = object(*objectTag);
    if (!from || from->part != partTag || from->kind == ObjectKind::part) return kErrorNotAPart;
    next = from->position + 1;
  }
  for (; next < owner.objects.size(); ++next) {
    const Object& candidate = *object(owner.objects[next]);
    int candidateType = candidate.kind == ObjectKind::expression ? expressionType_ : candidate.type;
    if (candidateType == type) {
      *objectTag = candidate.tag;
      return 0;
    }
  }
  *objectTag = NULL_TAG;
  return 0;
}

void HostModel::rename(tag_t tag, const std::string& name) {
  Expression& renamed = expression(tag);
  Part& owner = part(renamed.part);
  const std::string oldName(expressionName(tag));
  auto refuse = [&](int code, const std::string& why) {
    throw RenameRefused{code, "cannot rename " + oldName + " to " + name + ": " + why};
  };
  if (renamed.locked) refuse(kErrorLocked, "the expression is locked");
  if (!isValidExpressionName(name)) refuse(kErrorInvalidName, "not a valid expression name");
  if (name == oldName) return;
  if (findExpression(renamed.part, name)) {
    refuse(kErrorNameInUse, "part " + owner.name + " already has an expression of that name");
  }
  // Formulas that name an undefined name would silently start to mean the renamed expression.
  if (owner.symbolsByName.find(name)) {
    refuse(kErrorNameReferenced,
           "formulas of part " + owner.name + " name " + name +
               ", which no expression defines; the rename would bind them to " + oldName);
  }

  // Whatever allocates comes first: a host that runs out of memory leaves the part as it was.
  Rename record{oldName, name};
  std::string newName = name;
  std::string newCopy = renamed.nameCopy == kNoCopy ? std::string() : name;
  makeRoom(renames_, 1);
  owner.symbolsByName.makeRoom(1);

  renames_.push_back(std::move(record));
  Symbol& symbol = owner.symbols[renamed.symbol];
  owner.symbolsByName.erase(symbol.name);
  symbol.name = std::move(newName);
  owner.symbolsByName.insert(renamed.symbol);
  if (renamed.nameCopy != kNoCopy) store_->nameCopies[renamed.nameCopy] = std::move(newCopy);
  renamesMade_.fetch_add(1, std::memory_order_relaxed);
}

void HostModel::recordRefusal(tag_t tag, const std::string& target, const std::string& reason) {
  refusals_.push_back({std::string(expressionName(tag)), target, reason});
}

HostModel& hostModel() {
  static HostModel model;
  return model;
}

}  // namespace standin
