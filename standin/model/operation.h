// Every operation of the host's two interfaces, for call counts and the fault plan; the list
// itself is operations.def.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "model_export.h"

namespace standin {

enum class Operation {
#define HOST_OPERATION(enumerator, name, code, exception, nomem) enumerator,
#include "operations.def"
};

inline constexpr std::size_t kOperationCount = 0
#define HOST_OPERATION(enumerator, name, code, exception, nomem) +1
#include "operations.def"
    ;

// How an injected failure shows: a non-zero code from a plain function that returns one,
// a UgException or std::bad_alloc from a class-interface operation.
enum class FaultKind { code, exception, nomem };
inline constexpr std::array<FaultKind, 3> kFaultKinds = {FaultKind::code, FaultKind::exception,
                                                         FaultKind::nomem};

// Per operation, whether each fault kind applies to it.
using FaultKindSet = std::array<bool, kFaultKinds.size()>;
inline constexpr std::array<FaultKindSet, kOperationCount> kFaultKindsOf = {{
#define HOST_OPERATION(enumerator, name, code, exception, nomem) {code, exception, nomem},
#include "operations.def"
}};

constexpr bool faultApplies(FaultKind kind, Operation operation) {
  return kFaultKindsOf[static_cast<std::size_t>(operation)][static_cast<std::size_t>(kind)];
}

UGMODEL_API std::string_view operationName(Operation operation);  // "UgExpression::getLHS"
UGMODEL_API std::optional<Operation> operationNamed(std::string_view name);
UGMODEL_API std::string_view faultKindName(FaultKind kind);
UGMODEL_API std::optional<FaultKind> faultKindNamed(std::string_view name);
// The kind that fits an operation when none is named; none for operations that cannot fail.
UGMODEL_API std::optional<FaultKind> defaultFaultKind(Operation operation);
UGMODEL_API const std::array<Operation, kOperationCount>& allOperations();

}  // namespace standin
