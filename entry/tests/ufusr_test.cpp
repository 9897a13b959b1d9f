#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "afx.h"
#include "renaming_oracle.h"
#include "session_fixture.h"

extern "C" void ufusr(char* param, int* retcode, int param_len);

namespace {

using standin::Operation;
using tarnwick::testing::kActivePartRequired;
using tarnwick::testing::kBarrierLine;
using tarnwick::testing::kCandidatesEnd;

// A 32-bit Windows host built by another compiler keeps its threads' stacks aligned to 4
// bytes only, and calls in so.
void callUfusr(char* param, int* retcode, [[maybe_unused]] unsigned stackOffset) {
#if defined(__i386__)
  asm volatile(
      "mov %%esp, %%esi\n\t"
      "and $-16, %%esp\n\t"
      "sub %%ecx, %%esp\n\t"
      "sub $4, %%esp\n\t"
      "push $0\n\t"
      "push %%eax\n\t"
      "push %%edi\n\t"
      "call *%%ebx\n\t"
      "mov %%esi, %%esp"
      : "+a"(retcode), "+c"(stackOffset)
      : "b"(&ufusr), "D"(param)
      : "edx", "esi", "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6",
        "xmm7", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)");
#else
  ufusr(param, retcode, 0);
#endif
}

class UfusrTest : public standin::testing::SessionTest {
 protected:
  struct Run {
    std::string standardOutput;
    std::string standardError;
  };

  // Calls ufusr as the host does and checks what must hold on every path; on 32-bit x86 with
  // the stack pointer `stackOffset` bytes past a 16-byte boundary at the call.
  Run call(unsigned stackOffset = 0) {
    char param[] = "untouched";
    int retcode = 4711;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    callUfusr(param, &retcode, stackOffset);
    std::fflush(stdout);
    std::fflush(stderr);
    Run run{::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
    EXPECT_EQ(retcode, 4711);
    EXPECT_STREQ(param, "untouched");
    EXPECT_EQ(model.outstandingArrays(), 0u);
    return run;
  }
};

TEST_F(UfusrTest, OpensAndEndsTheSessionAroundThePass) {
  workPartWith({"p3"});
  Run run = call();
  EXPECT_EQ(run.standardOutput, "\np3" + std::string(kCandidatesEnd));
  EXPECT_EQ(run.standardError, "");
  EXPECT_EQ(model.calls(Operation::UF_initialize), 1);
  EXPECT_EQ(model.calls(Operation::UF_terminate), 1);
  EXPECT_EQ(model.modelUpdates(), 1);
  EXPECT_FALSE(model.sessionActive());
}

TEST_F(UfusrTest, SessionAlreadyActiveIsNotOpenedButStillEnded) {
  workPartWith({"p3"});
  model.setSessionActive(true);
  call();
  EXPECT_EQ(model.calls(Operation::UF_initialize), 0);
  EXPECT_EQ(model.calls(Operation::UF_terminate), 1);
  EXPECT_EQ(model.modelUpdates(), 1);
}

TEST_F(UfusrTest, SessionThatCannotBeOpenedEndsTheCallAtOnce) {
  workPartWith({"p3"});
  model.setInitializeLeavesInactive(true);
  Run run = call();
  EXPECT_EQ(run.standardOutput, "");
  EXPECT_EQ(model.calls(Operation::UF_initialize), 1);
  // Asked once before UF_initialize and once after it. The second answer, still inactive, ends the
  // call before the displayed part is asked for, and a session that did not open is not
  // terminated.
  EXPECT_EQ(model.calls(Operation::UF_is_initialized), 2);
  EXPECT_EQ(model.calls(Operation::UF_PART_ask_display_part), 0);
  EXPECT_EQ(model.calls(Operation::UF_terminate), 0);
  EXPECT_EQ(model.calls(Operation::UgExpression_getLHS), 0);
}

TEST_F(UfusrTest, NoDisplayedPartShowsTheMessageBoxOnly) {
  workPartWith({"p3"});
  model.setDisplayPart(NULL_TAG);
  Run run = call();
  ASSERT_EQ(standin::afx::messageBoxes().size(), 1u);
  const auto& box = standin::afx::messageBoxes()[0];
  EXPECT_EQ(box.text, kActivePartRequired);
  EXPECT_EQ(box.type, 0u);
  EXPECT_EQ(box.helpContext, 0u);
  EXPECT_EQ(box.currentModule, "tarnwick");
  EXPECT_EQ(run.standardOutput, "");
  EXPECT_EQ(model.calls(Operation::UgSession_getWorkPart), 0);
  EXPECT_EQ(model.calls(Operation::UgExpression_getLHS), 0);
  EXPECT_EQ(model.calls(Operation::UF_terminate), 1);
}

TEST_F(UfusrTest, FailureLeavingThePassIsReportedOnceAndTheSessionEnded) {
  for (auto kind : {standin::FaultKind::exception, standin::FaultKind::nomem}) {
    // The assertions below expect the counts of a single run, so the second kind of failure needs
    // a fresh model.
    model.reset();
    workPartWith({"p3", "p4"});
    // The second name read comes before the candidates are printed, hence the empty standard
    // output.
    model.addFault(Operation::UgExpression_getLHS, 2, kind);  // during selection
    Run run = call();
    EXPECT_EQ(run.standardError, kBarrierLine);
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_EQ(model.calls(Operation::UF_terminate), 1);
    EXPECT_EQ(model.modelUpdates(), 0);
    EXPECT_FALSE(model.sessionActive());
  }
}

TEST_F(UfusrTest, RefusedRenameIsHandledInsideThePass) {
  tag_t part = workPartWith({"p3", "p4"});
  model.setLocked(model.findExpression(part, "p3").value(), true);
  Run run = call();
  EXPECT_EQ(run.standardError, "");
  EXPECT_NE(model.listing().find("\nRenaming p3==p0\n*** Error"), std::string::npos);
  EXPECT_EQ(namesOf(part), (std::vector<std::string>{"p3", "p1"}));
  EXPECT_EQ(model.modelUpdates(), 1);
}

#if defined(__i386__)
// The pass keeps sixteen bytes at a time on the stack (the scans of names and formulas, the
// tracking of references): from every stack a host may call in with it renumbers the same.
TEST_F(UfusrTest, RenumbersTheSameFromAStackAlignedToFourBytesOnly) {
  for (unsigned offset : {0u, 4u, 8u, 12u}) {
    model.reset();
    tag_t part = model.addPart("work");
    model.addExpression(part, "p3", "1");
    // Formulas of each length the scans take in lanes: up to 15 bytes, up to 32, up to 64.
    tag_t width = model.addExpression(part, "width", "p3 * 2.5");
    tag_t depth = model.addExpression(part, "depth", "p3 + p4 // from p3 and p4");
    tag_t length =
        model.addExpression(part, "length", "p3*2 + p4/3 - width*depth + sqrt(p3) + \"p3\"");
    model.addExpression(part, "p4", "width - 1");
    model.setWorkPart(part);
    model.setDisplayPart(part);
    Run run = call(offset);
    EXPECT_EQ(run.standardError, "") << "offset " << offset;
    EXPECT_EQ(namesOf(part), (std::vector<std::string>{"p0", "width", "depth", "length", "p1"}))
        << offset;
    EXPECT_EQ(model.expressionFormula(width), "p0 * 2.5") << offset;
    EXPECT_EQ(model.expressionFormula(depth), "p0 + p1 // from p3 and p4") << offset;
    EXPECT_EQ(model.expressionFormula(length), "p0*2 + p1/3 - width*depth + sqrt(p0) + \"p3\"")
        << offset;
  }
}
#endif

// The host calls of whole runs, in order, written out from the rules rather than taken from
// a run: when names are read, when arrays are released, where the listing is opened.
class UfusrCallOrderTest : public UfusrTest {
 protected:
  std::vector<Operation> trace;
  // Host calls made before record() are not in the trace, so the tests build the part first.
  void record() {
    model.setCallObserver([this](Operation operation) { trace.push_back(operation); });
  }
};

using Calls = std::vector<Operation>;
Calls operator+(Calls left, const Calls& right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}
Calls times(int n, const Calls& calls) {
  Calls repeated;
  for (int i = 0; i < n; ++i) repeated = repeated + calls;
  return repeated;
}

const Calls kOpening = {Operation::UF_is_initialized,     Operation::UF_initialize,
                        Operation::UF_is_initialized,     Operation::UF_PART_ask_display_part,
                        Operation::UgSession_getWorkPart, Operation::UgObject_askOwningPart};
// Constants in one file are initialized in the order they stand in, so the pieces must stay above
// kSelectListRenumber, which is joined from them at start-up.
const Calls kReadName = {Operation::UgExpression_getLHS};
const Calls kFind = {Operation::UgObject_find};
const Calls kStep = {Operation::UgExpression_askObjectType};
const Calls kBanner = {Operation::UF_UI_open_listing_window, Operation::UF_UI_write_listing_window};
// The line is written before the rename is tried, which is why a refused rename still has one.
const Calls kRename = {Operation::UF_UI_open_listing_window, Operation::UgExpression_getLHS,
                       Operation::UF_UI_write_listing_window, Operation::UgExpression_setLHS};
const Calls kClosing = {Operation::UF_MODL_update, Operation::UF_terminate};
// Candidates p2 p5 p1 and the name length: 4 selection reads, 3 printed, then target p0
// compares 3 names and renames p2, target p1 compares 2 and finds p1, target p2 compares 1
// and renames p5.
const Calls kSelectListRenumber = times(4, kReadName) + times(3, kReadName) + kBanner +
                                  times(3, kReadName) + kRename + times(2, kReadName) + kReadName +
                                  kRename;

TEST_F(UfusrCallOrderTest, ListedExpressions) {
  workPartWith({"p2", "p5", "p1", "length"});
  record();
  call();
  // Four expressions give four finds: the first closes this sequence, the other three follow a
  // kStep each, and a last kStep without a find meets the end of the list. UF_free stands before
  // the first find, so the array is not held while objects are looked up.
  Calls listing = {Operation::UgExpression_askObjectType,
                   Operation::UgObject_getTag,
                   Operation::UF_MODL_ask_exps_of_part,
                   Operation::UgException_throwOnFailure,
                   Operation::UF_free,
                   Operation::UgObject_find};
  EXPECT_EQ(trace,
            kOpening + listing + times(3, kStep + kFind) + kStep + kSelectListRenumber + kClosing);
}

TEST_F(UfusrCallOrderTest, CycledExpressions) {
  constexpr int kCycledType = 7;
  model.setExpressionType(kCycledType);
  tag_t part = workPartWith({"p2"});
  // It has the expression type but is no expression: the walk finds it and goes on without reading
  // its name, so selection still makes four reads.
  model.addObject(part, kCycledType);  // skipped
  for (const char* name : {"p5", "p1", "length"}) model.addExpression(part, name, "1");
  record();
  call();
  Calls cycle = {Operation::UgObject_getTag, Operation::UF_OBJ_cycle_objs_in_part,
                 Operation::UgException_throwOnFailure};
  Calls fromCurrent = kStep + Calls{Operation::UgObject_getTag};
  // After the other object the cycle goes on within the same step. There are therefore five finds
  // but four uses of fromCurrent: one each for p5, p1, length and the end.
  Calls walk = kStep + cycle + kFind +                        // p2
               fromCurrent + cycle + kFind + cycle + kFind +  // the other object, then p5
               times(2, fromCurrent + cycle + kFind) +        // p1, length
               fromCurrent + cycle;                           // the end
  EXPECT_EQ(trace, kOpening + walk + kSelectListRenumber + kClosing);
}

// The library's module state is current during every host call and while the message box is
// shown, and the caller's state is back afterwards on every way out.
class UfusrModuleStateTest : public UfusrTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UfusrModuleStateTest, IsTheLibrarysForTheWholeCall) {
  std::string path = GetParam();
  tag_t part = workPartWith({"p3", "p4"});
  // The path "pass" matches none of these conditions and runs without a disturbance.
  if (path == "no display") model.setDisplayPart(NULL_TAG);
  if (path == "no session") model.setInitializeLeavesInactive(true);
  if (path == "failure")
    model.addFault(Operation::UgExpression_getLHS, 1, standin::FaultKind::exception);
  if (path == "refusal") model.setLocked(model.findExpression(part, "p3").value(), true);

  std::vector<std::string> modulesSeen;
  model.setCallObserver([&](Operation) {
    AFX_MODULE_STATE* current = AfxGetModuleState();
    // A missing state is recorded as "none", so it fails the comparison below instead of being
    // dereferenced.
    modulesSeen.push_back(current ? current->moduleName() : "none");
  });
  // Makes the test program's own state current for this scope, so that the check after call() can
  // tell whether ufusr put it back.
  AFX_MAINTAIN_STATE2 callersState(AfxGetStaticModuleState());
  call();
  EXPECT_EQ(AfxGetModuleState(), AfxGetStaticModuleState());
  // Without a recorded call the loop over modulesSeen would pass with nothing compared.
  ASSERT_FALSE(modulesSeen.empty());
  for (const std::string& module : modulesSeen) EXPECT_EQ(module, "tarnwick");
  for (const auto& box : standin::afx::messageBoxes()) EXPECT_EQ(box.currentModule, "tarnwick");
}

INSTANTIATE_TEST_SUITE_P(Paths, UfusrModuleStateTest,
                         ::testing::Values("pass", "no display", "no session", "failure",
                                           "refusal"),
                         [](const auto& info) {
                           std::string name = info.param;
                           // gtest takes only letters, digits and underscores in a parameter name,
                           // so "no display" becomes no_display.
                           for (char& c : name) c = c == ' ' ? '_' : c;
                           return name;
                         });

}  // namespace
