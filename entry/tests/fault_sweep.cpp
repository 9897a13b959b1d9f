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

constexpr const char* kBarrierLine = "Caught Exception in Tarnwick - ufusr()\n";
constexpr const char* kSeparator = "\n==================";
constexpr int kUnrelatedObjectType = 0x20;

// --- The model of the renaming --------------------------------------------------------

bool isCandidate(const std::string& name) {
  return !name.empty() && name[0] == 'p' &&
         name.find_first_of("0123456789'", 1) != std::string::npos;
}

bool isExpression(const Entry& entry) { return !entry.name.empty(); }

// The entries the walk collects, in order. A listing ends at its first entry that is no
// expression, cycling passes over such entries, and the loaded parts are no expressions.
std::vector<std::size_t> collectedEntries(const SessionSpec& setup) {
  std::vector<std::size_t> collected;
  if (setup.expressionType == standin::kPartListType) return collected;
  for (std::size_t i = 0; i < setup.workPart.size(); ++i) {
    if (isExpression(setup.workPart[i])) {
      collected.push_back(i);
    } else if (setup.expressionType == standin::kExpressionListType) {
      break;
    }
  }
  return collected;
}

bool sessionOpens(const SessionSpec& setup) {
  return setup.sessionActive || !setup.initializeLeavesInactive;
}
bool reachesPass(const SessionSpec& setup) { return sessionOpens(setup) && setup.displayed; }

struct Attempt {
  std::string from;
  std::string to;
  bool renamed;
  bool lineWritten;
};

// The rename attempt the host fails on purpose; without a line when reading its name failed.
struct InjectedFailure {
  std::size_t attempt;
  bool lineWritten;
};

// Numbers are handed out from 0, one per try; a try whose name a pending candidate already
// holds lets that candidate keep it, otherwise the first pending candidate is renamed. The
// host refuses locked expressions and names already taken in the part.
std::vector<Attempt> modelRenaming(const SessionSpec& setup,
                                   std::optional<InjectedFailure> injected) {
  if (!reachesPass(setup)) return {};
  std::vector<std::string> names;
  for (const Entry& entry : setup.workPart) names.push_back(entry.name);
  std::vector<std::size_t> pending;
  for (std::size_t i : collectedEntries(setup)) {
    if (isCandidate(names[i])) pending.push_back(i);
  }
  std::vector<Attempt> attempts;
  for (int number = 0; !pending.empty(); ++number) {
    std::string target = "p" + std::to_string(number);
    auto holder = std::find_if(pending.begin(), pending.end(),
                               [&](std::size_t i) { return names[i] == target; });
    if (holder != pending.end()) {
      pending.erase(holder);
      continue;
    }
    std::size_t entry = pending.front();
    pending.erase(pending.begin());
    bool injectedHere = injected && injected->attempt == attempts.size();
    bool taken = std::find(names.begin(), names.end(), target) != names.end();
    bool renamed = !injectedHere && !setup.workPart[entry].locked && !taken;
    attempts.push_back({names[entry], target, renamed, !injectedHere || injected->lineWritten});
    if (renamed) names[entry] = target;
  }
  return attempts;
}

std::vector<Attempt> renamesAmong(const std::vector<Attempt>& attempts) {
  std::vector<Attempt> renames;
  for (const Attempt& attempt : attempts) {
    if (attempt.renamed) renames.push_back(attempt);
  }
  return renames;
}

// The identifiers of a formula are replaced; numbers and operators stay as they are.
std::string renameReferences(const std::string& formula, const std::string& from,
                             const std::string& to) {
  auto startsName = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
  auto continuesName = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '\'';
  };
  std::string result;
  for (std::size_t i = 0; i < formula.size();) {
    std::size_t begin = i;
    if (std::isdigit(static_cast<unsigned char>(formula[i]))) {
      while (i < formula.size() &&
             (std::isdigit(static_cast<unsigned char>(formula[i])) || formula[i] == '.'))
        ++i;
      result.append(formula, begin, i - begin);
    } else if (startsName(formula[i])) {
      while (i < formula.size() && continuesName(formula[i])) ++i;
      std::string name = formula.substr(begin, i - begin);
      result += name == from ? to : name;
    } else {
      result += formula[i++];
    }
  }
  return result;
}

struct PartState {
  std::vector<std::string> names;
  std::vector<std::string> formulas;
  bool operator==(const PartState&) const = default;
};

PartState stateAfter(const std::vector<Entry>& entries, const std::vector<Attempt>& renames) {
  PartState state;
  for (const Entry& entry : entries) {
    if (!isExpression(entry)) continue;
    state.names.push_back(entry.name);
    state.formulas.push_back(entry.formula);
  }
  for (const Attempt& rename : renames) {
    for (std::string& name : state.names) {
      if (name == rename.from) name = rename.to;
    }
    for (std::string& formula : state.formulas)
      formula = renameReferences(formula, rename.from, rename.to);
  }
  return state;
}

std::vector<std::string> renameLines(const std::vector<Attempt>& attempts) {
  std::vector<std::string> lines;
  for (const Attempt& attempt : attempts) {
    if (attempt.lineWritten) lines.push_back("Renaming " + attempt.from + "==" + attempt.to);
  }
  return lines;
}

// --- The session ----------------------------------------------------------------------

struct SessionParts {
  tag_t work;
  tag_t other;
};

void addEntries(standin::HostModel& model, tag_t part, const SessionSpec& setup,
                const std::vector<Entry>& entries) {
  for (const Entry& entry : entries) {
    if (isExpression(entry)) {
      tag_t expression = model.addExpression(part, entry.name, entry.formula);
      if (entry.locked) model.setLocked(expression, true);
    } else if (setup.expressionType == standin::kExpressionListType) {
      model.appendToExpressionList(part, model.addObject(part, kUnrelatedObjectType));
    } else {
      model.addObject(part, setup.expressionType);
    }
  }
}

SessionParts buildSession(const SessionSpec& setup) {
  standin::HostModel& model = standin::hostModel();
  model.reset();
  standin::afx::reset();
  SessionParts parts{model.addPart("work"), model.addPart("other")};
  addEntries(model, parts.work, setup, setup.workPart);
  addEntries(model, parts.other, setup, setup.otherPart);
  model.addObject(parts.work, kUnrelatedObjectType);  // never met: neither listed nor of the type
  model.setWorkPart(parts.work);
  if (setup.displayed) model.setDisplayPart(parts.work);
  model.setExpressionType(setup.expressionType);
  model.setSessionActive(setup.sessionActive);
  model.setInitializeLeavesInactive(setup.initializeLeavesInactive);
  return parts;
}

PartState stateOf(const standin::HostModel& model, tag_t part) {
  PartState state;
  for (tag_t expression : model.expressionsOf(part)) {
    state.names.push_back(model.expressionName(expression));
    state.formulas.push_back(model.expressionFormula(expression));
  }
  return state;
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& start) {
  std::vector<std::string> lines;
  for (std::size_t begin = 0; begin <= text.size();) {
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

std::string shown(const PartState& state) {
  std::vector<std::string> items;
  for (std::size_t i = 0; i < state.names.size(); ++i)
    items.push_back(state.names[i] + "=" + state.formulas[i]);
  return joined(items);
}

long countIn(const std::vector<Operation>& trace, std::size_t end, Operation operation) {
  return static_cast<long>(
      std::count(trace.begin(), trace.begin() + static_cast<std::ptrdiff_t>(end), operation));
}

}  // namespace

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
  bool settled = true;  // false: either the barrier caught the failure or the pass ran to its end
  bool barrierCatches = false;
  bool passCompletes = false;
  long processErrors = 0;
  std::vector<Attempt> attempts;
  std::size_t renamedAtLeast = 0;
  std::size_t renamedAtMost = 0;
};

namespace {

FaultSweep::Expectation ranToItsEnd(const SessionSpec& setup, std::vector<Attempt> attempts) {
  FaultSweep::Expectation expected;
  expected.attempts = std::move(attempts);
  expected.passCompletes = reachesPass(setup);
  expected.renamedAtLeast = expected.renamedAtMost = renamesAmong(expected.attempts).size();
  expected.processErrors = static_cast<long>(expected.attempts.size() - expected.renamedAtLeast);
  return expected;
}

}  // namespace

FaultSweep::FaultSweep(UserFunction userFunction, SessionSpec setup)
    : userFunction_(userFunction), setup_(std::move(setup)) {
  // Allocations made inside the listing window's function are the host's own.
  allocation_faults::recordSites(reinterpret_cast<const void*>(&UF_UI_write_listing_window));
  Observation clean = call(std::monostate{});
  allocation_faults::recordSites(nullptr);
  cleanTrace_ = clean.trace;
  cleanOutput_ = clean.standardOutput;
  cleanAllocations_ = clean.allocations;
  cleanAllocationSites_ = allocation_faults::sites();
  cleanRunProblems_ = compare(std::monostate{}, clean, expectationFor(std::monostate{}));

  // The host calls of the clean call keep to the shape that places a fault among the renames.
  auto attempts = modelRenaming(setup_, std::nullopt);
  long setCalls = countIn(cleanTrace_, cleanTrace_.size(), Operation::UgExpression_setLHS);
  long listingOpens =
      countIn(cleanTrace_, cleanTrace_.size(), Operation::UF_UI_open_listing_window);
  if (setCalls != static_cast<long>(attempts.size())) {
    cleanRunProblems_.push_back("UgExpression::setLHS called " + std::to_string(setCalls) +
                                " times for " + std::to_string(attempts.size()) +
                                " rename attempts");
  }
  long opensExpected = reachesPass(setup_) ? static_cast<long>(attempts.size()) + 1 : 0;
  if (listingOpens != opensExpected) {
    cleanRunProblems_.push_back("the listing window opened " + std::to_string(listingOpens) +
                                " times, not " + std::to_string(opensExpected));
  }
  if (kAllocationFaultsReachLibraries &&
      cleanAllocationSites_.size() != static_cast<std::size_t>(cleanAllocations_)) {
    cleanRunProblems_.push_back("the sites of " + std::to_string(cleanAllocations_) +
                                " allocations are unknown");
  }
  std::string expectedOutput;
  if (reachesPass(setup_)) {
    for (std::size_t i : collectedEntries(setup_)) {
      if (isCandidate(setup_.workPart[i].name)) expectedOutput += "\n" + setup_.workPart[i].name;
    }
    expectedOutput += kSeparator;
  }
  if (cleanOutput_ != expectedOutput) {
    cleanRunProblems_.push_back("standard output '" + cleanOutput_ + "', expected '" +
                                expectedOutput + "'");
  }
  const auto& boxes = standin::afx::messageBoxes();
  bool boxExpected = sessionOpens(setup_) && !setup_.displayed;
  bool boxShown = boxes.size() == 1 && boxes[0].text == "Active part required";
  if (boxExpected ? !boxShown : !boxes.empty()) {
    cleanRunProblems_.push_back(std::to_string(boxes.size()) + " message boxes shown");
  }
}

std::vector<Fault> FaultSweep::hostFaults() const {
  std::vector<Fault> faults;
  for (Operation operation : standin::allOperations()) {
    for (FaultKind kind : standin::kFaultKinds) {
      if (!standin::faultApplies(kind, operation)) continue;
      for (long n = 1; n <= countIn(cleanTrace_, cleanTrace_.size(), operation); ++n) {
        faults.push_back(HostFault{operation, n, kind});
      }
    }
  }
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
  model.setCallObserver([&seen](Operation operation) {
    allocation_faults::step();
    allocation_faults::Pause bookkeeping;
    seen.trace.push_back(operation);
  });

  char param[] = "";
  int retcode = 0;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  allocation_faults::arm(allocation ? allocation->n : 0,
                         allocation ? allocation->exhaustion : Exhaustion::once);
  try {
    userFunction_(param, &retcode, 0);
  } catch (...) {
    seen.escaped = true;
  }
  allocation_faults::disarm();
  std::fflush(stdout);
  std::fflush(stderr);
  seen.standardOutput = ::testing::internal::GetCapturedStdout();
  seen.standardError = ::testing::internal::GetCapturedStderr();
  model.setCallObserver(nullptr);
  seen.allocations = allocation_faults::counted();
  seen.failedAtCall = allocation_faults::failedAtStep();
  seen.faultFired = allocation ? allocation_faults::fired()
                               : std::holds_alternative<HostFault>(fault) && model.faultFired(0);
  return seen;
}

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
  expected.attempts = modelRenaming(setup_, std::nullopt);
  auto renamesWithin = [&](std::size_t calls) {
    long attempts = countIn(cleanTrace_, calls, Operation::UgExpression_setLHS);
    return renamesAmong({expected.attempts.begin(), expected.attempts.begin() + attempts}).size();
  };
  expected.renamedAtLeast = renamesWithin(returnedCalls);
  expected.renamedAtMost = renamesWithin(enteredCalls);
  expected.processErrors = countIn(cleanTrace_, enteredCalls, Operation::UgException_processError);
  expected.passCompletes = countIn(cleanTrace_, enteredCalls, Operation::UF_MODL_update) > 0;
  return expected;
}

FaultSweep::Expectation FaultSweep::expectationFor(const Fault& fault) const {
  const auto& trace = cleanTrace_;
  std::optional<InjectedFailure> injected;
  if (const auto* host = std::get_if<HostFault>(&fault)) {
    std::size_t t = 0;
    for (long counted = 0; t < trace.size(); ++t) {
      bool counts = host->operation ? trace[t] == *host->operation
                                    : standin::faultApplies(host->kind, trace[t]);
      if (counts && ++counted == host->n) break;
    }
    if (t < trace.size()) {
      // Inside one rename, a UgException from reading the old name or from the rename itself
      // is the host's refusal: reported, and the pass goes on.
      bool readsOldName = trace[t] == Operation::UgExpression_getLHS && t > 0 &&
                          trace[t - 1] == Operation::UF_UI_open_listing_window;
      bool insideRename = host->kind == FaultKind::exception &&
                          (readsOldName || trace[t] == Operation::UgExpression_setLHS);
      if (!insideRename) return stoppedBy(t + 1, t);
      injected = InjectedFailure{
          static_cast<std::size_t>(countIn(trace, t, Operation::UgExpression_setLHS)),
          !readsOldName};
    }
  } else if (const allocation_faults::Site* site = cleanSiteOf(fault)) {
    auto entered = static_cast<std::size_t>(site->step);
    bool inListingWrite = site->inWatchedModule && entered > 0 &&
                          trace[entered - 1] == Operation::UF_UI_write_listing_window;
    if (!inListingWrite) return stoppedBy(entered, entered == 0 ? 0 : entered - 1);
    // The host answers with a code that the library does not examine: the text is lost and
    // the pass goes on. Once memory stays exhausted, where it next fails depends on how much
    // room the host's listing happens to have, so only the invariants are fixed then.
    std::vector<Attempt> attempts = modelRenaming(setup_, std::nullopt);
    if (std::get<AllocationFault>(fault).exhaustion == Exhaustion::fromThenOn) {
      Expectation open;
      open.settled = false;
      open.attempts = attempts;
      return open;
    }
    // The first write is the banner; each later one is the line of one rename attempt.
    long writesBefore = countIn(trace, entered - 1, Operation::UF_UI_write_listing_window);
    if (writesBefore > 0) attempts[static_cast<std::size_t>(writesBefore - 1)].lineWritten = false;
    return ranToItsEnd(setup_, std::move(attempts));
  }
  return ranToItsEnd(setup_, modelRenaming(setup_, injected));
}

std::vector<std::string> FaultSweep::compare(const Fault& fault, const Observation& seen,
                                             const Expectation& planned) const {
  const standin::HostModel& model = standin::hostModel();
  std::vector<std::string> problems;
  auto problem = [&](std::string text) { problems.push_back(std::move(text)); };
  Expectation expected = planned;
  if (!expected.settled) {
    expected.barrierCatches = seen.standardError == kBarrierLine;
    expected.passCompletes = !expected.barrierCatches;
    expected.renamedAtMost = renamesAmong(expected.attempts).size();
    expected.processErrors = model.calls(Operation::UgException_processError);
  }
  if (const allocation_faults::Site* site = cleanSiteOf(fault);
      site && seen.faultFired && site->step != seen.failedAtCall) {
    problem("the allocation came after " + std::to_string(seen.failedAtCall) +
            " host calls, in the clean call after " + std::to_string(site->step));
  }

  if (!std::holds_alternative<std::monostate>(fault) && !seen.faultFired) {
    problem("the failure was never reached: the call made " + std::to_string(seen.trace.size()) +
            " host calls and " + std::to_string(seen.allocations) + " allocations");
  }
  if (seen.escaped) problem("an exception left the user function");
  std::string barrier = expected.barrierCatches ? kBarrierLine : "";
  if (seen.standardError != barrier)
    problem("standard error '" + seen.standardError + "', expected '" + barrier + "'");

  long terminates = sessionOpens(setup_) || expected.barrierCatches ? 1 : 0;
  if (model.calls(Operation::UF_terminate) != terminates) {
    problem("UF_terminate called " + std::to_string(model.calls(Operation::UF_terminate)) +
            " times, expected " + std::to_string(terminates));
  }
  long updates = expected.passCompletes ? 1 : 0;
  if (model.modelUpdates() != updates) {
    problem("UF_MODL_update called " + std::to_string(model.modelUpdates()) + " times, expected " +
            std::to_string(updates));
  }
  if (model.calls(Operation::UgException_processError) != expected.processErrors) {
    problem("UgException::processError called " +
            std::to_string(model.calls(Operation::UgException_processError)) + " times, expected " +
            std::to_string(expected.processErrors));
  }
  // The host's report of each failure it was asked to show; an allocation failing inside the
  // report itself would leave it out, so only planned host failures are counted here.
  auto reports = static_cast<long>(linesStartingWith(model.listing(), "*** Error").size());
  if (!std::holds_alternative<AllocationFault>(fault) && reports != expected.processErrors) {
    problem(std::to_string(reports) + " failure reports in the listing, expected " +
            std::to_string(expected.processErrors));
  }
  if (model.outstandingArrays() != 0)
    problem(std::to_string(model.outstandingArrays()) + " host arrays not freed");
  if (model.invalidFrees() != 0)
    problem(std::to_string(model.invalidFrees()) + " frees of arrays the host did not hand out");

  // The renames made are the model's, in its order; the part holds them and no others.
  std::vector<Attempt> renames = renamesAmong(expected.attempts);
  const auto& made = model.renames();
  bool madeInOrder =
      made.size() >= expected.renamedAtLeast && made.size() <= expected.renamedAtMost;
  for (std::size_t i = 0; madeInOrder && i < made.size(); ++i) {
    madeInOrder = made[i].from == renames[i].from && made[i].to == renames[i].to;
  }
  if (!madeInOrder) {
    std::vector<std::string> wanted;
    for (const Attempt& rename : renames) wanted.push_back(rename.from + "->" + rename.to);
    problem("renames " + joined(made) + ", expected the first " +
            std::to_string(expected.renamedAtLeast) + " to " +
            std::to_string(expected.renamedAtMost) + " of " + joined(wanted));
  } else {
    PartState want =
        stateAfter(setup_.workPart,
                   {renames.begin(), renames.begin() + static_cast<std::ptrdiff_t>(made.size())});
    PartState have = stateOf(model, seen.parts.work);
    if (have != want) problem("work part " + shown(have) + ", expected " + shown(want));
  }
  for (tag_t part : {seen.parts.work, seen.parts.other}) {
    for (tag_t expression : model.expressionsOf(part)) {
      if (model.findExpression(part, model.expressionName(expression)) != expression) {
        problem("the host does not find " + model.expressionName(expression) + " under its name");
      }
    }
  }
  PartState other = stateOf(model, seen.parts.other);
  if (other != stateAfter(setup_.otherPart, {})) problem("the other part changed: " + shown(other));

  std::vector<std::string> lines = linesStartingWith(model.listing(), "Renaming ");
  std::vector<std::string> wantedLines = renameLines(expected.attempts);
  bool linesRight = !expected.settled         ? isSubsequence(lines, wantedLines)
                    : expected.barrierCatches ? isPrefix(lines, wantedLines)
                                              : lines == wantedLines;
  if (!linesRight) problem("listing lines " + joined(lines) + ", expected " + joined(wantedLines));
  if (!std::holds_alternative<std::monostate>(fault) &&
      cleanOutput_.rfind(seen.standardOutput, 0) != 0) {
    problem("standard output '" + seen.standardOutput + "' is not a beginning of the clean call's");
  }
  return problems;
}

}  // namespace tarnwick::testing
