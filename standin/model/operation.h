// Every operation of the host's two interfaces, for call counts and the fault plan.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "model_export.h"

namespace standin {

enum class Operation {
  UF_is_initialized,
  UF_initialize,
  UF_terminate,
  UF_PART_ask_display_part,
  UF_PART_ask_num_parts,
  UF_PART_ask_nth_part,
  UF_UI_open_listing_window,
  UF_UI_write_listing_window,
  UF_MODL_update,
  UF_MODL_ask_exps_of_part,
  UF_free,
  UF_OBJ_cycle_objs_in_part,
  UgSession_getWorkPart,
  UgObject_find,
  UgObject_getTag,
  UgObject_askOwningPart,
  UgExpression_askObjectType,
  UgExpression_getLHS,
  UgExpression_setLHS,
  UgException_throwOnFailure,
  UgException_processError,
};
inline constexpr std::size_t kOperationCount = 21;

// How an injected failure shows: a non-zero code from a plain function that returns one,
// a UgException or std::bad_alloc from a class-interface operation.
enum class FaultKind { code, exception, nomem };
inline constexpr std::array<FaultKind, 3> kFaultKinds = {FaultKind::code, FaultKind::exception,
                                                         FaultKind::nomem};

UGMODEL_API std::string_view operationName(Operation operation);  // "UgExpression::getLHS"
UGMODEL_API std::optional<Operation> operationNamed(std::string_view name);
UGMODEL_API std::string_view faultKindName(FaultKind kind);
UGMODEL_API std::optional<FaultKind> faultKindNamed(std::string_view name);
UGMODEL_API bool faultApplies(FaultKind kind, Operation operation);
// The kind that fits an operation when none is named; none for operations that cannot fail.
UGMODEL_API std::optional<FaultKind> defaultFaultKind(Operation operation);
UGMODEL_API const std::array<Operation, kOperationCount>& allOperations();

}  // namespace standin
