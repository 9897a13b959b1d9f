// Synthetic part files for benchmarks and trials by hand: a given number of expressions, some
// of them renumbering candidates laid out in one of a few ways.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

enum class CandidateLayout {
  renamed,        // no candidate holds a number it can keep: every one is renamed
  half_in_place,  // about half already hold the number they would get, at their place
  some_refused,   // as renamed, but the host refuses every 20th rename
};

std::optional<CandidateLayout> layoutNamed(std::string_view name);
std::string_view layoutName(CandidateLayout layout);

enum class PartShape {
  // Every expression but the first two refers to the one before it and to the one at half its
  // index, so each is referred to about three times whatever the part's size.
  chain,
  // As a part drawn by hand: each formula refers to an earlier name drawn at random, the first
  // after a candidate and every 50th also to the latest candidate before it, some with a
  // number in a string or a call of
  // a function no expression defines; units on some lines, comment lines and blank lines
  // between them, comments after some formulas.
  realistic,
};

std::optional<PartShape> shapeNamed(std::string_view name);
std::string_view shapeName(PartShape shape);

struct PartSpec {
  std::size_t expressions = 0;
  std::size_t candidates = 0;  // at most `expressions`; spread evenly among the others
  CandidateLayout layout = CandidateLayout::renamed;
  std::uint32_t seed = 1;
  PartShape shape = PartShape::chain;
};

struct GeneratedPart {
  std::string text;                     // the part file
  std::vector<std::string> candidates;  // candidate names in the part's order
  std::vector<std::string> refused;     // candidates whose rename the host is to refuse
};

// Throws std::invalid_argument when there are more candidates than expressions.
GeneratedPart generatePart(const PartSpec& wanted);

}  // namespace bench
