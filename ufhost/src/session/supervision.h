// The supervision of a session that runs in a process of its own.
#pragma once

#include "cli.h"

namespace ufhost {

// Runs the options' session in a child process and answers the status the run ends with.
int superviseSession(const Options& options);

}  // namespace ufhost
