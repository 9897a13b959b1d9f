/*
 * Works out a part's state from its run's fields, and gives the batch's code a single part's
 * options and a file's bytes.
 */
#include "part_run.h"

#include <fstream>
#include <sstream>

#include "exit_status.h"

namespace ufhost {

PartState stateOf(const PartRun& run, bool batchOver) {
  if (run.status < 0) {
    if (batchOver) return PartState::notRun;
    return run.started ? PartState::running : PartState::waiting;
  }
  // Asked before the status, so a part stopped with a failing status is interrupted, not failed.
  if (run.interrupted) return PartState::interrupted;
  if (run.status != kSuccess) return PartState::failed;
  return run.renumbered ? PartState::renumbered : PartState::withoutPass;
}

Options onePartOptions(const Options& perPart, const PlannedPart& part) {
  Options one = perPart;
  one.parts = {part.part};
  one.each = false;
  one.batchFolder.clear();
  one.batchOutputs.clear();
  one.jobs.clear();
  return one;
}

std::string contentsOf(const std::string& path) {
  // A file that cannot be opened reads as empty.
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

}  // namespace ufhost
