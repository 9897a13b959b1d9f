// Other runs of this program, each a process of its own, so that whatever becomes of one
// leaves the others alone. A run tells the process that started it, through its channel
// (run_channel.h), which temporary files it staged and how far it got; whatever way the run
// ends, even one that runs no code of ours (_exit, a signal), the starter removes the files it
// left and knows whether the user function returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "run_channel.h"

namespace ufhost {

struct ChildEnd {
  std::size_t key;   // as given to start
  int status;        // the exit status; -1 when a signal ended it
  int signal;        // the signal that ended it (on Windows, SIGINT for a Ctrl-C end), or 0
  ToldAccount told;  // what it wrote to its channel
  // It did not end by the stop signal passed on to it, and was ended by SIGKILL (on
  // Windows, terminated).
  bool killedAfterStop = false;
};

// A signal by its name, SIGTERM (on Windows Ctrl-C for SIGINT); by its number when it has none.
std::string signalName(int signal);
// The name and, where the system has one, what the signal means: "SIGTERM (Terminated)".
std::string describedSignal(int signal);
// How a child that did not end by a stop signal was ended: "did not end by SIGTERM
// (Terminated) within 5 seconds and was ended by SIGKILL".
std::string stopKillReason();

// Why a run did not complete, when it ended before finishing its work in a way it could not
// account for itself: while the user function ran (by exit, _exit or a signal) or by a signal.
std::optional<std::string> incompleteRunReason(const ChildEnd& end);

// Where a child's standard streams go: a descriptor of ours, or -1 for our own stream.
struct ChildStreams {
  int output = -1;
  int error = -1;
};

class ChildProcesses {
 public:
  ChildProcesses() = default;
  ChildProcesses(const ChildProcesses&) = delete;
  ChildProcesses& operator=(const ChildProcesses&) = delete;
  // Waits for the children still running.
  ~ChildProcesses();

  // Starts `program` with the arguments `argumentsFor` makes of the number naming the child's
  // channel to us, its standard streams as `streams` says; throws std::runtime_error saying
  // why it could not. The child is in our process group, so that a terminal's Ctrl-C reaches
  // it too. `hugePages`: its allocator is to take huge pages (run_environment.h).
  // `held`: the child writes no output before it is told whether to (letWrite).
  using ArgumentsFor = std::function<std::vector<std::string>(const std::string& channel)>;
  void start(std::size_t key, const std::string& program, const ArgumentsFor& argumentsFor,
             ChildStreams streams = {}, bool hugePages = false, bool held = false);
  // Waits until one of the started children ends, and removes the temporary files it staged
  // and left. Meanwhile it drains every running child's channel, so that none ever fills,
  // and hands `heard` each new progress a child tells, and `waiting` each held child that
  // now waits to be told whether to write, with the child's key.
  using ProgressHeard = std::function<void(std::size_t key, const std::string& progress)>;
  using WaitingHeard = std::function<void(std::size_t key)>;
  ChildEnd waitForOne(const ProgressHeard& heard = {}, const WaitingHeard& waiting = {});
  // Tells a held child whether to write its outputs, once.
  void letWrite(std::size_t key, bool write);
  std::size_t running() const { return running_.size(); }

 private:
  struct Running {
    std::size_t key;
    std::intptr_t channel;  // our end of the child's channel: a handle, or a descriptor that
                            // is closed (-1) once no writer is left
    ToldReader told;
    std::intptr_t word = -1;  // our end of a held child's pipe for the word, until told
  };
  // Reads what there is in the child's channel, without waiting.
  void drain(Running& running, const ProgressHeard& heard, const WaitingHeard& waiting);
  // Takes what was read of it.
  void take(Running& running, std::string_view bytes, const ProgressHeard& heard,
            const WaitingHeard& waiting);
#if !defined(_WIN32)
  // Drains the channel of a child that ended with `status` and removes the files it left.
  ChildEnd reaped(int pid, int status, Running running, const ProgressHeard& heard,
                  const WaitingHeard& waiting);
#endif
#if defined(_WIN32)
  std::map<void*, Running> running_;  // by process handle
#else
  std::map<int, Running> running_;  // by process id
#endif
};

// SIGINT, SIGTERM and SIGHUP, while one stands, are passed on to every running child, with
// SIGCONT so that a stopped one gets it too (on Windows a console's Ctrl-C reaches them
// itself), so that the starter can wait for them and then end as the signal would have ended
// it. A child that has not ended kStopGraceSeconds after the first stop signal, or by a
// second one, is ended by SIGKILL. A signal ignored by whoever started us stays ignored.
constexpr int kStopGraceSeconds = 5;

class StopSignalsPassedOn {
 public:
  StopSignalsPassedOn();
  ~StopSignalsPassedOn();
  StopSignalsPassedOn(const StopSignalsPassedOn&) = delete;
  StopSignalsPassedOn& operator=(const StopSignalsPassedOn&) = delete;

  // The signal that came, or 0.
  static int received();
  // Passes a signal that came while a child started on to the running children.
  static void passOnReceived();
  // Ends the process as the signal that came would have, if one did.
  static void endAsStopped();
};

}  // namespace ufhost
