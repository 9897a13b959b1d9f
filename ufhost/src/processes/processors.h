#pragma once

#include <cstddef>

namespace ufhost {

// The processors this process may run on: those of its affinity mask (taskset, a container's
// cpuset, a job's processor group), not all the machine has; at least 1.
std::size_t processorsAvailable();

}  // namespace ufhost
