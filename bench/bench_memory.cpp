// Memory of loading and saving a part, per expression: the peak resident memory the load and
// save add to a process, and its heap use. Every allocation of the process goes through the
// counting operators below, which count the usable size of each block, so the allocator's
// rounding is included; its per-block bookkeeping (8 bytes with glibc) is not.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "bench_support.h"
#include "host_model.h"
#include "part_round_trip.h"

namespace {

std::size_t liveBytes = 0;
std::size_t peakBytes = 0;

void* allocate(std::size_t size) {
  void* block = std::malloc(size ? size : 1);
  if (!block) throw std::bad_alloc();
  liveBytes += malloc_usable_size(block);
  if (liveBytes > peakBytes) peakBytes = liveBytes;
  return block;
}

void release(void* block) {
  if (!block) return;
  liveBytes -= malloc_usable_size(block);
  std::free(block);
}

constexpr std::size_t kPartSizes[] = {10'000, 100'000, 1'000'000};

// A figure of /proc/self/status in bytes, such as VmRSS or VmHWM (its peak).
double statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

// The peak resident memory a load and save adds, measured in a child process: it starts with
// the parent's pages, and its peak counts only from there.
double peakResidentAdded(const std::filesystem::path& part, const std::filesystem::path& saved) {
  int result[2];
  if (::pipe(result) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(result[0]);
    double before = statusBytes("VmRSS");
    bench::loadAndSave(standin::hostModel(), part, saved);
    double added = statusBytes("VmHWM") - before;
    bool sent = ::write(result[1], &added, sizeof added) == sizeof added;
    ::_exit(sent ? 0 : 1);
  }
  ::close(result[1]);
  double added = -1;
  if (child < 0 || ::read(result[0], &added, sizeof added) != sizeof added) added = -1;
  ::close(result[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  return added;
}

void loadSaveMemory(benchmark::State& state, std::size_t expressions) {
  auto& model = standin::hostModel();
  auto part = bench::generatedPartFile(expressions);
  auto saved = bench::scratchFolder() / "saved.exp";
  double peak = 0;
  for (auto _ : state) {
    model.reset();
    std::size_t before = liveBytes;
    peakBytes = liveBytes;
    if (bench::loadAndSave(model, part, saved) != expressions) {
      state.SkipWithError("the part file does not hold the expressions it was made with");
      return;
    }
    peak = static_cast<double>(peakBytes - before);
    state.counters["kept_bytes_per_expression"] =
        static_cast<double>(liveBytes - before) / static_cast<double>(expressions);
  }
  model.reset();
  malloc_trim(0);
  double resident = peakResidentAdded(part, saved);
  if (resident < 0) state.SkipWithError("cannot measure the resident memory of a load and save");
  state.counters["peak_resident_bytes_per_expression"] = resident / static_cast<double>(expressions);
  state.counters["peak_bytes_per_expression"] = peak / static_cast<double>(expressions);
  state.counters["file_bytes_per_expression"] =
      static_cast<double>(std::filesystem::file_size(part)) / static_cast<double>(expressions);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (std::size_t expressions : kPartSizes) {
    benchmark::RegisterBenchmark(("load_save_memory/" + std::to_string(expressions)).c_str(),
                                 loadSaveMemory, expressions)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
