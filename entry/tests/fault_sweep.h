// A fault sweep over one call of a user function, in the manner of a malloc-failure loop:
// a clean call on a fresh session counts the host calls and the allocations, then each of
// them in turn is made to fail, every time on a fresh session, and what the call left
// behind is checked against the renaming oracle.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "allocation_faults.h"
#include "host_model.h"
#include "renaming_oracle.h"

namespace tarnwick::testing {

using UserFunction = void (*)(char* param, int* retcode, int paramLength);

// An object of a part in the host's order: an expression, or, without a name, an object that
// is no expression and that the walk meets where it stands.
struct PartObject {
  std::string name;
  std::string formula;  // names, numbers and operators only
  bool locked = false;  // the host refuses to rename it
};

struct SessionSpec {
  const char* title;
  std::vector<PartObject> workPart = {};
  int expressionType = standin::kExpressionListType;
  bool displayed = true;
  bool sessionActive = false;  // already open when the user function is called
  bool initializeLeavesInactive = false;
  std::vector<PartObject> otherPart = {};  // a second loaded part, which must stay as it is
};

struct HostFault {
  std::optional<standin::Operation> operation;  // empty: the n-th call the kind applies to
  long n;
  standin::FaultKind kind;
};
struct AllocationFault {
  long n;
  Exhaustion exhaustion;
};
using Fault = std::variant<std::monostate, HostFault, AllocationFault>;

std::string describe(const Fault& fault);

class FaultSweep {
 public:
  // Makes the clean call at once; its findings are cleanRunProblems().
  FaultSweep(UserFunction userFunction, SessionSpec setup);

  const std::vector<std::string>& cleanRunProblems() const { return cleanRunProblems_; }
  long cleanAllocations() const { return cleanAllocations_; }
  // Every host call of the clean call with every kind of failure that applies to it, counted
  // per operation and among all operations of the kind.
  std::vector<Fault> hostFaults() const;
  // Every allocation of the clean call, failing once and failing from then on.
  std::vector<Fault> allocationFaults() const;

  // Calls the user function on a fresh session with `fault` planned; what went wrong.
  std::vector<std::string> problemsWith(const Fault& fault);

  struct Observation;
  struct Expectation;

 private:
  Observation call(const Fault& fault);
  Expectation expectationFor(const Fault& fault) const;
  // Where the clean call made the allocation that `fault` fails; null for other faults.
  const allocation_faults::Site* cleanSiteOf(const Fault& fault) const;
  Expectation stoppedBy(std::size_t enteredCalls, std::size_t returnedCalls) const;
  Expectation expectationForHostFault(const HostFault& fault) const;
  Expectation expectationForAllocationFault(const AllocationFault& fault) const;
  std::vector<std::string> compare(const Fault& fault, const Observation& seen,
                                   const Expectation& expected) const;
  std::vector<std::string> cleanCallShapeProblems() const;

  UserFunction userFunction_;
  SessionSpec setup_;
  std::vector<oracle::Attempt> cleanAttempts_;  // what the clean call must rename, worked out once
  std::vector<standin::Operation> cleanTrace_;
  std::vector<allocation_faults::Site> cleanAllocationSites_;
  std::string cleanOutput_;
  long cleanAllocations_ = 0;
  std::vector<std::string> cleanRunProblems_;
};

}  // namespace tarnwick::testing
