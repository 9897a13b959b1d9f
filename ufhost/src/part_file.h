// Part files: the layout of the host's expression export, read into the stand-in session
// and written back from it byte for byte, but for renamed names and rewritten references.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host_model.h"

namespace ufhost {

// A part file that cannot be read; the message is "FILE:LINE: reason" or "FILE: reason".
class PartFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PartFile {
 public:
  // Parses the bytes of a part file; `label` names it in error messages.
  static PartFile parse(std::string_view bytes, const std::string& label);
  static PartFile read(const std::string& path);

  // Adds the part and its expressions to the session; they stay bound to this file.
  tag_t load(standin::HostModel& model, std::string partName);
  // The file as the session now holds the part; valid after load.
  std::string render(const standin::HostModel& model) const;

  std::size_t expressionCount() const { return expressionCount_; }

 private:
  struct Line {
    std::string text;     // a kept line; for an expression, what stands before its name
    std::string name;     // empty for a kept line
    std::string between;  // blanks and the '=' after the name
    std::string formula;  // handed to the session at load
    std::string unit;
    std::string ending;  // "\n", "\r\n" or "" for a last line without one
    tag_t expression = NULL_TAG;
  };

  std::string byteOrderMark_;
  std::vector<Line> lines_;
  std::size_t expressionCount_ = 0;
};

}  // namespace ufhost
