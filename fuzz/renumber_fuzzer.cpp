// Builds a random host session from the input, runs the user function on it as the host does
// and checks the outcome against a small model of the renaming written here from the rule:
// the work part's candidates (a lower-case p, then somewhere a digit or an apostrophe) in the
// host's order get p0, p1, ...; a number that a later candidate not yet handled holds stays with
// it and is skipped; a refused rename uses its number up.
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
#include "user_function_library.h"

namespace {

using standin::FaultKind;
using standin::Operation;

constexpr int kCycledType = 7;
constexpr int kOtherCycledType = 8;
constexpr tag_t kUnknownTag = 0xFFFFFF;
constexpr std::size_t kMaxObjects = 24;
constexpr const char* kExceptionLine = "Caught Exception in Tarnwick - ufusr()\n";
// Bytes names are made of: enough p's, digits and apostrophes for candidates and clashes.
constexpr char kNameBytes[] = {'p', 'p', 'p', 'P', '0', '1', '2', '3', '\'', 'a', '_', ' ', '\xE9'};

struct ExpressionRecord {
  tag_t tag;
  std::string name;
  bool locked;
  std::vector<std::string> references;  // the formula: these names joined by " + "
};

struct PartRecord {
  tag_t tag;
  std::vector<ExpressionRecord> expressions;       // in order of creation
  std::vector<std::optional<std::size_t>> listed;  // host's list: an expression, or nullopt
};

struct FaultRecord {
  std::optional<Operation> operation;
  long n;
  FaultKind kind;
};

struct Session {
  std::vector<PartRecord> parts;
  std::optional<std::size_t> work;
  bool displayed;
  bool initiallyActive;
  bool initializeLeavesInactive;
  int expressionType;
  std::vector<FaultRecord> faults;
  std::string description;  // printed when a check fails
};

struct Attempt {
  std::size_t expression;  // index in the work part's records
  std::string from;
  std::string target;
  bool refused;
};

// What the rule predicts for the session's work part.
struct Prediction {
  std::vector<std::size_t> candidates;  // in the host's order
  std::vector<Attempt> attempts;
  std::vector<std::string> finalNames;  // by record index
};

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A name a formula can refer to: a letter, then letters, digits, underscores or apostrophes.
bool isIdentifier(const std::string& name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (name.empty() || !letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !std::isdigit(static_cast<unsigned char>(c)) && c != '_' && c != '\'')
      return false;
  }
  return true;
}

std::string joinFormula(const std::vector<std::string>& references) {
  std::string formula = "1";
  for (const std::string& name : references) formula += " + " + name;
  return formula;
}

std::string consumeName(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 2)) {
    case 0:
      return "p" + std::to_string(input.ConsumeIntegralInRange(0, 12));
    case 1: {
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

void buildPart(FuzzedDataProvider& input, standin::HostModel& model, Session& session) {
  PartRecord part{model.addPart("part" + std::to_string(session.parts.size())), {}, {}};
  session.description += "part " + std::to_string(session.parts.size()) + ":";
  std::size_t objects = input.ConsumeIntegralInRange<std::size_t>(0, kMaxObjects);
  for (std::size_t i = 0; i < objects; ++i) {
    switch (input.ConsumeIntegralInRange(0, 7)) {
      case 0:
        model.addObject(part.tag, input.ConsumeBool() ? kCycledType : kOtherCycledType);
        session.description += " (object)";
        break;
      case 1: {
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
          if (isIdentifier(referenced)) references.push_back(referenced);
        }
        bool taken = false;
        for (const ExpressionRecord& e : part.expressions) taken = taken || e.name == name;
        try {
          tag_t tag = model.addExpression(part.tag, name, joinFormula(references));
          if (taken) throw std::logic_error("duplicate name " + quoted(name) + " accepted");
          if (locked) model.setLocked(tag, true);
          part.listed.push_back(part.expressions.size());
          part.expressions.push_back({tag, name, locked, references});
          session.description += " " + quoted(name) + (locked ? "(locked)" : "");
        } catch (const std::invalid_argument&) {
          if (!taken) throw std::logic_error("name " + quoted(name) + " refused though free");
        }
      }
    }
  }
  session.description += "\n";
  session.parts.push_back(std::move(part));
}

Session buildSession(FuzzedDataProvider& input, standin::HostModel& model) {
  Session session;
  session.initiallyActive = input.ConsumeBool();
  session.initializeLeavesInactive = input.ConsumeIntegralInRange(0, 7) == 0;
  session.displayed = input.ConsumeIntegralInRange(0, 7) != 0;
  constexpr int kTypes[] = {standin::kExpressionListType, standin::kExpressionListType, kCycledType,
                            standin::kPartListType};
  session.expressionType = kTypes[input.ConsumeIntegralInRange<std::size_t>(0, 3)];
  std::size_t parts = input.ConsumeIntegralInRange<std::size_t>(1, 2);
  std::size_t work = input.ConsumeIntegralInRange<std::size_t>(0, parts);  // == parts: none
  if (work < parts) session.work = work;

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
  if (session.displayed) model.setDisplayPart(session.parts.front().tag);
  model.setSessionActive(session.initiallyActive);
  model.setInitializeLeavesInactive(session.initializeLeavesInactive);
  for (auto fault = session.faults.begin(); fault != session.faults.end();) {
    try {
      model.addFault(fault->operation, fault->n, fault->kind);
      session.description +=
          "fault: " +
          std::string(fault->operation ? standin::operationName(*fault->operation) : "any") + ":" +
          std::to_string(fault->n) + ":" + std::string(standin::faultKindName(fault->kind)) + "\n";
      ++fault;
    } catch (const std::invalid_argument&) {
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

bool isCandidate(const std::string& name) {
  if (name.empty() || name[0] != 'p') return false;
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(name[i])) || name[i] == '\'') return true;
  }
  return false;
}

bool equalNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The expressions the host yields, in its order: the list up to its first non-expression, or
// every expression when they are cycled; the loaded parts hold none.
std::vector<std::size_t> hostOrder(const PartRecord& part, int expressionType) {
  std::vector<std::size_t> order;
  if (expressionType == standin::kExpressionListType) {
    for (const auto& entry : part.listed) {
      if (!entry) break;
      order.push_back(*entry);
    }
  } else if (expressionType != standin::kPartListType) {
    for (std::size_t i = 0; i < part.expressions.size(); ++i) order.push_back(i);
  }
  return order;
}

// Formulas name it, no expression was ever given it: the host keeps such names unbound.
bool referencedUndefined(const PartRecord& part, const std::string& name) {
  bool referenced = false;
  for (const ExpressionRecord& e : part.expressions) {
    if (e.name == name) return false;
    for (const std::string& reference : e.references) referenced = referenced || reference == name;
  }
  return referenced;
}

Prediction predict(const PartRecord& part, int expressionType) {
  Prediction prediction;
  for (const ExpressionRecord& e : part.expressions) prediction.finalNames.push_back(e.name);
  for (std::size_t i : hostOrder(part, expressionType)) {
    if (isCandidate(part.expressions[i].name)) prediction.candidates.push_back(i);
  }
  std::vector<std::size_t> pending = prediction.candidates;
  std::vector<std::string>& names = prediction.finalNames;
  int offset = 0;
  for (std::size_t a = 0; a < pending.size();) {
    std::string target = "p" + std::to_string(static_cast<int>(a) + offset);
    bool held = false;
    for (std::size_t j = a; j < pending.size() && !held; ++j) {
      if (equalNoCase(names[pending[j]], target)) {
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(j));
        held = true;
      }
    }
    if (held) {
      ++offset;
      continue;
    }
    std::size_t e = pending[a];
    bool inUse = false;
    for (const std::string& name : names) inUse = inUse || name == target;
    bool refused = part.expressions[e].locked || inUse || referencedUndefined(part, target);
    prediction.attempts.push_back({e, names[e], target, refused});
    if (!refused) names[e] = target;
    ++a;
  }
  return prediction;
}

bool anyFaultFired(const Session& session, const standin::HostModel& model) {
  for (std::size_t i = 0; i < session.faults.size(); ++i) {
    if (model.faultFired(i)) return true;
  }
  return false;
}

// What the user function writes to standard output and standard error while it runs.
class CapturedOutput {
 public:
  CapturedOutput() : savedOut_(stdout), savedErr_(stderr) {
    stdout = open_memstream(&out_, &outSize_);
    stderr = open_memstream(&err_, &errSize_);
    if (!stdout || !stderr) std::abort();
  }
  ~CapturedOutput() {
    finish();
    std::free(out_);
    std::free(err_);
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  void finish() {
    if (stdout == savedOut_) return;
    std::fclose(stdout);
    std::fclose(stderr);
    stdout = savedOut_;
    stderr = savedErr_;
  }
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
  std::size_t i = 0;
  for (const T& item : whole) {
    if (i < part.size() && same(part[i], item)) ++i;
  }
  return i == part.size();
}

void checkOutcome(const Session& session, const standin::HostModel& model,
                  const CapturedOutput& output) {
  Checker check(session);
  bool active = session.initiallyActive || !session.initializeLeavesInactive;
  check.require(
      model.calls(Operation::UF_initialize) == (session.initiallyActive ? 0 : 1),
      "UF_initialize called " + std::to_string(model.calls(Operation::UF_initialize)) + " times");
  check.require(
      model.calls(Operation::UF_terminate) == (active ? 1 : 0),
      "UF_terminate called " + std::to_string(model.calls(Operation::UF_terminate)) + " times");
  check.require(model.outstandingArrays() == 0, "host arrays not released");
  check.require(model.invalidFrees() == 0, "UF_free given what the host did not hand out");

  // Every formula names each expression by its name of now; other names stay as they were.
  for (const PartRecord& part : session.parts) {
    std::map<std::string, tag_t> byFirstName;
    for (const ExpressionRecord& e : part.expressions) byFirstName[e.name] = e.tag;
    for (const ExpressionRecord& e : part.expressions) {
      std::vector<std::string> now = e.references;
      for (std::string& name : now) {
        auto named = byFirstName.find(name);
        if (named != byFirstName.end()) name = model.expressionName(named->second);
      }
      check.require(model.expressionFormula(e.tag) == joinFormula(now),
                    "formula of " + e.name + ": " + quoted(model.expressionFormula(e.tag)) +
                        ", expected " + quoted(joinFormula(now)));
    }
  }

  bool passRuns = active && session.displayed;
  const auto& boxes = standin::afx::messageBoxes();
  check.require(boxes.size() == (active && !session.displayed ? 1u : 0u),
                "message boxes: " + std::to_string(boxes.size()));
  if (!boxes.empty())
    check.require(boxes.front().text == "Active part required",
                  "message box text " + boxes.front().text);
  if (!passRuns) {
    check.require(model.calls(Operation::UgExpression_getLHS) == 0, "names read without a pass");
    check.require(output.out().empty() && output.err().empty() && model.listing().empty(),
                  "output without a pass");
    check.require(model.modelUpdates() == 0, "model updated without a pass");
    return;
  }

  bool aborted = !output.err().empty();
  check.require(!aborted || output.err() == kExceptionLine,
                "standard error: " + quoted(output.err()));
  check.require(model.modelUpdates() == (aborted ? 0 : 1),
                "model updates: " + std::to_string(model.modelUpdates()));

  Prediction prediction;
  if (session.work) prediction = predict(session.parts[*session.work], session.expressionType);
  std::vector<standin::Rename> plannedRenames;
  std::vector<std::string> plannedLines;
  for (const Attempt& attempt : prediction.attempts) {
    if (!attempt.refused) plannedRenames.push_back({attempt.from, attempt.target});
    plannedLines.push_back("Renaming " + attempt.from + "==" + attempt.target);
  }
  auto sameRename = [](const standin::Rename& a, const standin::Rename& b) {
    return a.from == b.from && a.to == b.to;
  };

  // Expressions of other parts are never touched.
  for (std::size_t p = 0; p < session.parts.size(); ++p) {
    if (session.work && p == *session.work) continue;
    for (const ExpressionRecord& e : session.parts[p].expressions) {
      check.require(model.expressionName(e.tag) == e.name,
                    "expression of another part renamed: " + e.name);
    }
  }

  if (anyFaultFired(session, model)) {
    // A failure may stop the pass or leave one name as it was; what happened must still be
    // part of the plan.
    check.require(isSubsequence(model.renames(), plannedRenames, sameRename),
                  "renames outside the plan");
    if (session.work) {
      const PartRecord& work = session.parts[*session.work];
      for (std::size_t i = 0; i < work.expressions.size(); ++i) {
        const std::string& now = model.expressionName(work.expressions[i].tag);
        check.require(now == work.expressions[i].name || now == prediction.finalNames[i],
                      work.expressions[i].name + " became " + now);
      }
    }
    return;
  }

  check.require(!aborted, "exception without a failure");
  std::string expectedOut;
  for (std::size_t i : prediction.candidates)
    expectedOut += "\n" + session.parts[*session.work].expressions[i].name;
  expectedOut += "\n==================";
  check.require(output.out() == expectedOut,
                "standard output " + quoted(output.out()) + ", expected " + quoted(expectedOut));
  check.require(renamingLines(model.listing()) == plannedLines,
                "listing: " + quoted(model.listing()));
  check.require(model.renames().size() == plannedRenames.size() &&
                    isSubsequence(model.renames(), plannedRenames, sameRename),
                "renames differ from the plan");
  std::size_t refusals = 0;
  for (const Attempt& attempt : prediction.attempts) {
    if (!attempt.refused) continue;
    check.require(refusals < model.refusals().size() &&
                      model.refusals()[refusals].expression == attempt.from &&
                      model.refusals()[refusals].target == attempt.target,
                  "refusal of " + attempt.from + " to " + attempt.target + " missing");
    ++refusals;
  }
  check.require(refusals == model.refusals().size(), "more refusals than planned");
  if (session.work) {
    const PartRecord& work = session.parts[*session.work];
    for (std::size_t i = 0; i < work.expressions.size(); ++i) {
      const std::string& now = model.expressionName(work.expressions[i].tag);
      check.require(now == prediction.finalNames[i], work.expressions[i].name + " became " + now +
                                                         ", expected " + prediction.finalNames[i]);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ufhost::UserFunctionLibrary library(ufhost::UserFunctionLibrary::besideProgram());
  standin::HostModel& model = standin::hostModel();
  model.reset();
  standin::afx::reset();
  FuzzedDataProvider input(data, size);
  Session session = buildSession(input, model);

  AFX_MODULE_STATE* hostState = AfxGetModuleState();
  char param[1] = {'\0'};
  int retcode = 0x5EED;
  CapturedOutput output;
  try {
    library.entry()(param, &retcode, 0);
  } catch (...) {
    output.finish();
    Checker(session).require(false, "an exception left ufusr");
  }
  output.finish();
  Checker check(session);
  check.require(retcode == 0x5EED, "retcode changed");
  check.require(AfxGetModuleState() == hostState, "module state not restored");
  checkOutcome(session, model, output);
  return 0;
}
