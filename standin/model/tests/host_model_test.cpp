#include "host_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "allocation_faults.h"
#include "session_fixture.h"

namespace standin {
namespace {

using HostModelTest = testing::SessionTest;

// Hands out the texts of `count` expressions in order, the one at index i being `textAt(i)`,
// as many at once as there is room for.
HostModel::ExpressionTexts textsOf(std::size_t count,
                                   std::function<ExpressionText(std::size_t)> textAt) {
  return [next = std::size_t{0}, count, textAt](std::span<ExpressionText> batch) mutable {
    std::size_t filled = 0;
    while (filled < batch.size() && next < count) batch[filled++] = textAt(next++);
    return filled;
  };
}

HostModel::ExpressionTexts textsOf(const std::vector<ExpressionText>& texts) {
  return textsOf(texts.size(), [&texts](std::size_t i) { return texts[i]; });
}

TEST_F(HostModelTest, RenameRewritesReferencesButNotStringsNumbersOrComments) {
  tag_t part = model.addPart("plate");
  tag_t p3 = model.addExpression(part, "p3", " 10");
  tag_t uses = model.addExpression(part, "area", " p3*p3 + \"p3\" + 1e3 + p33 // p3 wide");
  tag_t other = model.addPart("other");
  tag_t elsewhere = model.addExpression(other, "q", "p3");

  model.rename(p3, "p0");

  EXPECT_EQ(model.expressionName(p3), "p0");
  EXPECT_EQ(model.expressionFormula(uses), " p0*p0 + \"p3\" + 1e3 + p33 // p3 wide");
  EXPECT_EQ(model.expressionFormula(elsewhere), "p3");  // another part's formulas are its own
  ASSERT_EQ(model.renames().size(), 1u);
  EXPECT_EQ(model.renames()[0].from, "p3");
  EXPECT_EQ(model.renames()[0].to, "p0");
}

TEST_F(HostModelTest, RenamesMadeCountsDoneRenamesOnlyAndStartsAgainWithTheSession) {
  tag_t part = model.addPart("plate");
  tag_t p3 = model.addExpression(part, "p3", "1");
  tag_t p4 = model.addExpression(part, "p4", "2");
  model.setLocked(p4, true);
  model.rename(p3, "p0");
  EXPECT_THROW(model.rename(p4, "p1"), RenameRefused);
  model.rename(p3, "p0");  // already so named: nothing done
  EXPECT_EQ(model.renamesMade(), 1);
  model.reset();
  EXPECT_EQ(model.renamesMade(), 0);
}

TEST_F(HostModelTest, RenamesInSequenceFollowTheCurrentNames) {
  tag_t part = model.addPart("plate");
  tag_t p2 = model.addExpression(part, "p2", "10");
  tag_t p5 = model.addExpression(part, "p5", "p2*2");
  tag_t total = model.addExpression(part, "total", "p2+p5");

  model.rename(p2, "p0");
  model.rename(p5, "p2");  // the name p2 is free again and p5's references move to it
  EXPECT_EQ(model.expressionFormula(p5), "p0*2");
  EXPECT_EQ(model.expressionFormula(total), "p0+p2");

  model.rename(p5, "w");  // the references to p5, now p2, follow again
  EXPECT_EQ(model.expressionFormula(total), "p0+w");
}

TEST_F(HostModelTest, RenameOntoANameOnlyFormulasUseIsRefusedAndChangesNothing) {
  tag_t part = model.addPart("plate");
  tag_t p7 = model.addExpression(part, "p7", "10");
  tag_t x = model.addExpression(part, "x", "p0+1");  // p0 names no expression

  try {
    model.rename(p7, "p0");
    FAIL() << "renaming p7 to p0 captured the reference of x";
  } catch (const RenameRefused& refused) {
    EXPECT_EQ(refused.code, kErrorNameReferenced);
    EXPECT_NE(refused.reason.find("name p0, which no expression defines"), std::string::npos)
        << refused.reason;
  }
  EXPECT_EQ(model.expressionName(p7), "p7");
  EXPECT_EQ(model.expressionFormula(x), "p0+1");
  EXPECT_FALSE(model.findExpression(part, "p0"));
  EXPECT_TRUE(model.renames().empty());
  model.rename(p7, "p1");  // a name no formula uses is free
  EXPECT_EQ(model.expressionFormula(x), "p0+1");
}

TEST_F(HostModelTest, AnExpressionAddedAfterFormulasNameItTakesTheirReferences) {
  tag_t part = model.addPart("plate");
  tag_t uses = model.addExpression(part, "sum", "later * 2");
  EXPECT_FALSE(model.findExpression(part, "later"));  // named, but by no expression yet

  tag_t later = model.addExpression(part, "later", "1");
  EXPECT_EQ(model.findExpression(part, "later"), later);
  model.rename(later, "sooner");
  EXPECT_EQ(model.expressionFormula(uses), "sooner * 2");
  EXPECT_FALSE(model.findExpression(part, "later"));
  EXPECT_THROW(model.addExpression(part, "sooner", "2"), std::invalid_argument);
  tag_t again = model.addExpression(part, "later", "3");  // the old name is free again
  EXPECT_EQ(model.findExpression(part, "later"), again);
  EXPECT_EQ(model.expressionFormula(uses), "sooner * 2");
}

// References are worked out at a part's first rename; what is added after it is kept up.
TEST_F(HostModelTest, ExpressionsAddedAfterTheFirstRenameTakeTheReferencesToTheirNames) {
  tag_t part = model.addPart("plate");
  tag_t sum = model.addExpression(part, "sum", "later * 2 + p1");
  tag_t p1 = model.addExpression(part, "p1", "1");
  model.rename(p1, "p0");
  EXPECT_EQ(model.expressionFormula(sum), "later * 2 + p0");

  tag_t later = model.addExpression(part, "later", "3");
  tag_t itself = model.addExpression(part, "z", "z + later");
  model.rename(later, "sooner");
  model.rename(itself, "w");
  EXPECT_EQ(model.expressionFormula(sum), "sooner * 2 + p0");
  EXPECT_EQ(model.expressionFormula(itself), "w + sooner");
}

TEST_F(HostModelTest, ExpressionsAddedTogetherAreAsIfAddedOneByOne) {
  tag_t part = model.addPart("plate");
  tag_t before = model.addExpression(part, "base", "2");
  const std::vector<ExpressionText> texts = {
      {"p3", "base * later", "mm"}, {"later", "4", ""}, {"p5", "p3 + 1", "mm"}};
  tag_t first = model.addExpressions(part, texts.size(), textsOf(texts));

  ASSERT_EQ(model.expressionsOf(part), (std::vector<tag_t>{before, first, first + 1, first + 2}));
  EXPECT_EQ(model.expressionName(first + 1), "later");
  EXPECT_EQ(model.expressionUnit(first), "mm");
  EXPECT_EQ(model.expressionUnit(first + 1), "");
  EXPECT_EQ(model.expressionUnit(first + 2), "mm");
  model.rename(first, "p0");
  model.rename(first + 1, "soon");
  EXPECT_EQ(model.expressionFormula(first), "base * soon");
  EXPECT_EQ(model.expressionFormula(first + 2), "p0 + 1");
  EXPECT_EQ(model.addExpressions(part, 0, textsOf(texts)), NULL_TAG);
}

// A batch given room for more ends at the first ask that answers no text, asking no more.
TEST_F(HostModelTest, ABatchEndsWhereItsTextsEnd) {
  const std::vector<ExpressionText> texts = {{"p3", "later", ""}, {"later", "4", ""}};
  std::size_t askedAfterTheEnd = 0;
  HostModel::ExpressionTexts inOrder = textsOf(texts);
  auto counted = [&](std::span<ExpressionText> batch) {
    std::size_t filled = inOrder(batch);
    if (filled == 0) ++askedAfterTheEnd;
    return filled;
  };
  for (bool named : {false, true}) {
    tag_t part = model.addPart(named ? "named" : "empty");
    std::vector<tag_t> before;
    if (named) before.push_back(model.addExpression(part, "base", "1"));
    askedAfterTheEnd = 0;
    inOrder = textsOf(texts);
    tag_t first = model.addExpressions(part, texts.size() + 3, counted);
    EXPECT_EQ(askedAfterTheEnd, 1u);
    before.insert(before.end(), {first, first + 1});
    EXPECT_EQ(model.expressionsOf(part), before);
    EXPECT_EQ(model.findExpression(part, "later"), first + 1);
    EXPECT_EQ(
        model.addExpressions(part, 4, [](std::span<ExpressionText>) { return std::size_t{0}; }),
        NULL_TAG);
    EXPECT_EQ(model.expressionsOf(part).size(), before.size());
  }
}

// A part of no names yet takes a batch's names at once; one with names takes them one by one.
// The index counts the batch's texts alone, also where another part's expressions came first.
TEST_F(HostModelTest, ANameDefinedTwiceInABatchOrBeforeItStopsTheBatchThere) {
  struct Case {
    bool partHasBase;
    std::vector<ExpressionText> texts;
    std::size_t later;
    bool afterAnotherPart = false;
  };
  const Case cases[] = {
      {false, {{"a", "1", ""}, {"b", "2", ""}, {"a", "3", ""}, {"c", "4", ""}, {"b", "", ""}}, 2},
      {false, {{"a", "1", ""}, {"b", "2", ""}, {"d", "3", ""}, {"b", "4", ""}, {"a", "", ""}}, 3},
      {true, {{"a", "1", ""}, {"b", "2", ""}, {"a", "3", ""}, {"c", "4", ""}}, 2},
      {true, {{"d", "1", ""}, {"base", "2", ""}}, 1},
      {false, {{"a", "1", ""}, {"b", "2", ""}, {"a", "3", ""}, {"c", "4", ""}}, 2, true},
      {true, {{"a", "1", ""}, {"b", "2", ""}, {"a", "3", ""}, {"c", "4", ""}}, 2, true},
  };
  const std::vector<ExpressionText> otherPart = {
      {"a", "1", ""}, {"e", "2", ""}, {"f", "3", ""}, {"g", "4", ""}, {"h", "5", ""}};
  for (const Case& each : cases) {
    model.reset();
    if (each.afterAnotherPart) {
      model.addExpressions(model.addPart("bracket"), otherPart.size(), textsOf(otherPart));
    }
    tag_t part = model.addPart("plate");
    if (each.partHasBase) model.addExpression(part, "base", "1");
    try {
      model.addExpressions(part, each.texts.size(), textsOf(each.texts));
      ADD_FAILURE() << "the name defined twice was taken";
    } catch (const NameDefinedTwice& twice) {
      EXPECT_EQ(twice.later, each.later);
    }
    // Those before it stay, found under their names, and none after.
    std::vector<tag_t> expressions = model.expressionsOf(part);
    std::size_t before = each.partHasBase ? 1 : 0;
    ASSERT_EQ(expressions.size(), before + each.later);
    for (std::size_t i = 0; i < each.later; ++i) {
      EXPECT_EQ(model.findExpression(part, each.texts[i].name), expressions[before + i]);
    }
    EXPECT_FALSE(model.findExpression(part, "c"));
    tag_t more = model.addExpression(part, "c", "a");  // and the part goes on as usual
    EXPECT_EQ(model.findExpression(part, "c"), more);
  }
}

// A batch that fails midway, here for memory, keeps what it added before as if added alone:
// named, found, and free of the names that came after.
TEST_F(HostModelTest, ABatchThatFailsMidwayKeepsTheExpressionsBeforeItNamed) {
  tag_t part = model.addPart("plate");
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  // One text at a time, so that the first two are handed over before the third fails.
  std::size_t next = 0;
  EXPECT_THROW(model.addExpressions(part, names.size(),
                                    [&](std::span<ExpressionText> texts) -> std::size_t {
                                      if (next == 2) throw std::bad_alloc();
                                      texts[0] = {names[next++], "1", ""};
                                      return 1;
                                    }),
               std::bad_alloc);
  std::vector<tag_t> expressions = model.expressionsOf(part);
  ASSERT_EQ(expressions.size(), 2u);
  EXPECT_EQ(model.findExpression(part, "a"), expressions[0]);
  EXPECT_EQ(model.findExpression(part, "b"), expressions[1]);
  EXPECT_FALSE(model.findExpression(part, "c"));
  tag_t c = model.addExpression(part, "c", "a + b");
  model.rename(expressions[0], "p0");
  EXPECT_EQ(model.expressionFormula(c), "p0 + b");
}

// However an allocation fails while a new part's expressions are made, batches of them at a
// time, those made before it are named and found, the others are not, and the part goes on.
TEST(HostModelMemoryTest, ExpressionsMadeBeforeMemoryRanOutAreNamedAndTheOthersNot) {
  namespace faults = tarnwick::testing::allocation_faults;
  if (!tarnwick::testing::kAllocationFaultsReachLibraries) {
    GTEST_SKIP() << "a Windows DLL allocates through its own runtime";
  }
  constexpr std::size_t kCount = 300;  // more than one batch
  std::vector<std::string> names;
  std::vector<std::string> units;
  std::vector<ExpressionText> texts;
  for (std::size_t i = 0; i < kCount; ++i) {
    names.push_back("e" + std::to_string(i));
    units.push_back("u" + std::to_string(i));  // each a unit of its own, which takes memory
  }
  for (std::size_t i = 0; i < kCount; ++i) texts.push_back({names[i], "1", units[i]});
  bool completed = false;
  for (long failAt = 1; !completed; ++failAt) {
    SCOPED_TRACE(failAt);
    HostModel fresh;
    tag_t part = fresh.addPart("plate");
    HostModel::ExpressionTexts given = textsOf(texts);
    faults::arm(failAt);
    try {
      fresh.addExpressions(part, kCount, given);
    } catch (const std::bad_alloc&) {
    }
    completed = !faults::fired();
    faults::disarm();
    std::vector<tag_t> made = fresh.expressionsOf(part);
    ASSERT_EQ(made.size() == kCount, completed);
    for (std::size_t i = 0; i < made.size(); ++i) {
      ASSERT_EQ(fresh.findExpression(part, names[i]), made[i]);
    }
    for (std::size_t i = made.size(); i < kCount; ++i) {
      ASSERT_FALSE(fresh.findExpression(part, names[i]));
    }
    tag_t more = fresh.addExpression(part, "more", "e0 + 1");
    ASSERT_EQ(fresh.findExpression(part, "more"), more);
  }
}

// Enough names that runs of slots wrap around the end of the table.
TEST_F(HostModelTest, ALargeBatchIsFoundNameByNameAndRenamesFollowItsReferences) {
  tag_t part = model.addPart("plate");
  constexpr std::size_t kCount = 5000;
  std::vector<std::string> names, formulas;
  for (std::size_t i = 0; i < kCount; ++i) {
    names.push_back("x" + std::to_string(i));
    formulas.push_back(i == 0 ? "1" : names[i / 2] + " + 1");
  }
  tag_t first = model.addExpressions(part, kCount, textsOf(kCount, [&](std::size_t i) {
                                       return ExpressionText{names[i], formulas[i], ""};
                                     }));
  for (std::size_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(model.findExpression(part, names[i]), first + i) << names[i];
  }
  EXPECT_FALSE(model.findExpression(part, "x5000"));
  model.rename(first + 7, "seven");
  EXPECT_EQ(model.expressionFormula(first + 14), "seven + 1");
  EXPECT_EQ(model.expressionFormula(first + 15), "seven + 1");
  EXPECT_EQ(model.expressionFormula(first + 16), "x8 + 1");
}

// Every rename onto a name that only formulas use is refused, however many there are, and
// the names formulas use keep standing for the expressions they named at the first rename:
// renamed ones, names freed and taken again, before and after the part's references are
// worked out whole (after a few such targets, or when an expression is added).
TEST_F(HostModelTest, RenamesKeepEveryFormulasNamesWhileManyTargetsAreRefused) {
  tag_t part = model.addPart("plate");
  constexpr int kUsedOnly = 12;
  std::vector<tag_t> renamed;
  for (int i = 0; i < kUsedOnly; ++i) {
    renamed.push_back(model.addExpression(part, "r" + std::to_string(i), "u" + std::to_string(i)));
  }
  tag_t a = model.addExpression(part, "a", "1");
  tag_t b = model.addExpression(part, "b", "a + 1");
  tag_t sum = model.addExpression(part, "sum", "a + b + \"a\" + c1");
  model.rename(a, "c0");  // the first rename
  model.rename(b, "a");   // the name a is free again; sum's a stays the first a
  EXPECT_EQ(model.expressionFormula(sum), "c0 + a + \"a\" + c1");
  for (int i = 0; i < kUsedOnly; ++i) {
    std::string target = "u" + std::to_string(i);
    EXPECT_THROW(model.rename(renamed[i], target), RenameRefused) << target;
    EXPECT_EQ(model.expressionName(renamed[i]), "r" + std::to_string(i));
    if (i == kUsedOnly / 2) model.rename(a, "c2");
  }
  EXPECT_THROW(model.rename(b, "c1"), RenameRefused);
  EXPECT_EQ(model.expressionFormula(sum), "c2 + a + \"a\" + c1");
  tag_t added = model.addExpression(part, "c1", "c2 * a");
  model.rename(added, "d");
  model.rename(b, "e");
  EXPECT_EQ(model.expressionFormula(sum), "c2 + e + \"a\" + d");
  EXPECT_EQ(model.expressionFormula(added), "c2 * e");
  EXPECT_EQ(model.expressionFormula(b), "c2 + 1");
}

// The changed expressions are the renamed ones and those whose formula names a renamed
// expression as a name, not in a string, a comment or as part of a longer name; names of
// every length, of the same length as a renamed one, and ones renamed twice.
TEST_F(HostModelTest, ChangedExpressionsAreTheRenamedOnesAndThoseNamingThem) {
  tag_t part = model.addPart("plate");
  struct Case {
    const char* name;
    const char* formula;
    bool changed;
  };
  const Case cases[] = {
      {"x", "1", true},  // renamed: x to y
      {"ab", "2", false},
      {"abcdefgh", "3", true},              // renamed: eight bytes, one word
      {"hole_diameter_17", "4", true},      // renamed twice: sixteen bytes, two words
      {"a_name_of_twenty_one", "5", true},  // renamed: past two words
      {"uses_x", "x * 2", true},            // one byte
      {"uses_ab", "ab + ab", false},        // same length as y, not renamed
      {"uses_long", "1 + abcdefgh", true},  // at the end
      {"many_names",
       "ab + ab + ab + ab + ab + ab + ab + ab + ab + ab + ab + ab + ab + ab + ab + ab + "
       "ab + ab + ab + ab + ab + ab + ab + ab + ab + ab + ab + ab + ab + ab + x",
       true},  // more names than the part has expressions, one renamed
      {"uses_twice", "hole_diameter_17/2", true},
      {"in_text", "\"x\" + \"abcdefgh\"", false},
      {"in_comment", "ab // x", false},
      {"longer", "xx + abcdefghi + hole_diameter_170 + x_", false},
      {"same_length", "abcdefgi + hole_diameter_18 + a_name_of_twenty_two", false},
      {"after_number", "7x + .5x", true},
      {"uses_past_two_words", "a_name_of_twenty_one", true},
  };
  std::vector<tag_t> tags;
  for (const Case& each : cases) tags.push_back(model.addExpression(part, each.name, each.formula));
  model.rename(tags[0], "y");
  model.rename(tags[2], "eight_b");
  model.rename(tags[3], "d");
  model.rename(tags[3], "e");
  model.rename(tags[4], "f");

  std::vector<tag_t> changed;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].changed) changed.push_back(tags[i]);
  }
  EXPECT_EQ(model.changedExpressions(part), changed);
  EXPECT_EQ(model.expressionFormula(tags[9]), "e/2");
  EXPECT_EQ(model.expressionFormula(tags[14]), "7y + .5y");

  // A part whose formulas name none of its renamed expressions.
  tag_t other = model.addPart("other");
  tag_t named = model.addExpression(other, "p1", "q + \"p1\"");
  model.addExpression(other, "q", "2 // p1");
  model.rename(named, "p2");
  EXPECT_EQ(model.changedExpressions(other), std::vector<tag_t>{named});
}

// In a large part the formulas that may name a renamed expression are picked by fingerprints
// of their names: formulas of no name, one or hundreds among them, names enough that others
// share the renamed names' fingerprints, a renamed name named only by the last formula, and a
// rename onto a name only the last formula uses. The same answer once references are worked
// out whole.
TEST_F(HostModelTest, ChangedExpressionsOfALargePartAreThoseNamingARenamedOneWhereverItIs) {
  tag_t part = model.addPart("plate");
  constexpr std::size_t kCount = 40000;
  constexpr std::size_t kManyNames = 300;
  constexpr std::size_t kRenamedEvery = 700;
  std::vector<std::string> names, formulas;
  std::vector<std::vector<std::size_t>> named(kCount);  // the expressions each formula names
  for (std::size_t i = 0; i < kCount; ++i) {
    names.push_back("e" + std::to_string(i));
    if (i % 3 == 1) named[i] = {i - 1};
    if (i % 3 == 2) named[i] = {i - 2, i / 2};
  }
  // Hundreds of names, a renamed one last; hundreds of names, none renamed.
  for (std::size_t j = 1; j < kManyNames; ++j) named[3000].push_back(3000 + 3 * j);
  named[3000].push_back(kRenamedEvery);
  for (std::size_t j = 1; j <= kManyNames; ++j) named[6000].push_back(6000 + 3 * j + 1);
  const std::size_t onlyNamedLast = kCount - 2;  // renamed, and named by the last formula alone
  named[kCount - 1] = {onlyNamedLast};
  for (std::size_t i = 0; i < kCount; ++i) {
    std::string formula = named[i].empty() ? "1" : "";
    for (std::size_t used : named[i]) formula += (formula.empty() ? "" : " + ") + names[used];
    if (i == kCount - 1) formula += " + only_here";
    formulas.push_back(formula);
  }
  tag_t first = model.addExpressions(part, kCount, textsOf(kCount, [&](std::size_t i) {
                                       return ExpressionText{names[i], formulas[i], ""};
                                     }));
  std::vector<bool> renamed(kCount);
  for (std::size_t i = kRenamedEvery; i < kCount; i += kRenamedEvery) renamed[i] = true;
  renamed[onlyNamedLast] = true;
  for (std::size_t i = 0; i < kCount; ++i) {
    if (renamed[i]) model.rename(first + static_cast<tag_t>(i), "r" + std::to_string(i));
  }
  EXPECT_THROW(model.rename(first, "only_here"), RenameRefused);

  std::vector<tag_t> changed;
  for (std::size_t i = 0; i < kCount; ++i) {
    if (renamed[i] || std::any_of(named[i].begin(), named[i].end(),
                                  [&](std::size_t used) { return renamed[used]; })) {
      changed.push_back(first + static_cast<tag_t>(i));
    }
  }
  EXPECT_EQ(model.changedExpressions(part), changed);
  model.addExpression(part, "later", "1");
  EXPECT_EQ(model.changedExpressions(part), changed);
}

// The names of a part's formulas are gathered some names ahead of where they are kept: the
// last names of the last formulas are kept too, and a rename onto any is refused.
TEST_F(HostModelTest, RenameOntoANameOfAnyFormulaOfALargePartIsRefused) {
  tag_t part = model.addPart("plate");
  constexpr int kCount = 40;
  std::vector<tag_t> tags;
  for (int i = 0; i < kCount; ++i) {
    std::string n = std::to_string(i);
    tags.push_back(model.addExpression(part, "e" + n, "u" + n + " + v" + n));
  }
  for (int i = kCount - 1; i >= 0; --i) {
    std::string n = std::to_string(i);
    for (const std::string& target : {"v" + n, "u" + n}) {
      EXPECT_THROW(model.rename(tags[static_cast<std::size_t>(i)], target), RenameRefused)
          << target;
    }
  }
  EXPECT_TRUE(model.renames().empty());
  model.rename(tags[0], "w0");
  EXPECT_EQ(model.expressionName(tags[0]), "w0");
}

struct RefusalCase {
  const char* target;
  int code;
  const char* because;
};

class RenameRefusal : public testing::SessionTest,
                      public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RenameRefusal, LeavesEverythingAsItWas) {
  tag_t part = model.addPart("plate");
  tag_t p4 = model.addExpression(part, "p4", "1");
  model.addExpression(part, "p1", "p4+p0");
  tag_t locked = model.addExpression(part, "p9", "p4+p9");
  model.setLocked(locked, true);
  tag_t renamed = std::string(GetParam().target) == "LOCKED" ? locked : p4;
  std::string target = renamed == locked ? "p2" : GetParam().target;

  try {
    model.rename(renamed, target);
    FAIL() << "renaming to " << target << " was not refused";
  } catch (const RenameRefused& refused) {
    EXPECT_EQ(refused.code, GetParam().code);
    EXPECT_NE(refused.reason.find(GetParam().because), std::string::npos) << refused.reason;
  }
  EXPECT_EQ(model.expressionName(p4), "p4");
  EXPECT_EQ(model.expressionName(locked), "p9");
  EXPECT_EQ(model.expressionFormula(locked), "p4+p9");
  EXPECT_TRUE(model.renames().empty());
}

INSTANTIATE_TEST_SUITE_P(Reasons, RenameRefusal,
                         ::testing::Values(RefusalCase{"p1", kErrorNameInUse, "already has"},
                                           RefusalCase{"p0", kErrorNameReferenced,
                                                       "name p0, which no expression defines"},
                                           RefusalCase{"1p", kErrorInvalidName, "not a valid"},
                                           RefusalCase{"p%d", kErrorInvalidName, "not a valid"},
                                           RefusalCase{"", kErrorInvalidName, "not a valid"},
                                           RefusalCase{"LOCKED", kErrorLocked, "locked"}));

TEST_F(HostModelTest, NamesDifferingInCaseAreDifferentNames) {
  tag_t part = model.addPart("plate");
  model.addExpression(part, "P1", "1");
  tag_t p4 = model.addExpression(part, "p4", "P1");
  EXPECT_NO_THROW(model.rename(p4, "p1"));
  EXPECT_THROW(model.addExpression(part, "p1", "2"), std::invalid_argument);
}

TEST_F(HostModelTest, FaultPlanFailsTheNthCallOfAnOperationOrOfAnyItAppliesTo) {
  model.addFault(Operation::UgExpression_getLHS, 2, FaultKind::nomem);
  model.addFault(std::nullopt, 3, FaultKind::code);
  model.addFault(Operation::UgExpression_setLHS, 1, FaultKind::exception);  // never called
  std::vector<std::optional<FaultKind>> seen;
  for (Operation operation :
       {Operation::UgExpression_getLHS, Operation::UF_MODL_ask_exps_of_part,
        Operation::UgExpression_getLHS, Operation::UF_OBJ_cycle_objs_in_part, Operation::UF_free,
        Operation::UF_OBJ_cycle_objs_in_part, Operation::UF_MODL_ask_exps_of_part}) {
    seen.push_back(model.faultPlan().countCall(operation));
  }
  // getLHS #2 fails; the third call among the two enumeration functions fails by code.
  std::vector<std::optional<FaultKind>> expected = {std::nullopt, std::nullopt, FaultKind::nomem,
                                                    std::nullopt, std::nullopt, FaultKind::code,
                                                    std::nullopt};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(model.calls(Operation::UgExpression_getLHS), 2);
  EXPECT_EQ(model.calls(Operation::UF_free), 1);
  EXPECT_TRUE(model.faultFired(0));
  EXPECT_TRUE(model.faultFired(1));
  EXPECT_FALSE(model.faultFired(2));
}

TEST_F(HostModelTest, FaultPlanCountsCallsMadeBeforeAnyFaultWasPlanned) {
  FaultPlan& plan = model.faultPlan();
  plan.countCall(Operation::UF_OBJ_cycle_objs_in_part);
  plan.countCall(Operation::UgExpression_getLHS);
  plan.setCallObserver([](Operation) {});
  plan.countCall(Operation::UgExpression_getLHS);
  plan.add(std::nullopt, 2, FaultKind::code);
  plan.add(std::nullopt, 3, FaultKind::nomem);
  EXPECT_EQ(plan.countCall(Operation::UF_MODL_ask_exps_of_part), FaultKind::code);
  EXPECT_EQ(plan.countCall(Operation::UgObject_find), FaultKind::nomem);
  EXPECT_EQ(plan.calls(Operation::UgExpression_getLHS), 2);
}

TEST_F(HostModelTest, FaultPlanRefusesKindsThatDoNotApply) {
  EXPECT_THROW(model.addFault(Operation::UF_free, 1, FaultKind::code), std::invalid_argument);
  EXPECT_THROW(model.addFault(Operation::UgExpression_getLHS, 1, FaultKind::code),
               std::invalid_argument);
  EXPECT_THROW(model.addFault(Operation::UF_MODL_ask_exps_of_part, 1, FaultKind::exception),
               std::invalid_argument);
  EXPECT_THROW(model.addFault(Operation::UgException_processError, 1, FaultKind::exception),
               std::invalid_argument);
  EXPECT_THROW(model.addFault(std::nullopt, 0, FaultKind::nomem), std::invalid_argument);
}

TEST_F(HostModelTest, ArraysAreTrackedUntilFreed) {
  tag_t part = workPartWith({"a", "b"});
  int count = 0;
  tag_t* first = nullptr;
  tag_t* second = nullptr;
  ASSERT_EQ(model.askExpressionList(part, &count, &first), 0);
  ASSERT_EQ(model.askExpressionList(part, &count, &second), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(model.outstandingArrays(), 2u);
  model.freeArray(first);
  model.freeArray(first);  // a second release of the same array is noticed
  EXPECT_EQ(model.outstandingArrays(), 1u);
  EXPECT_EQ(model.invalidFrees(), 1);
  model.freeArray(second);
  EXPECT_EQ(model.outstandingArrays(), 0u);
  EXPECT_EQ(model.askExpressionList(model.findExpression(part, "a").value(), &count, &first),
            kErrorNotAPart);
}

// Units come back in any order, among few of them or many, one by one and in a batch; also
// among more than an expression's record numbers in place.
TEST_F(HostModelTest, EachExpressionKeepsItsUnitAmongFewOrMany) {
  for (std::size_t unitCount : {std::size_t{3}, std::size_t{20}, std::size_t{70000}}) {
    model.reset();
    tag_t part = model.addPart("plate");
    std::vector<std::string> names, units;
    for (std::size_t i = 0; i < 3 * unitCount; ++i) {
      names.push_back("e" + std::to_string(i));
      // Each unit once in order, then every other one, then back to front.
      std::size_t unit = i < unitCount       ? i
                         : i < 2 * unitCount ? (2 * i) % unitCount
                                             : 3 * unitCount - 1 - i;
      units.push_back(unit == 0 ? "" : "u" + std::to_string(unit));
    }
    std::size_t half = names.size() / 2;
    tag_t first = model.addExpressions(part, half, textsOf(half, [&](std::size_t i) {
                                         return ExpressionText{names[i], "1", units[i]};
                                       }));
    for (std::size_t i = half; i < names.size(); ++i)
      model.addExpression(part, names[i], "1", units[i]);
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(model.expressionUnit(first + static_cast<tag_t>(i)), units[i]) << names[i];
    }
  }
}

TEST_F(HostModelTest, CyclingWalksObjectsOfTheTypeInTheirOrder) {
  constexpr int kType = 7;
  model.setExpressionType(kType);
  tag_t part = model.addPart("plate");
  tag_t a = model.addExpression(part, "a", "1");
  tag_t other = model.addObject(part, kType);
  model.addObject(part, kType + 1);
  tag_t b = model.addExpression(part, "b", "1");

  std::vector<tag_t> walked;
  tag_t object = NULL_TAG;
  do {
    ASSERT_EQ(model.cycleObjects(part, kType, &object), 0);
    if (object != NULL_TAG) walked.push_back(object);
  } while (object != NULL_TAG);
  EXPECT_EQ(walked, (std::vector<tag_t>{a, other, b}));
}

// Tags are handed out in order whatever is made: parts, expressions one by one and in batches
// (past the first block of them), other objects, across two parts, with a batch refused
// midway, whose tags are then handed out again. Each tag keeps its kind, its part, its name
// and its place in its part.
TEST_F(HostModelTest, ObjectsMadeInAnyOrderKeepTheirKindPartAndPlace) {
  constexpr int kType = 7;
  model.setExpressionType(kType);
  struct Made {
    ObjectKind kind;
    tag_t part;
    std::string name;  // of an expression
  };
  std::vector<Made> made;  // by tag, from 1
  std::vector<tag_t> expected[2];
  std::vector<tag_t> cycled[2];
  tag_t parts[2];
  auto record = [&](tag_t tag, ObjectKind kind, int owner, std::string name = {}) {
    ASSERT_EQ(tag, made.size() + 1);
    made.push_back({kind, parts[owner], std::move(name)});
    if (kind == ObjectKind::expression) expected[owner].push_back(tag);
    if (kind != ObjectKind::part) cycled[owner].push_back(tag);
  };
  auto addOne = [&](int owner, const std::string& name) {
    record(model.addExpression(parts[owner], name, "1"), ObjectKind::expression, owner, name);
  };
  auto addBatch = [&](int owner, const std::string& prefix, std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i));
    tag_t first = model.addExpressions(parts[owner], count, textsOf(count, [&](std::size_t i) {
                                         return ExpressionText{names[i], "2", ""};
                                       }));
    for (std::size_t i = 0; i < count; ++i) {
      record(first + static_cast<tag_t>(i), ObjectKind::expression, owner, names[i]);
    }
  };
  parts[0] = model.addPart("plate");
  record(parts[0], ObjectKind::part, 0);
  addOne(0, "a");
  parts[1] = model.addPart("bracket");
  record(parts[1], ObjectKind::part, 1);
  // Refused at its third name: the two before it stay, and the tags of the two after it are
  // handed out again, to the other part.
  std::vector<std::string> twice = {"z0", "z1", "z0", "z2"};
  EXPECT_THROW(model.addExpressions(parts[1], twice.size(),
                                    textsOf(twice.size(),
                                            [&](std::size_t i) {
                                              return ExpressionText{twice[i], "3", ""};
                                            })),
               NameDefinedTwice);
  record(static_cast<tag_t>(made.size() + 1), ObjectKind::expression, 1, "z0");
  record(static_cast<tag_t>(made.size() + 1), ObjectKind::expression, 1, "z1");
  addOne(0, "b");
  record(model.addObject(parts[0], kType), ObjectKind::other, 0);
  addOne(1, "e");  // the first tag after those handed out again
  addBatch(0, "x", 300);
  record(model.addObject(parts[1], kType), ObjectKind::other, 1);
  addBatch(1, "y", 5);
  addOne(1, "c");
  addOne(0, "d");
  record(model.addObject(parts[0], kType), ObjectKind::other, 0);

  ASSERT_EQ(model.lastTag(), made.size());
  for (tag_t tag = 1; tag <= made.size(); ++tag) {
    const Made& each = made[tag - 1];
    EXPECT_EQ(model.kindOf(tag), each.kind) << tag;
    std::string_view name = "none";
    EXPECT_EQ(model.kindOf(tag, name), each.kind) << tag;
    EXPECT_EQ(name, each.kind == ObjectKind::expression ? each.name : "none") << tag;
    EXPECT_EQ(model.owningPart(tag), each.part) << tag;
    // The names of the expressions that follow, to the end of the tag's run.
    std::string_view following[4];
    std::size_t count = model.expressionNames(tag, following);
    if (each.kind != ObjectKind::expression) {
      EXPECT_EQ(count, 0u) << tag;
    } else {
      ASSERT_GE(count, 1u) << tag;
      for (std::size_t i = 0; i < count; ++i) {
        const Made& next = made[tag - 1 + i];
        EXPECT_EQ(next.kind, ObjectKind::expression) << tag << "+" << i;
        EXPECT_EQ(next.part, each.part) << tag << "+" << i;
        EXPECT_EQ(following[i], next.name) << tag << "+" << i;
      }
      std::size_t after = tag - 1 + count;
      if (count < std::size(following) && after < made.size()) {
        EXPECT_FALSE(made[after].kind == ObjectKind::expression && made[after].part == each.part)
            << "stopped before " << after + 1;
      }
    }
    if (each.kind == ObjectKind::expression) {
      EXPECT_EQ(model.expressionName(tag), each.name) << tag;
      EXPECT_EQ(model.findExpression(each.part, each.name), tag) << each.name;
    }
  }
  EXPECT_FALSE(model.kindOf(static_cast<tag_t>(made.size() + 1)));
  EXPECT_FALSE(model.kindOf(NULL_TAG));
  std::string_view name;
  EXPECT_FALSE(model.kindOf(NULL_TAG, name));
  std::string_view none[1];
  EXPECT_EQ(model.expressionNames(NULL_TAG, none), 0u);
  EXPECT_EQ(model.expressionNames(static_cast<tag_t>(made.size() + 1), none), 0u);
  // A renamed expression's name is its new one.
  tag_t renamed = *model.findExpression(parts[1], "e");
  model.rename(renamed, "e_renamed");
  EXPECT_EQ(model.kindOf(renamed, name), ObjectKind::expression);
  EXPECT_EQ(name, "e_renamed");
  // Among those that follow, too.
  tag_t y0 = *model.findExpression(parts[1], "y0");
  model.rename(y0 + 1, "y1_renamed");
  std::string_view ys[3];
  ASSERT_EQ(model.expressionNames(y0, ys), 3u);
  EXPECT_EQ(ys[0], "y0");
  EXPECT_EQ(ys[1], "y1_renamed");
  EXPECT_EQ(ys[2], "y2");
  for (int owner = 0; owner < 2; ++owner) {
    EXPECT_EQ(model.expressionsOf(parts[owner]), expected[owner]);
    EXPECT_EQ(model.expressionCountOf(parts[owner]), expected[owner].size());
    int count = 0;
    tag_t* listed = nullptr;
    ASSERT_EQ(model.askExpressionList(parts[owner], &count, &listed), 0);
    EXPECT_EQ(std::vector<tag_t>(listed, listed + count), expected[owner]);
    model.freeArray(listed);
    std::vector<tag_t> walked;
    tag_t object = NULL_TAG;
    do {
      ASSERT_EQ(model.cycleObjects(parts[owner], kType, &object), 0);
      if (object != NULL_TAG) walked.push_back(object);
    } while (object != NULL_TAG);
    EXPECT_EQ(walked, cycled[owner]);
  }
}

// A part's expressions made between other objects, its own and another part's, keep their
// references apart when the part's references are worked out, and are found changed by tag.
TEST_F(HostModelTest, ExpressionsBetweenOtherObjectsKeepTheirReferencesAfterARename) {
  tag_t plate = model.addPart("plate");
  tag_t bracket = model.addPart("bracket");
  tag_t a = model.addExpression(plate, "a", "1");
  model.addObject(plate, 7);
  tag_t b = model.addExpression(plate, "b", "a + 1");
  tag_t elsewhere = model.addExpression(bracket, "a", "2");
  tag_t c = model.addExpression(plate, "c", "b * a");
  model.rename(a, "width");
  EXPECT_EQ(model.changedExpressions(plate), (std::vector<tag_t>{a, b, c}));

  // Added after a rename: the references of every formula are worked out.
  tag_t d = model.addExpression(plate, "d", "c - a");
  model.rename(b, "height");
  EXPECT_EQ(model.expressionFormula(b), "width + 1");
  EXPECT_EQ(model.expressionFormula(c), "height * width");
  EXPECT_EQ(model.expressionFormula(d), "c - a");
  EXPECT_EQ(model.expressionName(elsewhere), "a");
  EXPECT_EQ(model.changedExpressions(plate), (std::vector<tag_t>{a, b, c}));
  EXPECT_TRUE(model.changedExpressions(bracket).empty());
}

}  // namespace
}  // namespace standin
