// The user function as a whole survives every failing host call and every failing
// allocation on sessions that take each of its paths.
#include <gtest/gtest.h>

#include "fault_sweep.h"

// With C linkage the linker matches ufusr by name alone, so the parameters here have to agree by
// hand with the library's definition and with the UserFunction type.
extern "C" void ufusr(char* param, int* retcode, int param_len);

namespace tarnwick::testing {
namespace {

// No problems give an empty string, which is what the tests compare with; otherwise a failure
// prints the problems one to a line.
std::string listed(const std::vector<std::string>& problems) {
  std::string text;
  for (const std::string& problem : problems) text += "\n  " + problem;
  return text;
}

// In the first session the candidates are p2, p5, p1, p9_flange_thickness_mm, pa1 and p'. p2
// becomes p0, p1 keeps its name, p5 takes the freed p2, and the last three become p3, p4 and p5;
// length and P7 stay. In RefusedRename p3 becomes p0, the locked p4 uses up p1, and p5 becomes p2.
const SessionSpec kSessions[] = {
    {.title = "RenamesAndKeeps",
     .workPart = {{"p2", "10"},
                  {"length", "p1 + p5 + p2"},
                  {"p5", "p2 * 2"},
                  {"p1", "p2 + p5"},
                  {"p9_flange_thickness_mm", "p5 / 4 + length"},
                  {"P7", "p9_flange_thickness_mm + 1"},
                  {"pa1", "3"},
                  {"p'", "pa1 * p9_flange_thickness_mm"}},
     .otherPart = {{"p3", "1"}, {"p0", "p3 + 2"}}},
    {.title = "RefusedRename",
     .workPart =
         {{"p3", "1"}, {"p4", "p3 + 1", true}, {"p5", "p4 * 2"}, {"width", "p5 + p4 + p3"}}},
    {.title = "NoDisplayedPart", .workPart = {{"p2", "1"}, {"p5", "p2"}}, .displayed = false},
    {.title = "SessionAlreadyActive",
     .workPart = {{"p4", "1"}, {"p0", "p4 + 1"}, {"p7", "p0 * p4"}},
     .sessionActive = true},
    {.title = "SessionCannotOpen", .workPart = {{"p2", "1"}}, .initializeLeavesInactive = true},
    {.title = "CycledPastOtherObjects",
     .workPart = {{}, {"p6", "1"}, {}, {"p0", "p6"}, {"height", "p3"}, {}, {"p3", "p0 + p6"}},
     .expressionType = 0x20},
    {.title = "ListEndsAtAnObject", .workPart = {{"p5", "1"}, {"p1", "p5"}, {}, {"p2", "p1 + p5"}}},
    {.title = "LoadedPartsList",
     .workPart = {{"p2", "1"}, {"p5", "p2"}},
     .expressionType = standin::kPartListType,
     .otherPart = {{"p1", "1"}}},
    {.title = "PartWithoutExpressions"},
};

class FaultSweepTest : public ::testing::TestWithParam<SessionSpec> {};

TEST_P(FaultSweepTest, CleanCallFollowsTheRenamingRule) {
  FaultSweep sweep(ufusr, GetParam());
  EXPECT_EQ(listed(sweep.cleanRunProblems()), "");
}

TEST_P(FaultSweepTest, EveryFailingHostCallIsSurvived) {
  FaultSweep sweep(ufusr, GetParam());
  for (const Fault& fault : sweep.hostFaults()) {
    EXPECT_EQ(listed(sweep.problemsWith(fault)), "") << describe(fault);
  }
}

TEST_P(FaultSweepTest, EveryFailingAllocationIsSurvived) {
  if (!kAllocationFaultsReachLibraries) {
    GTEST_SKIP() << "a Windows DLL allocates through its own runtime, which the test program's "
                    "operator new does not replace; the sweep runs on native builds";
  }
  FaultSweep sweep(ufusr, GetParam());
  // SessionCannotOpen is the one entry exempt here. For the others a count of zero would leave the
  // loop below nothing to run, and the test would pass without one allocation having failed.
  if (GetParam().sessionActive || !GetParam().initializeLeavesInactive) {
    EXPECT_GT(sweep.cleanAllocations(), 0) << "a call that opens the session allocates";
  }
  for (const Fault& fault : sweep.allocationFaults()) {
    EXPECT_EQ(listed(sweep.problemsWith(fault)), "") << describe(fault);
  }
}

// gtest takes only letters, digits and underscores in these names and wants them unique, so titles
// must keep to that.
INSTANTIATE_TEST_SUITE_P(Sessions, FaultSweepTest, ::testing::ValuesIn(kSessions),
                         [](const auto& info) { return std::string(info.param.title); });

}  // namespace
}  // namespace tarnwick::testing
