// The system calls a staged file and the part lock make, in one table that tests can replace
// to make the N-th call fail, to act between two calls or to answer as another file system
// would. Each reports through a std::error_code; an interrupted call reports EINTR.
#pragma once

#include <cstddef>
#include <string>
#include <system_error>

#include "regular_file.h"

namespace ufhost {

struct SystemCalls {
  // Creates a new file for writing only; a name already taken fails with EEXIST.
  std::error_code (*createNew)(const std::string& path, int& fd);
  std::error_code (*write)(int fd, const char* data, std::size_t size, std::size_t& written);
  std::error_code (*flushToDisk)(int fd);
  std::error_code (*close)(int fd);
  // Puts `from` in the place of `to`; an existing `to` keeps its attributes where the system
  // has a call for it (Windows' ReplaceFileW).
  std::error_code (*replace)(const std::string& from, const std::string& to);
  // Puts `from` in the place of `to` as it is, with its own attributes; `from` may be open
  // elsewhere, where every handle on it shares delete access.
  std::error_code (*moveOver)(const std::string& from, const std::string& to);
  // Makes the folder's entries durable, so that a replace survives a power cut.
  std::error_code (*syncFolder)(const std::string& folder);
  // Puts `from` at `to`, where no file may be: one there fails with EEXIST, untouched.
  std::error_code (*moveToNewName)(const std::string& from, const std::string& to);
  // Locks the open file for this process alone, without waiting: a lock held elsewhere fails
  // with EWOULDBLOCK.
  std::error_code (*lockExclusive)(const RegularFile& file);
  // The open file's identity, its size and its time stamps.
  std::error_code (*identify)(const RegularFile& file, RegularFile::Identity& identity);
};

// The system's own calls.
const SystemCalls& realSystemCalls();
// The calls StagedFile makes; the real ones unless a test put others in.
SystemCalls& stagedFileCalls();

}  // namespace ufhost
