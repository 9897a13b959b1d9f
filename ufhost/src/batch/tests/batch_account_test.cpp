/*
 * Checks four pieces the batch's account is built from: leading review records with their part,
 * carrying a part's outcome through a text of limited size, tallying the rows' states, and pacing
 * the rewrites. The first three compare returned values only. The pacing tests hand PacedRewrite a
 * callback that counts its writes, and choose intervals so long or so short that the counts do not
 * hang on the machine's speed.
 */
#include "batch_account.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace ufhost {
namespace {

struct RecordsCase {
  std::string csv;
  std::string expected;
};

class RecordsWithPart : public ::testing::TestWithParam<RecordsCase> {};

TEST_P(RecordsWithPart, LeadsEveryRecordAfterTheHeaderWithThePart) {
  // The comma in the part's name would split it into two fields, so the name is expected in
  // quotes.
  EXPECT_EQ(recordsWithPart(GetParam().csv, "a,b.exp"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Reviews, RecordsWithPart,
    ::testing::Values(
        RecordsCase{"h1,h2\r\n", ""},
        RecordsCase{"h1,h2\r\n1,2\r\n3,4\r\n", "\"a,b.exp\",1,2\r\n\"a,b.exp\",3,4\r\n"},
        // A line end inside a quoted field is part of the record.
        RecordsCase{"h\r\n\"x\r\ny\",2\r\n\"q\"\"\n\",3\r\n",
                    "\"a,b.exp\",\"x\r\ny\",2\r\n\"a,b.exp\",\"q\"\"\n\",3\r\n"},
        // The byte-order mark leads the header, not a record.
        RecordsCase{"\xEF\xBB\xBFh1,h2\r\n1,2\r\n", "\"a,b.exp\",1,2\r\n"},
        // A last record without its line end gets one, so the next part's starts a record.
        RecordsCase{"h\r\n1,2", "\"a,b.exp\",1,2\r\n"}));

TEST(PartOutcome, EveryByteButNulComesBack) {
  PartOutcome outcome{"status 3: a.exp:2:1: expected\n",
                      "# x\n^\nhint: \x01 \xff y",
                      PartCounts{16, 12, 1, 0},
                      {"out/a b.exp", "out/line\nend.log"}};
  // This outcome fits in 4096 bytes, so nothing is cut; its line ends and spaces must not be taken
  // for the encoding's own.
  PartOutcome back = decodeOutcome(encodeOutcome(outcome, 4096));
  EXPECT_EQ(back.line, outcome.line);
  EXPECT_EQ(back.detail, outcome.detail);
  ASSERT_TRUE(back.counts.has_value());
  EXPECT_EQ(back.counts->renamed, 16u);
  EXPECT_EQ(back.counts->unchanged, 12u);
  EXPECT_EQ(back.counts->refused, 1u);
  EXPECT_EQ(back.counts->modelUpdates, 0u);
  EXPECT_EQ(back.written, outcome.written);
}

TEST(PartOutcome, ANulStandsAsAQuestionMark) {
  // The length is given because a string made from the bare literal would end at the NUL, as "b".
  std::string encoded = encodeOutcome({"a", std::string("b\0c", 3), std::nullopt, {}}, 4096);
  EXPECT_EQ(encoded.find('\0'), std::string::npos);
  EXPECT_EQ(decodeOutcome(encoded).detail, "b?c");
}

TEST(PartOutcome, ALongDetailIsCutToFitAndTheRestKept) {
  PartOutcome outcome{"failed", std::string(10000, 'x'), PartCounts{1, 2, 3, 4}, {"out/a.exp"}};
  std::string encoded = encodeOutcome(outcome, 4096);
  EXPECT_LE(encoded.size(), 4096u);
  PartOutcome back = decodeOutcome(encoded);
  EXPECT_EQ(back.line, "failed");
  EXPECT_EQ(back.written, outcome.written);
  EXPECT_TRUE(back.counts.has_value());
  EXPECT_FALSE(back.detail.empty());
  // Only the detail's own bytes may remain: no mark of the cut, nothing of a neighbouring field.
  EXPECT_EQ(back.detail, std::string(back.detail.size(), 'x'));
}

TEST(PartOutcome, WhatWasCutOffOrGarbledIsLeftOut) {
  std::string encoded =
      encodeOutcome({"renamed 1", "", PartCounts{1, 0, 0, 1}, {"out/a.exp"}}, 4096);
  // The last three bytes belong to the written files, so that field is dropped whole while the
  // line and counts survive.
  PartOutcome cut = decodeOutcome(encoded.substr(0, encoded.size() - 3));
  EXPECT_EQ(cut.line, "renamed 1");
  EXPECT_TRUE(cut.counts.has_value());
  EXPECT_TRUE(cut.written.empty());
  // This length is beyond what 64 bits hold, so the field must be dropped, not read with a wrapped
  // length.
  EXPECT_EQ(decodeOutcome("line 99999999999999999999\nx\n").line, "");
  // Three numbers stand where PartCounts has four, and fewer bytes follow than the 7 announced.
  EXPECT_FALSE(decodeOutcome("counts 7\n1 2 3\n").counts.has_value());
  EXPECT_EQ(decodeOutcome("no field at all").line, "");
}

TEST(BatchTally, NamesThePartsInterruptedAndNotRunAndCountsTheRest) {
  // Seven rows, each in another state, so each group counts one. The part no pass ran on is named
  // too; failed, running and waiting parts are bare counts.
  std::vector<PartRow> rows = {{"a.exp", PartState::renumbered, 0, {}, {}, {}},
                               {"g.exp", PartState::withoutPass, 0, {}, {}, {}},
                               {"b.exp", PartState::failed, 3, {}, {}, {}},
                               {"c.exp", PartState::interrupted, 1, {}, {}, {}},
                               {"d.exp", PartState::notRun, -1, {}, {}, {}},
                               {"e.exp", PartState::running, -1, {}, {}, {}},
                               {"f.exp", PartState::waiting, -1, {}, {}, {}}};
  EXPECT_EQ(tallyOf(rows),
            "7 parts, 1 renumbered, 1 not renumbered, no pass ran (g.exp), 1 failed, "
            "1 interrupted (c.exp), 1 not run (d.exp), "
            "1 running, 1 waiting");
}

// Counts the writes a PacedRewrite makes, and waits (a bounded time) for a count.
class CountedWrites {
 public:
  // Each write tells it wrote `bytes`.
  std::function<std::size_t()> write(std::size_t bytes = 100) {
    // The callback keeps a pointer to this object, so the tests declare it before the
    // PacedRewrite, which is then destroyed first. The lock is needed because a delayed write
    // comes while the test's thread waits.
    return [this, bytes] {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
      changed_.notify_all();
      return bytes;
    };
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  bool reaches(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before waiting too, so a write made earlier is not missed; the 20
    // seconds only bound a failing test.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

constexpr auto kLongAfter = std::chrono::hours(1);
// At this rate 100 bytes ask for a ten-billionth of a second, so the interval alone sets the pace.
constexpr double kManyBytesPerSecond = 1e12;

TEST(PacedRewrite, ManyChangesInOneIntervalAreOneWrite) {
  CountedWrites writes;
  int changes = 0;
  PacedRewrite rewrite(kLongAfter, kManyBytesPerSecond, writes.write());
  for (int i = 0; i < 1000; ++i) rewrite.change([&] { ++changes; });
  // Stopping does not write the 999 changes still pending, though each was applied.
  rewrite.stop();
  EXPECT_EQ(changes, 1000);
  // The first at once; the rest would wait the hour.
  EXPECT_EQ(writes.count(), 1);
}

TEST(PacedRewrite, EveryChangeIsWrittenWhenTheIntervalIsAlwaysOver) {
  CountedWrites writes;
  PacedRewrite rewrite(std::chrono::seconds(0), kManyBytesPerSecond, writes.write());
  for (int i = 0; i < 100; ++i) rewrite.change([] {});
  // Counted without stop() or a wait, so a write that is due must be made before change() returns.
  EXPECT_EQ(writes.count(), 100);
}

// Files of a megabyte at a byte a second: the next write waits days, however short the
// interval.
TEST(PacedRewrite, LargeFilesAreWrittenAsSeldomAsTheirBytesAsk) {
  CountedWrites writes;
  PacedRewrite rewrite(std::chrono::seconds(0), 1, writes.write(1000000));
  for (int i = 0; i < 1000; ++i) rewrite.change([] {});
  rewrite.stop();
  EXPECT_EQ(writes.count(), 1);
}

TEST(PacedRewrite, AChangeAskedForNowIsWrittenAtOnce) {
  CountedWrites writes;
  PacedRewrite rewrite(kLongAfter, kManyBytesPerSecond, writes.write());
  rewrite.change([] {});
  rewrite.change([] {});
  rewrite.change([] {}, true);
  // The first change is written at once, the second waits, and the third takes it along in the
  // second write.
  EXPECT_EQ(writes.count(), 2);
}

TEST(PacedRewrite, AChangeNoOtherFollowsIsWrittenOnceTheIntervalIsOver) {
  CountedWrites writes;
  PacedRewrite rewrite(std::chrono::milliseconds(20), kManyBytesPerSecond, writes.write());
  rewrite.change([] {});
  rewrite.change([] {});
  // No further change comes to trigger the second write, so it must come by itself.
  EXPECT_TRUE(writes.reaches(2));
  rewrite.stop();
  EXPECT_EQ(writes.count(), 2);
}

}  // namespace
}  // namespace ufhost
