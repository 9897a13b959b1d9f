// Part files: the layout of the host's expression export, read into the stand-in session
// and written back from it byte for byte, but for renamed names and rewritten references.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host_model.h"
#include "regular_file.h"

namespace ufhost {

class PartFile {
 public:
  // Takes the bytes of a part file, refusing UTF-16 text; `label` names it in error messages,
  // and load's. Its lines are read by load.
  static PartFile parse(std::string_view bytes, const std::string& label);
  // Throws PartFileError for a folder, a pipe, a device: reading one is never what was meant.
  // "-" is standard input, whatever it is, named <stdin> in messages.
  static PartFile read(const std::string& path);

  // Reads the lines and adds the part and its expressions to the session; they stay bound to
  // this file. Throws PartFileError for the first line that breaks the grammar or, in a file
  // of none, for a name defined twice; the session then holds the part and some of its
  // expressions, and is not meant to be used further.
  tag_t load(standin::HostModel& model, std::string partName);
  // The file as the session now holds the part, handed to `sink` in pieces of about a
  // mebibyte, so that no copy of the whole file is made; valid after load.
  void render(const standin::HostModel& model,
              const std::function<void(std::string_view)>& sink) const;
  // The same in one string.
  std::string render(const standin::HostModel& model) const;
  // Whether render would give the file's bytes as they were read.
  bool rendersAsRead(const standin::HostModel& model) const;

  // Valid after load.
  std::size_t expressionCount() const { return expressionCount_; }
  // The file's bytes as they were read.
  std::string_view bytesAsRead() const { return bytes(); }

  // An expression's line as the file was read.
  struct ExpressionLine {
    std::size_t number;  // from 1
    std::string_view name;
    std::string_view formula;
    tag_t expression;  // NULL_TAG before load
  };
  // In the file's order; the views point into this file. Valid after load.
  std::vector<ExpressionLine> expressionLines() const;

 private:
  static PartFile parseOwned(FileBytes bytes, const std::string& label);
  [[noreturn]] void refuseRedefinition(std::size_t later) const;
  std::string_view bytes() const { return bytes_->view(); }

  // The file as read, which the session's formulas point into once loaded. Nothing is kept
  // of each line: whatever needs an expression's pieces reads its line again.
  std::shared_ptr<const FileBytes> bytes_;
  std::string label_;
  std::size_t textBegin_ = 0;  // after a byte order mark
  std::size_t expressionCount_ = 0;
  // The session's tags of the expressions follow one another from it, in the file's order.
  tag_t firstExpression_ = NULL_TAG;
};

}  // namespace ufhost
