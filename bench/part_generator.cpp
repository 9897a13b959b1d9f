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
std::vector<std::string> candidateNames(const PartSpec& wanted) {
  std::mt19937 random(wanted.seed);
  std::vector<std::string> names;
  names.reserve(wanted.candidates);
  for (std::size_t j = 0; j < wanted.candidates; ++j) {
    bool inPlace = wanted.layout == CandidateLayout::half_in_place && (random() & 1u) != 0;
    names.push_back("p" + std::to_string(inPlace ? j : wanted.candidates + j));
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

GeneratedPart generatePart(const PartSpec& wanted) {
  if (wanted.candidates > wanted.expressions) {
    throw std::invalid_argument("more candidates (" + std::to_string(wanted.candidates) +
                                ") than expressions (" + std::to_string(wanted.expressions) + ")");
  }
  GeneratedPart part;
  part.candidates = candidateNames(wanted);
  if (wanted.layout == CandidateLayout::some_refused) {
    for (std::size_t j = kRefusedEvery - 1; j < wanted.candidates; j += kRefusedEvery) {
      part.refused.push_back(part.candidates[j]);
    }
  }

  std::vector<std::string> names(wanted.expressions);
  std::size_t nextCandidate = 0;
  for (std::size_t i = 0; i < wanted.expressions; ++i) {
    // Candidate j stands at expression j * expressions / candidates.
    bool isCandidate = nextCandidate < wanted.candidates &&
                       nextCandidate * wanted.expressions / wanted.candidates == i;
    names[i] = isCandidate ? part.candidates[nextCandidate++]
                           : std::string(kOtherPrefixes[i % kOtherPrefixes.size()]) + "_" +
                                 std::to_string(i);
  }

  std::string& text = part.text;
  text.reserve(wanted.expressions * 40);
  text += "// Generated part: " + std::to_string(wanted.expressions) + " expressions, " +
          std::to_string(wanted.candidates) + " candidates, layout " +
          std::string(layoutName(wanted.layout)) + ", seed " + std::to_string(wanted.seed) + "\n";
  for (std::size_t i = 0; i < wanted.expressions; ++i) {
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
