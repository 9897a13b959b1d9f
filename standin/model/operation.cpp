#include "operation.h"

#include <algorithm>

namespace standin {
namespace {

constexpr std::array<std::string_view, kOperationCount> kNames = {
    "UF_is_initialized",
    "UF_initialize",
    "UF_terminate",
    "UF_PART_ask_display_part",
    "UF_PART_ask_num_parts",
    "UF_PART_ask_nth_part",
    "UF_UI_open_listing_window",
    "UF_UI_write_listing_window",
    "UF_MODL_update",
    "UF_MODL_ask_exps_of_part",
    "UF_free",
    "UF_OBJ_cycle_objs_in_part",
    "UgSession::getWorkPart",
    "UgObject::find",
    "UgObject::getTag",
    "UgObject::askOwningPart",
    "UgExpression::askObjectType",
    "UgExpression::getLHS",
    "UgExpression::setLHS",
    "UgException::throwOnFailure",
    "UgException::processError",
};

constexpr std::array<std::string_view, 3> kKindNames = {"code", "exception", "nomem"};

bool isClassOperationThatCanFail(Operation operation) {
  switch (operation) {
    case Operation::UgSession_getWorkPart:
    case Operation::UgObject_find:
    case Operation::UgObject_getTag:
    case Operation::UgObject_askOwningPart:
    case Operation::UgExpression_askObjectType:
    case Operation::UgExpression_getLHS:
    case Operation::UgExpression_setLHS:
      return true;
    default:
      return false;
  }
}

// The enumerator whose name stands at the same place in `names`.
template <typename Enum, std::size_t N>
std::optional<Enum> enumeratorNamed(const std::array<std::string_view, N>& names,
                                    std::string_view name) {
  auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return std::nullopt;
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

bool faultApplies(FaultKind kind, Operation operation) {
  if (kind == FaultKind::code) {
    return operation == Operation::UF_MODL_ask_exps_of_part ||
           operation == Operation::UF_OBJ_cycle_objs_in_part;
  }
  return isClassOperationThatCanFail(operation);
}

std::optional<FaultKind> defaultFaultKind(Operation operation) {
  if (faultApplies(FaultKind::code, operation)) return FaultKind::code;
  if (faultApplies(FaultKind::exception, operation)) return FaultKind::exception;
  return std::nullopt;
}

const std::array<Operation, kOperationCount>& allOperations() {
  static const auto operations = [] {
    std::array<Operation, kOperationCount> list{};
    for (std::size_t i = 0; i < kOperationCount; ++i) list[i] = static_cast<Operation>(i);
    return list;
  }();
  return operations;
}

}  // namespace standin
