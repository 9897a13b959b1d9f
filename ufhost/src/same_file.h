// Whether two paths name one file, so that no output overwrites an input or another output.
#pragma once

#include <string>

namespace ufhost {

// True when both exist and are one file (through links too), or when both resolve to the
// same path, existing or not.
bool sameTarget(const std::string& a, const std::string& b);

}  // namespace ufhost
