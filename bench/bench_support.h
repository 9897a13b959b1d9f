// Pieces the benchmark programs share: generated parts on disk and in the session, and a
// standard output the user function may print to without disturbing the benchmark's own.
#pragma once

#include <filesystem>
#include <string>

#include "host_model.h"
#include "part_file.h"
#include "part_generator.h"

namespace bench {

// Sends what is printed to standard output to the null device while it lives.
class SilencedStandardOutput {
 public:
  SilencedStandardOutput();
  ~SilencedStandardOutput();
  SilencedStandardOutput(const SilencedStandardOutput&) = delete;
  SilencedStandardOutput& operator=(const SilencedStandardOutput&) = delete;

 private:
  int saved_;
};

// Starts a new session holding the part as its work and displayed part, with the host set to
// refuse the part's refused candidates. The returned file is bound to the session's part.
ufhost::PartFile loadIntoNewSession(standin::HostModel& model, const GeneratedPart& part);

// A folder for the benchmark's files, removed with everything in it when the process ends.
const std::filesystem::path& scratchFolder();

}  // namespace bench
