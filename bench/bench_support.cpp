/*
 * Surrounds the benchmarks' timed code with what it needs: standard output diverted by swapping
 * file descriptors, a host session reset and filled from generated text, and one temporary folder
 * per process, made at first use and deleted at exit.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace bench {

SilencedStandardOutput::SilencedStandardOutput() {
  // Text already in stdio's buffer goes out first, or it would follow the descriptor to the null
  // device.
  std::fflush(stdout);
  saved_ = ::dup(STDOUT_FILENO);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved_ < 0 || null < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot silence standard output");
  }
  ::close(null);
}

SilencedStandardOutput::~SilencedStandardOutput() {
  // What was printed while silenced is flushed before the switch back, or it would appear on the
  // real output.
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
}

ufhost::PartFile loadIntoNewSession(standin::HostModel& model, const GeneratedPart& part) {
  model.reset();
  // Hands the freed blocks back, so that the part is laid out in memory as in a new process,
  // whatever the last session left behind.
  malloc_trim(0);
  ufhost::PartFile file = ufhost::PartFile::parse(part.text, "generated.exp");
  tag_t tag = file.load(model, "generated");
  model.setWorkPart(tag);
  model.setDisplayPart(tag);
  for (const std::string& name : part.refused)
    model.setLocked(*model.findExpression(tag, name), true);
  return file;
}

namespace {

struct ScratchFolder {
  ScratchFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarnwick-bench.XXXXXX").string();
    // mkdtemp fills in the X's in place, so pattern is the real path from here on.
    if (!::mkdtemp(pattern.data())) {
      throw std::system_error(errno, std::generic_category(), "cannot make " + pattern);
    }
    path = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

}  // namespace

const std::filesystem::path& scratchFolder() {
  static ScratchFolder folder;
  return folder.path;
}

}  // namespace bench
