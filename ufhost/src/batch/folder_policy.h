// --batch FOLDER: each part the work part of a session of its own, its outputs and account in
// the batch's folder, beside the batch's own account of its parts.
#pragma once

#include <memory>

#include "batch_plan.h"
#include "cli.h"

namespace ufhost {

class BatchPolicy;  // batch_scheduler.h

// Plans a batch: takes each file once, and refuses, as ExitStatusWithMessage, outputs of two
// parts or of one that would be one file (by letter case too, when `ignoringCase`: the folder
// takes either case for one file), outputs that would land on a part, and outputs named like
// the batch's own files in any letter case. Asks `identityOf` of each part and each target
// once.
BatchPlan planBatch(const Options& options, bool ignoringCase,
                    const IdentityOf& identityOf = ufhost::identityOf);

// Makes the batch's folder, plans the batch and removes an earlier run's reviews of the whole
// batch; throws ExitStatusWithMessage for a batch that cannot start.
std::unique_ptr<BatchPolicy> folderPolicy(const Options& options);

}  // namespace ufhost
