/*
 * Runs a user function in a scripted session with at most one injected fault and compares what it
 * leaves behind with an oracle's prediction. The constructor makes a clean call, whose trace of
 * host calls and allocation sites then serves to list the possible faults and to place each one
 * among the renames. For a fault, call rebuilds the session and records an Observation,
 * expectationFor derives an Expectation, and compare returns the differences as text. Host model
 * and allocation counters are shared by the whole process, so a call must be compared before the
 * next one starts.
 */
#include "fault_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "afx_standin.h"
#include "uf.h"

namespace tarnwick::testing {
namespace {

using standin::FaultKind;
using standin::Operation;

using oracle::Attempt;
using oracle::PartState;

constexpr int kUnrelatedObjectType = 0x20;

// --- The session as the oracle sees it -------------------------------------------------

bool isExpression(const PartObject& object) { return !object.name.empty(); }

// Objects without a name are left out, so a position in the result is an index among expressions
// only; walkedExpressions numbers them the same way.
std::vector<oracle::Expression> expressionsOf(const std::vector<PartObject>& objects) {
  std::vector<oracle::Expression> expressions;
  for (const PartObject& object : objects) {
    if (isExpression(object)) expressions.push_back({object.name, object.formula, object.locked});
  }
  return expressions;
}

// The expressions the walk collects, in order, as indices among the part's expressions. A
// listing ends at its first object that is no expression, cycling passes over such objects,
// and the loaded parts are no expressions.
std::vector<std::size_t> walkedExpressions(const SessionSpec& setup) {
  std::vector<std::size_t> walked;
  if (setup.expressionType == standin::kPartListType) return walked;
  // Counts expressions, not objects. For a part holding a, an unnamed object and b, a listing
  // yields {0}, because it stops at the unnamed object, and cycling yields {0, 1}.
  std::size_t expression = 0;
  for (const PartObject& object : setup.workPart) {
    if (isExpression(object)) {
      walked.push_back(expression++);
    } else if (setup.expressionType == standin::kExpressionListType) {
      break;
    }
  }
  return walked;
}

// False only for a session that is inactive at the start and that initializing leaves inactive.
bool sessionOpens(const SessionSpec& setup) {
  return setup.sessionActive || !setup.initializeLeavesInactive;
}
bool reachesPass(const SessionSpec& setup) { return sessionOpens(setup) && setup.displayed; }

// The rename attempt the host fails on purpose; without a line when reading its name failed.
struct InjectedFailure {
  std::size_t attempt;
  bool lineWritten;
};

// The attempts the oracle plans for this session, none when the pass is not reached. The injected
// attempt is an index from 0; one beyond the planned attempts changes no line.
std::vector<Attempt> modelRenaming(const SessionSpec& setup,
                                   std::optional<InjectedFailure> injected) {
  if (!reachesPass(setup)) return {};
  std::optional<std::size_t> failed;
  if (injected) failed = injected->attempt;
  std::vector<Attempt> attempts =
      oracle::renamingOf(expressionsOf(setup.workPart), walkedExpressions(setup), failed).attempts;
  if (injected && injected->attempt < attempts.size())
    attempts[injected->attempt].lineWritten = injected->lineWritten;
  return attempts;
}

// The listing shows the candidates under the names the session was built with, so it does not
// depend on how the renames turn out.
std::string expectedStandardOutput(const SessionSpec& setup) {
  if (!reachesPass(setup)) return "";
  std::vector<oracle::Expression> expressions = expressionsOf(setup.workPart);
  std::vector<std::string> names;
  for (std::size_t i : oracle::renamingOf(expressions, walkedExpressions(setup)).candidates)
    names.push_back(expressions[i].name);
  return oracle::candidateListing(names);
}

// --- The session ----------------------------------------------------------------------

struct SessionParts {
  tag_t work;
  tag_t other;
};

// An unnamed object is placed where the walk will meet it: in the expression list when the walk
// goes by the list, otherwise as an object of the very type being cycled. In any other place it
// would not exercise the walk.
void addObjects(standin::HostModel& model, tag_t part, const SessionSpec& setup,
                const std::vector<PartObject>& objects) {
  for (const PartObject& object : objects) {
    if (isExpression(object)) {
      tag_t expression = model.addExpression(part, object.name, object.formula);
      if (object.locked) model.setLocked(expression, true);
    } else if (setup.expressionType == standin::kExpressionListType) {
      model.appendToExpressionList(part, model.addObject(part, kUnrelatedObjectType));
    } else {
      model.addObject(part, setup.expressionType);
    }
  }
}

SessionParts buildSession(const SessionSpec& setup) {
  standin::HostModel& model = standin::hostModel();
  // The model and the message boxes outlive a call, so both are reset first; otherwise names,
  // counts or boxes of the previous call would show up in the checks of this one.
  model.reset();
  standin::afx::reset();
  SessionParts parts{model.addPart("work"), model.addPart("other")};
  addObjects(model, parts.work, setup, setup.workPart);
  addObjects(model, parts.other, setup, setup.otherPart);
  model.addObject(parts.work, kUnrelatedObjectType);  // never met: neither listed nor of the type
  model.setWorkPart(parts.work);
  if (setup.displayed) model.setDisplayPart(parts.work);
  model.setExpressionType(setup.expressionType);
  model.setSessionActive(setup.sessionActive);
  model.setInitializeLeavesInactive(setup.initializeLeavesInactive);
  return parts;
}

// Names and formulas run in parallel, one of each per expression, in the order the host gives. The
// result compares directly with the states the oracle computes.
PartState stateInHost(const standin::HostModel& model, tag_t part) {
  PartState state;
  for (tag_t expression : model.expressionsOf(part)) {
    state.names.emplace_back(model.expressionName(expression));
    state.formulas.push_back(model.expressionFormula(expression));
  }
  return state;
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& start) {
  std::vector<std::string> lines;
  for (std::size_t begin = 0; begin <= text.size();) {
    // A last line without a newline ends at the end of the text. For "a\nb" the pieces are "a" and
    // "b", after which begin is 4, past the size of 3, and the loop stops.
    std::size_t end = std::min(text.find('\n', begin), text.size());
    std::string line = text.substr(begin, end - begin);
    if (line.rfind(start, 0) == 0) lines.push_back(line);
    begin = end + 1;
  }
  return lines;
}

template <typename T>
bool isPrefix(const std::vector<T>& prefix, const std::vector<T>& whole) {
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

template <typename T>
bool isSubsequence(const std::vector<T>& part, const std::vector<T>& whole) {
  // The search goes on behind the last match, so order and repeats count: {a, c} is found in {a,
  // b, c}, but {c, a} and {a, a} are not.
  auto next = whole.begin();
  for (const T& item : part) {
    next = std::find(next, whole.end(), item);
    if (next == whole.end()) return false;
    ++next;
  }
  return true;
}

std::string joined(const std::vector<std::string>& items) {
  std::string text = "[";
  for (const std::string& item : items) text += (text.size() > 1 ? ", " : "") + item;
  return text + "]";
}

std::string joined(const std::vector<standin::Rename>& renames) {
  std::vector<std::string> items;
  for (const auto& rename : renames) items.push_back(rename.from + "->" + rename.to);
  return joined(items);
}

std::string joined(const std::vector<Attempt>& renames) {
  std::vector<std::string> items;
  for (const Attempt& rename : renames) items.push_back(rename.from + "->" + rename.to);
  return joined(items);
}

std::string shown(const PartState& state) {
  std::vector<std::string> items;
  for (std::size_t i = 0; i < state.names.size(); ++i)
    items.push_back(state.names[i] + "=" + state.formulas[i]);
  return joined(items);
}

// Counts within the first `end` calls of the trace; the call at index `end` itself is not
// included. The placing of faults relies on this bound.
long countIn(const std::vector<Operation>& trace, std::size_t end, Operation operation) {
  return static_cast<long>(
      std::count(trace.begin(), trace.begin() + static_cast<std::ptrdiff_t>(end), operation));
}

std::string calledTimes(std::string_view what, long times, long expected) {
  return std::string(what) + " called " + std::to_string(times) + " times, expected " +
         std::to_string(expected);
}

}  // namespace

// Names a fault in a problem report. A host fault reads operation:n:kind, with "any" when it
// counts calls of whatever operation the kind applies to; an allocation fault reads, for instance,
// "allocation 3 and every later one fail".
std::string describe(const Fault& fault) {
  if (const auto* host = std::get_if<HostFault>(&fault)) {
    return std::string(host->operation ? standin::operationName(*host->operation) : "any") + ":" +
           std::to_string(host->n) + ":" + std::string(standin::faultKindName(host->kind));
  }
  if (const auto* allocation = std::get_if<AllocationFault>(&fault)) {
    return "allocation " + std::to_string(allocation->n) +
           (allocation->exhaustion == Exhaustion::once ? " fails" : " and every later one fail");
  }
  return "no fault";
}

// Holds what has to be gathered during the call or taken right after it. Renames, listing and call
// counts are not copied here: the checks read them from the host model, where they last until the
// next session is built.
struct FaultSweep::Observation {
  bool escaped = false;
  std::string standardOutput;
  std::string standardError;
  std::vector<Operation> trace;
  long allocations = 0;
  bool faultFired = false;
  long failedAtCall = -1;  // host calls entered when the allocation failed
  SessionParts parts{};
};

// What a call must leave behind. Renames are those of `attempts`, all of them when the pass
// ran to its end, else a prefix of renamedAtLeast to renamedAtMost of them.
struct FaultSweep::Expectation {
  // False when memory stays exhausted from a benign allocation on: the barrier may catch the
  // failure or the pass may run to its end, and the call itself shows which.
  bool outcomeFixed = true;
  bool barrierCatches = false;
  bool passCompletes = false;
  long processErrors = 0;
  // The whole plan, including attempts a stopped pass does not get to; the two bounds below say
  // how many of its renames may have been made.
  std::vector<Attempt> attempts;
  std::size_t renamedAtLeast = 0;
  std::size_t renamedAtMost = 0;
};

namespace {

FaultSweep::Expectation ranToItsEnd(const SessionSpec& setup, std::vector<Attempt> attempts) {
  FaultSweep::Expectation expected;
  expected.attempts = std::move(attempts);
  expected.passCompletes = reachesPass(setup);
  // An attempt that is no rename was refused, and each refusal is reported once: 5 attempts with 1
  // refused give exactly 4 renames and 1 processError call. When the pass is not reached there are
  // no attempts and both numbers are 0.
  expected.renamedAtLeast = expected.renamedAtMost = oracle::renamesAmong(expected.attempts).size();
  expected.processErrors = static_cast<long>(expected.attempts.size() - expected.renamedAtLeast);
  return expected;
}

// The checks of one call, one invariant each; each adds what it finds to `problems`.
class CallChecks {
 public:
  CallChecks(const SessionSpec& setup, const Fault& fault, const FaultSweep::Observation& seen,
             const FaultSweep::Expectation& expected, std::vector<std::string>& problems)
      : setup_(setup), fault_(fault), seen_(seen), expected_(expected), problems_(problems) {}

  // A fault that did not strike leaves an ordinary call, and the remaining checks would then say
  // nothing about how the failure is handled.
  void faultReached() {
    if (std::holds_alternative<std::monostate>(fault_) || seen_.faultFired) return;
    problem("the failure was never reached: the call made " + std::to_string(seen_.trace.size()) +
            " host calls and " + std::to_string(seen_.allocations) + " allocations");
  }

  void nothingEscapedButTheBarrierLine() {
    if (seen_.escaped) problem("an exception left the user function");
    std::string barrier(expected_.barrierCatches ? kBarrierLine : "");
    // Compared as a whole, so extra text beside the barrier's line is a problem too, and so is a
    // barrier line where the failure should not have reached the barrier.
    if (seen_.standardError != barrier)
      problem("standard error '" + seen_.standardError + "', expected '" + barrier + "'");
  }

  void sessionEnded() {
    // One terminate is due when the session opened, and also when the barrier caught a failure,
    // even if the session had not opened by then.
    long terminates = sessionOpens(setup_) || expected_.barrierCatches ? 1 : 0;
    long made = model_.calls(Operation::UF_terminate);
    if (made != terminates) problem(calledTimes("UF_terminate", made, terminates));
  }

  void modelUpdatedOnceByAFinishedPass() {
    long updates = expected_.passCompletes ? 1 : 0;
    if (model_.modelUpdates() != updates)
      problem(calledTimes("UF_MODL_update", model_.modelUpdates(), updates));
  }

  void refusalsReported() {
    long made = model_.calls(Operation::UgException_processError);
    if (made != expected_.processErrors)
      problem(calledTimes("UgException::processError", made, expected_.processErrors));
    // The host's report of each failure it was asked to show; an allocation failing inside the
    // report itself would leave it out, so only planned host failures are counted here.
    auto reports = static_cast<long>(linesStartingWith(model_.listing(), "*** Error").size());
    if (!std::holds_alternative<AllocationFault>(fault_) && reports != expected_.processErrors) {
      problem(std::to_string(reports) + " failure reports in the listing, expected " +
              std::to_string(expected_.processErrors));
    }
  }

  void hostArraysReleased() {
    if (model_.outstandingArrays() != 0)
      problem(std::to_string(model_.outstandingArrays()) + " host arrays not freed");
    if (model_.invalidFrees() != 0)
      problem(std::to_string(model_.invalidFrees()) + " frees of arrays the host did not hand out");
  }

  // The renames made are the oracle's, in its order; the part holds them and no others.
  void workPartRenamedAsPlanned() {
    std::vector<Attempt> renames = oracle::renamesAmong(expected_.attempts);
    const auto& made = model_.renames();
    // The size test comes first because it also keeps the index below in range: renamedAtMost does
    // not exceed the number of planned renames.
    bool madeInOrder =
        made.size() >= expected_.renamedAtLeast && made.size() <= expected_.renamedAtMost;
    for (std::size_t i = 0; madeInOrder && i < made.size(); ++i) {
      madeInOrder = made[i].from == renames[i].from && made[i].to == renames[i].to;
    }
    if (!madeInOrder) {
      problem("renames " + joined(made) + ", expected the first " +
              std::to_string(expected_.renamedAtLeast) + " to " +
              std::to_string(expected_.renamedAtMost) + " of " + joined(renames));
      // The state below is computed by applying the first made.size() planned renames, which means
      // something only if those are the renames made.
      return;
    }
    PartState want = oracle::stateAfter(expressionsOf(setup_.workPart), renames, made.size());
    PartState have = stateInHost(model_, seen_.parts.work);
    if (have != want) problem("work part " + shown(have) + ", expected " + shown(want));
  }

  void namesFindTheirExpressions() {
    for (tag_t part : {seen_.parts.work, seen_.parts.other}) {
      for (tag_t expression : model_.expressionsOf(part)) {
        // Looking a name up must lead back to the same tag. This catches a lookup out of step with
        // the names after a rename, and two expressions of one part sharing a name.
        if (model_.findExpression(part, model_.expressionName(expression)) != expression) {
          problem("the host does not find " + std::string(model_.expressionName(expression)) +
                  " under its name");
        }
      }
    }
  }

  void otherPartUntouched() {
    PartState other = stateInHost(model_, seen_.parts.other);
    if (other != oracle::stateOf(expressionsOf(setup_.otherPart)))
      problem("the other part changed: " + shown(other));
  }

  void renameLinesListed() {
    std::vector<std::string> lines = linesStartingWith(model_.listing(), "Renaming ");
    std::vector<std::string> wanted = oracle::renameLines(expected_.attempts);
    // With an open outcome some lines may be lost in the middle, so only their order is fixed.
    // After a caught failure the lines must break off somewhere in the plan, without gaps. A pass
    // that ran to its end must list exactly the planned lines.
    bool linesRight = !expected_.outcomeFixed    ? isSubsequence(lines, wanted)
                      : expected_.barrierCatches ? isPrefix(lines, wanted)
                                                 : lines == wanted;
    if (!linesRight) problem("listing lines " + joined(lines) + ", expected " + joined(wanted));
  }

  void standardOutputBeginsTheCleanCalls(const std::string& cleanOutput) {
    // A fault may cut the output short but not alter what was printed. The call without a fault is
    // skipped here, since cleanCallShapeProblems compares its output with the oracle's.
    if (std::holds_alternative<std::monostate>(fault_) ||
        cleanOutput.rfind(seen_.standardOutput, 0) == 0)
      return;
    problem("standard output '" + seen_.standardOutput +
            "' is not a beginning of the clean call's");
  }

 private:
  void problem(std::string text) { problems_.push_back(std::move(text)); }

  const standin::HostModel& model_ = standin::hostModel();
  const SessionSpec& setup_;
  const Fault& fault_;
  const FaultSweep::Observation& seen_;
  const FaultSweep::Expectation& expected_;
  std::vector<std::string>& problems_;
};

}  // namespace

FaultSweep::FaultSweep(UserFunction userFunction, SessionSpec setup)
    : userFunction_(userFunction),
      setup_(std::move(setup)),
      cleanAttempts_(modelRenaming(setup_, std::nullopt)) {
  Observation clean = call(std::monostate{});
  cleanTrace_ = clean.trace;
  cleanOutput_ = clean.standardOutput;
  cleanAllocations_ = clean.allocations;
  // Has to be a copy: sites() refers to the shared record, which the next arm clears.
  cleanAllocationSites_ = allocation_faults::sites();
  // Both this comparison and the shape check after it look at the host model and message boxes as
  // the clean call left them, so no other call may come in between.
  cleanRunProblems_ = compare(std::monostate{}, clean, expectationFor(std::monostate{}));
  for (std::string& problem : cleanCallShapeProblems())
    cleanRunProblems_.push_back(std::move(problem));
}

// The host calls of the clean call keep to the shape that places a fault among the renames,
// and its output and message boxes are those of its path.
std::vector<std::string> FaultSweep::cleanCallShapeProblems() const {
  std::vector<std::string> problems;
  std::size_t attempts = cleanAttempts_.size();
  // One setLHS call per attempt is what lets the fault expectations turn a count of setLHS calls
  // into an index among the attempts.
  long setCalls = countIn(cleanTrace_, cleanTrace_.size(), Operation::UgExpression_setLHS);
  if (setCalls != static_cast<long>(attempts))
    problems.push_back(calledTimes("UgExpression::setLHS", setCalls, static_cast<long>(attempts)));
  long listingOpens =
      countIn(cleanTrace_, cleanTrace_.size(), Operation::UF_UI_open_listing_window);
  // The window is opened once for the banner and once for each attempt, so 3 attempts make 4
  // opens.
  long opensExpected = reachesPass(setup_) ? static_cast<long>(attempts) + 1 : 0;
  if (listingOpens != opensExpected)
    problems.push_back(calledTimes("UF_UI_open_listing_window", listingOpens, opensExpected));
  std::string expectedOutput = expectedStandardOutput(setup_);
  if (cleanOutput_ != expectedOutput) {
    problems.push_back("standard output '" + cleanOutput_ + "', expected '" + expectedOutput + "'");
  }
  const auto& boxes = standin::afx::messageBoxes();
  // The box asking for an active part is due only when the session opens and no part is displayed;
  // on the other paths no box may appear.
  bool boxExpected = sessionOpens(setup_) && !setup_.displayed;
  bool boxShown = boxes.size() == 1 && boxes[0].text == kActivePartRequired;
  if (boxExpected ? !boxShown : !boxes.empty())
    problems.push_back(std::to_string(boxes.size()) + " message boxes shown");
  return problems;
}

std::vector<Fault> FaultSweep::hostFaults() const {
  std::vector<Fault> faults;
  for (Operation operation : standin::allOperations()) {
    for (FaultKind kind : standin::kFaultKinds) {
      if (!standin::faultApplies(kind, operation)) continue;
      // The clean call's count bounds n, so each fault falls on a call that is really made. An
      // operation called 3 times, with 2 kinds that apply to it, gives 6 faults.
      for (long n = 1; n <= countIn(cleanTrace_, cleanTrace_.size(), operation); ++n) {
        faults.push_back(HostFault{operation, n, kind});
      }
    }
  }
  // The second group names no operation: n then counts the calls of any operation the kind applies
  // to, the same count expectationForHostFault uses to find the call.
  for (FaultKind kind : standin::kFaultKinds) {
    long applicable =
        std::count_if(cleanTrace_.begin(), cleanTrace_.end(),
                      [&](Operation operation) { return standin::faultApplies(kind, operation); });
    for (long n = 1; n <= applicable; ++n) faults.push_back(HostFault{std::nullopt, n, kind});
  }
  return faults;
}

std::vector<Fault> FaultSweep::allocationFaults() const {
  std::vector<Fault> faults;
  for (Exhaustion exhaustion : {Exhaustion::once, Exhaustion::fromThenOn}) {
    // Each allocation of the clean call is failed twice over, alone and together with those after
    // it, so 40 allocations give 80 faults.
    for (long n = 1; n <= cleanAllocations_; ++n) faults.push_back(AllocationFault{n, exhaustion});
  }
  return faults;
}

std::vector<std::string> FaultSweep::problemsWith(const Fault& fault) {
  Observation seen = call(fault);
  return compare(fault, seen, expectationFor(fault));
}

FaultSweep::Observation FaultSweep::call(const Fault& fault) {
  Observation seen;
  seen.parts = buildSession(setup_);
  standin::HostModel& model = standin::hostModel();
  if (const auto* host = std::get_if<HostFault>(&fault))
    model.addFault(host->operation, host->n, host->kind);
  const auto* allocation = std::get_if<AllocationFault>(&fault);
  // The step is counted as the host call is entered, so an allocation made inside the k-th call is
  // recorded at step k, and one before the first call at step 0. The pause keeps the growth of the
  // trace out of the count.
  model.setCallObserver([&seen](Operation operation) {
    allocation_faults::step();
    allocation_faults::Pause bookkeeping;
    seen.trace.push_back(operation);
  });

  char param[] = "";
  int retcode = 0;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Armed only after the session is built and the output captures have started, so their own
  // allocations are neither counted nor failed.
  allocation_faults::arm(allocation ? allocation->n : 0,
                         allocation ? allocation->exhaustion : Exhaustion::once);
  try {
    userFunction_(param, &retcode, 0);
  } catch (...) {
    seen.escaped = true;
  }
  // Must come before the captured output is fetched, which allocates memory itself.
  allocation_faults::disarm();
  // Text still in the C library's buffers would otherwise be missing from the capture.
  std::fflush(stdout);
  std::fflush(stderr);
  seen.standardOutput = ::testing::internal::GetCapturedStdout();
  seen.standardError = ::testing::internal::GetCapturedStderr();
  // The observer holds a reference to the local `seen` and must not outlive this function.
  model.setCallObserver(nullptr);
  seen.allocations = allocation_faults::counted();
  seen.failedAtCall = allocation_faults::failedAtStep();
  seen.faultFired = allocation ? allocation_faults::fired()
                               : std::holds_alternative<HostFault>(fault) && model.faultFired(0);
  return seen;
}

// Where the clean call made the allocation this fault is to fail. Null for other faults and for an
// n beyond the recorded sites; n counts from 1, the sites from 0.
const allocation_faults::Site* FaultSweep::cleanSiteOf(const Fault& fault) const {
  const auto* allocation = std::get_if<AllocationFault>(&fault);
  if (!allocation || allocation->n > static_cast<long>(cleanAllocationSites_.size()))
    return nullptr;
  return &cleanAllocationSites_[static_cast<std::size_t>(allocation->n - 1)];
}

FaultSweep::Expectation FaultSweep::stoppedBy(std::size_t enteredCalls,
                                              std::size_t returnedCalls) const {
  // The failure came in the last of the calls entered, or after it returned; it left the pass.
  Expectation expected;
  expected.barrierCatches = true;
  expected.attempts = cleanAttempts_;
  // The last call entered may have taken effect before the failure or not. If the tenth call is
  // the third setLHS and no attempt is refused, 9 calls returned give at least 2 renames and 10
  // entered give at most 3.
  auto renamesWithin = [&](std::size_t calls) {
    long attempts = countIn(cleanTrace_, calls, Operation::UgExpression_setLHS);
    return oracle::renamesAmong({expected.attempts.begin(), expected.attempts.begin() + attempts})
        .size();
  };
  expected.renamedAtLeast = renamesWithin(returnedCalls);
  expected.renamedAtMost = renamesWithin(enteredCalls);
  expected.processErrors = countIn(cleanTrace_, enteredCalls, Operation::UgException_processError);
  // An update that was entered counts, whether or not it returned.
  expected.passCompletes = countIn(cleanTrace_, enteredCalls, Operation::UF_MODL_update) > 0;
  return expected;
}

FaultSweep::Expectation FaultSweep::expectationFor(const Fault& fault) const {
  if (const auto* host = std::get_if<HostFault>(&fault)) return expectationForHostFault(*host);
  if (const auto* allocation = std::get_if<AllocationFault>(&fault))
    return expectationForAllocationFault(*allocation);
  return ranToItsEnd(setup_, cleanAttempts_);
}

FaultSweep::Expectation FaultSweep::expectationForHostFault(const HostFault& fault) const {
  const auto& trace = cleanTrace_;
  std::size_t t = 0;
  // Up to the fault the call makes the same host calls as the clean one, so counting through the
  // clean trace finds the call that fails. The break leaves t at its index; for n = 2 that is the
  // second call that counts.
  for (long counted = 0; t < trace.size(); ++t) {
    bool counts = fault.operation ? trace[t] == *fault.operation
                                  : standin::faultApplies(fault.kind, trace[t]);
    if (counts && ++counted == fault.n) break;
  }
  if (t == trace.size()) return ranToItsEnd(setup_, cleanAttempts_);
  // Inside one rename, a UgException from reading the old name or from the rename itself is
  // the host's refusal: reported, and the pass goes on.
  bool readsOldName = trace[t] == Operation::UgExpression_getLHS && t > 0 &&
                      trace[t - 1] == Operation::UF_UI_open_listing_window;
  bool insideRename = fault.kind == FaultKind::exception &&
                      (readsOldName || trace[t] == Operation::UgExpression_setLHS);
  // Call t was entered, but only the t calls before it are known to have returned.
  if (!insideRename) return stoppedBy(t + 1, t);
  // The setLHS calls before t number the attempt from 0: after two of them the third attempt
  // fails, at index 2. If reading the old name failed, that attempt has no line.
  InjectedFailure injected{
      static_cast<std::size_t>(countIn(trace, t, Operation::UgExpression_setLHS)), !readsOldName};
  // The oracle plans the whole renaming again with this attempt failed, since the clean call's
  // later attempts may no longer hold.
  return ranToItsEnd(setup_, modelRenaming(setup_, injected));
}

FaultSweep::Expectation FaultSweep::expectationForAllocationFault(
    const AllocationFault& fault) const {
  const allocation_faults::Site* site = cleanSiteOf(fault);
  if (!site) return ranToItsEnd(setup_, cleanAttempts_);
  auto entered = static_cast<std::size_t>(site->step);
  // The allocation may have failed inside the last call entered or after it returned, and the site
  // does not tell which, so that call is taken as not returned for the lower bound. At step 0
  // there is no such call, and subtracting would wrap around.
  if (!site->benign) return stoppedBy(entered, entered == 0 ? 0 : entered - 1);
  // The host answers with a code that the library does not examine: the text is lost and
  // the pass goes on. Once memory stays exhausted, where it next fails depends on how much
  // room the host's listing happens to have, so only the invariants are fixed then.
  std::vector<Attempt> attempts = cleanAttempts_;
  if (fault.exhaustion == Exhaustion::fromThenOn) {
    // Only the planned attempts are filled in; compare takes the rest from what the call shows.
    Expectation open;
    open.outcomeFixed = false;
    open.attempts = attempts;
    return open;
  }
  // The benign allocations are the listing window's: the first write is the banner, each
  // later one the line of one rename attempt.
  long writesBefore = countIn(cleanTrace_, entered - 1, Operation::UF_UI_write_listing_window);
  if (writesBefore > 0) attempts[static_cast<std::size_t>(writesBefore - 1)].lineWritten = false;
  return ranToItsEnd(setup_, std::move(attempts));
}

std::vector<std::string> FaultSweep::compare(const Fault& fault, const Observation& seen,
                                             const Expectation& planned) const {
  std::vector<std::string> problems;
  Expectation expected = planned;
  // The barrier's line on standard error decides which way the call went. Between none and all of
  // the planned renames may have been made, and the number of reports is taken as the host counted
  // it, leaving the other invariants to be checked.
  if (!expected.outcomeFixed) {
    const standin::HostModel& model = standin::hostModel();
    expected.barrierCatches = seen.standardError == kBarrierLine;
    expected.passCompletes = !expected.barrierCatches;
    expected.renamedAtMost = oracle::renamesAmong(expected.attempts).size();
    expected.processErrors = model.calls(Operation::UgException_processError);
  }
  if (const allocation_faults::Site* site = cleanSiteOf(fault);
      site && seen.faultFired && site->step != seen.failedAtCall) {
    problems.push_back("the allocation came after " + std::to_string(seen.failedAtCall) +
                       " host calls, in the clean call after " + std::to_string(site->step));
  }
  CallChecks check(setup_, fault, seen, expected, problems);
  check.faultReached();
  check.nothingEscapedButTheBarrierLine();
  check.sessionEnded();
  check.modelUpdatedOnceByAFinishedPass();
  check.refusalsReported();
  check.hostArraysReleased();
  check.workPartRenamedAsPlanned();
  check.namesFindTheirExpressions();
  check.otherPartUntouched();
  check.renameLinesListed();
  check.standardOutputBeginsTheCleanCalls(cleanOutput_);
  return problems;
}

}  // namespace tarnwick::testing
