// The rename of an expression, the checks that may refuse it, and the record of refusals.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "formula.h"
#include "host_model.h"
#include "part_records.h"

namespace standin {

void HostModel::rename(tag_t tag, const std::string& name) {
  Expression& renamed = expression(tag);
  const TagRun& run = runOf(tag);
  const tag_t partTag = run.part;
  const std::uint32_t index = run.indexOf(tag);
  Part& owner = part(partTag);
  const std::string oldName(owner.nameOf(renamed, index));
  auto refuse = [&](int code, const std::string& why) {
    throw RenameRefused{code, "cannot rename " + oldName + " to " + name + ": " + why};
  };
  if (renamed.locked) refuse(kErrorLocked, "the expression is locked");
  if (!isValidExpressionName(name)) refuse(kErrorInvalidName, "not a valid expression name");
  if (name == oldName) return;
  if (findExpression(partTag, name)) {
    refuse(kErrorNameInUse, "part " + owner.name + " already has an expression of that name");
  }
  // Formulas that name an undefined name would silently start to mean the renamed expression.
  auto refuseReferenced = [&] {
    refuse(kErrorNameReferenced,
           "formulas of part " + owner.name + " name " + name +
               ", which no expression defines; the rename would bind them to " + oldName);
  };
  // The filter is asked about the target, and the save about the name the expression was
  // added with.
  startTracking(owner, firstBytesOf({name, renamed.addedName()}));
  if (owner.tracking == Part::Tracking::filtered && !owner.renamedSymbolOf(name) &&
      owner.formulaNames.mayHold(NameFilter::hashOf(name))) {
    // A part whose formulas hold many names that rename targets take is worked out whole.
    constexpr int kTargetsLookedForAtMost = 4;
    if (++owner.targetsLookedFor > kTargetsLookedForAtMost) {
      resolveReferences(owner);
    } else if (formulasUse(owner, name)) {
      refuseReferenced();
    }
  }
  if (owner.names.find(name)) refuseReferenced();

  // Whatever allocates comes first: a host that runs out of memory leaves the part as it was.
  std::uint32_t symbol = *owner.names.find(oldName);
  Rename record{oldName, name};
  HeldName* holder = nameHolderOf_ ? nameHolderOf_(tag) : nullptr;
  std::string_view newName = owner.texts.add(name);
  std::string_view& heldName = owner.newNames[index];
  makeRoom(renames_, 1);
  // The new name takes the slot the old one leaves: the table needs no more room.
  if (owner.renamedSymbols.size() <= symbol)
    owner.renamedSymbols.resize(store_->expressions.size());
  // While filtered, the formulas' names of the expression are its name as added.
  bool keepsNameAsAdded = owner.tracking == Part::Tracking::filtered && !renamed.renamed;
  if (keepsNameAsAdded) owner.renamedFrom.emplace(renamed.addedName(), symbol);

  renames_.push_back(std::move(record));
  owner.renamedSymbols[symbol] = true;
  if (keepsNameAsAdded) owner.renamedFromLengths |= Part::lengthBit(oldName.size());
  owner.names.erase(oldName);
  heldName = newName;
  renamed.renamed = true;
  owner.names.insertAbsent(symbol, Part::Names::hashOf(newName));
  if (holder) holder->assign(newName);
  renamesMade_.fetch_add(1, std::memory_order_relaxed);
}

void HostModel::recordRefusal(tag_t tag, const std::string& target, const std::string& reason) {
  refusals_.push_back({std::string(expressionName(tag)), target, reason});
}

}  // namespace standin
