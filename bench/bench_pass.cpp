// The renumbering pass, run through the built user function, against its floor: the same
// number of name reads and comparisons in a plain loop over the same stand-in session, in the
// same order of places.
#include <benchmark/benchmark.h>

#include <time.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "afx.h"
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

const bench::GeneratedPart& partFor(bench::CandidateLayout layout, std::size_t candidates) {
  static std::map<std::pair<bench::CandidateLayout, std::size_t>, bench::GeneratedPart> parts;
  auto& part = parts[{layout, candidates}];
  if (part.text.empty()) part = bench::generatePart({candidates, candidates, layout, 1});
  return part;
}

ufhost::UserFunctionEntry userFunction() {
  static ufhost::UserFunctionLibrary library(ufhost::UserFunctionLibrary::besideProgram());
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

PassWork workOf(const standin::HostModel& model, std::size_t candidates) {
  long renames = model.calls(Operation::UgExpression_setLHS);
  long reads = model.calls(Operation::UgExpression_getLHS);
  // Selection and the list on standard output read each name once, every rename line once more.
  return {reads, reads - 2 * static_cast<long>(candidates) - renames, renames};
}

std::vector<UgExpression*> candidatesOf(standin::HostModel& model) {
  std::vector<UgExpression*> expressions;
  for (tag_t tag : model.expressionsOf(model.workPart())) {
    expressions.push_back(dynamic_cast<UgExpression*>(UgObject::find(tag)));
  }
  return expressions;
}

// The floor: the pass's reads and comparisons in a plain loop, over ever shorter tails of the
// list as the pass's searches run.
void readLikeThePass(const std::vector<UgExpression*>& expressions, const PassWork& work,
                     const CString& target) {
  std::size_t start = 0;
  std::size_t next = 0;
  int matches = 0;
  for (long read = 0; read < work.reads; ++read) {
    std::string name = expressions[next]->getLHS();
    if (read < work.comparisons) matches += target.CompareNoCase(name.c_str()) == 0;
    benchmark::DoNotOptimize(name);
    if (++next == expressions.size()) {
      if (++start == expressions.size()) start = 0;
      next = start;
    }
  }
  benchmark::DoNotOptimize(matches);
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

// Each iteration times one pass and then its floor on a freshly loaded session; the
// benchmark's time is the pass's, the floor and the ratio are counters.
void passAgainstFloor(benchmark::State& state, bench::CandidateLayout layout,
                      std::size_t candidates) {
  auto& model = standin::hostModel();
  const auto& part = partFor(layout, candidates);
  // Differs from the names at their second character, as the pass's targets mostly do.
  CString target;
  target.Format("p%d", static_cast<int>(candidates) - 1);
  PassWork work{};
  double passTotal = 0;
  double floorTotal = 0;
  for (auto _ : state) {
    bench::loadIntoNewSession(model, part);
    double pass = cpuSeconds(runUserFunction);
    work = workOf(model, candidates);
    if (model.modelUpdates() != 1) {
      state.SkipWithError("the pass did not run to its end");
      break;
    }
    bench::loadIntoNewSession(model, part);
    auto expressions = candidatesOf(model);
    double floor = cpuSeconds([&] { readLikeThePass(expressions, work, target); });
    state.SetIterationTime(pass);
    passTotal += pass;
    floorTotal += floor;
  }
  auto iterations = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floorTotal / iterations * 1e3;
  state.counters["pass_per_floor"] = passTotal / floorTotal;
  state.counters["getLHS"] = static_cast<double>(work.reads);
  state.counters["comparisons"] = static_cast<double>(work.comparisons);
  state.counters["renames"] = static_cast<double>(work.renames);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (auto layout : kLayouts) {
    for (std::size_t candidates : kCandidateCounts) {
      std::string suffix =
          std::string(bench::layoutName(layout)) + "/" + std::to_string(candidates);
      benchmark::RegisterBenchmark(("pass/" + suffix).c_str(), passAgainstFloor, layout, candidates)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
