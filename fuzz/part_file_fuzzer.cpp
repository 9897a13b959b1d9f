// Reads any bytes as a part file. A file that parses and loads into a fresh session must be
// written back byte for byte; one that does not must be refused with a message that names the
// file, the line and the column. Nothing may crash.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "host_model.h"
#include "part_file.h"

namespace {

constexpr const char* kLabel = "fuzz.exp";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "part_file_fuzzer: %s\n", what.c_str());
  std::abort();
}

// Reads the number at the start of `text` and the separator after it; none when either is missing.
std::optional<std::size_t> numberBefore(std::string_view& text, std::string_view separator) {
  std::size_t digits = text.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos ||
      text.substr(digits, separator.size()) != separator) {
    return std::nullopt;
  }
  std::size_t number = std::stoul(std::string(text.substr(0, digits)));
  text.remove_prefix(digits + separator.size());
  return number;
}

// A refusal reads FILE:LINE:COLUMN: reason, the line and column within the input.
void checkRefusal(std::string_view bytes, const ufhost::PartFileError& error) {
  std::string_view message = error.what();
  std::string prefix = std::string(kLabel) + ":";
  if (message.substr(0, prefix.size()) != prefix)
    fail("refusal without the file: " + std::string(message));
  message.remove_prefix(prefix.size());
  std::optional<std::size_t> line = numberBefore(message, ":");
  std::optional<std::size_t> column = line ? numberBefore(message, ": ") : std::nullopt;
  if (!column) fail("refusal without a line and column: " + std::string(error.what()));
  std::size_t lines = 1;
  for (char c : bytes) lines += c == '\n';
  if (*line < 1 || *line > lines)
    fail("refusal names line " + std::to_string(*line) + " of " + std::to_string(lines));
  std::size_t start = 0;
  for (std::size_t i = 1; i < *line; ++i) start = bytes.find('\n', start) + 1;
  std::size_t length = std::min(bytes.find('\n', start), bytes.size()) - start;
  if (*column < 1 || *column > length + 1) {
    fail("refusal names column " + std::to_string(*column) + " of a line of " +
         std::to_string(length) + " bytes");
  }
}

std::size_t firstDifference(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<ufhost::PartFile> file;
  standin::HostModel model;
  tag_t part = NULL_TAG;
  try {
    file = ufhost::PartFile::parse(bytes, kLabel);
    part = file->load(model, "fuzz");
  } catch (const ufhost::PartFileError& error) {
    checkRefusal(bytes, error);
    return -1;  // keeps refused inputs out of the corpus
  }

  if (model.expressionsOf(part).size() != file->expressionCount()) {
    fail("the session holds " + std::to_string(model.expressionsOf(part).size()) +
         " expressions, the file " + std::to_string(file->expressionCount()));
  }
  std::string written = file->render(model);
  if (written != bytes) {
    std::size_t at = firstDifference(written, bytes);
    fail("written back differently from byte " + std::to_string(at) + " (" +
         std::to_string(written.size()) + " bytes written, " + std::to_string(size) + " read)");
  }
  return 0;
}
