#include "fault_option.h"

#include <charconv>

namespace ufhost {

FaultOption parseFaultOption(const std::string& text) {
  auto bad = [&](const std::string& why) {
    throw std::invalid_argument("--fail " + text + ": " + why +
                                " (expected OPERATION:N[:KIND] or any:N[:KIND])");
  };
  std::string rest = text;
  std::optional<standin::FaultKind> kind;
  // Operation names hold "::", so the fields are taken from the right.
  auto lastField = [&]() -> std::string {
    std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0) bad("missing the call number");
    std::string field = rest.substr(colon + 1);
    rest.erase(colon);
    return field;
  };
  std::string field = lastField();
  if ((kind = standin::faultKindNamed(field))) field = lastField();
  long n = 0;
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), n);
  if (error != std::errc() || end != field.data() + field.size() || n < 1) {
    bad("the call number must be a whole number from 1");
  }
  FaultOption option{std::nullopt, n, standin::FaultKind::exception};
  if (rest != "any") {
    option.operation = standin::operationNamed(rest);
    if (!option.operation) bad("no host operation is named " + rest);
    auto fitting = standin::defaultFaultKind(*option.operation);
    if (!fitting) bad(rest + " cannot be made to fail");
    option.kind = *fitting;
  }
  if (kind) {
    if (option.operation && !standin::faultApplies(*kind, *option.operation)) {
      bad(rest + " cannot fail with " + std::string(standin::faultKindName(*kind)));
    }
    option.kind = *kind;
  }
  return option;
}

}  // namespace ufhost
