// ufhost's exit statuses, and the failure that ends a run with one.
#pragma once

#include <string>

namespace ufhost {

enum ExitStatus : int {
  kSuccess = 0,
  kInternalError = 1,
  kUsageError = 2,
  kPartFileError = 3,
  kLibraryError = 4,
  kOutputError = 5,
  kIncompleteRun = 6,
  kPartInUse = 7,
  kWouldChange = 8,  // --check: a run would change a part
  // Only between a run and its starter, which says why: the user function closed or replaced
  // the run's channel, so that the run could tell nothing of what it would write.
  kChannelLost = 93,
};

// Ends a run: the status to exit with and the message to print as it stands.
struct ExitStatusWithMessage {
  ExitStatus status;
  std::string message;
};

}  // namespace ufhost
