// plain_pass: the renumbering pass's name reads, in its order and number, over the part's names
// held in a std::vector<std::string>: the floor a whole ufhost run is measured against. Each
// read is a by-value copy, each comparison an inline ASCII case-insensitive one.
//   plain_pass PART.exp   prints the number of reads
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
std::vector<std::string> expressionNames(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string> names;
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

bool isCandidateName(const std::string& name) {
  if (name.empty() || name[0] != 'p') return false;
  return name.find_first_of("0123456789'", 1) != std::string::npos;
}

class Reads {
 public:
  explicit Reads(std::vector<std::string>& names) : names_(names) {}
  std::string read(std::size_t expression) {
    ++count_;
    std::string copy = names_[expression];
    // The copy is made in memory, as a caller of the host's read gets it.
    asm volatile("" : : "r"(copy.data()) : "memory");
    return copy;
  }
  void rename(std::size_t expression, const std::string& name) { names_[expression] = name; }
  long count() const { return count_; }

 private:
  std::vector<std::string>& names_;
  long count_ = 0;
};

// The pass: select the candidates reading every name from the last to the first, list them,
// then give each the next number unless a later one holds it already.
long readLikeThePass(std::vector<std::string>& names) {
  Reads reads(names);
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
  if (argc != 2) {
    std::cerr << "usage: plain_pass PART.exp\n";
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  if (!file) {
    std::cerr << "plain_pass: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> names = expressionNames(text);
  std::printf("%ld\n", readLikeThePass(names));
  return 0;
}
