// Other runs of this program, each a process of its own, so that whatever becomes of one
// leaves the others alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace ufhost {

struct ChildEnd {
  std::size_t key;  // as given to start
  int status;       // the exit status; -1 when a signal ended it
  int signal;       // the signal that ended it, or 0
  std::string told;  // what it wrote to its channel (see tellParent)
};

// A child's way back to its parent: `channel` is the number the parent gave it. Writes
// `text` there unless that is no pipe, so that a number given by hand never writes a file.
void tellParent(const std::string& channel, const std::string& text);

// Passes `signal` on to every running child; safe in a signal handler.
void signalRunningChildren(int signal);

class ChildProcesses {
 public:
  ChildProcesses() = default;
  ChildProcesses(const ChildProcesses&) = delete;
  ChildProcesses& operator=(const ChildProcesses&) = delete;
  // Waits for the children still running.
  ~ChildProcesses();

  // Starts `program` with the arguments `argumentsFor` makes of the number naming the child's
  // channel to us, its standard output into `outputFile` and its standard error into
  // `errorFile`; throws std::runtime_error saying why it could not. The child is in our
  // process group, so that a terminal's Ctrl-C reaches it too.
  using ArgumentsFor = std::function<std::vector<std::string>(const std::string& channel)>;
  void start(std::size_t key, const std::string& program, const ArgumentsFor& argumentsFor,
             const std::string& outputFile, const std::string& errorFile);
  // Waits until one of the started children ends.
  ChildEnd waitForOne();
  std::size_t running() const { return running_.size(); }

 private:
  struct Running {
    std::size_t key;
    std::intptr_t channel;  // our end of the child's channel: a handle or a descriptor
  };
#if defined(_WIN32)
  std::map<void*, Running> running_;  // by process handle
#else
  std::map<int, Running> running_;  // by process id
#endif
};

}  // namespace ufhost
