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
// `otherResults` are its results of the kinds this run does not write, where an earlier run
// may have left one.
struct PlannedPart {
  std::string part;
  std::string name;
  std::vector<std::string> targets;
  std::vector<std::string> otherResults{};
};

// A part given again, by another name of one file (`./b.exp`, a link, an overlapping
// pattern): it runs once, as the part first given.
struct RepeatedPart {
  std::string given;
  std::string part;
};

struct BatchPlan {
  std::vector<PlannedPart> parts;
  std::vector<RepeatedPart> repeats;
};

// Plans a batch: takes each file once, and refuses, as ExitStatusWithMessage, outputs of two
// parts or of one that would be one file (by letter case too, when `ignoringCase`: the folder
// takes either case for one file), outputs that would land on a part, and outputs named like
// the batch's own files in any letter case. Asks `identityOf` of each part and each target
// once.
BatchPlan planBatch(const Options& options, bool ignoringCase,
                    const IdentityOf& identityOf = ufhost::identityOf);

// Plans --each, each part's account and printed output in `scratch`: takes each file once,
// and with --in-place --backup refuses, as ExitStatusWithMessage, a backup that would take
// the place of a part of the run or of another part's backup. Asks `identityOf` of each part
// once, and `entryIdentityOf` of each part and each backup once.
BatchPlan planEach(const Options& options, const std::string& scratch,
                   const IdentityOf& identityOf = ufhost::identityOf,
                   const IdentityOf& entryIdentityOf = ufhost::entryIdentityOf);

// Refuses, as ExitStatusWithMessage, what a batch cannot do and batch options without one.
void checkBatchOptions(const Options& options);

}  // namespace ufhost
