#include "batch.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backups.h"
#include "exit_status.h"
#include "same_file.h"

namespace ufhost {
namespace {

namespace fs = std::filesystem;

// A folder of `count` parts, and the batch options that renumber them into its folder `out`.
Options batchOf(const fs::path& folder, std::size_t count) {
  fs::remove_all(folder);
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
  for (std::size_t parts : {100u, 1000u}) {
    Options options = batchOf(fs::absolute("batch_plan_test"), parts);
    std::size_t asked = 0;
    auto counted = [&](const std::string& path) {
      ++asked;
      return identityOf(path);
    };
    std::vector<PlannedPart> plan = planBatch(options, false, counted).parts;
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
  std::ofstream(folder / "in1" / "a.exp") << "p1=1\n";
  std::ofstream(folder / "in2" / "A.exp") << "p1=1\n";
  Options options;
  options.batchFolder = (folder / "out").string();
  options.parts = {(folder / "in1" / "a.exp").string(), (folder / "in2" / "A.exp").string()};
  EXPECT_EQ(planBatch(options, false).parts.size(), 2u);
  try {
    planBatch(options, true);
    FAIL() << "a.exp and A.exp planned as two outputs in a folder that ignores case";
  } catch (const ExitStatusWithMessage& refused) {
    EXPECT_EQ(refused.status, kUsageError);
    EXPECT_NE(refused.message.find(options.parts[0] + " and " + options.parts[1] +
                                   " would both write a.exp (A.exp is the same file in"),
              std::string::npos)
        << refused.message;
  }
}

// Files of these names in `folder`/in, fresh, each a part; the options name them in this order.
Options partsIn(const fs::path& folder, const std::vector<std::string>& names) {
  fs::remove_all(folder);
  fs::create_directories(folder / "in");
  Options options;
  options.batchFolder = (folder / "out").string();
  for (const std::string& name : names) {
    std::ofstream(folder / "in" / name) << "p1=1\n";
    options.parts.push_back((folder / "in" / name).string());
  }
  return options;
}

// The refusal planBatch answers, or "" when it plans the batch.
std::string refusalOf(const Options& options, bool ignoringCase,
                      const IdentityOf& identities = identityOf) {
  try {
    planBatch(options, ignoringCase, identities);
    return "";
  } catch (const ExitStatusWithMessage& refused) {
    EXPECT_EQ(refused.status, kUsageError) << refused.message;
    return refused.message;
  }
}

// `text` with IN/ and OUT for the folders of the parts and of the outputs in `folder`.
std::string withFolders(std::string text, const fs::path& folder) {
  const std::pair<std::string, std::string> marks[] = {{"IN/", (folder / "in" / "").string()},
                                                       {"OUT", (folder / "out").string()}};
  for (const auto& [mark, path] : marks) {
    for (std::size_t at = 0; (at = text.find(mark, at)) != std::string::npos;) {
      text.replace(at, mark.size(), path);
      at += path.size();
    }
  }
  return text;
}

TEST(BatchPlan, ComparesTheNameOfEveryOutputOfEveryPartWithEveryOther) {
  struct Case {
    std::vector<std::string> parts;
    std::vector<std::string> kinds;
    bool ignoringCase;
    std::string refusal;  // "" for none
  };
  const Case cases[] = {
      // One part's review, another's renumbered part: the names, not the parts' names, count.
      {{"x.exp", "x.changes.csv", "x.report.json"},
       {"changes.csv", "report"},
       false,
       "ufhost: --batch: IN/x.exp and IN/x.changes.csv would both write x.changes.csv (IN/x.exp "
       "as its changes.csv, IN/x.changes.csv as its renumbered part); rename one of them"},
      {{"x.exp", "x.report.json"},
       {"report"},
       false,
       "ufhost: --batch: IN/x.exp and IN/x.report.json would both write x.report.json (IN/x.exp "
       "as its report, IN/x.report.json as its renumbered part); rename one of them"},
      // Two outputs of one part.
      {{"x.out"},
       {},
       false,
       "ufhost: --batch: the run of IN/x.out would write x.out twice, as its renumbered part and "
       "as what its user function printed; rename the part"},
      {{"x.LOG"},
       {},
       true,
       "ufhost: --batch: the run of IN/x.LOG would write x.LOG twice, as its renumbered part and "
       "as its account (x.log is the same file in OUT, which ignores letter case); rename the "
       "part"},
      {{"x.LOG"}, {}, false, ""},
      {{"x.exp", "X.changes.csv"},
       {"changes.csv"},
       true,
       "ufhost: --batch: IN/x.exp and IN/X.changes.csv would both write x.changes.csv (IN/x.exp "
       "as its changes.csv, IN/X.changes.csv as its renumbered part) (X.changes.csv is the same "
       "file in OUT, which ignores letter case); rename one of them"},
      {{"x.exp", "X.changes.csv"}, {"changes.csv"}, false, ""},
      // A kind asked for twice is one output.
      {{"a.exp"}, {"listing", "listing"}, false, ""},
      {{"a.exp", "b.exp"},
       {"listing", "report", "changes.csv", "changes.html", "changes.diff"},
       true,
       ""},
      // The batch's own files, in any letter case, whether this run writes them or not.
      {{"pin.exp", "SUMMARY.CSV"},
       {},
       false,
       "ufhost: --batch OUT: the run of IN/SUMMARY.CSV would write SUMMARY.CSV, the name of the "
       "batch's own summary in that folder; rename the part"},
      {{"Changes.Diff"},
       {},
       false,
       "ufhost: --batch OUT: the run of IN/Changes.Diff would write Changes.Diff, the name of the "
       "batch's own changes.diff in that folder; rename the part"},
  };
  fs::path folder = fs::absolute("batch_plan_names_test");
  for (const Case& one : cases) {
    Options options = partsIn(folder, one.parts);
    options.batchOutputs = one.kinds;
    EXPECT_EQ(refusalOf(options, one.ignoringCase), withFolders(one.refusal, folder))
        << one.parts.back() << (one.ignoringCase ? ", ignoring case" : "");
  }
}

TEST(BatchPlan, NotesTheResultsOfKindsNotAskedForThatNoOtherOutputTakes) {
  fs::path folder = fs::absolute("batch_plan_other_results_test");
  Options options = partsIn(folder, {"a.exp", "a.report.json"});
  options.batchOutputs = {"listing"};
  BatchPlan plan = planBatch(options, false);
  ASSERT_EQ(plan.parts.size(), 2u);
  auto out = [&](const char* name) { return (folder / "out" / name).string(); };
  // a.exp's report would be a.report.json, the other part's renumbered part: not a.exp's.
  EXPECT_EQ(plan.parts[0].otherResults,
            (std::vector<std::string>{out("a.changes.csv"), out("a.changes.diff"),
                                      out("a.changes.html")}));
  EXPECT_EQ(plan.parts[1].otherResults,
            (std::vector<std::string>{out("a.report.changes.csv"), out("a.report.changes.diff"),
                                      out("a.report.changes.html"), out("a.report.report.json")}));
}

// A part of `folder`/in given again: by another spelling, and on POSIX through a link.
std::vector<std::string> partsGivenTwice(const fs::path& folder, Options& options) {
  options = partsIn(folder, {"b.exp", "c.exp"});
  std::string b = options.parts[0];
  std::vector<std::string> again = {(folder / "in" / "." / "b.exp").string(), b};
#if !defined(_WIN32)
  fs::create_symlink("b.exp", folder / "in" / "link.exp");
  again.push_back((folder / "in" / "link.exp").string());
#endif
  options.parts = {b};
  for (const std::string& part : again) options.parts.push_back(part);
  options.parts.push_back((folder / "in" / "c.exp").string());
  return again;
}

TEST(BatchPlan, TakesAPartGivenAgainOnce) {
  fs::path folder = fs::absolute("batch_plan_twice_test");
  Options options;
  std::vector<std::string> again = partsGivenTwice(folder, options);
  for (bool each : {false, true}) {
    options.each = each;
    BatchPlan plan =
        each ? planEach(options, (folder / "scratch").string()) : planBatch(options, false);
    ASSERT_EQ(plan.parts.size(), 2u) << (each ? "--each" : "--batch");
    EXPECT_EQ(plan.parts[0].part, options.parts.front());
    EXPECT_EQ(plan.parts[1].part, options.parts.back());
    ASSERT_EQ(plan.repeats.size(), again.size());
    for (std::size_t i = 0; i < again.size(); ++i) {
      EXPECT_EQ(plan.repeats[i].given, again[i]);
      EXPECT_EQ(plan.repeats[i].part, options.parts.front());
    }
  }
}

TEST(EachPlan, TakesStandardInputApartFromAFileNamedLikeIt) {
  Options options;
  options.check = true;
  options.parts = {"-", "./-"};
  // Both names find the one file named - in the folder the run is in.
  auto oneFile = [](const std::string&) { return std::optional<FileIdentity>({1, 2}); };
  BatchPlan plan = planEach(options, "scratch", oneFile, oneFile);
  ASSERT_EQ(plan.parts.size(), 2u);
  EXPECT_EQ(plan.parts[0].part, "-");
  EXPECT_EQ(plan.parts[0].name, "stdin");
  EXPECT_EQ(plan.parts[1].part, "./-");
  EXPECT_TRUE(plan.repeats.empty());
}

// --each --in-place with backups of `control`, of parts of these names in `folder`/in, with
// `others` beside them.
Options eachInPlace(const fs::path& folder, const std::vector<std::string>& parts,
                    BackupControl control, const std::string& suffix,
                    const std::vector<std::string>& others = {}) {
  Options options = partsIn(folder, parts);
  for (const std::string& other : others) std::ofstream(folder / "in" / other) << "p1=1\n";
  options.batchFolder.clear();
  options.each = true;
  options.inPlace = true;
  options.backup = control;
  options.backupSuffix = suffix;
  return options;
}

// The refusal planEach answers, or "" when it plans the run.
std::string eachRefusalOf(const Options& options, const IdentityOf& identities = identityOf,
                          const IdentityOf& entryIdentities = entryIdentityOf) {
  try {
    planEach(options, "scratch", identities, entryIdentities);
    return "";
  } catch (const ExitStatusWithMessage& refused) {
    EXPECT_EQ(refused.status, kUsageError) << refused.message;
    return refused.message;
  }
}

TEST(EachPlan, RefusesABackupThatWouldTakeThePlaceOfAPartOrOfAnotherBackup) {
  struct Case {
    std::vector<std::string> parts;
    BackupControl control;
    std::string suffix;
    std::vector<std::string> others;  // beside the parts, not given
    std::string refusal;              // "" for none
  };
  const std::string otherwise = "name the backups otherwise with --suffix or --backup=numbered";
  const Case cases[] = {
      {{"x", "x.exp"},
       BackupControl::simple,
       ".exp",
       {},
       "ufhost: --each: the backup of IN/x would be IN/x.exp, which is the part IN/x.exp of this "
       "run; leave that part out, or " +
           otherwise},
      // An editor's backup, given by a pattern such as *.
      {{"a.exp", "a.exp~"},
       BackupControl::existing,
       "~",
       {},
       "ufhost: --each: the backup of IN/a.exp would be IN/a.exp~, which is the part IN/a.exp~ "
       "of this run; leave that part out, or " +
           otherwise},
      {{"a.exp", "a.exp~"}, BackupControl::numbered, "~", {}, ""},
      // A part with numbered backups gets its next numbered one.
      {{"a.exp", "a.exp~"}, BackupControl::existing, "~", {"a.exp.~1~"}, ""},
      // Numbered backups are the parts' own: the next one is no part.
      {{"a.exp", "a.exp.~1~"}, BackupControl::existing, "~", {}, ""},
      // a has numbered backups, its next is a.~6~; a.~6 has none, its simple one is a.~6~ too.
      {{"a", "a.~6"},
       BackupControl::existing,
       "~",
       {"a.~5~"},
       "ufhost: --each: the backups of IN/a and IN/a.~6 would both be IN/a.~6~; " + otherwise},
  };
  fs::path folder = fs::absolute("each_plan_backups_test");
  for (const Case& one : cases) {
    Options options = eachInPlace(folder, one.parts, one.control, one.suffix, one.others);
    EXPECT_EQ(eachRefusalOf(options), withFolders(one.refusal, folder)) << one.parts.back();
  }
  // Without --in-place nothing is rewritten, nor backed up.
  Options dryRun = eachInPlace(folder, {"x", "x.exp"}, BackupControl::simple, ".exp");
  dryRun.inPlace = false;
  EXPECT_EQ(eachRefusalOf(dryRun), "");
}

TEST(EachPlan, RefusesAReviewOfTheWholeRunThatIsAPartABackupOrAnotherReview) {
  struct Case {
    std::vector<std::string> parts;
    BackupControl control;
    std::vector<std::string> others;   // beside the parts, not given
    std::vector<std::string> reviews;  // in the parts' folder
    std::string refusal;               // "" for none
  };
  const std::string own = "; give the review a name of its own";
  const Case cases[] = {
      {{"a.exp", "x.diff"},
       BackupControl::none,
       {},
       {"x.diff"},
       "ufhost: --each: --changes IN/x.diff: is the part IN/x.diff of this run" + own},
      {{"a.exp"},
       BackupControl::simple,
       {},
       {"a.exp.diff"},
       "ufhost: --each: --changes IN/a.exp.diff: would be the backup of IN/a.exp" + own},
      {{"a.exp"},
       BackupControl::existing,
       {},
       {"a.exp.diff"},
       "ufhost: --each: --changes IN/a.exp.diff: would be the backup of IN/a.exp" + own},
      // A part with numbered backups gets its next numbered one, never a review's name.
      {{"a.exp"}, BackupControl::existing, {"a.exp.~1~"}, {"a.exp.diff"}, ""},
      {{"a.exp"}, BackupControl::numbered, {}, {"a.exp.diff"}, ""},
      // Without backups, the simple backup's name is free.
      {{"a.exp"}, BackupControl::none, {}, {"a.exp.diff"}, ""},
      {{"a.exp"},
       BackupControl::none,
       {},
       {"all.csv", "all.csv"},
       "ufhost: --each: --changes IN/all.csv: is given twice" + own},
      {{"a.exp"}, BackupControl::none, {}, {"all.csv", "all.diff", "all.html"}, ""},
  };
  fs::path folder = fs::absolute("each_plan_reviews_test");
  for (const Case& one : cases) {
    Options options = eachInPlace(folder, one.parts, one.control, ".diff", one.others);
    if (one.control == BackupControl::none) options.backup.reset();
    for (const std::string& review : one.reviews)
      options.changes.push_back((folder / "in" / review).string());
    EXPECT_EQ(eachRefusalOf(options), withFolders(one.refusal, folder)) << one.reviews.back();
  }
}

// A folder that takes either letter case for one file, as vfat or a casefold folder of ext4
// does: a name finds the entry whose name is the same, letter case aside.
IdentityOf caseBlind(const IdentityOf& identities) {
  return [identities](const std::string& path) -> std::optional<FileIdentity> {
    fs::path name = path;
    std::error_code error;
    for (fs::directory_iterator entry(name.parent_path(), error), end; !error && entry != end;
         entry.increment(error)) {
      if (foldedCase(entry->path().filename().string()) == foldedCase(name.filename().string())) {
        return identities(entry->path().string());
      }
    }
    return std::nullopt;
  };
}

TEST(EachPlan, FindsABackupThatIsAPartInAnotherLetterCaseWhereTheFolderIgnoresCase) {
  fs::path folder = fs::absolute("each_plan_case_test");
  // The simple name, and the next numbered one, found by the part's own name only.
  const std::pair<std::string, BackupControl> cases[] = {{"A.EXP~", BackupControl::simple},
                                                         {"A.EXP.~1~", BackupControl::numbered}};
  for (const auto& [other, control] : cases) {
    Options options = eachInPlace(folder, {"a.exp", other}, control, "~");
#if defined(_WIN32)
    // This folder does ignore case, and numbering takes A.EXP.~1~ for a.exp's: the next is ~2~.
    if (control == BackupControl::numbered) {
      EXPECT_EQ(eachRefusalOf(options, caseBlind(identityOf), caseBlind(entryIdentityOf)), "");
      continue;
    }
#endif
    EXPECT_EQ(eachRefusalOf(options, caseBlind(identityOf), caseBlind(entryIdentityOf)),
              withFolders("ufhost: --each: the backup of IN/a.exp would be IN/" +
                              foldedCase(other) + ", which is the part IN/" + other +
                              " of this run; leave that part out, or name the backups otherwise "
                              "with --suffix or --backup=numbered",
                          folder));
#if !defined(_WIN32)
    EXPECT_EQ(eachRefusalOf(options), "") << "this folder tells the cases apart";
#endif
  }
}

TEST(EachPlan, AsksOfEachPartAndEachBackupOnceSoThatItGrowsWithTheParts) {
  for (std::size_t parts : {100u, 1000u}) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < parts; ++i) names.push_back("part" + std::to_string(i) + ".exp");
    Options options =
        eachInPlace(fs::absolute("each_plan_count_test"), names, BackupControl::simple, "~");
    std::size_t files = 0;
    std::size_t entries = 0;
    auto countedFiles = [&](const std::string& path) {
      ++files;
      return identityOf(path);
    };
    auto countedEntries = [&](const std::string& path) {
      ++entries;
      return entryIdentityOf(path);
    };
    EXPECT_EQ(eachRefusalOf(options, countedFiles, countedEntries), "");
    EXPECT_EQ(files, parts) << parts << " parts";
    EXPECT_EQ(entries, parts * 2) << parts << " parts: each part and its backup";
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
  EXPECT_FALSE(sameTarget(upper, lower, false));
  EXPECT_TRUE(sameTarget(upper, lower, true));
  EXPECT_FALSE(sameTarget(upper, elsewhere, true));
}

TEST(FolderIgnoresCase, FindsAFolderThatTakesEitherCaseForOneFile) {
  fs::path folder = fs::absolute("folder_case_blind_test");
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::ofstream(folder / "probe.tmp") << "";
  std::ofstream(folder / "0.1") << "";
  EXPECT_TRUE(folderIgnoresCase((folder / "probe.tmp").string(), caseBlind(identityOf)));
#if !defined(_WIN32)
  // A name without a letter has no other case to ask for.
  EXPECT_FALSE(folderIgnoresCase((folder / "0.1").string(), caseBlind(identityOf)));
#endif
  // What a batch makes of it: two parts of names that differ in case are one output.
  Options options = partsIn(folder / "batch", {"a.exp"});
  fs::create_directories(folder / "batch" / "in2");
  std::ofstream(folder / "batch" / "in2" / "A.exp") << "p1=1\n";
  options.parts.push_back((folder / "batch" / "in2" / "A.exp").string());
  bool ignoringCase = folderIgnoresCase((folder / "probe.tmp").string(), caseBlind(identityOf));
  EXPECT_EQ(refusalOf(options, ignoringCase, caseBlind(identityOf)),
            withFolders("ufhost: --batch: IN/a.exp and " + options.parts[1] +
                            " would both write a.exp (A.exp is the same file in OUT, which "
                            "ignores letter case); rename one of them",
                        folder / "batch"));
}

TEST(FolderIgnoresCase, AsksTheFolderItself) {
  fs::path folder = fs::absolute("folder_case_test");
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::ofstream(folder / "probe.tmp") << "";
  bool otherCaseFound = fs::exists(folder / "PROBE.TMP");
#if defined(_WIN32)
  EXPECT_TRUE(folderIgnoresCase((folder / "probe.tmp").string()));
#else
  EXPECT_EQ(folderIgnoresCase((folder / "probe.tmp").string()), otherCaseFound);
#endif
  // Where it does not, the other case is another file.
  if (!otherCaseFound) {
    std::ofstream(folder / "PROBE.TMP") << "";
    EXPECT_FALSE(folderIgnoresCase((folder / "probe.tmp").string()));
  }
}

}  // namespace
}  // namespace ufhost
