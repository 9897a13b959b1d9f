// Output files written whole or not at all: each is staged as a temporary file in the
// target's folder before any work is done, written and flushed after it, and only then
// renamed over its target.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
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

// What a link at an output's name stands for.
enum class LinkAtTarget {
  follow,   // the file it names is written
  replace,  // the link itself is replaced, and nothing it names is touched
};

// Where a write to `target` lands: links are followed to the file they name, dangling or
// not, unless `links` says to replace a link itself. Throws OutputError for anything but a
// regular file that its user may write (read-only is so for root too), of one name or of two
// when the other is `ownBackup`; `elsewhere` says in the message how to write another file.
std::string replaceableDestination(const std::string& target, std::string_view elsewhere,
                                   LinkAtTarget links = LinkAtTarget::follow,
                                   std::string_view ownBackup = {});

class StagedFile {
 public:
  // Creates the temporary file beside `target`, or beside the file a link there names, even
  // when the link dangles (unless `links` says to replace links); throws OutputError, also
  // when the target is there but no regular file, has more than one hard link (replacing it
  // would split them) or is one its user has no write permission for: `elsewhere` then says
  // how to write to another file instead. `ownBackup`, when given, is the target's backup
  // found to be a second name of its file (see backupSharingFileOf): that name is no other
  // file's, and is left holding the file the target was.
  explicit StagedFile(std::string target, std::string_view elsewhere = "write to another file",
                      LinkAtTarget links = LinkAtTarget::follow, std::string_view ownBackup = {});
  // The temporary file's name is registered for removal on a signal: it must not move.
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~StagedFile();

  // Writes the file's bytes, flushes them to disk and closes it; once only.
  void write(std::string_view bytes);
  // Instead of write: makes the file another name of `source`, a hard link that keeps its
  // mode, owner and times, or, where the file system refuses links, a copy of it with its
  // mode; once only. Answers whether it is a link; throws OutputError.
  bool linkFrom(const std::string& source);
  // Writes bytes after those written so far, for a file written in pieces; finish ends it.
  void append(std::string_view bytes);
  // Flushes the written bytes to disk; once only.
  void finish();
  // Gives the written file the owner and mode its destination has now, so that a change
  // made while the file was written is kept, and closes it; commit does so if not yet done.
  void seal();
  // Replaces the target with the written file and syncs its folder; throws OutputError.
  void commit();
  // Instead of commit, for another name of a file held open (a backup linked from the part
  // its lock holds): replaces the target with the file as it is, keeping its attributes,
  // where commit would give it the target's and, on Windows, be refused the open file.
  void commitAsItIs();
  // Instead of writing and commit: moves `source` into the target's place, as mv does (renamed,
  // or where it is on another file system copied with its mode and then removed), and syncs
  // the folder; the temporary file was only the proof that the folder takes files.
  void moveFrom(const std::string& source);
  // Instead of commit: puts the file where no file is, never replacing one: at the target,
  // or while that name is taken, at each next name `nextName` gives; target() is then the
  // name it took.
  void commitUnderNewName(const std::function<std::string()>& nextName);

  const std::string& target() const { return target_; }
  // Whether commit got as far as putting the file in place of its target.
  bool replaced() const { return replaced_; }
  // The file that is replaced, links followed.
  const std::string& destination() const { return destination_; }
  // The temporary file's name while it is staged, for whoever removes it if we cannot.
  const std::string& temporary() const { return temporary_; }
  // The temporary file's descriptor while it is open, for another process to write it.
  int descriptor() const { return fd_; }

 private:
  void discard();
  [[noreturn]] void fail(const char* what, std::error_code error);
  // Puts the file in place with `place` and syncs the folder.
  void placeWith(const std::function<std::error_code()>& place);
  // Once the file is in place: syncs the folder.
  void placed();

  std::string target_;       // as the user named it
  std::string destination_;  // the file that is replaced
  std::string temporary_;
  int fd_ = -1;
  bool keepsOwnMode_ = false;  // another name of a file, or a copy of one, with its mode
  bool replaced_ = false;
};

// Outputs written as one: each is staged before the work, then all are written and flushed,
// and only then are their targets replaced one after another. Every failure is an OutputError
// that ends by saying what was written: nothing, or which targets were replaced.
class StagedOutputs {
 public:
  // Stages the next output; see StagedFile.
  StagedFile& stage(std::string target, std::string_view elsewhere = "write to another file",
                    LinkAtTarget links = LinkAtTarget::follow, std::string_view ownBackup = {});
  // Takes an output's bytes, in as many pieces as its writer likes.
  using ByteSink = std::function<void(std::string_view)>;
  // Has `writeContent` write each output through a sink, by the order of staging (answering
  // false leaves that output unwritten), seals them, calls `beforeReplace`, which may throw
  // to replace nothing, and replaces the written outputs' targets.
  void commit(const std::function<bool(std::size_t, const ByteSink&)>& writeContent,
              const std::function<void()>& beforeReplace = {});

 private:
  std::vector<std::unique_ptr<StagedFile>> files_;
};

struct OutputFile {
  std::string target;
  std::string bytes;
};

// Stages, writes and commits the files as StagedOutputs does.
void writeOutputFiles(const std::vector<OutputFile>& files);

// Whether `path` names a file as ufhost names its temporary files, whatever its folder.
bool isTemporaryName(const std::string& path);

// Removes every staged temporary file; safe in a signal handler, for ways out of the process
// that run no destructor.
void removeStagedFiles();

// A file-size limit and a pipe nobody reads make writes fail instead of ending the process;
// SIGINT, SIGTERM, SIGHUP and the crash signals (SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL)
// remove the staged temporary files before the process ends as the signal would end it.
void guardStagedFilesAgainstSignals();

}  // namespace ufhost
