// The stand-in host's own costs: loading and saving part files against a plain byte copy
// (copy_file_range, as cp does), a plain read of the same files and their read as part files,
// and a rename with its reference rewriting in small and large parts.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "host_model.h"
#include "part_file.h"
#include "part_round_trip.h"
#include "ug_expression.h"

namespace {

constexpr std::size_t kPartSizes[] = {10'000, 100'000, 1'000'000};
constexpr std::size_t kRenamePartSizes[] = {1'000, 1'000'000};
constexpr std::size_t kRenamedExpressions = 64;

void setBytesProcessed(benchmark::State& state, const std::filesystem::path& part) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(part)));
}

// Untimed: a new session, and the freed blocks handed back, so that what is timed next takes
// fresh memory as it would in a new process, whatever ran before it.
void startAfresh(benchmark::State& state) {
  state.PauseTiming();
  standin::hostModel().reset();
  malloc_trim(0);
  state.ResumeTiming();
}

void loadSave(benchmark::State& state, std::size_t expressions) {
  auto& model = standin::hostModel();
  auto part = bench::generatedPartFile(expressions);
  auto saved = bench::scratchFolder() / "saved.exp";
  for (auto _ : state) {
    startAfresh(state);
    if (bench::loadAndSave(model, part, saved) != expressions) {
      state.SkipWithError("the part file does not hold the expressions it was made with");
      break;
    }
  }
  model.reset();
  setBytesProcessed(state, part);
  state.counters["expressions"] = static_cast<double>(expressions);
}

// Reads the whole file; false when it cannot.
bool readWhole(const std::filesystem::path& path, std::string& bytes) {
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  bytes.resize(std::filesystem::file_size(path));
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t read = ::read(in, bytes.data() + got, bytes.size() - got);
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
  }
  ::close(in);
  return got == bytes.size();
}

// What cp does: the kernel copies the bytes from file to file, no parsing and no durable write.
bool copyBytes(const std::filesystem::path& from, const std::filesystem::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  bool copied = in >= 0 && out >= 0;
  while (copied) {
    ssize_t got = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (got <= 0) {
      copied = got == 0;
      break;
    }
  }
  if (in >= 0) ::close(in);
  if (out >= 0) copied = ::close(out) == 0 && copied;
  return copied;
}

void plainCopy(benchmark::State& state, std::size_t expressions) {
  auto part = bench::generatedPartFile(expressions);
  auto copy = bench::scratchFolder() / "copy.exp";
  for (auto _ : state) {
    if (!copyBytes(part, copy)) {
      state.SkipWithError("cannot copy the part file");
      break;
    }
  }
  setBytesProcessed(state, part);
}

// The file read whole into memory, as a part's bytes are before parsing.
void plainRead(benchmark::State& state, std::size_t expressions) {
  auto part = bench::generatedPartFile(expressions);
  for (auto _ : state) {
    startAfresh(state);
    std::string bytes;
    if (!readWhole(part, bytes)) {
      state.SkipWithError("cannot read the part file");
      break;
    }
    benchmark::DoNotOptimize(bytes);
  }
  setBytesProcessed(state, part);
}

// A part's first rename, which works out the references of all its formulas: what a run that
// renames pays once on top of the load.
void firstRename(benchmark::State& state, std::size_t expressions) {
  auto& model = standin::hostModel();
  auto part =
      bench::generatePart({expressions, expressions / 10, bench::CandidateLayout::renamed, 1});
  for (auto _ : state) {
    state.PauseTiming();
    bench::loadIntoNewSession(model, part);
    tag_t first = model.expressionsOf(model.workPart()).front();
    state.ResumeTiming();
    model.rename(first, "first_renamed");
  }
  model.reset();
  state.counters["expressions"] = static_cast<double>(expressions);
}

// The part file read into a new session, as ufhost loads it: each line read once.
void partRead(benchmark::State& state, std::size_t expressions) {
  auto& model = standin::hostModel();
  auto part = bench::generatedPartFile(expressions);
  for (auto _ : state) {
    startAfresh(state);
    ufhost::PartFile file = ufhost::PartFile::read(part.string());
    file.load(model, "read");
    if (file.expressionCount() != expressions) {
      state.SkipWithError("the part file does not hold the expressions it was made with");
      break;
    }
  }
  model.reset();
  setBytesProcessed(state, part);
}

// Renames expressions spread over the part, each referred to by three formulas, back and
// forth between two names.
void renameInPart(benchmark::State& state, std::size_t expressions) {
  auto& model = standin::hostModel();
  auto part =
      bench::generatePart({expressions, expressions / 10, bench::CandidateLayout::renamed, 1});
  bench::loadIntoNewSession(model, part);
  std::vector<tag_t> tags = model.expressionsOf(model.workPart());
  struct Renamed {
    UgExpression* expression;
    std::string names[2];
  };
  std::vector<Renamed> renamed;
  for (std::size_t e = 0; e < kRenamedExpressions; ++e) {
    // In the first half, so that all three referring expressions exist.
    std::size_t index = (e + 1) * (expressions / 2) / (kRenamedExpressions + 1) | 1;
    const std::string name(model.expressionName(tags[index]));
    renamed.push_back(
        {dynamic_cast<UgExpression*>(UgObject::find(tags[index])), {name, name + "_moved"}});
    // Every referring formula must follow a rename.
    renamed.back().expression->setLHS(renamed.back().names[1]);
    for (std::size_t referrer : {index + 1, 2 * index, 2 * index + 1}) {
      if (model.expressionFormula(tags[referrer]).find(renamed.back().names[1]) ==
          std::string::npos) {
        state.SkipWithError("a formula did not follow the rename");
        return;
      }
    }
    renamed.back().expression->setLHS(name);
  }
  std::size_t step = 0;
  for (auto _ : state) {
    Renamed& next = renamed[step % kRenamedExpressions];
    next.expression->setLHS(next.names[(step / kRenamedExpressions + 1) % 2]);
    ++step;
  }
  model.reset();
  state.counters["expressions"] = static_cast<double>(expressions);
  state.counters["references"] = 3;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (std::size_t expressions : kPartSizes) {
    std::string size = std::to_string(expressions);
    benchmark::RegisterBenchmark(("load_save/" + size).c_str(), loadSave, expressions)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("plain_copy/" + size).c_str(), plainCopy, expressions)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("plain_read/" + size).c_str(), plainRead, expressions)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("part_read/" + size).c_str(), partRead, expressions)
        ->Unit(benchmark::kMillisecond);
  }
  for (std::size_t expressions : kRenamePartSizes) {
    benchmark::RegisterBenchmark(("rename/" + std::to_string(expressions)).c_str(), renameInPart,
                                 expressions);
    benchmark::RegisterBenchmark(("first_rename/" + std::to_string(expressions)).c_str(),
                                 firstRename, expressions)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
