/*
 * Predicts on plain strings what a renumbering pass does to a part's expressions. renamingOf picks
 * the candidates, hands out the numbers and notes each try as an Attempt, while its PartState
 * carries names and formulas forward so that later tries see earlier renames. stateAfter replays
 * the first of those renames on the original expressions, which gives the part as a call stopped
 * midway leaves it. Attempt::expression, names and formulas share the index order of the
 * expression list.
 */
#include "renaming_oracle.h"

#include <algorithm>
#include <cctype>

namespace tarnwick::testing::oracle {
namespace {

// The cast is needed because the cctype functions are undefined for negative values, which a plain
// char can hold.
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool startsName(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool continuesName(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '\'';
}

// Calls `onName` with each identifier of the formula and `onOther` with every other piece.
template <typename OnName, typename OnOther>
void splitFormula(const std::string& formula, OnName onName, OnOther onOther) {
  // Each branch consumes at least one character and hands on exactly what it consumed, so the loop
  // ends and the pieces joined in order give the formula back. "p5 / 4" splits into p5, a space,
  // /, a space and 4.
  for (std::size_t i = 0; i < formula.size();) {
    std::size_t begin = i;
    if (isDigit(formula[i])) {
      while (i < formula.size() && (isDigit(formula[i]) || formula[i] == '.')) ++i;
      onOther(formula.substr(begin, i - begin));
    } else if (startsName(formula[i])) {
      while (i < formula.size() && continuesName(formula[i])) ++i;
      onName(formula.substr(begin, i - begin));
    } else {
      onOther(formula.substr(i++, 1));
    }
  }
}

std::string renameReferences(const std::string& formula, const std::string& from,
                             const std::string& to) {
  std::string result;
  // Whole identifiers are compared, so renaming p1 leaves p10 alone.
  splitFormula(
      formula, [&](const std::string& name) { result += name == from ? to : name; },
      [&](const std::string& other) { result += other; });
  return result;
}

bool referredTo(const PartState& state, const std::string& name) {
  for (const std::string& formula : state.formulas) {
    std::vector<std::string> references = referencesOf(formula);
    if (std::find(references.begin(), references.end(), name) != references.end()) return true;
  }
  return false;
}

}  // namespace

bool isCandidate(std::string_view name) {
  // The search starts after the p and runs to the end: pa1 and p' qualify, while p, P7 and length
  // do not.
  return !name.empty() && name[0] == 'p' &&
         name.find_first_of("0123456789'", 1) != std::string_view::npos;
}

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes go first because std::equal would read past the end of a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

PartState stateOf(const std::vector<Expression>& expressions) {
  PartState state;
  for (const Expression& expression : expressions) {
    state.names.push_back(expression.name);
    state.formulas.push_back(expression.formula);
  }
  return state;
}

std::vector<std::string> referencesOf(const std::string& formula) {
  std::vector<std::string> references;
  splitFormula(
      formula, [&](const std::string& name) { references.push_back(name); },
      [](const std::string&) {});
  return references;
}

void applyRename(PartState& state, const Attempt& rename) {
  state.names[rename.expression] = rename.to;
  for (std::string& formula : state.formulas)
    formula = renameReferences(formula, rename.from, rename.to);
}

bool hostRefuses(const PartState& state, const Expression& renamed, const std::string& target) {
  if (renamed.locked) return true;
  if (std::find(state.names.begin(), state.names.end(), target) != state.names.end()) return true;
  // Reached when no expression is named target, so a reference found here is to an undefined name.
  return referredTo(state, target);
}

Renaming renamingOf(const std::vector<Expression>& expressions,
                    const std::vector<std::size_t>& walked,
                    std::optional<std::size_t> injectedFailure) {
  Renaming renaming;
  PartState state = stateOf(expressions);
  for (std::size_t i : walked) {
    if (isCandidate(expressions[i].name)) renaming.candidates.push_back(i);
  }
  std::vector<std::size_t> pending = renaming.candidates;
  // Each turn takes one candidate off pending, so n candidates use the numbers 0 to n-1. With p2,
  // p5 and p1, p2 becomes p0, p1 is kept and p5 becomes p2.
  for (int number = 0; !pending.empty(); ++number) {
    std::string target = "p" + std::to_string(number);
    auto holder = std::find_if(pending.begin(), pending.end(), [&](std::size_t i) {
      return sameNameIgnoringCase(state.names[i], target);
    });
    if (holder != pending.end()) {
      pending.erase(holder);
      continue;
    }
    std::size_t renamed = pending.front();
    pending.erase(pending.begin());
    // injectedFailure counts attempts, not numbers, so kept names are passed over; an empty
    // optional equals no count. A refused expression has left pending but still holds its name, so
    // a later try for that name is refused too.
    bool failed = injectedFailure == renaming.attempts.size() ||
                  hostRefuses(state, expressions[renamed], target);
    Attempt attempt{renamed, state.names[renamed], target, !failed};
    if (attempt.renamed) applyRename(state, attempt);
    renaming.attempts.push_back(std::move(attempt));
  }
  return renaming;
}

std::vector<Attempt> renamesAmong(const std::vector<Attempt>& attempts) {
  std::vector<Attempt> renames;
  std::copy_if(attempts.begin(), attempts.end(), std::back_inserter(renames),
               [](const Attempt& attempt) { return attempt.renamed; });
  return renames;
}

PartState stateAfter(const std::vector<Expression>& expressions,
                     const std::vector<Attempt>& renames, std::size_t count) {
  PartState state = stateOf(expressions);
  // applyRename does not look at the renamed flag, so `renames` must hold successful attempts
  // only, and count must not exceed its size.
  for (std::size_t i = 0; i < count; ++i) applyRename(state, renames[i]);
  return state;
}

std::string candidateListing(const std::vector<std::string>& candidateNames) {
  std::string text;
  for (const std::string& name : candidateNames) text += "\n" + name;
  return text += kCandidatesEnd;
}

std::vector<std::string> renameLines(const std::vector<Attempt>& attempts) {
  std::vector<std::string> lines;
  for (const Attempt& attempt : attempts) {
    if (attempt.lineWritten) lines.push_back("Renaming " + attempt.from + "==" + attempt.to);
  }
  return lines;
}

}  // namespace tarnwick::testing::oracle
