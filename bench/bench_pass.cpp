// The renumbering pass, run through the built user function, against its floor: the same
// number of name reads and comparisons in a plain loop over the same stand-in session.
#include <benchmark/benchmark.h>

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

void reportWork(benchmark::State& state, const PassWork& work) {
  state.counters["getLHS"] = static_cast<double>(work.reads);
  state.counters["comparisons"] = static_cast<double>(work.comparisons);
  state.counters["renames"] = static_cast<double>(work.renames);
}

void passBenchmark(benchmark::State& state, bench::CandidateLayout layout, std::size_t candidates) {
  auto& model = standin::hostModel();
  const auto& part = partFor(layout, candidates);
  PassWork work{};
  for (auto _ : state) {
    state.PauseTiming();
    bench::loadIntoNewSession(model, part);
    state.ResumeTiming();
    runUserFunction();
    state.PauseTiming();
    work = workOf(model, candidates);
    if (model.modelUpdates() != 1) state.SkipWithError("the pass did not run to its end");
    state.ResumeTiming();
  }
  reportWork(state, work);
}

void floorBenchmark(benchmark::State& state, bench::CandidateLayout layout, std::size_t candidates) {
  auto& model = standin::hostModel();
  const auto& part = partFor(layout, candidates);
  bench::loadIntoNewSession(model, part);
  runUserFunction();
  const PassWork work = workOf(model, candidates);

  bench::loadIntoNewSession(model, part);
  tag_t workPart = model.workPart();
  std::vector<UgExpression*> expressions;
  for (tag_t tag : model.expressionsOf(workPart)) {
    expressions.push_back(dynamic_cast<UgExpression*>(UgObject::find(tag)));
  }
  // Differs from the names at their second character, as the pass's targets mostly do.
  CString target;
  target.Format("p%d", static_cast<int>(candidates) - 1);
  for (auto _ : state) {
    std::size_t next = 0;
    int matches = 0;
    for (long read = 0; read < work.reads; ++read) {
      std::string name = expressions[next]->getLHS();
      if (read < work.comparisons) matches += target.CompareNoCase(name.c_str()) == 0;
      benchmark::DoNotOptimize(name);
      if (++next == expressions.size()) next = 0;
    }
    benchmark::DoNotOptimize(matches);
  }
  reportWork(state, work);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (auto layout : kLayouts) {
    for (std::size_t candidates : kCandidateCounts) {
      std::string suffix = std::string(bench::layoutName(layout)) + "/" + std::to_string(candidates);
      benchmark::RegisterBenchmark(("pass/" + suffix).c_str(), passBenchmark, layout, candidates)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("floor/" + suffix).c_str(), floorBenchmark, layout, candidates)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
