#include "host_model.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <new>
#include <stdexcept>
#include <utility>

#include "formula.h"

namespace standin {
namespace {

constexpr FaultKind kFaultKinds[] = {FaultKind::code, FaultKind::exception, FaultKind::nomem};

// For each operation, which fault kinds count its calls (1) and which do not (0); every host
// call looks this up, so it is worked out once.
const std::array<std::array<long, std::size(kFaultKinds)>, kOperationCount>& kindsCountingCalls() {
  static const auto table = [] {
    std::array<std::array<long, std::size(kFaultKinds)>, kOperationCount> counted{};
    for (Operation operation : allOperations()) {
      for (FaultKind kind : kFaultKinds) {
        counted[static_cast<std::size_t>(operation)][static_cast<std::size_t>(kind)] =
            faultApplies(kind, operation) ? 1 : 0;
      }
    }
    return counted;
  }();
  return table;
}

}  // namespace

struct HostModel::Object {
  explicit Object(ObjectKind kind) : kind(kind) {}
  virtual ~Object() = default;
  ObjectKind kind;
  tag_t tag = NULL_TAG;
  tag_t part = NULL_TAG;     // the owning part; a part owns itself
  int type = 0;              // cycle type of an object that is not an expression
  std::size_t position = 0;  // index in the owning part's objects
};

// One name as the formulas of a part refer to it, with every place that does.
struct HostModel::Symbol {
  std::string name;
  std::vector<std::pair<Expression*, std::uint32_t>> sites;  // expression, reference index
};

struct HostModel::Expression : Object {
  Expression() : Object(ObjectKind::expression) {}
  struct Reference {
    std::uint32_t offset;
    std::uint32_t length;
    Symbol* symbol;
  };
  std::string name;
  std::string unit;
  std::string formula;  // as loaded; references are rendered from their symbols
  std::vector<Reference> references;
  bool locked = false;
};

struct HostModel::Part : Object {
  Part() : Object(ObjectKind::part) {}
  std::string name;
  std::vector<tag_t> objects;  // expressions and other objects, in order of creation
  std::vector<tag_t> listed;   // what UF_MODL_ask_exps_of_part answers
  std::unordered_map<std::string, tag_t> expressionsByName;
  std::unordered_map<std::string, Symbol> symbols;  // elements stay in place
};

HostModel::HostModel() = default;
HostModel::~HostModel() { reset(); }

namespace {

// Room for `more` elements, made before a change so that the change cannot fail midway. The
// capacity at least doubles, so that a run of renames takes linear time in all.
template <typename Vector>
void makeRoom(Vector& vector, std::size_t more) {
  std::size_t needed = vector.size() + more;
  if (needed > vector.capacity()) vector.reserve(std::max(needed, 2 * vector.capacity()));
}

// The same for a hash table, which is never shrunk by it.
template <typename Table>
void makeRoomInTable(Table& table, std::size_t more) {
  std::size_t needed = table.size() + more;
  if (static_cast<float>(needed) >
      table.max_load_factor() * static_cast<float>(table.bucket_count())) {
    table.reserve(std::max(needed, 2 * table.size()));
  }
}

// Drops the contents and the storage, so that a new session allocates as the first one did.
template <typename Container>
void release(Container& container) {
  Container().swap(container);
}

}  // namespace

void HostModel::reset() {
  for (void* array : arrays_) std::free(array);
  release(objects_);
  release(parts_);
  displayPart_ = workPart_ = NULL_TAG;
  expressionType_ = kExpressionListType;
  sessionActive_ = initializeLeavesInactive_ = false;
  release(faults_);
  observer_ = nullptr;
  calls_.assign(kOperationCount, 0);
  for (long& count : anyCalls_) count = 0;
  release(listing_);
  listingOpens_ = modelUpdates_ = invalidFrees_ = 0;
  release(arrays_);
  release(renames_);
  release(refusals_);
  ++generation_;
}

HostModel::Object* HostModel::object(tag_t tag) const {
  if (tag == NULL_TAG || tag > objects_.size()) return nullptr;
  return objects_[tag - 1].get();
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

tag_t HostModel::adopt(std::unique_ptr<Object> object) {
  objects_.push_back(std::move(object));
  Object& adopted = *objects_.back();
  adopted.tag = static_cast<tag_t>(objects_.size());
  return adopted.tag;
}

tag_t HostModel::addPart(std::string name) {
  auto created = std::make_unique<Part>();
  created->name = std::move(name);
  Part& added = *created;
  tag_t tag = adopt(std::move(created));
  added.part = tag;
  parts_.push_back(tag);
  return tag;
}

void HostModel::reserveExpressions(tag_t partTag, std::size_t count) {
  Part& owner = part(partTag);
  objects_.reserve(objects_.size() + count);
  owner.objects.reserve(owner.objects.size() + count);
  owner.listed.reserve(owner.listed.size() + count);
  owner.expressionsByName.reserve(owner.expressionsByName.size() + count);
  // Most expressions are named in some formula.
  owner.symbols.reserve(owner.symbols.size() + count);
}

HostModel::Symbol& HostModel::symbolFor(Part& owner, std::string_view name) {
  auto [entry, inserted] = owner.symbols.try_emplace(std::string(name));
  if (inserted) entry->second.name = entry->first;
  return entry->second;
}

tag_t HostModel::addExpression(tag_t partTag, std::string name, std::string formula,
                               std::string unit) {
  Part& owner = part(partTag);
  if (owner.expressionsByName.count(name)) {
    throw std::invalid_argument("the part already has an expression named " + name);
  }
  auto created = std::make_unique<Expression>();
  Expression& added = *created;
  added.name = std::move(name);
  added.unit = std::move(unit);
  added.formula = std::move(formula);
  added.part = partTag;
  added.position = owner.objects.size();
  std::vector<ReferenceSpan> spans = findReferences(added.formula);
  added.references.reserve(spans.size());
  for (const ReferenceSpan& span : spans) {
    Symbol& symbol =
        symbolFor(owner, std::string_view(added.formula).substr(span.offset, span.length));
    symbol.sites.emplace_back(&added, static_cast<std::uint32_t>(added.references.size()));
    added.references.push_back({static_cast<std::uint32_t>(span.offset),
                                static_cast<std::uint32_t>(span.length), &symbol});
  }
  tag_t tag = adopt(std::move(created));
  owner.objects.push_back(tag);
  owner.listed.push_back(tag);
  owner.expressionsByName.emplace(added.name, tag);
  return tag;
}

tag_t HostModel::addObject(tag_t partTag, int type) {
  Part& owner = part(partTag);
  auto created = std::make_unique<Object>(ObjectKind::other);
  created->part = partTag;
  created->type = type;
  created->position = owner.objects.size();
  tag_t tag = adopt(std::move(created));
  owner.objects.push_back(tag);
  return tag;
}

void HostModel::appendToExpressionList(tag_t partTag, tag_t objectTag) {
  part(partTag).listed.push_back(objectTag);
}

void HostModel::setLocked(tag_t tag, bool locked) { expression(tag).locked = locked; }

void HostModel::addFault(std::optional<Operation> operation, long n, FaultKind kind) {
  if (n < 1) throw std::invalid_argument("the call number must be 1 or more");
  if (operation && !faultApplies(kind, *operation)) {
    throw std::invalid_argument(std::string(operationName(*operation)) + " cannot fail with " +
                                std::string(faultKindName(kind)));
  }
  faults_.push_back({operation, n, kind, false});
}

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
  auto found = owner.expressionsByName.find(std::string(name));
  if (found == owner.expressionsByName.end()) return std::nullopt;
  return found->second;
}

const std::string& HostModel::expressionName(tag_t tag) const { return expression(tag).name; }

std::string HostModel::expressionFormula(tag_t tag) const {
  std::string text;
  appendFormula(tag, text);
  return text;
}

void HostModel::appendFormula(tag_t tag, std::string& text) const {
  const Expression& source = expression(tag);
  std::size_t copied = 0;
  for (const Expression::Reference& reference : source.references) {
    text.append(source.formula, copied, reference.offset - copied);
    text.append(reference.symbol->name);
    copied = reference.offset + reference.length;
  }
  text.append(source.formula, copied, std::string::npos);
}

const std::string& HostModel::expressionUnit(tag_t tag) const { return expression(tag).unit; }

std::optional<ObjectKind> HostModel::kindOf(tag_t tag) const {
  Object* found = object(tag);
  if (!found) return std::nullopt;
  return found->kind;
}

tag_t HostModel::owningPart(tag_t tag) const {
  Object* found = object(tag);
  return found ? found->part : NULL_TAG;
}

std::optional<FaultKind> HostModel::enter(Operation operation) {
  ++calls_[static_cast<std::size_t>(operation)];
  const auto& counted = kindsCountingCalls()[static_cast<std::size_t>(operation)];
  for (std::size_t kind = 0; kind < counted.size(); ++kind) anyCalls_[kind] += counted[kind];
  if (observer_) observer_(operation);
  for (FaultRule& rule : faults_) {
    bool due = rule.operation ? *rule.operation == operation &&
                                    calls_[static_cast<std::size_t>(operation)] == rule.n
                              : faultApplies(rule.kind, operation) &&
                                    anyCalls_[static_cast<std::size_t>(rule.kind)] == rule.n;
    if (due) {
      rule.fired = true;
      return rule.kind;
    }
  }
  return std::nullopt;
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
  auto refuse = [&](int code, const std::string& why) {
    throw RenameRefused{code, "cannot rename " + renamed.name + " to " + name + ": " + why};
  };
  if (renamed.locked) refuse(kErrorLocked, "the expression is locked");
  if (!isValidExpressionName(name)) refuse(kErrorInvalidName, "not a valid expression name");
  if (name == renamed.name) return;
  if (owner.expressionsByName.count(name)) {
    refuse(kErrorNameInUse, "part " + owner.name + " already has an expression of that name");
  }

  // Whatever allocates comes first: a host that runs out of memory leaves the part as it was.
  Rename record{renamed.name, name};
  std::string newName = name;
  std::string newKey = name;
  std::string newSymbolName = name;
  std::string newSymbolKey = name;
  makeRoom(renames_, 1);
  makeRoomInTable(owner.expressionsByName, 1);
  makeRoomInTable(owner.symbols, 1);
  auto from = owner.symbols.find(renamed.name);
  auto into = owner.symbols.find(name);
  if (from != owner.symbols.end() && into != owner.symbols.end()) {
    makeRoom(into->second.sites, from->second.sites.size());
  }

  auto entry = owner.expressionsByName.extract(renamed.name);
  entry.key() = std::move(newKey);
  owner.expressionsByName.insert(std::move(entry));
  renames_.push_back(std::move(record));
  renamed.name = std::move(newName);

  if (from == owner.symbols.end()) return;
  if (into == owner.symbols.end()) {
    auto node = owner.symbols.extract(from);
    node.key() = std::move(newSymbolKey);
    node.mapped().name = std::move(newSymbolName);
    owner.symbols.insert(std::move(node));
    return;
  }
  // Formulas already name the new name elsewhere: join the two.
  Symbol& target = into->second;
  for (auto& site : from->second.sites) {
    site.first->references[site.second].symbol = &target;
    target.sites.push_back(site);
  }
  owner.symbols.erase(from);
}

void HostModel::recordRefusal(tag_t tag, const std::string& target, const std::string& reason) {
  refusals_.push_back({expression(tag).name, target, reason});
}

HostModel& hostModel() {
  static HostModel model;
  return model;
}

}  // namespace standin
