#include "processors.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sched.h>

#include <thread>

namespace ufhost {
namespace {

// Run from a thread of its own so that narrowing its affinity leaves the test process alone.
TEST(ProcessorsAvailable, CountsTheAffinityMaskNotTheMachine) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  std::size_t narrowed = 0;
  std::thread probe([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    narrowed = processorsAvailable();
  });
  probe.join();
  EXPECT_EQ(narrowed, 1u);
  EXPECT_EQ(processorsAvailable(), static_cast<std::size_t>(CPU_COUNT(&all)));
}

}  // namespace
}  // namespace ufhost
#endif
