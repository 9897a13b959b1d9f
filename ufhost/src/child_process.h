// Other runs of this program, each a process of its own, so that whatever becomes of one
// leaves the others alone.
#pragma once

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace ufhost {

struct ChildEnd {
  std::size_t key;  // as given to start
  int status;       // the exit status; -1 when a signal ended it
  int signal;       // the signal that ended it, or 0
};

class ChildProcesses {
 public:
  ChildProcesses() = default;
  ChildProcesses(const ChildProcesses&) = delete;
  ChildProcesses& operator=(const ChildProcesses&) = delete;
  // Waits for the children still running.
  ~ChildProcesses();

  // Starts `program` with `arguments`, its standard output into `outputFile` and its
  // standard error into `errorFile`; throws std::runtime_error saying why it could not.
  void start(std::size_t key, const std::string& program, const std::vector<std::string>& arguments,
             const std::string& outputFile, const std::string& errorFile);
  // Waits until one of the started children ends.
  ChildEnd waitForOne();
  std::size_t running() const { return running_.size(); }

 private:
#if defined(_WIN32)
  std::map<void*, std::size_t> running_;  // process handle → key
#else
  std::map<int, std::size_t> running_;  // process id → key
#endif
};

}  // namespace ufhost
