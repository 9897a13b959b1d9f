#include "supervision.h"

#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "child_process.h"
#include "exit_status.h"
#include "program_file.h"
#include "run_channel.h"
#include "run_environment.h"

namespace ufhost {

// The session runs in a process of its own, which tells this one how far it got: however it
// ends, even in a way that runs no code of ours (_exit, a signal while the user function
// runs), this process removes the temporary files it left and says whether the run
// completed. A stop signal is passed on to it, and this process then ends by the same signal.
int superviseSession(const Options& options) {
  ufhost::StopSignalsPassedOn stopSignals;
  ufhost::ChildProcesses session;
  try {
    session.start(
        0, ufhost::programFile().string(),
        [&](const std::string& channel) {
          Options supervised = options;
          supervised.channel = ufhost::channelArgument(channel, false);
          return commandLineOf(supervised);
        },
        {}, ufhost::wantHugePages(options.parts));
  } catch (const std::runtime_error& error) {
    std::cerr << "ufhost: cannot start the session's process: " << error.what() << "\n";
    return kInternalError;
  }
  ufhost::StopSignalsPassedOn::passOnReceived();
  ufhost::ChildEnd end = session.waitForOne();
  if (end.killedAfterStop) {
    std::cerr << "ufhost: the session " << ufhost::stopKillReason()
              << "; its temporary files are removed\n";
  }
  ufhost::StopSignalsPassedOn::endAsStopped();
  if (std::optional<std::string> reason = ufhost::incompleteRunReason(end)) {
    std::cerr << "ufhost: " << *reason << "\n";
    return kIncompleteRun;
  }
  return end.status;
}

}  // namespace ufhost
