// How a part follows which expression each name in its formulas stands for: from its first
// rename on, a filter of the names and each formula's fingerprints; once that no longer serves,
// every reference worked out and kept up.
#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <vector>

#include "formula.h"
#include "formula_names.h"
#include "host_model.h"
#include "part_records.h"
#include "reference_tracking.h"

namespace standin {

void HostModel::resolveReferences(Part& owner) {
  if (owner.tracking == Part::Tracking::resolved) return;
  // Each name of the formulas passes through stages a few names apart before it is looked up:
  // its slot in the table, the expression the slot names, then that expression's name are
  // brought into the cache while the names before it are looked up.
  constexpr std::size_t kStage = 8;
  struct Pending {
    std::string_view name;
    std::uint64_t hash;
    std::uint32_t offset;
    const Expression* likely;  // the expression its slot names, if any
  };
  std::array<Pending, 4 * kStage> ahead;
  std::size_t named = 0;  // names met so far in the part's formulas
  std::size_t resolved = 0;
  auto pending = [&](std::size_t stagesBack) -> Pending& {
    return ahead[(named - 1 - stagesBack * kStage) % ahead.size()];
  };
  auto prefetchExpression = [&](Pending& next) {
    auto symbol = owner.names.likely(next.hash);
    next.likely = symbol && !(*symbol & kUndefined) ? &store_->expressions[*symbol] : nullptr;
    if (next.likely) __builtin_prefetch(next.likely);
  };
  auto prefetchName = [](const Pending& next) {
    if (next.likely) __builtin_prefetch(next.likely->addedName().data());
  };
  // Each name stands for the expression it named at the first rename.
  auto resolveOne = [&] {
    const Pending& next = ahead[resolved++ % ahead.size()];
    auto renamed = owner.renamedSymbolOf(next.name);
    owner.references.push_back({next.offset, static_cast<std::uint32_t>(next.name.size()),
                                renamed ? *renamed : owner.symbolFor(next.name, next.hash)});
  };
  try {
    owner.referencesAt.resize(owner.objects.size());
    forEachExpression(owner, [&](const Expression& found, const Placed& placed) {
      std::string_view formula = found.formula();
      findReferences(formula, spans_);
      owner.referencesAt[placed.positionOf(found)] = {static_cast<std::uint32_t>(named),
                                                      static_cast<std::uint32_t>(spans_.size())};
      for (const ReferenceSpan& span : spans_) {
        std::string_view name = formula.substr(span.offset, span.length);
        std::uint64_t hash = Part::Names::hashOf(name);
        owner.names.prefetch(hash);
        ahead[named++ % ahead.size()] = {name, hash, static_cast<std::uint32_t>(span.offset),
                                         nullptr};
        if (named > kStage) prefetchExpression(pending(1));
        if (named > 2 * kStage) prefetchName(pending(2));
        if (named > 3 * kStage) resolveOne();
      }
    });
    while (resolved < named) resolveOne();
  } catch (...) {
    owner.forgetUndefinedFrom(0);
    release(owner.references);
    release(owner.referencesAt);
    throw;
  }
  owner.linkUndefinedFrom(0);
  owner.tracking = Part::Tracking::resolved;
  owner.formulaNames = {};
  owner.formulaFingerprints = {};
}

HostModel::FirstBytes HostModel::firstBytesOf(std::initializer_list<std::string_view> names) {
  FirstBytes bytes;
  for (std::string_view name : names) {
    if (!name.empty()) bytes.set(static_cast<unsigned char>(name.front()));
  }
  return bytes;
}

void HostModel::startTracking(Part& owner, const FirstBytes& needed) {
  if (owner.tracking == Part::Tracking::resolved) return;
  const bool again = owner.tracking == Part::Tracking::filtered;
  if (again && (needed & ~owner.trackedFirstBytes).none()) return;
  // A rename whose names start with a byte the scan passed over: every name is taken this time,
  // so that no later rename needs another scan.
  const FirstBytes tracked = again ? FirstBytes().set() : needed;
  auto takes = [&tracked](char first) { return tracked[static_cast<unsigned char>(first)]; };
  // Made apart and handed over whole: a walk that fails leaves the part as it was.
  NameFilter filter;
  FormulaFingerprints fingerprints;
  // The filter is sized for the names taken of formulas spread through the part, and at
  // least for one name in sixteen formulas, which a sample of rarer names may not meet; the
  // fingerprints' room, which takes pages only as it is written, for three names a formula.
  // A part whose other formulas hold many more names has a filter that says "perhaps" more
  // often: each "perhaps" is checked, and after a few the references are worked out whole.
  constexpr std::size_t kSampled = 1024;
  const std::size_t objects = owner.objects.size();
  const std::size_t sampled = std::min(objects, kSampled);
  std::size_t sampledExpressions = 0;
  std::size_t sampledNames = 0;
  for (std::size_t i = 0; i < sampled; ++i) {
    tag_t tag = owner.objects[i * objects / sampled];
    if (runOf(tag).kind != ObjectKind::expression) continue;
    ++sampledExpressions;
    std::string_view formula = expression(tag).formula();
    forEachReference(formula, [&](std::size_t offset, std::size_t) {
      if (takes(formula[offset])) ++sampledNames;
      return true;
    });
  }
  // Never more than three names a formula, as many as the fingerprints make room for.
  const std::size_t room = 3 * owner.expressionCount + 1;
  const std::uint64_t estimated =
      sampledExpressions == 0
          ? 0
          : std::uint64_t{sampledNames} * owner.expressionCount / sampledExpressions;
  filter.makeRoomFor(static_cast<std::size_t>(std::min<std::uint64_t>(
      std::max<std::uint64_t>(estimated, owner.expressionCount / 16), room)));
  fingerprints.makeRoomFor(room);
  // Each name's block is brought into the cache some names before the name is added to it.
  constexpr std::size_t kAhead = 16;
  // The places start nowhere, so that every name adds the one kAhead before it.
  std::array<NameFilter::Place, kAhead> ahead;
  ahead.fill(filter.nowhere());
  unsigned hashed = 0;  // modulo 2^N, which kAhead divides
  forEachExpression(owner, [&](const Expression& found) {
    // Inlined into each of the scan's readers, which call it for every name taken.
    auto onName = [&](std::size_t, std::size_t, std::uint64_t hash) __attribute__((always_inline)) {
      fingerprints.add(hash);
      NameFilter::Place& place = ahead[hashed++ % kAhead];
      NameFilter::add(place);
      place = filter.placeOf(hash);
    };
    forEachHashedReference(found.formula(), takes, onName);
    fingerprints.endFormula();
  });
  for (const NameFilter::Place& place : ahead) NameFilter::add(place);
  owner.formulaNames = std::move(filter);
  owner.formulaFingerprints = std::move(fingerprints);
  owner.trackedFirstBytes = tracked;
  owner.tracking = Part::Tracking::filtered;
}

template <typename Selects, typename Visit>
void HostModel::forEachFormulaSelected(const Part& owner, Selects&& selects, Visit&& visit) const {
  const FormulaFingerprints::Fingerprint* at = owner.formulaFingerprints.begin();
  forEachExpression(owner, [&](const Expression& found, const Placed& placed) {
    if (FormulaFingerprints::anyOf(at, selects)) visit(found, placed);
  });
}

bool HostModel::formulasUse(const Part& owner, std::string_view name) const {
  FormulaFingerprints::Fingerprint wanted = FormulaFingerprints::of(NameFilter::hashOf(name));
  bool used = false;
  forEachFormulaSelected(
      owner,
      [wanted](FormulaFingerprints::Fingerprint fingerprint) { return fingerprint == wanted; },
      [&](const Expression& found, const Placed&) {
        if (used) return;
        std::string_view formula = found.formula();
        if (formula.find(name) == std::string_view::npos) return;
        used = !forEachReference(formula, [&](std::size_t offset, std::size_t length) {
          return formula.substr(offset, length) != name;
        });
      });
  return used;
}

void HostModel::resolveReferencesOf(Part& owner, const Expression& source, std::uint32_t position) {
  std::string_view formula = source.formula();
  findReferences(formula, spans_);
  std::size_t first = owner.references.size();
  std::size_t undefinedBefore = owner.undefined.size();
  try {
    makeRoom(owner.references, spans_.size());
    if (owner.referencesAt.size() <= position) {
      makeRoom(owner.referencesAt, position + 1 - owner.referencesAt.size());
      owner.referencesAt.resize(position + 1);
    }
    for (const ReferenceSpan& span : spans_) {
      std::string_view name = formula.substr(span.offset, span.length);
      owner.references.push_back({static_cast<std::uint32_t>(span.offset),
                                  static_cast<std::uint32_t>(span.length),
                                  owner.symbolFor(name, Part::Names::hashOf(name))});
    }
    // The names made may have taken the room made for the expression's own.
    owner.names.makeRoom(1);
  } catch (...) {
    owner.forgetUndefinedFrom(undefinedBefore);
    owner.references.resize(first);
    throw;
  }
  // Nothing allocates from here on.
  owner.linkUndefinedFrom(first);
  owner.referencesAt[position] = {static_cast<std::uint32_t>(first),
                                  static_cast<std::uint32_t>(spans_.size())};
}

std::vector<tag_t> HostModel::changedExpressions(tag_t partTag) const {
  const Part& owner = part(partTag);
  std::vector<tag_t> changed;
  if (owner.renamedSymbols.empty()) return changed;
  if (owner.tracking == Part::Tracking::filtered) {
    // The names the renamed expressions had are looked for in the formulas whose fingerprints
    // hold one of theirs. Only those the formulas' names may hold are looked for; when none
    // are, no formula needs to be read.
    FingerprintSet renamedNames;
    bool formulasMayNameRenamed = false;
    for (const auto& renamedFrom : owner.renamedFrom) {
      std::uint64_t hash = NameFilter::hashOf(renamedFrom.first);
      if (!owner.formulaNames.mayHold(hash)) continue;
      renamedNames.add(FormulaFingerprints::of(hash));
      formulasMayNameRenamed = true;
    }
    auto namesRenamed = [&](std::string_view formula) {
      return !forEachReference(formula, [&](std::size_t offset, std::size_t length) {
        std::string_view name = formula.substr(offset, length);
        return !(owner.renamedFromLengths & Part::lengthBit(length)) ||
               !renamedNames.has(FormulaFingerprints::of(NameFilter::hashOf(name))) ||
               !owner.renamedSymbolOf(name).has_value();
      });
    };
    if (formulasMayNameRenamed) {
      forEachFormulaSelected(
          owner,
          [&](FormulaFingerprints::Fingerprint fingerprint) {
            return renamedNames.has(fingerprint);
          },
          [&](const Expression& found, const Placed& placed) {
            if (!found.renamed && namesRenamed(found.formula())) {
              changed.push_back(placed.tagOf(found));
            }
          });
    }
    // The renamed expressions join them in the part's order, which is that of their tags.
    auto naming = static_cast<std::ptrdiff_t>(changed.size());
    for (const auto& renamed : owner.newNames) changed.push_back(expressionTagAt(renamed.first));
    std::sort(changed.begin() + naming, changed.end());
    std::inplace_merge(changed.begin(), changed.begin() + naming, changed.end());
    return changed;
  }
  auto renamedSymbol = [&](std::uint32_t symbol) {
    return !(symbol & kUndefined) && symbol < owner.renamedSymbols.size() &&
           owner.renamedSymbols[symbol];
  };
  forEachExpression(owner, [&](const Expression& found, const Placed& placed) {
    if (found.renamed) {
      changed.push_back(placed.tagOf(found));
    } else {
      Part::References references = owner.referencesOf(placed.positionOf(found));
      const Part::Reference* first = owner.references.data() + references.first;
      if (std::any_of(first, first + references.count,
                      [&](const auto& reference) { return renamedSymbol(reference.symbol); })) {
        changed.push_back(placed.tagOf(found));
      }
    }
  });
  return changed;
}

}  // namespace standin
