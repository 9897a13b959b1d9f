// plain_pass: the renumbering pass's name reads, in its order and number, over the part's names
// held in a std::vector<std::string>: a floor a whole ufhost run is measured against. Each
// read is a by-value copy, each comparison an inline ASCII case-insensitive one. With
// --packed, the floor of the reads themselves: the names side by side in one buffer, found by
// their offsets, each read a view of its bytes that copies nothing.
//   plain_pass [--packed] PART.exp   prints the number of reads
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "ascii_names.h"

namespace {

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '\'';
}

// The names of the part's expressions in order: a line that is not blank or a comment is
// [unit] name = formula.
std::vector<std::string_view> expressionNames(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string_view> names;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::size_t i = line.find_first_not_of(" \t\r");
    if (i == std::string_view::npos || line.substr(i, 2) == "//") continue;
    if (line[i] == '[') i = line.find_first_not_of(" \t", line.find(']', i) + 1);
    std::size_t nameEnd = i;
    while (nameEnd < line.size() && isNameCharacter(line[nameEnd])) ++nameEnd;
    names.emplace_back(line.substr(i, nameEnd - i));
  }
  return names;
}

bool isCandidateName(std::string_view name) {
  if (name.empty() || name[0] != 'p') return false;
  return name.find_first_of("0123456789'", 1) != std::string_view::npos;
}

// Each name a std::string, each read a copy of it.
class CopiedNames {
 public:
  explicit CopiedNames(const std::vector<std::string_view>& names)
      : names_(names.begin(), names.end()) {}
  std::size_t size() const { return names_.size(); }
  std::string read(std::size_t expression) const {
    std::string copy = names_[expression];
    // The copy is made in memory, as a caller of the host's read gets it.
    asm volatile("" : : "r"(copy.data()) : "memory");
    return copy;
  }
  void rename(std::size_t expression, const std::string& name) { names_[expression] = name; }

 private:
  std::vector<std::string> names_;
};

// The names side by side in one buffer, each found by its offset and length; a read is a view.
// A new name goes to the buffer's end.
class PackedNames {
 public:
  explicit PackedNames(const std::vector<std::string_view>& names) {
    spans_.reserve(names.size());
    for (std::string_view name : names) {
      spans_.push_back({static_cast<std::uint32_t>(bytes_.size()),
                        static_cast<std::uint32_t>(name.size())});
      bytes_ += name;
    }
  }
  std::size_t size() const { return spans_.size(); }
  std::string_view read(std::size_t expression) const {
    Span span = spans_[expression];
    return {bytes_.data() + span.offset, span.length};
  }
  void rename(std::size_t expression, const std::string& name) {
    spans_[expression] = {static_cast<std::uint32_t>(bytes_.size()),
                          static_cast<std::uint32_t>(name.size())};
    bytes_ += name;
  }

 private:
  struct Span {
    std::uint32_t offset, length;
  };
  std::string bytes_;
  std::vector<Span> spans_;
};

template <typename Names>
class Reads {
 public:
  explicit Reads(Names& names) : names_(names) {}
  auto read(std::size_t expression) {
    ++count_;
    return names_.read(expression);
  }
  void rename(std::size_t expression, const std::string& name) { names_.rename(expression, name); }
  long count() const { return count_; }

 private:
  Names& names_;
  long count_ = 0;
};

// The pass: select the candidates reading every name from the last to the first, list them,
// then give each the next number unless a later one holds it already.
template <typename Names>
long readLikeThePass(Names& names) {
  Reads<Names> reads(names);
  std::vector<bool> keep(names.size());
  for (std::size_t i = names.size(); i-- > 0;) keep[i] = isCandidateName(reads.read(i));
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (keep[i]) candidates.push_back(i);
  }
  for (std::size_t candidate : candidates) reads.read(candidate);
  long numbersKept = 0;
  for (std::size_t handled = 0; handled < candidates.size();) {
    std::string target = "p" + std::to_string(static_cast<long>(handled) + numbersKept);
    auto holder = candidates.begin() + static_cast<std::ptrdiff_t>(handled);
    while (holder != candidates.end() && !bench::equalsNoCase(target, reads.read(*holder)))
      ++holder;
    if (holder != candidates.end()) {
      candidates.erase(holder);
      ++numbersKept;
      continue;
    }
    reads.read(candidates[handled]);
    reads.rename(candidates[handled], target);
    ++handled;
  }
  return reads.count();
}

}  // namespace

int main(int argc, char** argv) {
  bool packed = argc == 3 && std::string_view(argv[1]) == "--packed";
  if (argc != 2 && !packed) {
    std::cerr << "usage: plain_pass [--packed] PART.exp\n";
    return 2;
  }
  const char* path = argv[argc - 1];
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::cerr << "plain_pass: cannot read " << path << "\n";
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string_view> names = expressionNames(text);
  long reads = 0;
  if (packed) {
    PackedNames store(names);
    reads = readLikeThePass(store);
  } else {
    CopiedNames store(names);
    reads = readLikeThePass(store);
  }
  std::printf("%ld\n", reads);
  return 0;
}
