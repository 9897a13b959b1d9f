#include "supervision.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "child_process.h"
#include "exit_status.h"
#include "program_file.h"
#include "progress.h"
#include "run_channel.h"
#include "run_environment.h"
#include "scratch_folder.h"
#include "standard_input.h"

namespace ufhost {
namespace {

// Copies the part the session saved to standard output; answers why it could not, or nothing.
std::string passOnSavedPart(const std::filesystem::path& saved) {
  std::FILE* part = std::fopen(saved.string().c_str(), "rb");
  if (!part) return std::strerror(errno);
  char buffer[1 << 16];
  bool written = true;
  errno = 0;
  for (std::size_t got; written && (got = std::fread(buffer, 1, sizeof buffer, part)) > 0;) {
    written = std::fwrite(buffer, 1, got, stdout) == got;
  }
  const bool readWhole = !std::ferror(part);
  std::fclose(part);
  if (!readWhole) return "cannot read the saved part back";
  if (written && std::fflush(stdout) == 0 && !std::ferror(stdout)) return {};
  return errno ? std::strerror(errno) : "write error";
}

#if !defined(_WIN32)
// The session's progress line, drawn here as the session tells it, and the pipe that stands
// for standard error's terminal in the session's streams.
class LineDrawnHere {
 public:
  // Throws std::runtime_error when it cannot make the pipe.
  explicit LineDrawnHere(ChildStreams& streams, bool outputToo) {
    if (outputToo) streams.output = passage_.writingEnd();
    streams.error = passage_.writingEnd();
  }

  // Once the session is started.
  void started() {
    passage_.started();
    line_.emplace(
        [this] {
          std::lock_guard<std::mutex> lock(toldMutex_);
          return Progress{told_};
        },
        true);
  }
  void heard(const std::string& progress) {
    std::lock_guard<std::mutex> lock(toldMutex_);
    told_ = progress;
  }
  // Once the session has ended: passes on all it wrote, and erases the line, which is gone
  // with it.
  void ended() {
    heard({});
    passage_.pass();
    line_.reset();
  }

 private:
  TerminalPassage passage_;
  std::mutex toldMutex_;
  std::string told_;  // the session's latest progress
  std::optional<ProgressLine> line_;
};
#endif

}  // namespace

// The session runs in a process of its own, which tells this one how far it got: however it
// ends, even in a way that runs no code of ours (_exit, a signal while the user function
// runs), this process removes the temporary files it left and says whether the run
// completed. A stop signal is passed on to it, and this process then ends by the same signal.
// With --save -, the session saves the part in a scratch folder and what the user function
// prints goes to standard error; the part reaches standard output only after a run that
// succeeded, whole, so that a run that fails leaves standard output empty.
// On a terminal this process draws the session's progress line, as the session tells it, and
// what the session writes to the terminal passes through a pipe of this process's, which
// erases the line first: whatever the user function printed before its process died is in
// that pipe still, and reaches the terminal. On Windows the session draws its line itself.
int superviseSession(const Options& options) {
  std::optional<ScratchFolder> scratch;
  Options supervised = options;
  ChildStreams streams;
  if (options.save == kStandardInputArgument) {
    try {
      scratch.emplace();
    } catch (const ExitStatusWithMessage& failure) {
      std::cerr << failure.message << "\n";
      return failure.status;
    }
    supervised.save = (scratch->path() / "part.exp").string();
    streams.output = 2;
  }
  ufhost::ProgressShown shown = ufhost::ProgressShown::no;
  ufhost::ChildProcesses::ProgressHeard heard;
#if !defined(_WIN32)
  std::optional<LineDrawnHere> drawn;
#endif
  ufhost::StopSignalsPassedOn stopSignals;
  ufhost::ChildProcesses session;
  try {
#if !defined(_WIN32)
    if (!options.quiet && ufhost::standardErrorIsTerminal()) {
      drawn.emplace(streams, scratch || ufhost::outputOnErrorsTerminal());
      shown = ufhost::ProgressShown::asTheRunsLine;
      heard = [&](std::size_t, const std::string& progress) { drawn->heard(progress); };
    }
#endif
    session.start(
        0, ufhost::programFile().string(),
        [&](const std::string& channel) {
          Options started = supervised;
          started.channel = ufhost::channelArgument(channel, shown);
          return commandLineOf(started);
        },
        streams, ufhost::wantHugePages(options.parts));
#if !defined(_WIN32)
    if (drawn) drawn->started();
#endif
  } catch (const std::runtime_error& error) {
    std::cerr << "ufhost: cannot start the session's process: " << error.what() << "\n";
    return kInternalError;
  }
  ufhost::StopSignalsPassedOn::passOnReceived();
  ufhost::ChildEnd end = session.waitForOne(heard);
#if !defined(_WIN32)
  if (drawn) drawn->ended();
#else
  // A run that ended while its progress line stood could not erase it.
  if (end.told.calling && !end.told.returned && !end.told.progress.empty() &&
      ufhost::standardErrorIsTerminal()) {
    ufhost::eraseTerminalRow();
  }
#endif
  if (end.killedAfterStop) {
    std::cerr << "ufhost: the session " << ufhost::stopKillReason()
              << "; its temporary files are removed\n";
  }
  ufhost::StopSignalsPassedOn::endAsStopped();
  if (std::optional<std::string> reason = ufhost::incompleteRunReason(end)) {
    std::cerr << "ufhost: " << *reason << "\n";
    return kIncompleteRun;
  }
  if (scratch && end.status == kSuccess) {
    if (std::string problem = passOnSavedPart(supervised.save); !problem.empty()) {
      std::cerr << "ufhost: --save -: cannot write the renumbered part to standard output: "
                << problem << "; what standard output got of it is incomplete\n";
      return kOutputError;
    }
  }
  return end.status;
}

}  // namespace ufhost
