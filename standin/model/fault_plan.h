// The record of the host's calls and the failures planned for them: every host operation
// counts its call here first, and fails when the plan says so.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "model_export.h"
#include "operation.h"

namespace standin {

class UGMODEL_API FaultPlan {
 public:
  // Counts a call of `operation` and answers the failure planned for it, if any. With no
  // fault planned and no observer this is one counter increment.
  std::optional<FaultKind> countCall(Operation operation) {
    ++calls_[static_cast<std::size_t>(operation)];
    if (!armed_) return std::nullopt;
    return decide(operation);
  }

  // The N-th call (from 1) of `operation`, or of any operation the kind applies to when
  // `operation` is empty, fails with `kind`. Throws std::invalid_argument when the kind
  // does not apply to the operation or N is below 1.
  void add(std::optional<Operation> operation, long n, FaultKind kind);
  // Whether the fault added index-th (from 0) has made a call fail.
  bool fired(std::size_t index) const { return faults_.at(index).fired; }
  // Called at the start of every counted call, before its fault is decided.
  void setCallObserver(std::function<void(Operation)> observer);

  long calls(Operation operation) const { return calls_[static_cast<std::size_t>(operation)]; }
  // Forgets every count, fault and the observer.
  void reset();

 private:
  struct Fault {
    std::optional<Operation> operation;
    long n;
    FaultKind kind;
    bool fired = false;
  };

  std::optional<FaultKind> decide(Operation operation);
  // Armed while a fault is planned or an observer is set.
  void rearm();

  std::array<long, kOperationCount> calls_{};
  bool armed_ = false;
  // Per fault kind, the calls of the operations it applies to; kept up only while armed, and
  // worked out from calls_ on arming.
  std::array<long, kFaultKinds.size()> callsOfKind_{};
  std::vector<Fault> faults_;
  std::function<void(Operation)> observer_;
};

}  // namespace standin
