// What the user function must do to a part, worked out from the renaming rule alone, apart
// from the library's own code: the fault sweep and the fuzzer check the library against it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::testing {

// What the user function writes, where more than one test reads it.
inline constexpr std::string_view kBarrierLine = "Caught Exception in Tarnwick - ufusr()\n";
inline constexpr std::string_view kCandidatesEnd = "\n==================";
inline constexpr std::string_view kActivePartRequired = "Active part required";

namespace oracle {

struct Expression {
  std::string name;
  std::string formula;  // names, numbers and operators only
  bool locked = false;  // the host refuses to rename it
};

// The names and formulas of a part's expressions.
struct PartState {
  std::vector<std::string> names;
  std::vector<std::string> formulas;
  bool operator==(const PartState&) const = default;
};

struct Attempt {
  std::size_t expression;  // index in the part's expressions
  std::string from;
  std::string to;
  bool renamed;
  bool lineWritten = true;  // its line in the listing window
};

struct Renaming {
  std::vector<std::size_t> candidates;  // in the order the walk met them
  std::vector<Attempt> attempts;
};

// A lower-case p followed somewhere by a digit or an apostrophe.
bool isCandidate(std::string_view name);
bool sameNameIgnoringCase(std::string_view a, std::string_view b);

PartState stateOf(const std::vector<Expression>& expressions);
// The identifiers a formula refers to, in order.
std::vector<std::string> referencesOf(const std::string& formula);
// Renames the expression and every reference to its name.
void applyRename(PartState& state, const Attempt& rename);

// Whether the host refuses to rename the expression to `target`: it is locked, another
// expression holds the name, or formulas of the part refer to the name while no expression
// defines it.
bool hostRefuses(const PartState& state, const Expression& renamed, const std::string& target);

// Numbers are handed out from 0, one per try; a try whose name a pending candidate already
// holds, letter case aside, lets that candidate keep it; otherwise the first pending candidate
// is renamed, unless the host refuses, and the number is used up either way. `walked` holds
// the indices of the expressions the walk collects, in its order. The attempt numbered
// `injectedFailure`, if any, fails in the host and renames nothing.
Renaming renamingOf(const std::vector<Expression>& expressions,
                    const std::vector<std::size_t>& walked,
                    std::optional<std::size_t> injectedFailure = std::nullopt);

std::vector<Attempt> renamesAmong(const std::vector<Attempt>& attempts);
// The part after the first `count` renames of `renames`.
PartState stateAfter(const std::vector<Expression>& expressions,
                     const std::vector<Attempt>& renames, std::size_t count);
// Standard output of a pass over the candidates: each name on a line, then the end line.
std::string candidateListing(const std::vector<std::string>& candidateNames);
std::vector<std::string> renameLines(const std::vector<Attempt>& attempts);

}  // namespace oracle
}  // namespace tarnwick::testing
