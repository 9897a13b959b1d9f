// The session's API: building the session's parts and expressions, reading them, and serving
// the host interfaces' calls; the runs of tags that stand for the records.
#include "host_model.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <new>
#include <stdexcept>
#include <utility>

#include "formula.h"
#include "formula_names.h"
#include "huge_pages.h"
#include "part_records.h"

namespace standin {

HostModel::HostModel() : store_(std::make_unique<Store>()) {}
// The members go with their storage; only the arrays handed out are freed by hand.
HostModel::~HostModel() {
  for (void* array : arrays_) std::free(array);
}

void HostModel::reset() {
  // The arrays are freed while arrays_ still lists them. The list is released further down, so a
  // later reset or the destructor does not free them a second time.
  for (void* array : arrays_) std::free(array);
  release(tagRuns_);
  release(expressionTagRuns_);
  // Numbering starts over here, so a tag kept from before the reset may stand for another object
  // afterwards.
  lastTag_ = NULL_TAG;
  release(store_->parts);
  release(store_->expressions);
  release(store_->others);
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

// Finds the run that holds `tag`: the search stops at the first run that begins after it, and the
// run before that is the answer. With runs beginning at 1, 4 and 9, tag 6 stops at 9 and gives the
// run of 4. The tag must be one already given: a tag before the first run would step back past the
// beginning, and one after lastTag_ would be taken for a member of the last run.
std::vector<HostModel::TagRun>::const_iterator HostModel::tagRunOf(tag_t tag) const {
  auto startsAfter = [](tag_t wanted, const TagRun& run) { return wanted < run.first; };
  return std::prev(std::upper_bound(tagRuns_.begin(), tagRuns_.end(), tag, startsAfter));
}

HostModel::Object* HostModel::objectOfEarlierRun(tag_t tag) const {
  const TagRun& run = *tagRunOf(tag);
  std::size_t index = run.indexOf(tag);
  switch (run.kind) {
    case ObjectKind::part:
      return &store_->parts[index];
    case ObjectKind::expression:
      return &store_->expressions[index];
    case ObjectKind::other:
      return &store_->others[index];
  }
  return nullptr;
}

// The opposite of a tag's lookup, from a record's index in the store to its tag.
// expressionTagRuns_ holds positions in tagRuns_, in ascending order of the records' indexes, so
// it can be searched by halving: with runs beginning at records 0 and 5, index 7 falls in the
// second.
tag_t HostModel::expressionTagAt(std::uint32_t index) const {
  auto startsAfter = [this](std::uint32_t wanted, std::uint32_t run) {
    return wanted < tagRuns_[run].index;
  };
  const TagRun& run = tagRuns_[*std::prev(
      std::upper_bound(expressionTagRuns_.begin(), expressionTagRuns_.end(), index, startsAfter))];
  return run.tagAt(index);
}

// `kind` must be the kind of the object `tag` stands for. A part counts as its own part at
// position 0; for the others, the position is their place in the part's `objects`.
HostModel::Placement HostModel::placementOf(tag_t tag, ObjectKind kind) const {
  if (kind == ObjectKind::part) return {tag, 0};
  const TagRun& run = runOf(tag);
  return {run.part, run.positionOf(tag)};
}

void HostModel::takeBackLastTag() {
  // A run that begins at the last tag holds nothing else and goes with it, its kind being read
  // before it is removed. A longer run stays as it is: a run's end is not stored but follows from
  // the next run or from lastTag_, so lowering lastTag_ shortens it.
  if (tagRuns_.back().first == lastTag_) {
    if (tagRuns_.back().kind == ObjectKind::expression) expressionTagRuns_.pop_back();
    tagRuns_.pop_back();
  }
  --lastTag_;
}

HostModel::Part& HostModel::part(tag_t tag) const {
  Object* found = object(tag);
  if (!found || found->kind != ObjectKind::part) throw std::invalid_argument("not a part tag");
  return static_cast<Part&>(*found);
}

void throwNotAnExpression() { throw std::invalid_argument("not an expression tag"); }

tag_t HostModel::addPart(std::string name) {
  // Room for the run and the list entry is made before the record exists, so that running out of
  // memory here does not leave a record without a tag.
  makeRoom(tagRuns_, 1);
  makeRoom(parts_, 1);
  Part& added = store_->parts.emplace_back(store_->expressions);
  added.name = std::move(name);
  added.tag = giveTag(ObjectKind::part, store_->parts.size() - 1);
  parts_.push_back(added.tag);
  return added.tag;
}

// fillRecord keeps names and formulas that lie in this text as pointers into it, so the owner held
// here must live as long as those records. Call it before adding the part's expressions: texts
// added earlier have gone through the part's `keep` instead.
void HostModel::shareText(tag_t partTag, std::shared_ptr<const void> owner, std::string_view text) {
  Part& owning = part(partTag);
  owning.sharedOwner = std::move(owner);
  owning.sharedText = text;
}

// Makes all the room that tagging and naming `count` expressions will need, so that those later
// steps need not fail halfway. One run is enough for any count, since the new records take
// consecutive tags.
void HostModel::makeRoomForExpressions(Part& owner, std::size_t count) {
  makeRoom(tagRuns_, 1);
  makeRoom(expressionTagRuns_, 1);
  owner.objects.makeRoomForRun();
  if (owner.listedApart) makeRoom(*owner.listedApart, count);
  owner.names.makeRoom(count);
}

tag_t HostModel::addExpression(tag_t partTag, std::string_view name, std::string_view formula,
                               std::string_view unit) {
  Part& owner = part(partTag);
  makeRoomForExpressions(owner, 1);
  return appendExpression(owner, {name, formula, unit}, Part::Names::hashOf(name));
}

// Adds up to `count` expressions, whose texts `textsOf` writes into the span it is given,
// answering how many it wrote; 0 ends the adding early. Answers the first one's tag, the others
// following it one by one, or NULL_TAG when none was made. When a name is defined twice,
// NameDefinedTwice carries its index among the texts of this call, and the expressions before it
// stay in the part.
tag_t HostModel::addExpressions(tag_t partTag, std::size_t count, const ExpressionTexts& textsOf) {
  Part& owner = part(partTag);
  makeRoomForExpressions(owner, count);
  std::size_t first = store_->expressions.size();
  const tag_t firstTag = lastTag_ + 1;
  std::array<ExpressionText, 256> batch;
  // Hands `add` the texts a batch at a time with the index of the first, until `count` of them
  // or their end.
  auto forEachBatch = [&](auto add) {
    for (std::size_t given = 0; given < count;) {
      // Advances by what was filled, not by what was offered: a count of 600 is offered as 256,
      // 256 and 88 when each span is filled, and a shorter answer just leads to more calls. The
      // batch is overwritten by the next call, so `add` must be done with the texts when it
      // returns.
      std::size_t filled = textsOf(std::span(batch).first(std::min(batch.size(), count - given)));
      if (filled == 0) break;
      add(given, std::span<const ExpressionText>(batch.data(), filled));
      given += filled;
    }
  };
  if (owner.names.size() != 0) {
    forEachBatch([&](std::size_t given, std::span<const ExpressionText> texts) {
      for (std::size_t j = 0; j < texts.size(); ++j) {
        try {
          appendExpression(owner, texts[j], Part::Names::hashOf(texts[j].name));
        } catch (const std::invalid_argument&) {
          // `j` counts within the batch, so the batch's start is added: the fourth text of the
          // second full batch is 256 + 3 = 259.
          throw NameDefinedTwice{given + j};
        }
      }
    });
  } else {
    // A part of no names yet takes all of them into its table at once.
    // The held hashes of the records' names, in the records' order.
    std::vector<std::uint32_t> hashes;
    // Reserving the full count keeps the array in one place while hashes are pushed, so the advice
    // below covers the memory really used, and is given before that memory is written.
    hashes.reserve(count);
    adviseHugePages(hashes.data(), count * sizeof(std::uint32_t));
    const auto firstValue = static_cast<std::uint32_t>(first);
    // Names the records made so far; answers the index of one defined twice, which is dropped
    // again with the records after it.
    auto nameRecords = [&]() -> std::optional<std::size_t> {
      // The answer is a record's index in the store, not one within this call. With `first` at 100
      // and 103 answered, the records from 103 on are dropped, three hashes are left, the table is
      // filled again with records 100 to 102, and 3 is handed back.
      auto twice = owner.names.fillEmpty(firstValue, hashes);
      if (!twice) return std::nullopt;
      while (store_->expressions.size() > *twice) dropLastRecord(owner);
      hashes.resize(*twice - first);
      owner.names.fillEmpty(firstValue, hashes);
      return *twice - first;
    };
    try {
      forEachBatch([&](std::size_t, std::span<const ExpressionText> texts) {
        for (const ExpressionText& text : texts) {
          hashes.push_back(Part::Names::heldHash(Part::Names::hashOf(text.name)));
        }
        appendRecords(owner, texts);
      });
    } catch (...) {
      // Only the records made are named.
      hashes.resize(store_->expressions.size() - first);
      // A batch is hashed in full before its records are made, so a failure can leave more hashes
      // than records: 256 hashes and 10 records are cut to 10 of each. A name found twice here is
      // still dropped with what follows it, but the first failure is the one reported.
      nameRecords();
      throw;
    }
    if (auto twice = nameRecords()) throw NameDefinedTwice{*twice};
  }
  return store_->expressions.size() == first ? NULL_TAG : firstTag;
}

HostModel::Expression& HostModel::appendRecord(Part& owner, const ExpressionText& text) {
  appendRecords(owner, {&text, 1});
  return store_->expressions[store_->expressions.size() - 1];
}

// A batch's records are made first and then tagged at once: they take consecutive tags of one
// run, so that the tags and the part's list need no work for each.
void HostModel::appendRecords(Part& owner, std::span<const ExpressionText> texts) {
  static_assert(sizeof(Expression) <= 16, "a large part holds one record for each expression");
  const std::size_t first = store_->expressions.size();
  try {
    for (const ExpressionText& text : texts) {
      Expression& added = store_->expressions.emplace_back();
      try {
        fillRecord(owner, added, text);
      } catch (...) {
        // The record that failed is half filled and must not be tagged.
        store_->expressions.pop_back();
        throw;
      }
    }
  } catch (...) {
    // The records made before the failure get their tags even so. Otherwise the store would hold
    // records that no tag reaches, and dropLastRecord, which takes one tag and one record back
    // together, would lose step.
    tagRecords(owner, first, store_->expressions.size() - first);
    throw;
  }
  tagRecords(owner, first, texts.size());
}

// Fills a record in one of two forms. The compact one stores no pointer to the name, just its
// length and the gap between its end and the formula: a name of 3 bytes with a gap of 1 begins 4
// bytes before formulaText. What does not fit that form goes into an Apart record among the part's
// texts.
[[gnu::always_inline]] inline void HostModel::fillRecord(Part& owner, Expression& added,
                                                         const ExpressionText& text) {
  // A loaded part's name and formula lie in its shared text, where they are kept as they stand.
  const bool inShared = owner.liesInShared(text.name) && owner.liesInShared(text.formula);
  // If either text lies outside the shared text, both are kept by the part, the name first, since
  // the compact form needs a name that ends at or before its formula.
  std::string_view name = inShared ? text.name : owner.keep(text.name);
  std::string_view formula = inShared ? text.formula : owner.keep(text.formula);
  std::uint32_t unit = owner.unitNumber(text.unit);
  // Compared as integers because the two texts may lie in different allocations, where C++ does
  // not define subtracting or ordering the pointers.
  auto nameEnd = reinterpret_cast<std::uintptr_t>(name.data() + name.size());
  auto formulaBegin = reinterpret_cast<std::uintptr_t>(formula.data());
  // (An empty formula kept apart from the file has no place: null, before any name.)
  bool nameNearBefore = name.size() < Expression::kApart && nameEnd <= formulaBegin &&
                        formulaBegin - nameEnd <= UINT8_MAX;
  // A bitwise or is never less than either of its operands, so one comparison bounds both the
  // length and the unit before they are narrowed to 16 bits: length 40 and unit 3 give 43.
  if ((name.empty() || nameNearBefore) && (formula.size() | unit) <= Expression::kInPlaceAtMost) {
    added.nameLength = static_cast<std::uint8_t>(name.size());
    added.nameGap = static_cast<std::uint8_t>(formulaBegin - nameEnd);  // unread for no name
    added.formulaText = formula.data();
    added.formulaLength = static_cast<std::uint16_t>(formula.size());
    added.unit = static_cast<std::uint16_t>(unit);
  } else {
    Expression::Apart record{name.data(), formula.data(), static_cast<std::uint32_t>(name.size()),
                             static_cast<std::uint32_t>(formula.size()), unit};
    // formulaText now points to the stored copy of `record`, not to a formula. The length kApart
    // tells the two forms apart, which is why a name in the compact form must be shorter than
    // that.
    added.formulaText =
        owner.texts.add({reinterpret_cast<const char*>(&record), sizeof record}).data();
    added.nameLength = Expression::kApart;
  }
}

// Nothing allocates here.
void HostModel::tagRecords(Part& owner, std::size_t first, std::size_t count) {
  // Without this, giveTag would use up a tag that has no record.
  if (count == 0) return;
  // The position is the size of `objects` before the run is pushed. With lastTag_ at 10 and four
  // records, the first gets 11 and lastTag_ then moves on by three to 14.
  const tag_t firstTag = giveTag(ObjectKind::expression, first, owner.tag,
                                 static_cast<std::uint32_t>(owner.objects.size()));
  // The run the first joined or began holds the others too.
  lastTag_ += static_cast<tag_t>(count - 1);
  owner.objects.pushRun(firstTag, count);
  // Once a part has a list apart, askExpressionList reads that one, so new expressions must be
  // entered there too.
  if (owner.listedApart) {
    for (std::size_t i = 0; i < count; ++i)
      owner.listedApart->push_back(firstTag + static_cast<tag_t>(i));
  }
  owner.expressionCount += count;
}

// Undoes appendRecord for the newest record, which must be the last in the store, in the part and
// among the tags. The name table is not touched, so the caller drops a record before naming it or
// fills the table again afterwards.
void HostModel::dropLastRecord(Part& owner) {
  takeBackLastTag();
  owner.objects.pop_back();
  if (owner.listedApart) owner.listedApart->pop_back();
  --owner.expressionCount;
  store_->expressions.pop_back();
}

tag_t HostModel::appendExpression(Part& owner, const ExpressionText& text, std::uint64_t nameHash) {
  auto named = owner.names.find(text.name, nameHash);
  // An entry marked kUndefined is a name without an expression of its own in the part. It does not
  // stand in the way: the new expression takes it over below.
  if (named && !(*named & kUndefined)) {
    throw std::invalid_argument("the part already has an expression named " +
                                std::string(text.name));
  }
  // What is added after a rename takes the references to its name: they are worked out first.
  if (owner.tracking == Part::Tracking::filtered) {
    // Working out the references can change the name table, so the answer found before is looked
    // up afresh.
    resolveReferences(owner);
    named = owner.names.find(text.name, nameHash);
  }
  Expression& added = appendRecord(owner, text);
  auto index = static_cast<std::uint32_t>(store_->expressions.size() - 1);
  const tag_t tag = lastTag_;
  if (owner.tracking == Part::Tracking::resolved) {
    try {
      // The record is tagged already, so its position is the last in `objects`. If this fails, it
      // is dropped again before its name enters the table.
      resolveReferencesOf(owner, added, static_cast<std::uint32_t>(owner.objects.size() - 1));
    } catch (...) {
      dropLastRecord(owner);
      throw;
    }
    // The formula may name the expression itself.
    named = owner.names.find(text.name, nameHash);
  }
  // Nothing allocates from here on.
  if (named) {
    // An entry that is there already is given the new record, so that references to it now lead to
    // this expression. insertAbsent is for a name that is not in the table, as the lookup above
    // has shown.
    owner.define(*named, index, nameHash);
  } else {
    owner.names.insertAbsent(index, nameHash);
  }
  return tag;
}

tag_t HostModel::addObject(tag_t partTag, int type) {
  Part& owner = part(partTag);
  makeRoom(tagRuns_, 1);
  owner.objects.makeRoomForRun();
  store_->others.emplace_back(type);
  tag_t tag = giveTag(ObjectKind::other, store_->others.size() - 1, partTag,
                      static_cast<std::uint32_t>(owner.objects.size()));
  // expressionCount stays as it was, and that difference from the size of `objects` makes
  // copyExpressionTags look at each object's kind.
  owner.objects.push_back(tag);
  return tag;
}

void HostModel::appendToExpressionList(tag_t partTag, tag_t objectTag) {
  Part& owner = part(partTag);
  // The first call starts the list from the part's own expressions, in a local copy that is moved
  // in once it is complete. From then on askExpressionList gives this list, whose added tags are
  // not checked for kind, part or repetition, while expressionsOf goes on giving the part's own.
  if (!owner.listedApart) {
    std::vector<tag_t> listed = expressionsOf(partTag);
    makeRoom(listed, 1);
    owner.listedApart = std::move(listed);
  }
  owner.listedApart->push_back(objectTag);
}

void HostModel::setLocked(tag_t tag, bool locked) { expression(tag).locked = locked; }

// Names are not checked when parts are added; where several share one, the part added first is
// found.
std::optional<tag_t> HostModel::findPart(std::string_view name) const {
  for (tag_t tag : parts_) {
    if (part(tag).name == name) return tag;
  }
  return std::nullopt;
}

const std::string& HostModel::partName(tag_t tag) const { return part(tag).name; }

// When the part holds nothing but expressions, its objects' tags are copied as they stand,
// with no look at each object.
template <typename Output>
void HostModel::copyExpressionTags(const Part& owner, Output out) const {
  if (owner.objects.size() == owner.expressionCount) {
    std::copy(owner.objects.begin(), owner.objects.end(), out);
    return;
  }
  // The order of `objects` is kept, and `out` needs room for expressionCount tags.
  std::copy_if(owner.objects.begin(), owner.objects.end(), out,
               [this](tag_t tag) { return object(tag)->kind == ObjectKind::expression; });
}

std::vector<tag_t> HostModel::expressionsOf(tag_t partTag) const {
  const Part& owner = part(partTag);
  std::vector<tag_t> expressions(owner.expressionCount);
  copyExpressionTags(owner, expressions.begin());
  return expressions;
}

std::size_t HostModel::expressionCountOf(tag_t partTag) const {
  return part(partTag).expressionCount;
}

std::optional<tag_t> HostModel::findExpression(tag_t partTag, std::string_view name) const {
  auto found = part(partTag).names.find(name);
  // A name that has an entry but no expression counts as not found.
  if (!found || (*found & kUndefined)) return std::nullopt;
  return expressionTagAt(*found);
}

std::string_view HostModel::expressionName(tag_t tag) const { return nameOf(tag, expression(tag)); }

std::string_view HostModel::nameOf(tag_t tag, const Expression& named) const {
  // Only a renamed expression's name is held by its part.
  if (!named.renamed) return named.addedName();
  const TagRun& run = runOf(tag);
  return part(run.part).nameOf(named, run.indexOf(tag));
}

std::string HostModel::expressionFormula(tag_t tag) const {
  std::string text;
  appendFormula(tag, text);
  return text;
}

// Appends the formula with the present names in place of those renamed since it was added, leaving
// what `text` already holds. In a filtered part the formula is scanned and each name looked up;
// otherwise the references recorded for the expression say what to replace.
void HostModel::appendFormula(tag_t tag, std::string& text) const {
  const Expression& source = expression(tag);
  const TagRun& run = runOf(tag);
  const Part& owner = part(run.part);
  std::string_view formula = source.formula();
  if (owner.tracking == Part::Tracking::filtered) {
    if (owner.renamedFrom.empty()) {
      text.append(formula);
      return;
    }
    // How much of the added formula has been written out. If bb is now called width, "a+bb*2"
    // gives "a+", then "width", and `copied` becomes 4, so that "*2" is left for the end. Offsets
    // refer to the added formula, so a new name's length does not shift them.
    std::size_t copied = 0;
    // Inlined into each of the scan's readers, which call it for every name of the formula.
    auto renderName = [&](std::size_t offset, std::size_t length) __attribute__((always_inline)) {
      auto renamed = owner.renamedSymbolOf(formula.substr(offset, length));
      if (!renamed) return true;
      text.append(formula.substr(copied, offset - copied));
      text.append(owner.names.nameOf(*renamed));
      copied = offset + length;
      return true;
    };
    forEachReference(formula, renderName);
    text.append(formula.substr(copied));
    return;
  }
  // Until the part's first rename every reference stands as it was added.
  Part::References references = owner.referencesOf(run.positionOf(tag));
  std::size_t copied = 0;
  // The references must come in ascending order without overlap: the subtraction below is
  // unsigned, and one that began before `copied` would yield a huge length and copy the whole
  // rest.
  for (std::uint32_t i = 0; i < references.count; ++i) {
    const Part::Reference& reference = owner.references[references.first + i];
    text.append(formula.substr(copied, reference.offset - copied));
    text.append(owner.names.nameOf(reference.symbol));
    copied = reference.offset + reference.length;
  }
  text.append(formula.substr(copied));
}

std::string_view HostModel::addedName(tag_t tag) const { return expression(tag).addedName(); }

std::string_view HostModel::addedFormula(tag_t tag) const { return expression(tag).formula(); }

std::string_view HostModel::expressionUnit(tag_t tag) const {
  const Expression& united = expression(tag);
  return part(runOf(tag).part).units[united.unitNumber()];
}

std::optional<ObjectKind> HostModel::kindOf(tag_t tag) const {
  Object* found = object(tag);
  if (!found) return std::nullopt;
  return found->kind;
}

// `name` is set for an expression and left as it was for anything else.
std::optional<ObjectKind> HostModel::kindOf(tag_t tag, std::string_view& name) const {
  Object* found = object(tag);
  if (!found) return std::nullopt;
  if (found->kind == ObjectKind::expression) {
    name = nameOf(tag, static_cast<const Expression&>(*found));
  }
  return found->kind;
}

// Writes the names of consecutive tags from `first` on and answers how many, stopping at the end
// of the run. Fewer than asked for therefore does not mean that no expressions follow. The tag is
// checked first because tagRunOf relies on it.
std::size_t HostModel::expressionNames(tag_t first, std::span<std::string_view> names) const {
  if (first == NULL_TAG || first > lastTag_ || names.empty()) return 0;
  auto run = tagRunOf(first);
  if (run->kind != ObjectKind::expression) return 0;
  // With the next run beginning at 12, a `first` of 9 and room for ten names, three are written.
  tag_t runEnd = std::next(run) == tagRuns_.end() ? lastTag_ + 1 : std::next(run)->first;
  std::size_t count = std::min<std::size_t>(names.size(), runEnd - first);
  std::size_t begin = run->indexOf(first);
  const Part* owner = nullptr;  // looked up only for a renamed expression
  store_->expressions.forEachIn(
      begin, begin + count, [&](const Expression* at, const Expression* last, std::size_t index) {
        for (; at != last; ++at, ++index) {
          if (!at->renamed) [[likely]] {
            names[index - begin] = at->addedName();
            continue;
          }
          // A run belongs to one part, so a single lookup serves all its renamed expressions.
          if (!owner) owner = &part(run->part);
          names[index - begin] = owner->nameOf(*at, static_cast<std::uint32_t>(index));
        }
      });
  return count;
}

tag_t HostModel::owningPart(tag_t tag) const {
  Object* found = object(tag);
  return found ? placementOf(tag, found->kind).part : NULL_TAG;
}

bool HostModel::initialize() {
  // The setting keeps an inactive session from starting but does not end one that is already
  // active.
  if (!initializeLeavesInactive_) sessionActive_ = true;
  return sessionActive_;
}

// Hands out a new array that the caller gives back through freeArray. An empty list is a success
// with a null array, and failures too leave the count at 0 and the array null.
int HostModel::askExpressionList(tag_t partTag, int* count, tag_t** tags) {
  *count = 0;
  *tags = nullptr;
  Object* found = object(partTag);
  if (!found || found->kind != ObjectKind::part) return kErrorNotAPart;
  const Part& owner = static_cast<Part&>(*found);
  std::size_t size = owner.listedApart ? owner.listedApart->size() : owner.expressionCount;
  if (size == 0) return 0;
  auto* array = static_cast<tag_t*>(std::malloc(size * sizeof(tag_t)));
  if (!array) return kErrorNoMemory;
  adviseHugePages(array, size * sizeof(tag_t));
  if (owner.listedApart) {
    std::copy(owner.listedApart->begin(), owner.listedApart->end(), array);
  } else {
    copyExpressionTags(owner, array);
  }
  try {
    arrays_.insert(array);
  } catch (const std::bad_alloc&) {
    // An array missing from arrays_ could not be given back later, so it is freed here rather than
    // handed out.
    std::free(array);
    return kErrorNoMemory;
  }
  *count = static_cast<int>(size);
  *tags = array;
  return 0;
}

void HostModel::freeArray(void* data) {
  if (!data) return;
  // An address is freed just when arrays_ holds it, and is taken off at once, so giving back the
  // same array again is counted instead of freed twice.
  if (arrays_.erase(data)) {
    std::free(data);
  } else {
    ++invalidFrees_;
  }
}

// `objectTag` is both the place reached and the answer: NULL_TAG starts the walk, and it becomes
// NULL_TAG again at the end. With expressions 5 and 7 around another object 6, asking for
// expressions gives 5, 7, then NULL_TAG. On an error it is left as it was.
int HostModel::cycleObjects(tag_t partTag, int type, tag_t* objectTag) const {
  Object* found = object(partTag);
  if (!found || found->kind != ObjectKind::part) return kErrorNotAPart;
  const Part& owner = static_cast<Part&>(*found);
  std::size_t next = 0;
  if (*objectTag != NULL_TAG) {
    Object* from = object(*objectTag);
    if (!from || from->kind == ObjectKind::part) return kErrorNotAPart;
    Placement placed = placementOf(*objectTag, from->kind);
    if (placed.part != partTag) return kErrorNotAPart;
    next = placed.position + 1;
  }
  for (; next < owner.objects.size(); ++next) {
    tag_t candidateTag = owner.objects[next];
    const Object& candidate = *object(candidateTag);
    // All expressions share the session's one type, while each other object carries its own.
    int candidateType = candidate.kind == ObjectKind::expression
                            ? expressionType_
                            : static_cast<const Other&>(candidate).type;
    if (candidateType == type) {
      *objectTag = candidateTag;
      return 0;
    }
  }
  *objectTag = NULL_TAG;
  return 0;
}

HostModel& hostModel() {
  // Built at the first call, which C++ guarantees happens once even with several threads; that
  // guarantee does not extend to the calls made on the model.
  static HostModel model;
  return model;
}

}  // namespace standin
