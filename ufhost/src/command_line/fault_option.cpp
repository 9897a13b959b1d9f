#include "fault_option.h"

#include "numbers.h"

namespace ufhost {
namespace {

using standin::FaultKind;

std::string kindsThatApplyTo(standin::Operation operation) {
  std::string kinds;
  for (FaultKind kind : standin::kFaultKinds) {
    if (!standin::faultApplies(kind, operation)) continue;
    kinds += (kinds.empty() ? "" : "|") + std::string(standin::faultKindName(kind));
  }
  return kinds;
}

std::string operationsThatCanFail() {
  std::string names;
  for (standin::Operation operation : standin::allOperations()) {
    if (!standin::defaultFaultKind(operation)) continue;
    names += (names.empty() ? "" : ", ") + std::string(standin::operationName(operation));
  }
  return names;
}

// The colon that ends OPERATION: the first one that is not half of a "::" inside the name.
std::size_t endOfOperation(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ':') continue;
    if (i + 1 < text.size() && text[i + 1] == ':') {
      ++i;
      continue;
    }
    return i;
  }
  return std::string::npos;
}

}  // namespace

FaultOption parseFaultOption(const std::string& text) {
  auto bad = [&](const std::string& why) -> void {
    throw std::invalid_argument("--fail " + text + ": " + why +
                                " (expected OPERATION:N[:KIND] or any:N[:KIND])");
  };
  std::size_t colon = endOfOperation(text);
  if (colon == std::string::npos) bad("missing the call number N");
  std::string name = text.substr(0, colon);
  std::string fields = text.substr(colon + 1);
  std::size_t kindColon = fields.find(':');
  std::string number = fields.substr(0, kindColon);
  std::optional<std::string> kindName;
  if (kindColon != std::string::npos) kindName = fields.substr(kindColon + 1);

  if (name.empty()) bad("missing the OPERATION, or 'any'");
  FaultOption option{std::nullopt, 0, FaultKind::exception};
  if (name != "any") {
    option.operation = standin::operationNamed(name);
    if (!option.operation) {
      bad("no host operation is named '" + name +
          "'; operations that can fail: " + operationsThatCanFail());
    }
    auto fitting = standin::defaultFaultKind(*option.operation);
    if (!fitting)
      bad(name + " cannot be made to fail; operations that can: " + operationsThatCanFail());
    option.kind = *fitting;
  }

  std::optional<long> n = parseWholeNumber(number, 1);
  if (!n) bad("the call number N must be a whole number from 1, not '" + number + "'");
  option.n = *n;

  if (kindName) {
    auto kind = standin::faultKindNamed(*kindName);
    if (!kind) bad("no fault KIND is named '" + *kindName + "'; KIND is code, exception or nomem");
    if (option.operation && !standin::faultApplies(*kind, *option.operation)) {
      bad(name + " cannot fail with " + *kindName + "; it takes " +
          kindsThatApplyTo(*option.operation));
    }
    option.kind = *kind;
  }
  return option;
}

std::string faultOperationsHelp() {
  std::string help;
  for (standin::Operation operation : standin::allOperations()) {
    if (!standin::defaultFaultKind(operation)) continue;
    help += "\n  " + std::string(standin::operationName(operation)) +
            ":N[:" + kindsThatApplyTo(operation) + "]";
  }
  return help;
}

}  // namespace ufhost
