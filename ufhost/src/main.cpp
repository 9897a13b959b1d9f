// ufhost: stands in for the host's process, which runs a user function on part files. Here it
// decides what runs: a restore, a batch, one session, or the supervision of one.
#include <iostream>
#include <variant>

#include "batch.h"
#include "cli.h"
#include "exit_status.h"
#include "restore.h"
#include "run_environment.h"
#include "session_run.h"
#include "shown_name.h"
#include "staged_file.h"
#include "supervision.h"

#include <fcntl.h>

#include <cerrno>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

using namespace ufhost;  // the exit statuses

// A descriptor left closed by whoever started ufhost would be taken by the first file ufhost
// opens, and what goes to that stream would land in the file. Standard output carries the
// user function's output, so its loss is an error; the others are given /dev/null.
bool standardStreamsOpen() {
#if defined(_WIN32)
  return true;
#else
  for (int fd : {0, 2}) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return false;
    }
  }
  return !(::fcntl(1, F_GETFD) < 0 && errno == EBADF);
#endif
}

int run(int argc, char** argv) {
  std::variant<Options, int> parsed = parseCommandLine(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Options& options = std::get<Options>(parsed);
  if (options.restore) return ufhost::restoreBackups(options.parts, options.backupSuffix, std::cerr);
  if (!options.channel.empty()) return ufhost::runSessionForStarter(options);
  try {
    checkBatchOptions(options);
    if (!options.batchFolder.empty() || runsEachPart(options)) {
      // What every part's run would refuse is refused once, before any part runs.
      ufhost::checkSessionOptions(options);
      return runBatch(options);
    }
  } catch (const ExitStatusWithMessage& failure) {
    std::cerr << failure.message << "\n";
    return failure.status;
  }
  return superviseSession(options);
}

}  // namespace

int main(int argc, char** argv) {
  // Whatever ufhost says on standard error shows a control character in a name escaped.
  ufhost::ShownStandardError shownErrors;
  ufhost::restoreUserEnvironment();
#if defined(__GLIBC__)
  // Blocks of a megabyte and more go to and from the system. Left to itself the allocator
  // raises that bound at the first such block freed, and from then on the smaller copies a
  // growing table leaves behind stay in the heap, resident, beside the session.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
#if defined(_WIN32)
  // Part files, the listing and what the user function prints are bytes, not text.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  if (!standardStreamsOpen()) {
    std::cerr << "ufhost: standard output is closed; what the user function prints would be "
                 "lost\n";
    return kOutputError;
  }
  ufhost::guardStagedFilesAgainstSignals();
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "ufhost: internal error: " << error.what() << "\n";
    return kInternalError;
  }
}
