// Where this program runs from.
#pragma once

#include <filesystem>

namespace ufhost {

// The file this program runs from; empty when the system does not say.
std::filesystem::path programFile();

}  // namespace ufhost
