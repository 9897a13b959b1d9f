// The JSON account of one run.
#pragma once

#include <string>

#include "host_model.h"

namespace ufhost {

std::string buildReport(const standin::HostModel& model, bool retcodeChanged);

}  // namespace ufhost
