// The environment a run of this program starts with, and the user's given back to it.
//
// A run reads its part into fresh memory and makes objects for every expression: on glibc it
// starts with the allocator asked to take huge pages, which makes a large part's memory a few
// hundred faults rather than tens of thousands. What the user function reads, and whatever it
// starts, sees the environment as the user set it.
#pragma once

#include <string>
#include <vector>

namespace ufhost {

// The environment for a run this process starts: its own, with the allocator's setting
// added (a setting of the user's own for the same thing wins) and the user's kept beside it.
std::vector<std::string> runEnvironment();

// In a run, before anything reads the environment: puts back what runEnvironment changed.
void restoreUserEnvironment();

}  // namespace ufhost
