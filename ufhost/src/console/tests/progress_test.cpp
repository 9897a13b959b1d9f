#include "progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace ufhost {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const TimeLeft::Clock::time_point kStart{};

// A count sampled as the progress line takes it, ten times a second from half a second on,
// at `perSecond`: what the line would say after `after`.
std::string steadyPassAfter(milliseconds after, std::size_t perSecond, std::size_t total) {
  TimeLeft timeLeft(kStart);
  std::string said;
  for (milliseconds now = milliseconds(500); now <= after; now += milliseconds(100)) {
    said = timeLeft.at(kStart + now, perSecond * now.count() / 1000, total);
  }
  return said;
}

struct SteadyCase {
  milliseconds after;
  std::size_t perSecond;
  std::size_t total;
  std::string said;
};

class TimeLeftOfSteadyPass : public ::testing::TestWithParam<SteadyCase> {};

TEST_P(TimeLeftOfSteadyPass, TellsTheShareAndTheTimeLeftAtItsPace) {
  EXPECT_EQ(steadyPassAfter(GetParam().after, GetParam().perSecond, GetParam().total),
            GetParam().said);
}

const SteadyCase kSteady[] = {
    // Nothing in the first seconds: a quick run shows only its count.
    SteadyCase{milliseconds(2900), 100, 100000, ""},
    SteadyCase{seconds(3), 100, 100000, "0%, about 17 min left"},
    // 10% after 10 s: 90 s left, told in minutes.
    SteadyCase{seconds(10), 100, 10000, "10%, about 2 min left"},
    SteadyCase{seconds(30), 100, 10000, "30%, about 1 min left"},
    SteadyCase{seconds(60), 100, 10000, "60%, about 40 s left"},
    // Under a minute, in steps of five seconds, rounded up.
    SteadyCase{seconds(80), 100, 10000, "80%, about 20 s left"},
    SteadyCase{milliseconds(99500), 100, 10000, "99%, about 5 s left"},
    SteadyCase{seconds(30), 1000, 7200000, "0%, about 2 h left"},
    // Past the total (the count of candidates is an estimate itself): nothing to say.
    SteadyCase{seconds(20), 100, 1000, ""},
};

INSTANTIATE_TEST_SUITE_P(Passes, TimeLeftOfSteadyPass, ::testing::ValuesIn(kSteady));

TEST(TimeLeft, SaysNothingBeforeAnythingIsDone) {
  TimeLeft timeLeft(kStart);
  for (int tenth = 5; tenth <= 100; ++tenth) {
    EXPECT_EQ(timeLeft.at(kStart + milliseconds(100 * tenth), 0, 1000), "");
  }
}

// A pass that stops making progress: the time left grows, and once it means nothing only the
// share is told; never a negative nor an endless time.
TEST(TimeLeft, TellsOnlyTheShareWhenThePaceSaysNothingSensible) {
  TimeLeft timeLeft(kStart);
  std::string said;
  for (int second = 1; second <= 5; ++second) {
    said = timeLeft.at(kStart + seconds(second), 10 * static_cast<std::size_t>(second), 1000);
  }
  EXPECT_EQ(said, "5%, about 2 min left");
  for (int second = 6; second <= 120; ++second)
    said = timeLeft.at(kStart + seconds(second), 50, 1000);
  EXPECT_EQ(said, "5%");
}

// The minutes an estimate tells: "30%, about 4 min left" tells 4.
int minutesTold(const std::string& said) {
  std::size_t about = said.find("about ");
  std::size_t unit = said.find(" min left");
  if (about == std::string::npos || unit == std::string::npos) return -1;
  return std::stoi(said.substr(about + 6, unit - about - 6));
}

// The pace is smoothed: a pass that works one second and rests the next tells, each second,
// about what a steady pass at its mean pace tells, not twice or half as long.
TEST(TimeLeft, SmoothsAnUnevenPace) {
  TimeLeft uneven(kStart);
  TimeLeft steady(kStart);
  std::size_t done = 0;
  for (int second = 1; second <= 60; ++second) {
    if (second % 2 == 0) done += 200;
    std::string said = uneven.at(kStart + seconds(second), done, 30000);
    std::string steadySaid =
        steady.at(kStart + seconds(second), 100 * static_cast<std::size_t>(second), 30000);
    if (second < 10) continue;
    int told = minutesTold(said);
    ASSERT_GT(told, 0) << second << " s: " << said;
    EXPECT_LE(std::abs(told - minutesTold(steadySaid)), 1)
        << second << " s: " << said << ", steadily " << steadySaid;
  }
}

}  // namespace
}  // namespace ufhost
