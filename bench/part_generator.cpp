/*
 * Builds the text of a part from two counts, a layout, a shape and a seed, so that equal specs
 * give equal text. generatePart first names the candidates and picks the refused ones, then
 * spreads them evenly among ordinary names, and last writes one formula per name in the chosen
 * shape. Formulas refer only to names earlier in the list, so no reference is circular or
 * dangling.
 */
#include "part_generator.h"

#include <array>
#include <random>
#include <stdexcept>

namespace bench {
namespace {

// layoutNamed and layoutName convert between index and enumerator by cast, so the order here must
// follow the enumerators' values. The shape names below are bound in the same way.
constexpr std::array<std::string_view, 3> kLayoutNames = {"renamed", "half-in-place",
                                                          "some-refused"};
constexpr std::array<std::string_view, 6> kOtherPrefixes = {"length", "width",  "depth",
                                                            "angle",  "offset", "radius"};
constexpr std::array<std::string_view, 2> kShapeNames = {"chain", "realistic"};
constexpr std::array<std::string_view, 3> kUnits = {"mm", "deg", "kg"};
constexpr std::size_t kRefusedEvery = 20;

// Candidate names: those not in place take numbers from `count` up, which no target reaches.
std::vector<std::string> candidateNames(const PartSpec& wanted) {
  std::mt19937 random(wanted.seed);
  std::vector<std::string> names;
  names.reserve(wanted.candidates);
  for (std::size_t j = 0; j < wanted.candidates; ++j) {
    bool inPlace = wanted.layout == CandidateLayout::half_in_place && (random() & 1u) != 0;
    // Of 4 candidates, number 1 is p1 in place and p5 otherwise. The two ranges, 0 to 3 and 4 to
    // 7, do not overlap, so the names stay unique.
    names.push_back("p" + std::to_string(inPlace ? j : wanted.candidates + j));
  }
  return names;
}

// Expression 5 becomes names[4] * 2 + names[2]. Seen from the other end, expression k, from 2 up,
// is referred to by k + 1, 2k and 2k + 1 where those exist; the rename benchmark checks exactly
// these three.
void appendChainFormula(std::string& text, const std::vector<std::string>& names, std::size_t i) {
  if (i == 0) {
    text += "25.4";
    return;
  }
  text += names[i - 1];
  text += " * 2";
  if (i >= 2) {
    text += " + ";
    text += names[i / 2];
  }
}

void appendChainPart(std::string& text, const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i % 4 == 1) text += "[mm] ";
    text += names[i];
    text += " = ";
    appendChainFormula(text, names, i);
    if (i % 10 == 3) text += " // checked";
    text += '\n';
  }
}

void appendRealisticPart(std::string& text, const std::vector<std::string>& names,
                         const std::vector<bool>& isCandidate, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::optional<std::size_t> latestCandidate;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i % 100 == 50) text += "\n";
    if (i % 250 == 0) text += "// Section " + std::to_string(i / 250 + 1) + "\n";
    if (i % 3 == 1) text += "[" + std::string(kUnits[i / 3 % kUnits.size()]) + "] ";
    text += names[i];
    text += " = ";
    if (i == 0) {
      text += "25.4";
    } else {
      // The remainder keeps the pick below i. Index 0 has its own branch above, as nothing
      // precedes it and the remainder would divide by zero.
      text += names[random() % i];
      text += i % 2 ? " * 2" : " + 1.5";
      // The first formula after a candidate refers to it, and every 50th to the latest one.
      bool refersToCandidate = latestCandidate && (*latestCandidate == i - 1 || i % 50 == 0);
      if (refersToCandidate) {
        text += " + ";
        text += names[*latestCandidate];
      }
      if (i % 17 == 5) text += " + ug_length(\"p" + std::to_string(i % 90) + " bolt\")";
    }
    if (i % 10 == 3) text += " // checked";
    text += '\n';
    // Set after the formula is written, so a candidate never refers to itself.
    if (isCandidate[i]) latestCandidate = i;
  }
}

}  // namespace

std::optional<PartShape> shapeNamed(std::string_view name) {
  for (std::size_t i = 0; i < kShapeNames.size(); ++i) {
    if (kShapeNames[i] == name) return static_cast<PartShape>(i);
  }
  return std::nullopt;
}

std::string_view shapeName(PartShape shape) { return kShapeNames[static_cast<std::size_t>(shape)]; }

std::optional<CandidateLayout> layoutNamed(std::string_view name) {
  for (std::size_t i = 0; i < kLayoutNames.size(); ++i) {
    if (kLayoutNames[i] == name) return static_cast<CandidateLayout>(i);
  }
  return std::nullopt;
}

std::string_view layoutName(CandidateLayout layout) {
  return kLayoutNames[static_cast<std::size_t>(layout)];
}

GeneratedPart generatePart(const PartSpec& wanted) {
  if (wanted.candidates > wanted.expressions) {
    throw std::invalid_argument("more candidates (" + std::to_string(wanted.candidates) +
                                ") than expressions (" + std::to_string(wanted.expressions) + ")");
  }
  GeneratedPart part;
  part.candidates = candidateNames(wanted);
  if (wanted.layout == CandidateLayout::some_refused) {
    // Starts at index 19, so 50 candidates give refusals at 19 and 39, and fewer than 20 give
    // none.
    for (std::size_t j = kRefusedEvery - 1; j < wanted.candidates; j += kRefusedEvery) {
      part.refused.push_back(part.candidates[j]);
    }
  }

  std::vector<std::string> names(wanted.expressions);
  std::vector<bool> isCandidate(wanted.expressions);
  // With 10 expressions and 3 candidates the places are 0, 3 and 6. Having no more candidates than
  // expressions keeps the places distinct; of two at one place, the second would wait for an index
  // already passed. Testing the bound first also avoids dividing by zero candidates.
  std::size_t nextCandidate = 0;
  for (std::size_t i = 0; i < wanted.expressions; ++i) {
    // Candidate j stands at expression j * expressions / candidates.
    isCandidate[i] = nextCandidate < wanted.candidates &&
                     nextCandidate * wanted.expressions / wanted.candidates == i;
    names[i] = isCandidate[i] ? part.candidates[nextCandidate++]
                              : std::string(kOtherPrefixes[i % kOtherPrefixes.size()]) + "_" +
                                    std::to_string(i);
  }

  std::string& text = part.text;
  text.reserve(wanted.expressions * 48);
  text += "// Generated part: " + std::to_string(wanted.expressions) + " expressions, " +
          std::to_string(wanted.candidates) + " candidates, layout " +
          std::string(layoutName(wanted.layout)) + ", seed " + std::to_string(wanted.seed);
  if (wanted.shape != PartShape::chain) text += ", shape " + std::string(shapeName(wanted.shape));
  text += "\n";
  if (wanted.shape == PartShape::chain) {
    appendChainPart(text, names);
  } else {
    appendRealisticPart(text, names, isCandidate, wanted.seed);
  }
  return part;
}

}  // namespace bench
