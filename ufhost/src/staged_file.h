// Output files written whole or not at all: each is staged as a temporary file in the
// target's folder before any work is done, written and flushed after it, and only then
// renamed over its target.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ufhost {

class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StagedFile {
 public:
  // Creates the temporary file beside `target`, or beside the file a link there names, even
  // when the link dangles; throws OutputError, also when the target is there but no regular
  // file or has more than one hard link (replacing it would split them).
  explicit StagedFile(std::string target);
  // Stages and writes at once.
  StagedFile(std::string target, std::string_view bytes);
  // The temporary file's name is registered for removal on a signal: it must not move.
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~StagedFile();

  // Writes the file's bytes, flushes them to disk and closes it; once only.
  void write(std::string_view bytes);
  // Replaces the target with the written file and syncs its folder; throws OutputError.
  void commit();

  const std::string& target() const { return target_; }
  // Whether commit got as far as putting the file in place of its target.
  bool replaced() const { return replaced_; }
  // The file that is replaced, links followed.
  const std::string& destination() const { return destination_; }

 private:
  void discard();
  [[noreturn]] void fail(const char* what, std::error_code error);

  std::string target_;       // as the user named it
  std::string destination_;  // the file that is replaced
  std::string temporary_;
  int fd_ = -1;
  bool replaced_ = false;
};

// Replaces the targets of written files one after another; throws OutputError saying which
// targets, if any, were replaced.
void commitAll(const std::vector<StagedFile*>& files);

struct OutputFile {
  std::string target;
  std::string bytes;
};

// Stages and writes every file first; only when all are written does it replace the targets.
void writeOutputFiles(const std::vector<OutputFile>& files);

// A file-size limit makes writes fail instead of ending the process, and SIGINT, SIGTERM and
// SIGHUP remove the staged temporary files before the process ends as the signal would end it.
void guardStagedFilesAgainstSignals();

}  // namespace ufhost
