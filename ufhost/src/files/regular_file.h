// A part file opened for reading, refused unless it is a regular file. The kind is asked of
// the opened file itself, so that nothing swapped in after a check is read, and opening
// never waits: a pipe or a device is refused, not waited on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ufhost {

// A part file that cannot be read; the message is "FILE:LINE: reason" or "FILE: reason".
class PartFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file's bytes in one block, written as they are read rather than cleared first.
class FileBytes {
 public:
  // Room for `capacity` bytes, none of them written yet.
  explicit FileBytes(std::size_t capacity);
  static FileBytes copyOf(std::string_view bytes);

  std::string_view view() const { return {block_.get(), size_}; }
  // The room after the bytes written so far; when there is none, the block grows by half.
  std::span<char> room();
  void wrote(std::size_t count) { size_ += count; }

 private:
  // Frees a block of that capacity as it was allocated.
  struct Release {
    std::size_t capacity;
    void operator()(char* block) const;
  };
  std::unique_ptr<char[], Release> block_;
  std::size_t size_ = 0;
};

// Every byte of standard input, whatever it is (a pipe, a file, a terminal), from where it
// stands to its end; throws PartFileError led by `label` when reading fails.
FileBytes readStandardInput(const std::string& label);

class RegularFile {
 public:
  // Throws PartFileError naming the path when it cannot be opened or is no regular file.
  explicit RegularFile(const std::string& path);
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  // Every byte, from the start; throws PartFileError when reading fails.
  FileBytes readAll() const;

  // What tells this file from another (device and file number, Windows' volume and file ID)
  // and from its own earlier contents: its size and modification time, which a user can set
  // back, and its change time, which moves on with every change, of contents or attributes.
  struct Identity {
    std::uint64_t device = 0, file = 0, size = 0, modified = 0, changed = 0;
    bool operator==(const Identity&) const = default;
  };
  Identity identity() const;

#if defined(_WIN32)
  void* handle() const { return handle_; }
#else
  int descriptor() const { return fd_; }
#endif

 private:
  std::string path_;
#if defined(_WIN32)
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace ufhost
