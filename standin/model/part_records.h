// The session's records: the objects of a part and the part itself, the store that holds them,
// and the look-ups from a tag to its record, inline here because the reads of every expression
// go through them.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "host_model.h"
#include "name_hash.h"
#include "name_index.h"
#include "part_storage.h"
#include "reference_tracking.h"

namespace standin {

constexpr std::uint32_t kNoSite = UINT32_MAX;
// Marks a symbol that stands for a name no expression defines.
constexpr std::uint32_t kUndefined = 0x80000000u;

// An object's tag, part and position are not kept in it: the runs of tags answer them.
struct HostModel::Object {
  explicit Object(ObjectKind kind) : kind(kind) {}
  ObjectKind kind;
  // Of an expression; kept here, where they take no room.
  bool locked : 1 = false;
  bool renamed : 1 = false;  // its name is held apart, in its part's new names
  // Where the name as added lies: this many bytes long, ending this many bytes before the
  // formula; Expression::kApart when it lies elsewhere.
  std::uint8_t nameLength = 0;
  std::uint8_t nameGap = 0;
};

struct HostModel::Other : Object {
  explicit Other(int type) : Object(ObjectKind::other), type(type) {}
  int type;  // cycled under it
};

// A large part holds one for each expression: 16 bytes, with what most expressions need in
// place and the rest in a record apart.
struct HostModel::Expression : Object {
  Expression() : Object(ObjectKind::expression) {}
  // A name that does not end shortly before its formula, or is too long for nameLength, a
  // formula too long or a unit numbered too high for the fields here: the expression's name,
  // formula and unit are found through a record in the part's texts.
  static constexpr std::uint8_t kApart = UINT8_MAX;
  static constexpr std::size_t kInPlaceAtMost = UINT16_MAX;  // a formula's length, a unit
  struct Apart {
    const char* name;
    const char* formula;
    std::uint32_t nameLength;
    std::uint32_t formulaLength;
    std::uint32_t unit;
  };
  Apart apart() const {
    Apart record;
    std::memcpy(&record, formulaText, sizeof record);  // the texts keep no alignment
    return record;
  }
  std::string_view formula() const {
    if (nameLength == kApart) {
      Apart record = apart();
      return {record.formula, record.formulaLength};
    }
    return {formulaText, formulaLength};
  }
  // The name as added, which stays the name until a rename.
  std::string_view addedName() const {
    if (nameLength == kApart) {
      Apart record = apart();
      return {record.name, record.nameLength};
    }
    if (nameLength == 0) return {};
    return {formulaText - nameGap - nameLength, nameLength};
  }
  std::uint32_t unitNumber() const { return nameLength == kApart ? apart().unit : unit; }
  std::uint16_t formulaLength = 0;
  std::uint16_t unit = 0;  // in the part's units
  // The formula as added, in the part's texts, or the record apart; its references are
  // rendered from the names they stand for once any name of the part changed.
  const char* formulaText = nullptr;
};

// Objects of each kind stay where they were made, side by side: a tag stands for its object by
// the object's index in the store of its kind.
struct HostModel::Store {
  std::deque<Part> parts;
  Blocks<Expression> expressions;  // a part's names stand for their index here
  std::deque<Other> others;
};

// The names of a part stand for its expressions, by their index in the store, and for the names
// its formulas use that no expression defines, by their index among those, with kUndefined set.
struct HostModel::Part : Object {
  // A name formulas use that no expression defines, and its references, each naming the next.
  struct Undefined {
    std::string_view name;
    std::uint32_t firstSite = kNoSite;
  };
  struct SymbolName {
    std::string_view operator()(std::uint32_t symbol) const {
      return symbol & kUndefined ? part->undefined[symbol & ~kUndefined].name
                                 : part->nameOf((*expressions)[symbol], symbol);
    }
    const Blocks<Expression>* expressions;
    const Part* part;
  };
  using Names = NameIndex<SymbolName>;
  struct Reference {
    std::uint32_t offset;  // in the formula as added
    std::uint32_t length;
    std::uint32_t symbol;
    std::uint32_t nextSite = kNoSite;  // the next reference to the same undefined name
  };
  // The references of the object at a position, in order, among the part's references.
  struct References {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
  };

  explicit Part(const Blocks<Expression>& expressions)
      : Object(ObjectKind::part), names(SymbolName{&expressions, this}) {}

  // Of the expression at that index in the store.
  std::string_view nameOf(const Expression& named, std::uint32_t index) const {
    return named.renamed ? newNames.find(index)->second : named.addedName();
  }

  tag_t tag = NULL_TAG;
  std::string name;
  TagSequence objects;  // expressions and other objects, in order of creation
  // What UF_MODL_ask_exps_of_part answers: the part's expressions in order, until another tag
  // is appended to the list, which is then held apart.
  std::size_t expressionCount = 0;
  std::optional<std::vector<tag_t>> listedApart;
  Names names;
  std::vector<std::string_view> units{std::string_view()};  // 0: none
  std::unordered_map<std::string_view, std::uint32_t, NameHasher> unitNumbers;
  static constexpr std::size_t kRecentUnits = 16;
  std::array<std::uint32_t, kRecentUnits> recentUnits{};  // 0: none, which no unit matches
  TextPool texts;
  std::shared_ptr<const void> sharedOwner;
  std::string_view sharedText;
  // Of the renamed expressions, by their index in the store.
  std::unordered_map<std::uint32_t, std::string_view> newNames;

  // How the part follows which expression each name in its formulas stands for.
  enum class Tracking {
    // Before the first rename every name stands for the expression it names.
    none,
    // From the first rename on, as long as nothing is added: each name in a formula stands
    // for the expression it named then, which is the one of that name now unless that name
    // is among `renamedFrom`, the names the renamed expressions had then. The names the
    // formulas use are kept as a filter, which a rename's target is tried against, and as
    // each formula's fingerprints, which pick the formulas a search for names reads.
    filtered,
    // The references of every formula are worked out, each name's expression held, and kept
    // up from then on: once an expression is added after a rename, or once too many
    // targets had to be looked for in the formulas.
    resolved,
  };
  Tracking tracking = Tracking::none;
  // Of the names that start with one of these bytes: the filter, asked only about them.
  FirstBytes trackedFirstBytes;
  NameFilter formulaNames;
  FormulaFingerprints formulaFingerprints;
  std::unordered_map<std::string_view, std::uint32_t, NameHasher> renamedFrom;
  std::uint64_t renamedFromLengths = 0;  // bit n: a name of n bytes (63: or more) among them
  int targetsLookedFor = 0;              // in the formulas, while filtered
  std::vector<Undefined> undefined;
  std::vector<Reference> references;
  std::vector<References> referencesAt;  // by position; none past its end
  std::vector<bool> renamedSymbols;      // by symbol: the expressions renamed so far

  // A formula's, name's or unit's text as the part keeps it: a view into the shared text when
  // it lies there, else a copy.
  std::string_view keep(std::string_view text) {
    // An empty text keeps its place too: where a formula is empty, its name lies before it.
    if (text.data() != nullptr && liesInShared(text)) return text;
    return texts.add(text);
  }
  bool liesInShared(std::string_view text) const {
    std::less_equal<const char*> atOrBefore;
    const char* begin = sharedText.data();
    return !sharedText.empty() && atOrBefore(begin, text.data()) &&
           atOrBefore(text.data() + text.size(), begin + sharedText.size());
  }

  // Units are a few bytes long: compared a byte at a time rather than through a call.
  static bool sameShortText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  std::uint32_t unitNumber(std::string_view unit) {
    if (unit.empty()) return 0;
    // A part tends to have few units, which lines take in turn: the number last found for a
    // unit of the same size and end bytes is tried before the unit is hashed.
    std::uint32_t& recent = recentUnits[recentUnitSlot(unit)];
    if (sameShortText(unit, units[recent])) return recent;
    auto known = unitNumbers.find(unit);
    if (known != unitNumbers.end()) return recent = known->second;
    makeRoom(units, 1);
    std::string_view kept = keep(unit);
    auto number = static_cast<std::uint32_t>(units.size());
    unitNumbers.emplace(kept, number);
    units.push_back(kept);
    return recent = number;
  }
  static std::size_t recentUnitSlot(std::string_view unit) {
    auto front = static_cast<unsigned char>(unit.front());
    auto back = static_cast<unsigned char>(unit.back());
    return (7 * unit.size() + 3 * front + back) % kRecentUnits;
  }

  References referencesOf(std::uint32_t position) const {
    return position < referencesAt.size() ? referencesAt[position] : References{};
  }

  static std::uint64_t lengthBit(std::size_t length) {
    return std::uint64_t{1} << std::min<std::size_t>(length, 63);
  }
  // While filtered: the expression a name in a formula stands for when it was renamed since.
  std::optional<std::uint32_t> renamedSymbolOf(std::string_view name) const {
    if (!(renamedFromLengths & lengthBit(name.size()))) return std::nullopt;
    auto found = renamedFrom.find(name);
    if (found == renamedFrom.end()) return std::nullopt;
    return found->second;
  }

  // The symbol a formula's name stands for; a name no expression defines is given one.
  std::uint32_t symbolFor(std::string_view name, std::uint64_t hash) {
    if (auto symbol = names.find(name, hash)) return *symbol;
    makeRoom(undefined, 1);
    names.makeRoom(1);
    auto symbol = static_cast<std::uint32_t>(undefined.size()) | kUndefined;
    undefined.push_back({name});
    names.insertAbsent(symbol, hash);
    return symbol;
  }

  // Each reference from `first` on to an undefined name joins that name's references.
  void linkUndefinedFrom(std::size_t first) {
    for (std::size_t site = first; site < references.size(); ++site) {
      Reference& reference = references[site];
      if (!(reference.symbol & kUndefined)) continue;
      Undefined& named = undefined[reference.symbol & ~kUndefined];
      reference.nextSite = named.firstSite;
      named.firstSite = static_cast<std::uint32_t>(site);
    }
  }

  // Forgets the undefined names from `first` on, made by a resolution that failed.
  void forgetUndefinedFrom(std::size_t first) {
    for (std::size_t i = first; i < undefined.size(); ++i) names.erase(undefined[i].name);
    undefined.resize(first);
  }

  // The references to an undefined name now stand for the expression of that name.
  void define(std::uint32_t undefinedSymbol, std::uint32_t expression, std::uint64_t hash) {
    Undefined& defined = undefined[undefinedSymbol & ~kUndefined];
    names.rebind(defined.name, hash, expression);
    for (std::uint32_t site = defined.firstSite; site != kNoSite;
         site = references[site].nextSite) {
      references[site].symbol = expression;
    }
    defined.firstSite = kNoSite;
  }
};

// Inlined where the walks over a part's objects call it: most tags are those of the last run, a
// large part's expressions.
[[gnu::always_inline]] inline HostModel::Object* HostModel::object(tag_t tag) const {
  if (tag == NULL_TAG || tag > lastTag_) return nullptr;
  const TagRun& last = tagRuns_.back();
  if (tag >= last.first && last.kind == ObjectKind::expression) {
    return &store_->expressions[last.indexOf(tag)];
  }
  return objectOfEarlierRun(tag);
}

// Inlined where the reads of an expression's part or position call it: most tags are those of
// the last run.
[[gnu::always_inline]] inline const HostModel::TagRun& HostModel::runOf(tag_t tag) const {
  return tag >= tagRuns_.back().first ? tagRuns_.back() : *tagRunOf(tag);
}

// Where consecutive expressions of a part, from `first` on, lie: worked out from an expression's
// address only where a visit asks.
struct HostModel::Placed {
  const Expression* first;
  tag_t firstTag;
  std::uint32_t firstPosition;
  tag_t tagOf(const Expression& found) const {
    return firstTag + static_cast<tag_t>(&found - first);
  }
  std::uint32_t positionOf(const Expression& found) const {
    return firstPosition + static_cast<std::uint32_t>(&found - first);
  }
};

// Each run of the part's tags is walked through the runs of the session's tags it meets: a run
// of expressions' tags stands for consecutive expressions of the store, read in turn without a
// look-up for each tag.
template <typename Visit>
void HostModel::forEachExpression(const Part& owner, Visit&& visit) const {
  std::uint32_t position = 0;  // of the part's run's first tag
  owner.objects.forEachRun([&](tag_t first, std::size_t count) {
    const tag_t end = first + static_cast<tag_t>(count);
    for (tag_t tag = first; tag != end;) {
      auto run = tagRunOf(tag);
      tag_t runEnd = std::next(run) == tagRuns_.end() ? lastTag_ + 1 : std::next(run)->first;
      tag_t stop = std::min(end, runEnd);
      if (run->kind == ObjectKind::expression) {
        std::size_t begin = run->indexOf(tag);
        std::size_t finish = run->indexOf(stop);
        auto visitEach = [&](const Expression* at, const Expression* last, std::size_t index) {
          if constexpr (std::is_invocable_v<Visit&, const Expression&>) {
            for (; at != last; ++at) visit(*at);
          } else {
            const Placed placed{
                at, run->tagAt(index),
                position + static_cast<std::uint32_t>(index - begin) + (tag - first)};
            for (; at != last; ++at) visit(*at, placed);
          }
        };
        store_->expressions.forEachIn(begin, finish, visitEach);
      }
      tag = stop;
    }
    position += static_cast<std::uint32_t>(count);
  });
}

[[gnu::always_inline]] inline tag_t HostModel::giveTag(ObjectKind kind, std::size_t index,
                                                       tag_t part, std::uint32_t position) {
  tag_t tag = lastTag_ + 1;
  // Each store grows by one object with each tag of its kind, and a part's objects by one with
  // each tag of the part: a tag of the last run's kind and part stands for the object after
  // that run's last, in both.
  if (tagRuns_.empty() || tagRuns_.back().kind != kind || tagRuns_.back().part != part) {
    tagRuns_.push_back({tag, static_cast<std::uint32_t>(index), part, position, kind});
    if (kind == ObjectKind::expression) {
      expressionTagRuns_.push_back(static_cast<std::uint32_t>(tagRuns_.size() - 1));
    }
  }
  lastTag_ = tag;
  return tag;
}

[[noreturn, gnu::cold, gnu::noinline]] void throwNotAnExpression();

// Inlined where the reads of an expression call it, once for each of a part's expressions.
[[gnu::always_inline]] inline HostModel::Expression& HostModel::expression(tag_t tag) const {
  Object* found = object(tag);
  if (!found || found->kind != ObjectKind::expression) throwNotAnExpression();
  return static_cast<Expression&>(*found);
}

}  // namespace standin
