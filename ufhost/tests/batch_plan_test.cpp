/*
 * Checks how a batch is planned before its parts run: how many files the planner asks about, and
 * when two names count as one output. The folders are real and lie under the current directory.
 * Whether letter case matters is handed to planBatch and sameTarget as a flag, so both answers can
 * be tested on one file system; only the last test asks a real folder.
 */
#include "batch.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include "exit_status.h"
#include "same_file.h"

namespace ufhost {
namespace {

namespace fs = std::filesystem;

// A folder of `count` parts, and the batch options that renumber them into its folder `out`.
Options batchOf(const fs::path& folder, std::size_t count) {
  fs::remove_all(folder);
  // Opening a stream does not create folders, so the output folder has to exist before the old
  // logs are written into it.
  fs::create_directories(folder / "out");
  Options options;
  options.batchFolder = (folder / "out").string();
  options.batchOutputs = {"listing", "changes.csv"};
  for (std::size_t i = 0; i < count; ++i) {
    fs::path part = folder / ("part" + std::to_string(i) + ".exp");
    std::ofstream(part) << "p1=1\n";
    // An earlier run's account of every other part, for identities to be found.
    if (i % 2 == 0) std::ofstream(folder / "out" / ("part" + std::to_string(i) + ".log")) << "old";
    options.parts.push_back(part.string());
  }
  return options;
}

TEST(BatchPlan, AsksOfEachPartAndEachTargetOnceSoThatItGrowsWithTheParts) {
  // Six questions for each part make 600 and then 6000. A planner that compared parts pair by pair
  // would exceed this by far at the larger size.
  for (std::size_t parts : {100u, 1000u}) {
    Options options = batchOf(fs::absolute("batch_plan_test"), parts);
    std::size_t asked = 0;
    // Passes on the real identity while counting, so the plan is built from true answers.
    auto counted = [&](const std::string& path) {
      ++asked;
      return identityOf(path);
    };
    std::vector<PlannedPart> plan = planBatch(options, false, counted);
    ASSERT_EQ(plan.size(), parts);
    // The part, then NAME.exp, .out, .log and the two --also outputs.
    EXPECT_EQ(asked, parts * 6) << parts << " parts";
  }
}

TEST(BatchPlan, NamesThatDifferInLetterCaseAreOneOutputWhereTheFolderIgnoresCase) {
  fs::path folder = fs::absolute("batch_plan_case_test");
  fs::remove_all(folder);
  fs::create_directories(folder / "in1");
  fs::create_directories(folder / "in2");
  // Separate folders keep the inputs two distinct files even where the file system ignores case;
  // only their outputs can collide.
  std::ofstream(folder / "in1" / "a.exp") << "p1=1\n";
  std::ofstream(folder / "in2" / "A.exp") << "p1=1\n";
  Options options;
  options.batchFolder = (folder / "out").string();
  options.parts = {(folder / "in1" / "a.exp").string(), (folder / "in2" / "A.exp").string()};
  // When case counts, the same two parts are planned without complaint.
  EXPECT_EQ(planBatch(options, false).size(), 2u);
  try {
    planBatch(options, true);
    FAIL() << "a.exp and A.exp planned as two outputs in a folder that ignores case";
  } catch (const ExitStatusWithMessage& refused) {
    EXPECT_EQ(refused.status, kUsageError);
    // The message has to name both parts in the order given, then the first one's output and the
    // second one's spelling of it.
    EXPECT_NE(refused.message.find(options.parts[0] + " and " + options.parts[1] +
                                   " would both write a.exp (A.exp is the same file in"),
              std::string::npos)
        << refused.message;
  }
}

TEST(SameTarget, NamesThatDifferInLetterCaseInOneFolderAreOneFileOnlyWhereCaseIsIgnored) {
  fs::path folder = fs::absolute("same_target_test");
  fs::remove_all(folder);
  fs::create_directories(folder / "one");
  fs::create_directories(folder / "two");
  // Neither exists yet.
  std::string upper = (folder / "one" / "OUT.exp").string();
  std::string lower = (folder / "one" / "out.exp").string();
  std::string elsewhere = (folder / "two" / "out.exp").string();
  // With no file to identify, the answer has to come from the folder and the name.
  EXPECT_FALSE(sameTarget(upper, lower, false));
  EXPECT_TRUE(sameTarget(upper, lower, true));
  // Ignoring case joins names within a folder, not across folders.
  EXPECT_FALSE(sameTarget(upper, elsewhere, true));
}

TEST(FolderIgnoresCase, AsksTheFolderItself) {
  fs::path folder = fs::absolute("folder_case_test");
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::ofstream(folder / "probe.tmp") << "";
  // Looking the file up under its other spelling gives the file system's own answer to compare
  // with.
  bool otherCaseFound = fs::exists(folder / "PROBE.TMP");
#if defined(_WIN32)
  EXPECT_TRUE(folderIgnoresCase((folder / "probe.tmp").string()));
#else
  EXPECT_EQ(folderIgnoresCase((folder / "probe.tmp").string()), otherCaseFound);
#endif
  // Where it does not, the other case is another file.
  if (!otherCaseFound) {
    // Now both spellings exist as separate files, so finding PROBE.TMP is no proof that case is
    // ignored; the two have to be told apart.
    std::ofstream(folder / "PROBE.TMP") << "";
    EXPECT_FALSE(folderIgnoresCase((folder / "probe.tmp").string()));
  }
}

}  // namespace
}  // namespace ufhost
