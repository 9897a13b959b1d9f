// Loading a part file into the session and saving it again, as ufhost does.
#pragma once

#include <filesystem>

#include "host_model.h"

namespace bench {

// Reads and loads `from`, then renders the part and writes it to `to`; returns the
// number of expressions.
std::size_t loadAndSave(standin::HostModel& model, const std::filesystem::path& from,
                        const std::filesystem::path& to);

// Writes a part file of that many expressions, a tenth of them candidates, into the scratch
// folder once; later calls return the same file.
std::filesystem::path generatedPartFile(std::size_t expressions);

}  // namespace bench
