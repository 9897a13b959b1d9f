// ufhost as a filter: the part read from standard input ("-") and the part saved to standard
// output (--save -), and the options they cannot go with.
#pragma once

#include <string>

#include "cli.h"

namespace ufhost {

// Why the options cannot take standard input or give standard output as asked, or nothing.
std::string filterRefusal(const Options& options);

}  // namespace ufhost
