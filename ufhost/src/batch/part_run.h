// A part of a batch as it runs, as the scheduler and the policies of --each and --batch see it.
#pragma once

#include <memory>
#include <string>

#include "batch_account.h"
#include "batch_plan.h"
#include "cli.h"
#include "staged_file.h"

namespace ufhost {

struct PartRun {
  PlannedPart plan;
  int status = -1;  // -1 while it runs or before
  std::string summary;
  bool interrupted = false;  // ended by the signal that stopped the batch
  bool renumbered = false;   // its pass ran and updated the model
  // While it runs: its account, staged as every output is.
  std::unique_ptr<StagedFile> output;
  std::unique_ptr<StagedFile> log;
  bool started = false;
  bool waiting = false;  // its run waits to be told whether to write its outputs
  PartOutcome outcome{};
};

// Where the part's account is: what the user function printed, and the run's own lines.
inline const std::string& outputOf(const PlannedPart& part) { return part.targets[1]; }
inline const std::string& logOf(const PlannedPart& part) { return part.targets[2]; }

// `batchOver`: a part that has not ended was not run.
PartState stateOf(const PartRun& run, bool batchOver);

// The batch's options for one part's run alone; `perPart` are the batch's options without
// its parts.
Options onePartOptions(const Options& perPart, const PlannedPart& part);

// The bytes of a file, or what of them could be read.
std::string contentsOf(const std::string& path);

}  // namespace ufhost
