// Output files written whole or not at all: each is written to a temporary file in the
// target's folder and flushed, and only committed ones are renamed over their targets.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ufhost {

class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StagedFile {
 public:
  // Writes `bytes` to a temporary file beside `target`, or beside the file a link there names;
  // throws OutputError, also when `target` is there but no regular file.
  StagedFile(std::string target, std::string_view bytes);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~StagedFile();

  // Replaces the target with the written file; throws OutputError.
  void commit();

  const std::string& target() const { return target_; }

 private:
  std::string target_;       // as the user named it
  std::string destination_;  // the file that is replaced
  std::string temporary_;
};

struct OutputFile {
  std::string target;
  std::string bytes;
};

// Writes every file to a temporary file first; only when all are written does it replace the
// targets, one after another. Throws OutputError saying which targets, if any, were replaced.
void writeOutputFiles(const std::vector<OutputFile>& files);

}  // namespace ufhost
