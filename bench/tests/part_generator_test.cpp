/*
 * Checks generated parts in two ways: by what the renumbering pass does to them and by their text.
 * The parameterized test loads a part into the host model, locks the candidates to be refused,
 * runs the pass and compares names and counts with what the layout promises. The two plain tests
 * pin the exact text of a small chain part and look for the kinds of line a realistic part must
 * hold.
 */
#include "part_generator.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "part_file.h"
#include "renumber_pass.h"
#include "session_fixture.h"

namespace bench {
namespace {

struct LayoutCase {
  CandidateLayout layout;
  // How many of the 60 candidates the layout lists as refused: with every 20th refused that makes
  // 3.
  std::size_t refused;
  PartShape shape;
};

class GeneratedLayout : public standin::testing::SessionTest,
                        public ::testing::WithParamInterface<LayoutCase> {};

// The pass leaves the candidate at position j named pj unless the host refused it, and renames
// exactly the candidates that were not in place.
TEST_P(GeneratedLayout, RenumbersAsTheLayoutPromises) {
  const std::size_t candidates = 60;
  GeneratedPart part = generatePart({200, candidates, GetParam().layout, 7, GetParam().shape});
  ASSERT_EQ(part.candidates.size(), candidates);
  ASSERT_EQ(part.refused.size(), GetParam().refused);

  ufhost::PartFile file = ufhost::PartFile::parse(part.text, "generated.exp");
  tag_t work = file.load(model, "generated");
  EXPECT_EQ(file.expressionCount(), 200u);
  model.setWorkPart(work);
  model.setDisplayPart(work);
  // Tags are looked up before the pass, while the generated names still find their expressions;
  // afterwards only the tag leads back to the candidate.
  std::vector<tag_t> tags;
  for (const std::string& name : part.candidates) tags.push_back(*model.findExpression(work, name));
  for (const std::string& name : part.refused)
    model.setLocked(*model.findExpression(work, name), true);

  tarnwick::renumberExpressions();

  std::size_t inPlace = 0;
  for (std::size_t j = 0; j < candidates; ++j) {
    std::string due = "p" + std::to_string(j);
    bool refused = std::find(part.refused.begin(), part.refused.end(), part.candidates[j]) !=
                   part.refused.end();
    // Counted from the generated names, not from the host, so it tells how many candidates needed
    // no rename before the pass ran.
    inPlace += part.candidates[j] == due;
    EXPECT_EQ(model.expressionName(tags[j]), refused ? part.candidates[j] : due)
        << "candidate " << j;
  }
  // A candidate in place or refused makes no rename: for some_refused that leaves 60 - 0 - 3 = 57.
  EXPECT_EQ(model.renames().size(), candidates - inPlace - part.refused.size());
  EXPECT_EQ(model.refusals().size(), part.refused.size());
  if (GetParam().layout == CandidateLayout::half_in_place) {
    // With 60 candidates the count must lie between 16 and 44, since about half is all the layout
    // promises.
    EXPECT_GT(inPlace, candidates / 4);
    EXPECT_LT(inPlace, candidates * 3 / 4);
  } else {
    EXPECT_EQ(inPlace, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, GeneratedLayout,
    ::testing::Values(LayoutCase{CandidateLayout::renamed, 0, PartShape::chain},
                      LayoutCase{CandidateLayout::half_in_place, 0, PartShape::chain},
                      LayoutCase{CandidateLayout::some_refused, 3, PartShape::chain},
                      LayoutCase{CandidateLayout::renamed, 0, PartShape::realistic},
                      LayoutCase{CandidateLayout::half_in_place, 0, PartShape::realistic}),
    [](const auto& info) {
      std::string name = std::string(layoutName(info.param.layout)) + "_" +
                         std::string(shapeName(info.param.shape));
      // GoogleTest accepts only letters, digits and underscores in the name of a parameterized
      // case, so hyphens have to go.
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST(GeneratedPartText, EveryExpressionButTheFirstRefersToEarlierOnes) {
  GeneratedPart part = generatePart({5, 1, CandidateLayout::renamed, 1});
  // Shows the chain rule at work: expression 4 refers to 3 and to 4 / 2 = 2, while for expression
  // 2 both references fall on expression 1.
  EXPECT_EQ(part.text,
            "// Generated part: 5 expressions, 1 candidates, layout renamed, seed 1\n"
            "p1 = 25.4\n"
            "[mm] width_1 = p1 * 2\n"
            "depth_2 = width_1 * 2 + width_1\n"
            "angle_3 = depth_2 * 2 + width_1 // checked\n"
            "offset_4 = angle_3 * 2 + depth_2\n");
  EXPECT_THROW(generatePart({5, 6, CandidateLayout::renamed, 1}), std::invalid_argument);
}

// A realistic part holds every kind of line and formula a part drawn by hand does, and its
// candidates are referred to by later formulas, so that renaming one rewrites them.
TEST(GeneratedPartText, ARealisticPartHoldsEveryKindOfLine) {
  GeneratedPart part = generatePart({1000, 10, CandidateLayout::renamed, 3, PartShape::realistic});
  const std::string& text = part.text;
  EXPECT_NE(text.find("\n\n"), std::string::npos) << "a blank line";
  EXPECT_NE(text.find("\n// Section 2\n"), std::string::npos) << "a comment line";
  EXPECT_NE(text.find(" // checked\n"), std::string::npos) << "a comment after a formula";
  for (const char* unit : {"\n[mm] ", "\n[deg] ", "\n[kg] "}) {
    EXPECT_NE(text.find(unit), std::string::npos) << unit;
  }
  EXPECT_NE(text.find("ug_length(\"p"), std::string::npos) << "a call with a string";
  for (const std::string& candidate : part.candidates) {
    // The newline in the pattern makes the match end with the name; without it a search for p1
    // would also be met by p12.
    EXPECT_NE(text.find("+ " + candidate + "\n"), std::string::npos) << candidate;
  }
  ufhost::PartFile file = ufhost::PartFile::parse(text, "realistic.exp");
  standin::HostModel model;
  file.load(model, "realistic");
  EXPECT_EQ(file.expressionCount(), 1000u);
}

}  // namespace
}  // namespace bench
