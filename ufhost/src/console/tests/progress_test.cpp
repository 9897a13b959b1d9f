#include "progress.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#define dup _dup
#define dup2 _dup2
#define close _close
#else
#include <unistd.h>
#endif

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

// Standard error taken into a file while it lives: no terminal, so the line is drawn 80
// columns wide.
class StandardErrorInFile {
 public:
  StandardErrorInFile()
      : path_(std::filesystem::temp_directory_path() /
              ("ufhost_progress_test_" + std::to_string(std::random_device{}()))) {
    std::fflush(stderr);
    saved_ = dup(2);
    std::FILE* file = std::fopen(path_.string().c_str(), "wb");
    dup2(fileno(file), 2);
    std::fclose(file);
  }
  ~StandardErrorInFile() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    std::filesystem::remove(path_);
  }
  std::string text() const {
    std::ifstream file(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

 private:
  std::filesystem::path path_;
  int saved_;
};

// A describe() that counts its calls, so that a test can wait until the line has been drawn:
// each draw is done before the next call.
struct CountedDescribe {
  explicit CountedDescribe(std::string text) : text(std::move(text)) {}
  std::function<Progress()> describe() {
    return [this] {
      ++calls;
      return Progress{text};
    };
  }
  // Waits, a bounded time, for `more` calls after those so far.
  void waitFor(int more) {
    int until = calls.load() + more;
    for (int tries = 0; calls.load() < until && tries < 10000; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(calls.load(), until) << "the progress line stopped taking its text";
  }
  std::string text;
  std::atomic<int> calls{0};
};

TEST(ProgressLine, IsErasedBeforeEachLineWrittenAndDrawnAgainBelowIt) {
  StandardErrorInFile standardError;
  CountedDescribe working("working");
  {
    ProgressLine line(working.describe(), true);
    working.waitFor(2);
    EXPECT_TRUE(writeAboveProgress(stderr, "a line\n"));
    working.waitFor(2);
  }
  const std::string erase = "\r       \r";
  EXPECT_EQ(standardError.text(), "\rworking" + erase + "a line\n" + "\rworking" + erase);
}

// A line written in parts: the progress line waits for its end, rather than drawing over
// its start (on a clock that stands still, however long the wait).
TEST(ProgressLine, DrawsNothingOverALineNotEnded) {
  StandardErrorInFile standardError;
  CountedDescribe working("working");
  {
    ProgressLine line(working.describe(), true, {}, [] { return kStart; });
    working.waitFor(2);
    EXPECT_TRUE(writeAboveProgress(stderr, "the start"));
    working.waitFor(3);
    EXPECT_TRUE(writeAboveProgress(stderr, " and the end\n"));
    working.waitFor(2);
  }
  const std::string erase = "\r       \r";
  EXPECT_EQ(standardError.text(),
            "\rworking" + erase + "the start and the end\n" + "\rworking" + erase);
}

// A line left unended for a second (a second at each redraw here) keeps its row, and the
// progress line is drawn on the next.
TEST(ProgressLine, TakesARowOfItsOwnBelowALineLeftUnended) {
  StandardErrorInFile standardError;
  CountedDescribe working("working");
  auto seconds = std::make_shared<std::atomic<int>>(0);
  {
    ProgressLine line(working.describe(), true, {},
                      [seconds] { return kStart + std::chrono::seconds((*seconds)++); });
    working.waitFor(2);
    EXPECT_TRUE(writeAboveProgress(stderr, "left unended"));
    working.waitFor(3);
  }
  const std::string erase = "\r       \r";
  EXPECT_EQ(standardError.text(), "\rworking" + erase + "left unended\nworking" + erase);
}

// Where the terminal's width is not known, 80 columns, the last left free.
TEST(ProgressLine, IsCutToTheTerminalLeavingItsLastColumnFree) {
  StandardErrorInFile standardError;
  CountedDescribe wide(std::string(100, 'x'));
  {
    ProgressLine line(wide.describe(), true);
    wide.waitFor(2);
  }
  EXPECT_EQ(standardError.text(), "\r" + std::string(79, 'x') + "\r" + std::string(79, ' ') + "\r");
}

// On a clock that goes a second at each redraw: the share and the time left join the text
// from the third second on.
TEST(ProgressLine, TellsTheShareAndTimeLeftOnceThePassGoesOnForSeconds) {
  auto seconds = std::make_shared<std::atomic<int>>(0);
  auto told = std::make_shared<std::vector<std::string>>();
  auto toldMutex = std::make_shared<std::mutex>();
  auto describe = [seconds] {
    std::size_t done = 10 * static_cast<std::size_t>(seconds->load());
    return Progress{"renamed " + std::to_string(done) + " of 1000", done, 1000};
  };
  auto tell = [told, toldMutex](const std::string& text) {
    std::lock_guard<std::mutex> lock(*toldMutex);
    told->push_back(text);
  };
  auto now = [seconds] { return kStart + std::chrono::seconds((*seconds)++); };
  {
    ProgressLine line(describe, false, tell, now);
    for (int tries = 0; tries < 10000; ++tries) {
      {
        std::lock_guard<std::mutex> lock(*toldMutex);
        if (told->size() >= 4) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_GE(told->size(), 4u);
  told->resize(4);
  EXPECT_EQ(*told, (std::vector<std::string>{"renamed 10 of 1000", "renamed 20 of 1000",
                                             "renamed 30 of 1000, 3%, about 2 min left",
                                             "renamed 40 of 1000, 4%, about 2 min left"}));
}

}  // namespace
}  // namespace ufhost
