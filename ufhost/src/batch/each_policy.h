// --each: each part rewritten in its own file (with --in-place), by a run that keeps its
// account and what it printed in a private scratch folder and holds its writes until what it
// printed is passed on to standard output, in the parts' order.
#pragma once

#include <memory>
#include <string>

#include "batch_plan.h"
#include "cli.h"

namespace ufhost {

class BatchPolicy;  // batch_scheduler.h

// Plans --each, each part's account and printed output in `scratch`: takes each file once,
// and with --in-place --backup refuses, as ExitStatusWithMessage, a backup that would take
// the place of a part of the run or of another part's backup. Asks `identityOf` of each part
// once, and `entryIdentityOf` of each part and each backup once.
BatchPlan planEach(const Options& options, const std::string& scratch,
                   const IdentityOf& identityOf = ufhost::identityOf,
                   const IdentityOf& entryIdentityOf = ufhost::entryIdentityOf);

// Makes the scratch folder and plans the run; throws ExitStatusWithMessage for a run that
// cannot start.
std::unique_ptr<BatchPolicy> eachPolicy(const Options& options);

}  // namespace ufhost
