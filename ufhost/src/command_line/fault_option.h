// The --fail option: OPERATION:N[:KIND], or any:N[:KIND].
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "operation.h"

namespace ufhost {

struct FaultOption {
  std::optional<standin::Operation> operation;  // empty: any operation the kind applies to
  long n;
  standin::FaultKind kind;
};

// Throws std::invalid_argument with a message that says which field is wrong and why.
FaultOption parseFaultOption(const std::string& text);

// The operations that can be made to fail, with the kinds each takes, for --help.
std::string faultOperationsHelp();

}  // namespace ufhost
