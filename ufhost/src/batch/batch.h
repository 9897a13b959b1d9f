// A batch: each part renumbered alone, as the work part of a fresh session, by a run of
// ufhost of its own, so that a part that fails or crashes never spoils the others. Its two
// modes, --each and --batch FOLDER, are policies of one scheduler.
#pragma once

#include "batch_plan.h"
#include "cli.h"
#include "each_policy.h"
#include "folder_policy.h"

namespace ufhost {

// Runs the batch the options ask for; prints one line a part and one for the batch, and
// answers the highest exit status of the parts' runs. Throws ExitStatusWithMessage for a
// batch that cannot start.
int runBatch(const Options& options);

// Whether each part runs alone as with --each: --each, --check or --diff.
bool runsEachPart(const Options& options);

// Refuses, as ExitStatusWithMessage, what a batch cannot do and batch options without one.
void checkBatchOptions(const Options& options);

}  // namespace ufhost
