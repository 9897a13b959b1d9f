#include "part_generator.h"

#include <array>
#include <random>
#include <stdexcept>

namespace bench {
namespace {

constexpr std::array<std::string_view, 3> kLayoutNames = {"renamed", "half-in-place",
                                                          "some-refused"};
constexpr std::array<std::string_view, 6> kOtherPrefixes = {"length", "width",  "depth",
                                                            "angle",  "offset", "radius"};
constexpr std::size_t kRefusedEvery = 20;

// Candidate names: those not in place take numbers from `count` up, which no target reaches.
std::vector<std::string> candidateNames(const PartSpec& spec) {
  std::mt19937 random(spec.seed);
  std::vector<std::string> names;
  names.reserve(spec.candidates);
  for (std::size_t j = 0; j < spec.candidates; ++j) {
    bool inPlace = spec.layout == CandidateLayout::half_in_place && (random() & 1u) != 0;
    names.push_back("p" + std::to_string(inPlace ? j : spec.candidates + j));
  }
  return names;
}

}  // namespace

std::optional<CandidateLayout> layoutNamed(std::string_view name) {
  for (std::size_t i = 0; i < kLayoutNames.size(); ++i) {
    if (kLayoutNames[i] == name) return static_cast<CandidateLayout>(i);
  }
  return std::nullopt;
}

std::string_view layoutName(CandidateLayout layout) {
  return kLayoutNames[static_cast<std::size_t>(layout)];
}

GeneratedPart generatePart(const PartSpec& spec) {
  if (spec.candidates > spec.expressions) {
    throw std::invalid_argument("more candidates (" + std::to_string(spec.candidates) +
                                ") than expressions (" + std::to_string(spec.expressions) + ")");
  }
  GeneratedPart part;
  part.candidates = candidateNames(spec);
  if (spec.layout == CandidateLayout::some_refused) {
    for (std::size_t j = kRefusedEvery - 1; j < spec.candidates; j += kRefusedEvery) {
      part.refused.push_back(part.candidates[j]);
    }
  }

  std::vector<std::string> names(spec.expressions);
  std::size_t nextCandidate = 0;
  for (std::size_t i = 0; i < spec.expressions; ++i) {
    // Candidate j stands at expression j * expressions / candidates.
    bool isCandidate =
        nextCandidate < spec.candidates && nextCandidate * spec.expressions / spec.candidates == i;
    names[i] = isCandidate ? part.candidates[nextCandidate++]
                           : std::string(kOtherPrefixes[i % kOtherPrefixes.size()]) + "_" +
                                 std::to_string(i);
  }

  std::string& text = part.text;
  text.reserve(spec.expressions * 40);
  text += "// Generated part: " + std::to_string(spec.expressions) + " expressions, " +
          std::to_string(spec.candidates) + " candidates, layout " +
          std::string(layoutName(spec.layout)) + ", seed " + std::to_string(spec.seed) + "\n";
  for (std::size_t i = 0; i < spec.expressions; ++i) {
    if (i % 4 == 1) text += "[mm] ";
    text += names[i];
    text += " = ";
    if (i == 0) {
      text += "25.4";
    } else {
      text += names[i - 1];
      text += " * 2";
      if (i >= 2) {
        text += " + ";
        text += names[i / 2];
      }
    }
    if (i % 10 == 3) text += " // checked";
    text += '\n';
  }
  return part;
}

}  // namespace bench
