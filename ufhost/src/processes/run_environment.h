// The environment a run of this program starts with, and the user's given back to it.
//
// A run reads its part into fresh memory and makes objects for every expression: on glibc a
// run of large parts starts with the allocator asked to take huge pages, which makes their
// memory a few hundred faults rather than tens of thousands (a small part's run would only
// clear pages it never uses). What the user function reads, and whatever it starts, sees the
// environment as the user set it.
#pragma once

#include <string>
#include <vector>

namespace ufhost {

// Whether the part files together are large enough for their run to want huge pages; a file
// that cannot be measured counts for nothing.
bool wantHugePages(const std::vector<std::string>& parts);

// The environment for a run this process starts: its own, with the allocator asked for huge
// pages where `hugePages` says (a setting of the user's own for the same thing wins) and the
// user's kept beside it. POSIX only.
std::vector<std::string> runEnvironment(bool hugePages);

// In a run, before anything reads the environment: puts back what runEnvironment changed.
void restoreUserEnvironment();

}  // namespace ufhost
