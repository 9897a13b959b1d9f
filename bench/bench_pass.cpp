// The renumbering pass, run through the built user function, against two loops that make the
// pass's name reads and comparisons in the pass's order of places: one through the stand-in
// host (getLHS and CompareNoCase), and the plain floor, the same names held in a
// std::vector<std::string>, each read a by-value copy and an inline ASCII comparison.
#include <benchmark/benchmark.h>

#include <time.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "afx.h"
#include "ascii_names.h"
#include "bench_support.h"
#include "host_model.h"
#include "ug_expression.h"
#include "user_function_library.h"

namespace {

using standin::Operation;

constexpr std::size_t kCandidateCounts[] = {1000, 2000, 4000, 8000, 16000};
constexpr bench::CandidateLayout kLayouts[] = {bench::CandidateLayout::renamed,
                                               bench::CandidateLayout::half_in_place,
                                               bench::CandidateLayout::some_refused};
// Candidates spread evenly through larger parts; the last is ufhost's large run in the README.
struct SpreadPart {
  std::size_t expressions;
  std::size_t candidates;
};
constexpr SpreadPart kSpreadParts[] = {{100'000, 2000}, {100'000, 8000}, {200'000, 20'000}};

const bench::GeneratedPart& partFor(bench::CandidateLayout layout, std::size_t expressions,
                                    std::size_t candidates) {
  static std::map<std::tuple<bench::CandidateLayout, std::size_t, std::size_t>,
                  bench::GeneratedPart>
      parts;
  auto& part = parts[{layout, expressions, candidates}];
  if (part.text.empty()) part = bench::generatePart({expressions, candidates, layout, 1});
  return part;
}

ufhost::UserFunctionEntry userFunction() {
  static ufhost::UserFunctionLibrary library(USER_FUNCTION_LIBRARY);
  return library.entry();
}

void runUserFunction() {
  bench::SilencedStandardOutput silenced;
  char param[1] = {'\0'};
  int retcode = 0;
  userFunction()(param, &retcode, 0);
}

// What one pass asked of the host.
struct PassWork {
  long reads;        // UgExpression::getLHS calls
  long comparisons;  // the reads of the target searches
  long renames;
};

PassWork workOf(const standin::HostModel& model, std::size_t expressions,
                std::size_t candidates) {
  long renames = model.calls(Operation::UgExpression_setLHS);
  long reads = model.calls(Operation::UgExpression_getLHS);
  // Selection reads every name once; the list on standard output each candidate's once, every
  // rename line once more.
  return {reads,
          reads - static_cast<long>(expressions) - static_cast<long>(candidates) - renames,
          renames};
}

// The candidates' host objects in the part's order, as the pass keeps them after selection.
std::vector<UgExpression*> candidatesOf(standin::HostModel& model,
                                        const bench::GeneratedPart& part) {
  std::vector<UgExpression*> expressions;
  for (const std::string& name : part.candidates) {
    tag_t tag = *model.findExpression(model.workPart(), name);
    expressions.push_back(dynamic_cast<UgExpression*>(UgObject::find(tag)));
  }
  return expressions;
}

// The pass's reads and comparisons over ever shorter tails of the list, as its searches run.
// `read(i)` answers the name of entry i by value, `matches(name)` compares it with the target.
template <typename Read, typename Matches>
void readLikeThePass(std::size_t entries, const PassWork& work, Read read, Matches matches) {
  std::size_t start = 0;
  std::size_t next = 0;
  int matched = 0;
  for (long done = 0; done < work.reads; ++done) {
    std::string name = read(next);
    if (done < work.comparisons) matched += matches(name);
    benchmark::DoNotOptimize(name);
    if (++next == entries) {
      if (++start == entries) start = 0;
      next = start;
    }
  }
  benchmark::DoNotOptimize(matched);
}

// CPU time, so that other jobs on the machine disturb the figures less.
template <typename Work>
double cpuSeconds(Work work) {
  timespec begin{};
  timespec end{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &begin);
  work();
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
  return static_cast<double>(end.tv_sec - begin.tv_sec) +
         static_cast<double>(end.tv_nsec - begin.tv_nsec) * 1e-9;
}

// Each iteration times one pass, then the same reads through the stand-in host on a freshly
// loaded session, then the plain floor; the benchmark's time is the pass's, the loops' times
// and the ratios are counters.
void passAgainstFloor(benchmark::State& state, bench::CandidateLayout layout,
                      std::size_t expressions, std::size_t candidates) {
  auto& model = standin::hostModel();
  const auto& part = partFor(layout, expressions, candidates);
  // Differs from the names at their second character, as the pass's targets mostly do.
  CString target;
  target.Format("p%d", static_cast<int>(candidates) - 1);
  const std::string plainTarget = target.GetString();
  PassWork work{};
  double passTotal = 0;
  double hostTotal = 0;
  double plainTotal = 0;
  for (auto _ : state) {
    bench::loadIntoNewSession(model, part);
    double pass = cpuSeconds(runUserFunction);
    work = workOf(model, expressions, candidates);
    if (model.modelUpdates() != 1) {
      state.SkipWithError("the pass did not run to its end");
      break;
    }
    bench::loadIntoNewSession(model, part);
    auto objects = candidatesOf(model, part);
    double host = cpuSeconds([&] {
      readLikeThePass(
          objects.size(), work, [&](std::size_t i) { return objects[i]->getLHS(); },
          [&](const std::string& name) { return target.CompareNoCase(name.c_str()) == 0; });
    });
    std::vector<std::string> names = part.candidates;
    double plain = cpuSeconds([&] {
      readLikeThePass(
          names.size(), work, [&](std::size_t i) { return names[i]; },
          [&](const std::string& name) { return bench::equalsNoCase(plainTarget, name); });
    });
    state.SetIterationTime(pass);
    passTotal += pass;
    hostTotal += host;
    plainTotal += plain;
  }
  auto iterations = static_cast<double>(state.iterations());
  state.counters["host_loop_ms"] = hostTotal / iterations * 1e3;
  state.counters["plain_loop_ms"] = plainTotal / iterations * 1e3;
  state.counters["pass_per_plain"] = passTotal / plainTotal;
  state.counters["host_per_plain"] = hostTotal / plainTotal;
  state.counters["pass_per_host"] = passTotal / hostTotal;
  state.counters["getLHS"] = static_cast<double>(work.reads);
  state.counters["comparisons"] = static_cast<double>(work.comparisons);
  state.counters["renames"] = static_cast<double>(work.renames);
}

void registerPass(const std::string& group, bench::CandidateLayout layout,
                  std::size_t expressions, std::size_t candidates) {
  benchmark::RegisterBenchmark(("pass/" + group + "/" + std::to_string(candidates)).c_str(),
                               passAgainstFloor, layout, expressions, candidates)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (auto layout : kLayouts) {
    for (std::size_t candidates : kCandidateCounts) {
      registerPass(std::string(bench::layoutName(layout)), layout, candidates, candidates);
    }
  }
  for (const SpreadPart& part : kSpreadParts) {
    registerPass("spread-" + std::to_string(part.expressions / 1000) + "k",
                 bench::CandidateLayout::renamed, part.expressions, part.candidates);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
