// Part files: the layout of the host's expression export, read into the stand-in session
// and written back from it byte for byte, but for renamed names and rewritten references.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host_model.h"
#include "regular_file.h"

namespace ufhost {

// A part file that cannot be read; the message is "FILE:LINE: reason" or "FILE: reason".
class PartFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PartFile {
 public:
  // Parses the bytes of a part file; `label` names it in error messages, and load's.
  static PartFile parse(std::string_view bytes, const std::string& label);
  // Throws PartFileError for a folder, a pipe, a device: reading one is never what was meant.
  static PartFile read(const std::string& path);

  // Adds the part and its expressions to the session; they stay bound to this file. Throws
  // PartFileError for a name defined twice, leaving the part partly loaded.
  tag_t load(standin::HostModel& model, std::string partName);
  // The file as the session now holds the part, handed to `sink` in pieces of about a
  // mebibyte, so that no copy of the whole file is made; valid after load.
  void render(const standin::HostModel& model,
              const std::function<void(std::string_view)>& sink) const;
  // The same in one string.
  std::string render(const standin::HostModel& model) const;
  // Whether render would give the file's bytes as they were read.
  bool rendersAsRead(const standin::HostModel& model) const;

  std::size_t expressionCount() const { return expressionCount_; }

  // An expression's line as the file was read.
  struct ExpressionLine {
    std::size_t number;  // from 1
    std::string_view name;
    std::string_view formula;
    tag_t expression;  // NULL_TAG before load
  };
  // In the file's order; the views point into this file.
  std::vector<ExpressionLine> expressionLines() const;

 private:
  // One line's pieces, as offsets from its start into bytes_; a run of kept lines (blank
  // and comments) is one entry, without a name.
  struct Line {
    std::size_t begin;           // in bytes_; for an expression, what stands before its name
    std::uint32_t nameBegin;     // equal to nameEnd for a kept line
    std::uint32_t nameEnd;       // then blanks and the '='
    std::uint32_t formulaBegin;  // the formula, handed to the session at load
    std::uint32_t end;           // end of the text, where the line end begins
    std::uint32_t next;          // start of the next line
    std::uint32_t unitBegin;     // the unit between '[' and ']'; empty when equal to unitEnd
    std::uint32_t unitEnd;
    tag_t expression = NULL_TAG;
  };

  // A line's text, without its line end (LF or CRLF), and where the next line begins.
  struct LineSpan {
    std::size_t begin;
    std::size_t end;
    std::size_t next;
  };

  [[noreturn]] void refuseRedefinition(const Line& line, tag_t earlier) const;
  static PartFile parseOwned(FileBytes bytes, const std::string& label);
  static LineSpan lineAt(std::string_view bytes, std::size_t begin);
  static Line lineOf(const LineSpan& span);
  // Makes room for the lines of `text`; refuses a file of more lines than a part may hold.
  void reserveFor(std::string_view text);
  // A blank or comment line joins the run of such lines before it.
  void appendKeptLine(const LineSpan& span);
  void appendExpressionLine(const LineSpan& span, std::string_view content);
  std::string_view piece(std::size_t begin, std::size_t end) const {
    return bytes().substr(begin, end - begin);
  }
  std::string_view piece(const Line& line, std::uint32_t begin, std::uint32_t end) const {
    return piece(line.begin + begin, line.begin + end);
  }

  std::string_view bytes() const { return bytes_->view(); }

  // The file as read; lines refer to it, and the session's formulas once loaded.
  std::shared_ptr<const FileBytes> bytes_;
  std::string label_;
  std::size_t textBegin_ = 0;  // after a byte order mark
  std::vector<Line> lines_;
  std::size_t expressionCount_ = 0;
};

}  // namespace ufhost
