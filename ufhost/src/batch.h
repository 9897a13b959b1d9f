// A batch: each part renumbered alone, as the work part of a fresh session, by a run of
// ufhost of its own, so that a part that fails or crashes never spoils the others.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "same_file.h"

namespace ufhost {

// Runs the batch the options ask for; prints one line a part and one for the batch, and
// answers the highest exit status of the parts' runs. Throws ExitStatusWithMessage for a
// batch that cannot start.
int runBatch(const Options& options);

// One part of a batch and the files its run writes, in the batch's folder: the renumbered
// part, what the user function printed, the account, then what --also asks for, in its order.
struct PlannedPart {
  std::string part;
  std::string name;
  std::vector<std::string> targets;
};

// Plans a batch: refuses, as ExitStatusWithMessage, two parts whose outputs would be one file
// (by letter case too, when `ignoringCase`: the folder takes either case for one file) and
// outputs that would land on a part or on one another. Asks `identityOf` of each part and
// each target once.
using IdentityOf = std::function<std::optional<FileIdentity>(const std::string& path)>;
std::vector<PlannedPart> planBatch(const Options& options, bool ignoringCase,
                                   const IdentityOf& identityOf = ufhost::identityOf);

// Refuses, as ExitStatusWithMessage, what a batch cannot do and batch options without one.
void checkBatchOptions(const Options& options);

}  // namespace ufhost
