/*
 * Decides which counted calls fail. Adding a fault or setting an observer arms the plan, and from
 * then on countCall passes each call to decide, which updates the per-kind counts, runs the
 * observer and looks for a due fault. Counts run from the last reset, not from when a fault was
 * added, so a fault whose number has already gone by does not fire.
 */
#include "fault_plan.h"

#include <stdexcept>
#include <string>

namespace standin {

void FaultPlan::add(std::optional<Operation> operation, long n, FaultKind kind) {
  if (n < 1) throw std::invalid_argument("the call number must be 1 or more");
  if (operation && !faultApplies(kind, *operation)) {
    throw std::invalid_argument(std::string(operationName(*operation)) + " cannot fail with " +
                                std::string(faultKindName(kind)));
  }
  faults_.push_back({operation, n, kind});
  rearm();
}

void FaultPlan::setCallObserver(std::function<void(Operation)> observer) {
  observer_ = std::move(observer);
  rearm();
}

void FaultPlan::rearm() {
  bool wanted = !faults_.empty() || observer_ != nullptr;
  if (wanted && !armed_) {
    // Calls made before arming count towards the `any` faults too.
    callsOfKind_ = {};
    // With two applicable calls already made, a fault for any operation with n = 3 hits the next
    // one.
    for (Operation counted : allOperations()) {
      for (FaultKind kind : kFaultKinds) {
        if (faultApplies(kind, counted))
          callsOfKind_[static_cast<std::size_t>(kind)] += calls(counted);
      }
    }
  }
  armed_ = wanted;
}

void FaultPlan::reset() {
  calls_ = {};
  callsOfKind_ = {};
  std::vector<Fault>().swap(faults_);  // as in the first session
  observer_ = nullptr;
  armed_ = false;
}

std::optional<FaultKind> FaultPlan::decide(Operation operation) {
  const FaultKindSet& applicable = kFaultKindsOf[static_cast<std::size_t>(operation)];
  for (std::size_t kind = 0; kind < applicable.size(); ++kind)
    callsOfKind_[kind] += applicable[kind];
  if (observer_) observer_(operation);
  for (Fault& fault : faults_) {
    auto kind = static_cast<std::size_t>(fault.kind);
    bool due = fault.operation ? *fault.operation == operation && calls(operation) == fault.n
                               : applicable[kind] && callsOfKind_[kind] == fault.n;
    // When several faults are due on one call, the earliest added wins and the others stay
    // unfired.
    if (due) {
      fault.fired = true;
      return fault.kind;
    }
  }
  return std::nullopt;
}

}  // namespace standin
