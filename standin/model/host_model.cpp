#include "host_model.h"

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <utility>

#include "formula.h"

namespace standin {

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
  std::unordered_map<std::string, std::unique_ptr<Symbol>> symbols;
};

HostModel::HostModel() = default;
HostModel::~HostModel() { reset(); }

namespace {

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

HostModel::Symbol& HostModel::symbolFor(Part& owner, std::string_view name) {
  auto& slot = owner.symbols[std::string(name)];
  if (!slot) slot = std::make_unique<Symbol>(Symbol{std::string(name), {}});
  return *slot;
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
  for (const ReferenceSpan& span : findReferences(added.formula)) {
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
  const Expression& source = expression(tag);
  std::string text;
  text.reserve(source.formula.size());
  std::size_t copied = 0;
  for (const Expression::Reference& reference : source.references) {
    text.append(source.formula, copied, reference.offset - copied);
    text.append(reference.symbol->name);
    copied = reference.offset + reference.length;
  }
  text.append(source.formula, copied, std::string::npos);
  return text;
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
  for (FaultKind kind : {FaultKind::code, FaultKind::exception, FaultKind::nomem}) {
    if (faultApplies(kind, operation)) ++anyCalls_[static_cast<std::size_t>(kind)];
  }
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
  renames_.reserve(renames_.size() + 1);
  owner.expressionsByName.reserve(owner.expressionsByName.size() + 1);
  owner.symbols.reserve(owner.symbols.size() + 1);
  auto from = owner.symbols.find(renamed.name);
  auto into = owner.symbols.find(name);
  if (from != owner.symbols.end() && into != owner.symbols.end()) {
    into->second->sites.reserve(into->second->sites.size() + from->second->sites.size());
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
    node.mapped()->name = std::move(newSymbolName);
    owner.symbols.insert(std::move(node));
    return;
  }
  // Formulas already name the new name elsewhere: join the two.
  Symbol& target = *into->second;
  for (auto& site : from->second->sites) {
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
