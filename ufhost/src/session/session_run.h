// One session, in the process a starter (the ufhost that supervises it, or a batch) started
// for it: its parts loaded, the user function called once, the account given and the outputs
// written.
#pragma once

#include "cli.h"

namespace ufhost {

// Refuses, with the ExitStatusWithMessage a session would end with, what the options ask of a
// session beyond its parts that no session can do: a review format, an expression type or a
// fault plan it cannot read.
void checkSessionOptions(const Options& options);

// Runs the session here and tells its starter, on the channel the options name, what a batch
// shows for it; answers the exit status.
int runSessionForStarter(const Options& options);

}  // namespace ufhost
