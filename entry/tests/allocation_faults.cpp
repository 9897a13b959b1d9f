/*
 * Replaces the global operator new and delete with versions over malloc and free, and lets a test
 * count allocations and make chosen ones fail. The forms of new lead to allocate, which consults
 * one shared State; arm resets that state and the recorded sites, and a Pause suspends counting
 * and failing.
 */
#include "allocation_faults.h"

#include <cstdlib>
#include <new>

#include "benign_allocations.h"

namespace tarnwick::testing::allocation_faults {
namespace {

// Plain data, set up before any allocation of the program can happen.
struct State {
  bool armed;
  int paused;
  long failAt;
  Exhaustion exhaustion;
  long counted;
  bool fired;
  long steps;
  long failedAtStep;
};
constinit State state{false, 0, 0, Exhaustion::once, 0, false, 0, -1};

std::vector<Site>& recordedSites() {
  static std::vector<Site> recorded;
  return recorded;
}

void recordSite() {
  // Growing the vector comes back into allocate through operator new; the pause keeps that inner
  // allocation from being counted, failed or recorded in turn.
  ++state.paused;
  recordedSites().push_back({state.steps, standin::allocationIsBenign()});
  --state.paused;
}

// Null when this allocation is to fail.
void* allocate(std::size_t size) {
  if (state.armed && state.paused == 0) {
    ++state.counted;
    recordSite();
    // The count already includes this allocation, so failAt 3 fails the third: once fails just
    // that one, fromThenOn also the fourth, fifth and so on.
    bool fails = state.failAt != 0 &&
                 (state.counted == state.failAt ||
                  (state.exhaustion == Exhaustion::fromThenOn && state.counted > state.failAt));
    if (fails) {
      // Only the first failure sets the step; later ones under fromThenOn leave it alone.
      if (!state.fired) state.failedAtStep = state.steps;
      state.fired = true;
      return nullptr;
    }
  }
  // malloc(0) may return null, which the callers would take for a failure.
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void arm(long failAt, Exhaustion exhaustion) {
  recordedSites().clear();
  // This also sets paused to 0, so arm must not be called while a Pause is alive.
  state = {true, 0, failAt, exhaustion, 0, false, 0, -1};
}
void disarm() { state.armed = false; }
long counted() { return state.counted; }
bool fired() { return state.fired; }
void step() { ++state.steps; }
long failedAtStep() { return state.failedAtStep; }
const std::vector<Site>& sites() { return recordedSites(); }

Pause::Pause() { ++state.paused; }
Pause::~Pause() { --state.paused; }

}  // namespace tarnwick::testing::allocation_faults

using tarnwick::testing::allocation_faults::allocate;

// Every replaceable form but the aligned ones (which nothing here uses), so that memory
// from malloc always goes back through free.
void* operator new(std::size_t size) {
  if (void* memory = allocate(size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
