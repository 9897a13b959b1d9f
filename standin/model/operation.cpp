/*
 * Translates operations and fault kinds to names and back, and picks an operation's default fault.
 * Names are found by enumerator value and enumerators by table position, so both directions rely
 * on values counting up from zero in table order.
 */
#include "operation.h"

#include <algorithm>

namespace standin {
namespace {

constexpr std::array<std::string_view, kOperationCount> kNames = {
#define HOST_OPERATION(enumerator, name, code, exception, nomem) name,
#include "operations.def"
};

constexpr std::array<Operation, kOperationCount> kOperations = {
#define HOST_OPERATION(enumerator, name, code, exception, nomem) Operation::enumerator,
#include "operations.def"
};

// Must follow FaultKind's order; a kind added to kFaultKinds without a name here still compiles
// and gets an empty one.
constexpr std::array<std::string_view, kFaultKinds.size()> kKindNames = {"code", "exception",
                                                                         "nomem"};

// The enumerator whose name stands at the same place in `names`.
template <typename Enum, std::size_t N>
std::optional<Enum> enumeratorNamed(const std::array<std::string_view, N>& names,
                                    std::string_view name) {
  auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return std::nullopt;
  // The position becomes the value: "exception", at index 1, gives the FaultKind whose value is 1.
  return static_cast<Enum>(found - names.begin());
}

}  // namespace

std::string_view operationName(Operation operation) {
  return kNames[static_cast<std::size_t>(operation)];
}

std::optional<Operation> operationNamed(std::string_view name) {
  return enumeratorNamed<Operation>(kNames, name);
}

std::string_view faultKindName(FaultKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::optional<FaultKind> faultKindNamed(std::string_view name) {
  return enumeratorNamed<FaultKind>(kKindNames, name);
}

// Code wins where both apply; nomem is not tried, so an operation open to nomem alone gets
// nullopt.
std::optional<FaultKind> defaultFaultKind(Operation operation) {
  if (faultApplies(FaultKind::code, operation)) return FaultKind::code;
  if (faultApplies(FaultKind::exception, operation)) return FaultKind::exception;
  return std::nullopt;
}

const std::array<Operation, kOperationCount>& allOperations() { return kOperations; }

}  // namespace standin
