// A replacement of the global operator new for the test program: while armed it counts the
// allocations and can make one of them, or every one from it on, throw std::bad_alloc.
// On ELF platforms the program's replacement serves the shared libraries too; a Windows
// DLL keeps its own runtime's operator new, so there only the program's allocations count.
// Each counted allocation records whether the host declared it benign (benign_allocations.h).
#pragma once

#include <vector>

namespace tarnwick::testing {

enum class Exhaustion {
  once,        // only the chosen allocation fails
  fromThenOn,  // the chosen one and every later one fail: memory stays exhausted
};

// True where allocations made inside the shared libraries reach the replacement.
constexpr bool kAllocationFaultsReachLibraries =
#if defined(_WIN32)
    false;
#else
    true;
#endif

namespace allocation_faults {

// Where one counted allocation was made.
struct Site {
  long step;    // the steps counted before it
  bool benign;  // inside the host's bracket of allocations that may fail harmlessly
};

// Starts counting from 0; the failAt-th allocation (from 1) fails, none when failAt is 0.
void arm(long failAt, Exhaustion exhaustion = Exhaustion::once);
void disarm();
long counted();
bool fired();
// Counts a step of the caller's own (a host call); failedAtStep() is the count at the first
// failure, so that a failure can be placed among those steps.
void step();
long failedAtStep();
// The site of every allocation counted since the last arm.
const std::vector<Site>& sites();

// Allocations inside a pause are neither counted nor failed: the test's own bookkeeping.
class Pause {
 public:
  Pause();
  ~Pause();
  Pause(const Pause&) = delete;
  Pause& operator=(const Pause&) = delete;
};

}  // namespace allocation_faults
}  // namespace tarnwick::testing
