/*
 * Runs the whole renumbering pass against a simulated session and compares what it leaves behind:
 * standard output, the listing window, the names in the part and the number of model updates. A
 * table of worked examples drives one parameterised test; separate tests cover read counts, host
 * refusals, faults and a missing work part. The session is arranged first and the capture of
 * standard output started next, because the pass prints as it runs.
 */
#include "renumber_pass.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "renaming_oracle.h"
#include "session_fixture.h"
#include "ug_exception.h"

namespace tarnwick {
namespace {

using standin::Operation;

// Spelled out here rather than shared with the pass, so a changed banner fails the tests.
const std::string kBanner =
    "\nBrennholt\nwww.brennholt.example\n====================================\n"
    "====================================";
const std::string kSeparator(testing::kCandidatesEnd);

// The text processError adds to the listing for a locked expression; it follows the rename line,
// which is written before setLHS is tried.
std::string lockedReport(const std::string& name, const std::string& target) {
  return "\n*** Error 1002: cannot rename " + name + " to " + target + ": the expression is locked";
}

struct PassCase {
  const char* title;
  std::vector<std::string> names;  // the work part's expressions, in the host's order
  std::set<std::string> refused;   // expressions the host will not rename
  std::string standardOutput;
  std::string listingAfterBanner;
  std::vector<std::string> namesAfter;

  // googletest finds this by argument-dependent lookup and prints the title in its messages
  // instead of the raw bytes of the struct.
  friend void PrintTo(const PassCase& c, std::ostream* out) { *out << c.title; }
};

// The plain TEST_F tests below share this class but get no parameter, so GetParam() must stay in
// the TEST_P body.
class RenumberPass : public standin::testing::SessionTest,
                     public ::testing::WithParamInterface<PassCase> {};

TEST_P(RenumberPass, RenamesReportsAndUpdates) {
  const PassCase& c = GetParam();
  tag_t part = model.addPart("work");
  for (const std::string& name : c.names) {
    tag_t expression = model.addExpression(part, name, "1");
    if (c.refused.count(name)) model.setLocked(expression, true);
  }
  model.setWorkPart(part);

  ::testing::internal::CaptureStdout();
  renumberExpressions();
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.standardOutput);
  EXPECT_EQ(model.listing(), kBanner + c.listingAfterBanner);
  EXPECT_EQ(namesOf(part), c.namesAfter);
  EXPECT_EQ(model.modelUpdates(), 1);
  EXPECT_EQ(model.outstandingArrays(), 0u);
}

// TakenTargetKeepsItsName step by step: p0 is free, so p2 becomes p0. p1 is held by the third
// candidate, which leaves the list with its name, and one number is kept. The next number is 1
// handled + 1 kept = 2; p2 was freed by the first rename, so p5 becomes p2. In
// UpperCaseNameIsNoHolder, P0 is no candidate, so the case-blind search does not meet it and p5
// takes p0.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, RenumberPass,
    ::testing::Values(
        PassCase{"TakenTargetKeepsItsName",
                 {"p2", "p5", "p1", "length"},
                 {},
                 "\np2\np5\np1" + kSeparator,
                 "\nRenaming p2==p0\nRenaming p5==p2",
                 {"p0", "p2", "p1", "length"}},
        PassCase{"AllInReverse", {"p1", "p0"}, {}, "\np1\np0" + kSeparator, "", {"p1", "p0"}},
        PassCase{"InPlaceThenGap",
                 {"p0", "p1", "p7"},
                 {},
                 "\np0\np1\np7" + kSeparator,
                 "\nRenaming p7==p2",
                 {"p0", "p1", "p2"}},
        PassCase{"NoCandidates", {"length", "width"}, {}, kSeparator, "", {"length", "width"}},
        PassCase{"EmptyPart", {}, {}, kSeparator, "", {}},
        PassCase{
            "RefusedNumberIsUsedUp",
            {"p3", "p4", "p5"},
            {"p4"},
            "\np3\np4\np5" + kSeparator,
            "\nRenaming p3==p0\nRenaming p4==p1" + lockedReport("p4", "p1") + "\nRenaming p5==p2",
            {"p0", "p4", "p2"}},
        PassCase{"SelectionRule",
                 {"pa1", "P17", "p'", "", "p17", "x12", "pab", "p", "p1_x"},
                 {},
                 "\npa1\np'\np17\np1_x" + kSeparator,
                 "\nRenaming pa1==p0\nRenaming p'==p1\nRenaming p17==p2\nRenaming p1_x==p3",
                 {"p0", "P17", "p1", "", "p2", "x12", "pab", "p", "p3"}},
        PassCase{"UpperCaseNameIsNoHolder",
                 {"P0", "p5"},
                 {},
                 "\np5" + kSeparator,
                 "\nRenaming p5==p0",
                 {"P0", "p0"}},
        PassCase{"NamesArePrintedLiterally",
                 {"p1%s%n", "p0"},
                 {},
                 "\np1%s%n\np0" + kSeparator,
                 "\nRenaming p1%s%n==p1",
                 {"p1", "p0"}}),
    [](const auto& info) { return std::string(info.param.title); });

TEST_F(RenumberPass, ReadsEveryNameAfreshForEachTry) {
  // Candidates p9 p8 p7: three tries read 3 + 2 + 1 names, after one read each for
  // selection, one each for standard output and one per rename line.
  workPartWith({"p9", "p8", "p7"});
  ::testing::internal::CaptureStdout();
  renumberExpressions();
  ::testing::internal::GetCapturedStdout();
  // No target is held, so each search runs through all candidates left, and the total is 15.
  // Caching a name or dropping a read changes it.
  EXPECT_EQ(model.calls(Operation::UgExpression_getLHS), 3 + 3 + (3 + 2 + 1) + 3);
}

TEST_F(RenumberPass, HostRefusingATargetHeldBehindTheWalksEndIsReported) {
  // The walk ends at the tag that is no expression, so p0 is no candidate and not compared:
  // the host refuses the rename of p5 to the name it already holds.
  tag_t part = workPartWith({"p5"});
  model.appendToExpressionList(part, model.addObject(part, 3));
  model.appendToExpressionList(part, model.addExpression(part, "p0", "1"));
  ::testing::internal::CaptureStdout();
  renumberExpressions();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\np5" + kSeparator);
  EXPECT_EQ(model.listing(), kBanner +
                                 "\nRenaming p5==p0\n*** Error 1004: cannot rename p5 to p0: part "
                                 "work already has an expression of that name");
  EXPECT_EQ(namesOf(part), (std::vector<std::string>{"p5", "p0"}));
  // The refusal is caught within the rename, so the pass still reaches its update.
  EXPECT_EQ(model.modelUpdates(), 1);
}

TEST_F(RenumberPass, FailedEnumerationLeavesThePassBeforeAnyOutput) {
  workPartWith({"p3"});
  model.addFault(Operation::UF_MODL_ask_exps_of_part, 1, standin::FaultKind::code);
  ::testing::internal::CaptureStdout();
  // The throw comes from collecting the candidates, ahead of the first print and the banner.
  EXPECT_THROW(renumberExpressions(), UgException);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(model.listing(), "");
  EXPECT_EQ(model.modelUpdates(), 0);
}

TEST_F(RenumberPass, FailureAfterARenameKeepsItAndSkipsTheUpdate) {
  tag_t part = workPartWith({"p4", "p5"});
  // Reads: 2 for selection, 2 for standard output, 2 comparisons and p4's rename line,
  // 1 comparison, then the 9th, p5's rename line, runs out of memory outside the handler.
  model.addFault(Operation::UgExpression_getLHS, 9, standin::FaultKind::nomem);
  ::testing::internal::CaptureStdout();
  // renameAndReport catches UgException alone, so bad_alloc leaves the pass.
  EXPECT_THROW(renumberExpressions(), std::bad_alloc);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(namesOf(part), (std::vector<std::string>{"p0", "p5"}));
  // p5 has no line: its name is read to build the line, before anything is written.
  EXPECT_EQ(model.listing(), kBanner + "\nRenaming p4==p0");
  EXPECT_EQ(model.modelUpdates(), 0);
}

// With a null work part the candidate list is empty, but the separator, the banner and the update
// still follow.
TEST_F(RenumberPass, NoWorkPartMeansNoCandidates) {
  model.addPart("loaded");  // loaded, but not the work part
  ::testing::internal::CaptureStdout();
  renumberExpressions();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kSeparator);
  EXPECT_EQ(model.calls(Operation::UF_MODL_ask_exps_of_part), 0);
  EXPECT_EQ(model.modelUpdates(), 1);
}

}  // namespace
}  // namespace tarnwick
