/*
 * Counts the set bits of the affinity mask, the process's on Windows and the calling thread's
 * elsewhere, or falls back to the hardware thread count.
 */
#include "processors.h"

#include <algorithm>
#include <bitset>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

namespace ufhost {

std::size_t processorsAvailable() {
#ifdef _WIN32
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return std::bitset<sizeof(DWORD_PTR) * 8>(process).count();
  }
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
  }
#endif
  // hardware_concurrency gives 0 when it cannot tell.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace ufhost
