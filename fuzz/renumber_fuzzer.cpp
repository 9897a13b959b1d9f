// Builds a random host session from the input, runs the user function on it as the host does
// and checks the outcome against the renaming oracle.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "afx.h"
#include "afx_standin.h"
#include "host_model.h"
#include "renaming_oracle.h"
#include "user_function_library.h"

namespace {

using standin::FaultKind;
using standin::Operation;
using tarnwick::testing::oracle::Attempt;

// Expressions take this type in the sessions that cycle a part's objects, and buildPart also gives
// it to plain objects, so the walk meets things it has to skip. The other type differs from every
// value in kTypes here.
constexpr int kCycledType = 7;
constexpr int kOtherCycledType = 8;
constexpr tag_t kUnknownTag = 0xFFFFFF;
constexpr std::size_t kMaxObjects = 24;
// Bytes names are made of: enough p's, digits and apostrophes for candidates and clashes.
constexpr char kNameBytes[] = {'p', 'p', 'p', 'P', '0', '1', '2', '3', '\'', 'a', '_', ' ', '\xE9'};

// The expression as it was created. It is not updated after the run, so the checks can set the
// model's present name and formula against it.
struct ExpressionRecord {
  tag_t tag;
  std::string name;
  bool locked;
  std::vector<std::string> references;  // the formula: these names joined by " + "
};

struct PartRecord {
  tag_t tag;
  std::vector<ExpressionRecord> expressions;       // in order of creation
  // Each index points into `expressions`. A nullopt stands for a list entry that is not an
  // expression, and hostOrder stops there.
  std::vector<std::optional<std::size_t>> listed;  // host's list: an expression, or nullopt
};

struct FaultRecord {
  // Without a value the fault is not tied to one operation, and the description prints it as
  // "any".
  std::optional<Operation> operation;
  long n;
  FaultKind kind;
};

// The fuzzer's own account of what it put into the model. The prediction and the checks work from
// it, so every change made to the model while building must be recorded here too.
struct Session {
  std::vector<PartRecord> parts;
  // Index into `parts`; nullopt when the session has no work part.
  std::optional<std::size_t> work;
  bool displayed;
  bool initiallyActive;
  bool initializeLeavesInactive;
  int expressionType;
  std::vector<FaultRecord> faults;
  std::string description;  // printed when a check fails
};

// What the oracle predicts for the session's work part.
struct Prediction {
  // Indices into PartRecord::expressions, not positions in the host's list.
  std::vector<std::size_t> candidates;  // in the host's order
  std::vector<Attempt> attempts;
  std::vector<std::string> finalNames;  // by record index
};

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A name a formula can refer to: a letter, then letters, digits, underscores or apostrophes.
bool isIdentifier(const std::string& name) {
  // Spelled out as ranges so that a byte such as \xE9 is no letter, whatever the locale.
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (name.empty() || !letter(name[0])) return false;
  for (char c : name) {
    // Without the cast a byte above 0x7F could reach isdigit as a negative number, which is
    // undefined.
    if (!letter(c) && !std::isdigit(static_cast<unsigned char>(c)) && c != '_' && c != '\'')
      return false;
  }
  return true;
}

// The leading "1" keeps the formula from being empty: no references give "1", and p3 and a give "1
// + p3 + a".
std::string joinFormula(const std::vector<std::string>& references) {
  std::string formula = "1";
  for (const std::string& name : references) formula += " + " + name;
  return formula;
}

// Mixes three sources: well-formed numbered names, short strings from kNameBytes, and nearly
// arbitrary bytes. Formula references are drawn from here as well, so they often hit names that
// exist.
std::string consumeName(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 2)) {
    case 0:
      // Thirteen names for up to 24 objects, so duplicates and clashes with the names the pass
      // hands out are common.
      return "p" + std::to_string(input.ConsumeIntegralInRange(0, 12));
    case 1: {
      // Length 0 is possible, so the empty name is tried too.
      std::string name(input.ConsumeIntegralInRange<std::size_t>(0, 4), '\0');
      for (char& c : name)
        c = kNameBytes[input.ConsumeIntegralInRange<std::size_t>(0, sizeof kNameBytes - 1)];
      return name;
    }
    default: {
      // Any bytes but the line break and NUL, which no host name holds.
      std::string name = input.ConsumeRandomLengthString(6);
      for (char& c : name) {
        if (c == '\0' || c == '\n') c = 'p';
      }
      return name;
    }
  }
}

// Adds one part to the model and mirrors it in a PartRecord. Whatever the model accepts is
// recorded in the same order, because the records' indices serve as the expressions' identity from
// here on.
void buildPart(FuzzedDataProvider& input, standin::HostModel& model, Session& session) {
  PartRecord part{model.addPart("part" + std::to_string(session.parts.size())), {}, {}};
  session.description += "part " + std::to_string(session.parts.size()) + ":";
  std::size_t objects = input.ConsumeIntegralInRange<std::size_t>(0, kMaxObjects);
  for (std::size_t i = 0; i < objects; ++i) {
    // Of the eight values, 0 gives a plain object, 1 a listed non-expression, and the other six an
    // expression.
    switch (input.ConsumeIntegralInRange(0, 7)) {
      case 0:
        model.addObject(part.tag, input.ConsumeBool() ? kCycledType : kOtherCycledType);
        session.description += " (object)";
        break;
      case 1: {
        // Three kinds of entry that are no expression: an object of another type, the part itself,
        // or a tag made up here.
        tag_t listedTag = input.ConsumeBool()   ? model.addObject(part.tag, kOtherCycledType)
                          : input.ConsumeBool() ? part.tag
                                                : kUnknownTag;
        model.appendToExpressionList(part.tag, listedTag);
        part.listed.push_back(std::nullopt);
        session.description += " (listed non-expression)";
        break;
      }
      default: {
        std::string name = consumeName(input);
        bool locked = input.ConsumeIntegralInRange(0, 3) == 0;
        std::vector<std::string> references;
        for (std::size_t r = input.ConsumeIntegralInRange<std::size_t>(0, 2); r > 0; --r) {
          std::string referenced = consumeName(input);
          // A name that cannot stand in a formula is dropped, so there may be fewer references
          // than drawn. Those kept need not name an existing expression.
          if (isIdentifier(referenced)) references.push_back(referenced);
        }
        // Worked out before the model is asked, so that its answer can be checked both ways: a
        // duplicate must be refused and a free name accepted.
        bool taken = false;
        for (const ExpressionRecord& e : part.expressions) taken = taken || e.name == name;
        try {
          tag_t tag = model.addExpression(part.tag, name, joinFormula(references));
          // A plain logic_error is not an invalid_argument, so the handler below does not catch
          // it, and it leaves buildSession as a failure of the model.
          if (taken) throw std::logic_error("duplicate name " + quoted(name) + " accepted");
          if (locked) model.setLocked(tag, true);
          // Must come before the push to `expressions`: the size at this point is the index the
          // new record is about to get.
          part.listed.push_back(part.expressions.size());
          part.expressions.push_back({tag, name, locked, references});
          session.description += " " + quoted(name) + (locked ? "(locked)" : "") + "=" +
                                 quoted(joinFormula(references));
        } catch (const std::invalid_argument&) {
          if (!taken) throw std::logic_error("name " + quoted(name) + " refused though free");
        }
      }
    }
  }
  session.description += "\n";
  session.parts.push_back(std::move(part));
}

// Draws the settings and faults first, then builds the parts, then applies the settings to the
// model. The order of the draws decides what an input means, so changing it changes the session
// that a saved input produces.
Session buildSession(FuzzedDataProvider& input, standin::HostModel& model) {
  Session session;
  session.initiallyActive = input.ConsumeBool();
  session.initializeLeavesInactive = input.ConsumeIntegralInRange(0, 7) == 0;
  session.displayed = input.ConsumeIntegralInRange(0, 7) != 0;
  // The list type appears twice, so two of the four choices read expressions from the host's list,
  // one cycles objects, and one yields no expressions.
  constexpr int kTypes[] = {standin::kExpressionListType, standin::kExpressionListType, kCycledType,
                            standin::kPartListType};
  session.expressionType = kTypes[input.ConsumeIntegralInRange<std::size_t>(0, 3)];
  std::size_t parts = input.ConsumeIntegralInRange<std::size_t>(1, 2);
  std::size_t work = input.ConsumeIntegralInRange<std::size_t>(0, parts);  // == parts: none
  if (work < parts) session.work = work;

  // One choice in four brings faults, either one or two. The other sessions get the full
  // comparison with the oracle.
  std::size_t faults =
      input.ConsumeIntegralInRange(0, 3) == 0 ? input.ConsumeIntegralInRange(1, 2) : 0;
  for (std::size_t i = 0; i < faults; ++i) {
    FaultRecord fault;
    if (input.ConsumeBool()) {
      fault.operation = static_cast<Operation>(
          input.ConsumeIntegralInRange<std::size_t>(0, standin::kOperationCount - 1));
    }
    fault.n = input.ConsumeIntegralInRange<long>(1, 60);
    fault.kind = static_cast<FaultKind>(input.ConsumeIntegralInRange(0, 2));
    session.faults.push_back(fault);
  }

  for (std::size_t i = 0; i < parts; ++i) buildPart(input, model, session);

  model.setExpressionType(session.expressionType);
  tag_t workTag = session.work ? session.parts[*session.work].tag : NULL_TAG;
  model.setWorkPart(workTag);
  // The first part is the one displayed, even when the second is the work part. Otherwise the
  // state left by the caller's reset stands.
  if (session.displayed) model.setDisplayPart(session.parts.front().tag);
  model.setSessionActive(session.initiallyActive);
  model.setInitializeLeavesInactive(session.initializeLeavesInactive);
  // A fault the model refuses is erased here as well, so index i in session.faults stays the index
  // that model.faultFired(i) expects. If the first of two is refused, the second becomes number 0
  // on both sides.
  for (auto fault = session.faults.begin(); fault != session.faults.end();) {
    try {
      model.addFault(fault->operation, fault->n, fault->kind);
      session.description +=
          "fault: " +
          std::string(fault->operation ? standin::operationName(*fault->operation) : "any") + ":" +
          std::to_string(fault->n) + ":" + std::string(standin::faultKindName(fault->kind)) + "\n";
      ++fault;
    } catch (const std::invalid_argument&) {
      // Refusal is right only for a named operation that this kind of fault does not apply to.
      if (!fault->operation || standin::faultApplies(fault->kind, *fault->operation)) {
        throw std::logic_error("a fitting fault was refused");
      }
      fault = session.faults.erase(fault);
    }
  }
  session.description += "type " + std::to_string(session.expressionType) + ", work " +
                         (session.work ? std::to_string(*session.work) : "none") + ", displayed " +
                         std::to_string(session.displayed) + ", active " +
                         std::to_string(session.initiallyActive) + ", initialize fails " +
                         std::to_string(session.initializeLeavesInactive) + "\n";
  return session;
}

// The expressions the host yields, in its order: the list up to its first non-expression, or
// every expression when they are cycled; the loaded parts hold none.
std::vector<std::size_t> hostOrder(const PartRecord& part, int expressionType) {
  std::vector<std::size_t> order;
  if (expressionType == standin::kExpressionListType) {
    for (const auto& entry : part.listed) {
      // The rest of the list is ignored: entries 0, nullopt, 1 yield just expression 0.
      if (!entry) break;
      order.push_back(*entry);
    }
  } else if (expressionType != standin::kPartListType) {
    for (std::size_t i = 0; i < part.expressions.size(); ++i) order.push_back(i);
  }
  return order;
}

// Hands the oracle the expressions as created together with the host's order, and takes the final
// names from the state after all successful renames.
Prediction predict(const PartRecord& part, int expressionType) {
  namespace oracle = tarnwick::testing::oracle;
  std::vector<oracle::Expression> expressions;
  for (const ExpressionRecord& e : part.expressions)
    expressions.push_back({e.name, joinFormula(e.references), e.locked});
  oracle::Renaming renaming = oracle::renamingOf(expressions, hostOrder(part, expressionType));
  // Has to be computed before the attempts are moved into the result below.
  std::vector<Attempt> renames = oracle::renamesAmong(renaming.attempts);
  return {std::move(renaming.candidates), std::move(renaming.attempts),
          oracle::stateAfter(expressions, renames, renames.size()).names};
}

// Asks whether a fault actually struck, not whether one was planned: a fault set for the 60th call
// stays silent in a shorter run, which is then checked in full.
bool anyFaultFired(const Session& session, const standin::HostModel& model) {
  for (std::size_t i = 0; i < session.faults.size(); ++i) {
    if (model.faultFired(i)) return true;
  }
  return false;
}

// What the user function writes to standard output and standard error while it runs.
class CapturedOutput {
 public:
  // Swaps the global streams for memory streams, so until finish() runs everything this process
  // prints through stdout and stderr lands in the buffers, the fuzzer's own messages included.
  CapturedOutput() : savedOut_(stdout), savedErr_(stderr) {
    stdout = open_memstream(&out_, &outSize_);
    stderr = open_memstream(&err_, &errSize_);
    if (!stdout || !stderr) std::abort();
  }
  ~CapturedOutput() {
    finish();
    // open_memstream allocates the buffers with malloc and leaves freeing them to the caller,
    // after the stream is closed.
    std::free(out_);
    std::free(err_);
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  void finish() {
    // Makes a second call harmless; the destructor calls finish() again after the explicit call.
    if (stdout == savedOut_) return;
    // Closing flushes the stream and brings the buffer pointer and size up to date.
    std::fclose(stdout);
    std::fclose(stderr);
    stdout = savedOut_;
    stderr = savedErr_;
  }
  // Meaningful only after finish(). The explicit size keeps any NUL bytes in the output.
  std::string out() const { return std::string(out_, outSize_); }
  std::string err() const { return std::string(err_, errSize_); }

 private:
  FILE* savedOut_;
  FILE* savedErr_;
  char* out_ = nullptr;
  std::size_t outSize_ = 0;
  char* err_ = nullptr;
  std::size_t errSize_ = 0;
};

// Prints the failed condition with the session's description and aborts, which the fuzzer records
// as a crash. It keeps a reference, so the session must outlive it.
class Checker {
 public:
  explicit Checker(const Session& session) : session_(session) {}
  void require(bool holds, const std::string& what) {
    if (holds) return;
    std::fprintf(stderr, "renumber_fuzzer: %s\nsession:\n%s", what.c_str(),
                 session_.description.c_str());
    std::abort();
  }

 private:
  const Session& session_;
};

std::vector<std::string> renamingLines(const std::string& listing) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  // The last line needs no line break: its end is clamped to the size, so `begin` becomes size + 1
  // and the loop stops. An empty listing is read as one empty line.
  while (begin <= listing.size()) {
    std::size_t end = std::min(listing.find('\n', begin), listing.size());
    std::string line = listing.substr(begin, end - begin);
    if (line.rfind("Renaming ", 0) == 0) lines.push_back(line);
    begin = end + 1;
  }
  return lines;
}

// `part` is a subsequence of `whole`.
template <typename T, typename Same>
bool isSubsequence(const std::vector<T>& part, const std::vector<T>& whole, Same same) {
  // Matches greedily: for b, d within a, b, c, d the index moves on at b and again at d. An empty
  // `part` always fits.
  std::size_t i = 0;
  for (const T& item : whole) {
    if (i < part.size() && same(part[i], item)) ++i;
  }
  return i == part.size();
}

bool sameRename(const standin::Rename& a, const standin::Rename& b) {
  return a.from == b.from && a.to == b.to;
}

// Keeps the attempts that succeed, in order; refused ones belong to refusalsAsPlanned.
std::vector<standin::Rename> plannedRenames(const Prediction& prediction) {
  std::vector<standin::Rename> renames;
  for (const Attempt& attempt : prediction.attempts) {
    if (attempt.renamed) renames.push_back({attempt.from, attempt.to});
  }
  return renames;
}

// The checks of one run, one invariant each.
class OutcomeChecks {
 public:
  OutcomeChecks(const Session& session, const standin::HostModel& model,
                const CapturedOutput& output)
      : session_(session), model_(model), output_(output), check_(session) {}

  // Follows ufusr's own test: a session that is already active counts, otherwise UF_initialize has
  // to leave one active.
  bool sessionOpens() const {
    return session_.initiallyActive || !session_.initializeLeavesInactive;
  }
  bool passRuns() const { return sessionOpens() && session_.displayed; }
  // The barrier in ufusr writes to standard error when an exception reaches it, so any text there
  // is taken as an aborted pass. barrierLineOrModelUpdate then checks the text itself.
  bool aborted() const { return !output_.err().empty(); }
  const PartRecord* workPart() const {
    return session_.work ? &session_.parts[*session_.work] : nullptr;
  }

  void sessionOpenedAndEnded() {
    long initializes = model_.calls(Operation::UF_initialize);
    long terminates = model_.calls(Operation::UF_terminate);
    // An inactive session is initialized exactly once, even when that fails; terminate is due only
    // if a session was there in the end.
    check_.require(initializes == (session_.initiallyActive ? 0 : 1),
                   "UF_initialize called " + std::to_string(initializes) + " times");
    check_.require(terminates == (sessionOpens() ? 1 : 0),
                   "UF_terminate called " + std::to_string(terminates) + " times");
  }

  void hostArraysReleased() {
    check_.require(model_.outstandingArrays() == 0, "host arrays not released");
    check_.require(model_.invalidFrees() == 0, "UF_free given what the host did not hand out");
  }

  // Every formula names each expression by its name of now; other names stay as they were.
  void formulasFollowRenames() {
    for (const PartRecord& part : session_.parts) {
      // Keyed by the names at creation, so each reference is translated once, straight to the
      // present name. If p3 became p0, "1 + p3 + a" must now read "1 + p0 + a", with a unchanged
      // when no expression of the part had that name.
      std::map<std::string, tag_t> byFirstName;
      for (const ExpressionRecord& e : part.expressions) byFirstName[e.name] = e.tag;
      for (const ExpressionRecord& e : part.expressions) {
        std::vector<std::string> now = e.references;
        for (std::string& name : now) {
          auto named = byFirstName.find(name);
          if (named != byFirstName.end()) name = model_.expressionName(named->second);
        }
        check_.require(model_.expressionFormula(e.tag) == joinFormula(now),
                       "formula of " + e.name + ": " + quoted(model_.expressionFormula(e.tag)) +
                           ", expected " + quoted(joinFormula(now)));
      }
    }
  }

  void messageBoxOnlyWithoutDisplayedPart() {
    const auto& boxes = standin::afx::messageBoxes();
    check_.require(boxes.size() == (sessionOpens() && !session_.displayed ? 1u : 0u),
                   "message boxes: " + std::to_string(boxes.size()));
    if (!boxes.empty()) {
      check_.require(boxes.front().text == tarnwick::testing::kActivePartRequired,
                     "message box text " + boxes.front().text);
    }
  }

  void nothingDoneWithoutPass() {
    check_.require(model_.calls(Operation::UgExpression_getLHS) == 0, "names read without a pass");
    check_.require(output_.out().empty() && output_.err().empty() && model_.listing().empty(),
                   "output without a pass");
    check_.require(model_.modelUpdates() == 0, "model updated without a pass");
  }

  void barrierLineOrModelUpdate() {
    check_.require(!aborted() || output_.err() == tarnwick::testing::kBarrierLine,
                   "standard error: " + quoted(output_.err()));
    check_.require(model_.modelUpdates() == (aborted() ? 0 : 1),
                   "model updates: " + std::to_string(model_.modelUpdates()));
  }

  void otherPartsUntouched() {
    for (const PartRecord& part : session_.parts) {
      // Compares addresses within session_.parts. Without a work part the pointer is null, and
      // every part must be untouched.
      if (&part == workPart()) continue;
      for (const ExpressionRecord& e : part.expressions) {
        check_.require(model_.expressionName(e.tag) == e.name,
                       "expression of another part renamed: " + e.name);
      }
    }
  }

  // A failure may stop the pass or leave one name as it was; what happened must still be
  // part of the plan.
  void renamesWithinThePlan(const Prediction& prediction) {
    // A subsequence, since a failure can cut the plan short or skip a rename in the middle, but
    // may not add or reorder any.
    check_.require(isSubsequence(model_.renames(), plannedRenames(prediction), sameRename),
                   "renames outside the plan");
    if (!workPart()) return;
    for (std::size_t i = 0; i < workPart()->expressions.size(); ++i) {
      const ExpressionRecord& e = workPart()->expressions[i];
      const std::string now(model_.expressionName(e.tag));
      check_.require(now == e.name || now == prediction.finalNames[i], e.name + " became " + now);
    }
  }

  void candidatesListed(const Prediction& prediction) {
    std::vector<std::string> names;
    // Without a work part the prediction is empty, so the null pointer is not dereferenced here.
    for (std::size_t i : prediction.candidates) names.push_back(workPart()->expressions[i].name);
    std::string expected = tarnwick::testing::oracle::candidateListing(names);
    check_.require(output_.out() == expected,
                   "standard output " + quoted(output_.out()) + ", expected " + quoted(expected));
  }

  void everyAttemptInTheListing(const Prediction& prediction) {
    check_.require(renamingLines(model_.listing()) ==
                       tarnwick::testing::oracle::renameLines(prediction.attempts),
                   "listing: " + quoted(model_.listing()));
  }

  void renamesAsPlanned(const Prediction& prediction) {
    std::vector<standin::Rename> planned = plannedRenames(prediction);
    // A subsequence of the same length is the whole sequence, so this demands equality.
    check_.require(model_.renames().size() == planned.size() &&
                       isSubsequence(model_.renames(), planned, sameRename),
                   "renames differ from the plan");
  }

  void refusalsAsPlanned(const Prediction& prediction) {
    std::size_t refusals = 0;
    for (const Attempt& attempt : prediction.attempts) {
      if (attempt.renamed) continue;
      // The size is tested first, so a missing refusal is reported instead of read past the end.
      check_.require(refusals < model_.refusals().size() &&
                         model_.refusals()[refusals].expression == attempt.from &&
                         model_.refusals()[refusals].target == attempt.to,
                     "refusal of " + attempt.from + " to " + attempt.to + " missing");
      ++refusals;
    }
    check_.require(refusals == model_.refusals().size(), "more refusals than planned");
  }

  void finalNamesAsPlanned(const Prediction& prediction) {
    if (!workPart()) return;
    for (std::size_t i = 0; i < workPart()->expressions.size(); ++i) {
      const ExpressionRecord& e = workPart()->expressions[i];
      const std::string now(model_.expressionName(e.tag));
      check_.require(now == prediction.finalNames[i],
                     e.name + " became " + now + ", expected " + prediction.finalNames[i]);
    }
  }

  void noExceptionWithoutFailure() { check_.require(!aborted(), "exception without a failure"); }

 private:
  const Session& session_;
  const standin::HostModel& model_;
  const CapturedOutput& output_;
  Checker check_;
};

// Runs the checks that hold on every path first, then those for a pass that ran, and compares with
// the full plan only if no fault fired.
void checkOutcome(const Session& session, const standin::HostModel& model,
                  const CapturedOutput& output) {
  OutcomeChecks check(session, model, output);
  check.sessionOpenedAndEnded();
  check.hostArraysReleased();
  check.formulasFollowRenames();
  check.messageBoxOnlyWithoutDisplayedPart();
  if (!check.passRuns()) {
    check.nothingDoneWithoutPass();
    return;
  }
  check.barrierLineOrModelUpdate();
  check.otherPartsUntouched();
  // Stays empty without a work part, which then demands no renames, refusals or renaming lines.
  Prediction prediction;
  if (const PartRecord* work = check.workPart())
    prediction = predict(*work, session.expressionType);
  if (anyFaultFired(session, model)) {
    check.renamesWithinThePlan(prediction);
    return;
  }
  check.noExceptionWithoutFailure();
  check.candidatesListed(prediction);
  check.everyAttemptInTheListing(prediction);
  check.renamesAsPlanned(prediction);
  check.refusalsAsPlanned(prediction);
  check.finalNamesAsPlanned(prediction);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so the library is loaded on the first input and kept for the later ones.
  static ufhost::UserFunctionLibrary library(USER_FUNCTION_LIBRARY);
  standin::HostModel& model = standin::hostModel();
  // The model is shared by all inputs in the process, as are the recorded message boxes, so both
  // are cleared before building the next session.
  model.reset();
  standin::afx::reset();
  FuzzedDataProvider input(data, size);
  Session session = buildSession(input, model);

  AFX_MODULE_STATE* hostState = AfxGetModuleState();
  char param[1] = {'\0'};
  // An arbitrary value that ufusr must leave alone; it is compared after the call.
  int retcode = 0x5EED;
  CapturedOutput output;
  try {
    library.entry()(param, &retcode, 0);
  } catch (...) {
    // Restores the real standard error first; otherwise the message would go into the capture
    // buffer and be lost in the abort.
    output.finish();
    Checker(session).require(false, "an exception left ufusr");
  }
  // Needed before any check: it completes the captured text and lets failure messages reach the
  // real standard error.
  output.finish();
  Checker check(session);
  check.require(retcode == 0x5EED, "retcode changed");
  check.require(AfxGetModuleState() == hostState, "module state not restored");
  checkOutcome(session, model, output);
  return 0;
}
