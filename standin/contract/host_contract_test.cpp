// The host's interfaces as the user function relies on them, one group per operation, tested
// through the host's headers alone; the session is set up through the implementation's
// SessionArranger.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "afx.h"
#include "session_arranger.h"
#include "uf.h"
#include "ug_exception.h"
#include "ug_expression.h"
#include "ug_session.h"

namespace host_contract {
namespace {

// ExpressionCursor treats the first two codes as lists, of expressions and of loaded parts, and
// hands other codes to the cycling call; 0x77 is one of those others.
constexpr int kPartExpressions = 0x10000;
constexpr int kLoadedParts = 0x10001;
constexpr int kCycled = 0x77;

// The suite names below are aliases of this one fixture, so all groups share its helpers while
// test reports name the operation. The arranger is held by reference and is not the fixture's own,
// so resetting it both before and after keeps a test independent of what ran earlier in the
// process.
class HostContract : public ::testing::Test {
 protected:
  HostContract() : host(sessionArranger()) { host.reset(); }
  ~HostContract() override { host.reset(); }

  // A work part, displayed, with expressions of these names in this order.
  tag_t workPartWith(const std::vector<std::string>& names) {
    // Appends to the member list, so index i there matches names[i] as long as a test calls this
    // once.
    tag_t part = host.addPart("work");
    for (const std::string& name : names) expressions.push_back(host.addExpression(part, name));
    host.setWorkPart(part);
    host.setDisplayPart(part);
    return part;
  }

  // Looks the object up by tag at each call, so it still finds an expression after a rename. An
  // index past the list throws std::out_of_range; a tag that names no expression gives null, which
  // the callers do not test for.
  UgExpression* expression(std::size_t index) const {
    return dynamic_cast<UgExpression*>(UgObject::find(expressions.at(index)));
  }

  SessionArranger& host;
  std::vector<tag_t> expressions;
};

using UfIsInitialized = HostContract;
using UfInitializeTerminate = HostContract;
using UfPartAskDisplayPart = HostContract;
using UfUiOpenListingWindow = HostContract;
using UfUiWriteListingWindow = HostContract;
using UfModlUpdate = HostContract;
using UfModlAskExpsOfPart = HostContract;
using UfFree = HostContract;
using UfObjCycleObjsInPart = HostContract;
using UfPartAskNumPartsNthPart = HostContract;
using UgSessionGetWorkPart = HostContract;
using UgObjectFind = HostContract;
using UgObjectGetTag = HostContract;
using UgObjectAskOwningPart = HostContract;
using UgExpressionAskObjectType = HostContract;
using UgExpressionGetLHS = HostContract;
using UgExpressionSetLHS = HostContract;
using UgExceptionThrowOnFailure = HostContract;
using UgExceptionProcessError = HostContract;
using CStringFromString = HostContract;
using CStringCompareNoCase = HostContract;

TEST_F(UfIsInitialized, NonZeroExactlyWhileTheSessionIsActive) {
  EXPECT_EQ(UF_is_initialized(), 0);
  UF_initialize();
  EXPECT_NE(UF_is_initialized(), 0);
  UF_terminate();
  EXPECT_EQ(UF_is_initialized(), 0);
}

TEST_F(UfInitializeTerminate, OpenAndEndTheSessionAgainAndAgain) {
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(UF_initialize(), 0);
    EXPECT_NE(UF_is_initialized(), 0);
    UF_terminate();
    EXPECT_EQ(UF_is_initialized(), 0);
  }
}

TEST_F(UfPartAskDisplayPart, TheDisplayedPartOrNullTag) {
  EXPECT_EQ(UF_PART_ask_display_part(), NULL_TAG);
  host.addPart("first");
  tag_t shown = host.addPart("second");
  EXPECT_EQ(UF_PART_ask_display_part(), NULL_TAG) << "loading a part does not display it";
  host.setDisplayPart(shown);
  EXPECT_EQ(UF_PART_ask_display_part(), shown);
}

// The pass opens the window before the banner and again before each rename line, so an open that
// cleared the text would lose the earlier lines.
TEST_F(UfUiOpenListingWindow, RepeatableAndKeepsWhatWasWritten) {
  UF_UI_open_listing_window();
  UF_UI_write_listing_window("\nfirst");
  UF_UI_open_listing_window();
  UF_UI_write_listing_window("\nsecond");
  EXPECT_EQ(host.listing(), "\nfirst\nsecond");
}

TEST_F(UfUiWriteListingWindow, AppendsEightBitTextUnchanged) {
  // The percent signs must come out as typed, because expression names can contain them, and the
  // bytes above 0x7F must arrive unchanged. The empty write between the two adds nothing.
  const std::string text = "\nRenaming p12==p5 \t%s%d \xE9\xFF\r";
  UF_UI_open_listing_window();
  UF_UI_write_listing_window(text.c_str());
  UF_UI_write_listing_window("");
  UF_UI_write_listing_window(text.c_str());
  EXPECT_EQ(host.listing(), text + text);
}

TEST_F(UfModlUpdate, UpdatesTheModelOncePerCall) {
  workPartWith({"p1"});
  EXPECT_EQ(host.modelUpdates(), 0);
  UF_MODL_update();
  EXPECT_EQ(host.modelUpdates(), 1);
}

TEST_F(UfModlAskExpsOfPart, TheExpressionsInTheHostsOrderInAnArrayOfItsOwn) {
  tag_t part = workPartWith({"p5", "length", "p1"});
  int count = -1;
  tag_t* tags = nullptr;
  ASSERT_EQ(UF_MODL_ask_exps_of_part(part, &count, &tags), 0);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(std::vector<tag_t>(tags, tags + count), expressions);
  EXPECT_EQ(host.outstandingArrays(), 1);
  UF_free(tags);
}

TEST_F(UfModlAskExpsOfPart, FailsWithACodeForATagThatIsNoPart) {
  workPartWith({"p5"});
  int count = -1;
  tag_t* tags = nullptr;
  EXPECT_NE(UF_MODL_ask_exps_of_part(expressions[0], &count, &tags), 0);
  // The cursor throws on the code before it has a guard for the array, so a failing call that
  // handed one out would leak it.
  EXPECT_EQ(host.outstandingArrays(), 0);
}

TEST_F(UfFree, ReleasesAnArrayTheHostHandedOut) {
  tag_t part = workPartWith({"p1", "p2"});
  int count = 0;
  tag_t* first = nullptr;
  tag_t* second = nullptr;
  UF_MODL_ask_exps_of_part(part, &count, &first);
  UF_MODL_ask_exps_of_part(part, &count, &second);
  EXPECT_EQ(host.outstandingArrays(), 2);
  UF_free(first);
  EXPECT_EQ(host.outstandingArrays(), 1);
  UF_free(second);
  EXPECT_EQ(host.outstandingArrays(), 0);
}

TEST_F(UfObjCycleObjsInPart, NullTagGivesTheFirstAnObjectTheNextAndNullTagEnds) {
  tag_t part = host.addPart("work");
  tag_t first = host.addOtherObject(part, kCycled);
  host.addOtherObject(part, kCycled + 1);
  tag_t second = host.addOtherObject(part, kCycled);
  std::vector<tag_t> met;
  tag_t object = NULL_TAG;
  // The variable is both question and answer: NULL_TAG, then first, then second, then NULL_TAG
  // again. The bound of 10 stops the loop if the host does not report the end.
  do {
    ASSERT_EQ(UF_OBJ_cycle_objs_in_part(part, kCycled, &object), 0);
    if (object != NULL_TAG) met.push_back(object);
  } while (object != NULL_TAG && met.size() < 10);
  EXPECT_EQ(met, (std::vector<tag_t>{first, second}));
}

// The type is asked before each call, as the cursor does. Feeding back the tag just received moves
// from p2 to p0 and then to the end, in creation order rather than by name.
TEST_F(UfObjCycleObjsInPart, CyclesExpressionsUnderTheirTypeCode) {
  tag_t part = workPartWith({"p2", "p0"});
  host.setExpressionType(kCycled);
  tag_t object = NULL_TAG;
  ASSERT_EQ(UF_OBJ_cycle_objs_in_part(part, UgExpression::askObjectType(), &object), 0);
  EXPECT_EQ(object, expressions[0]);
  ASSERT_EQ(UF_OBJ_cycle_objs_in_part(part, UgExpression::askObjectType(), &object), 0);
  EXPECT_EQ(object, expressions[1]);
  ASSERT_EQ(UF_OBJ_cycle_objs_in_part(part, UgExpression::askObjectType(), &object), 0);
  EXPECT_EQ(object, NULL_TAG);
}

TEST_F(UfPartAskNumPartsNthPart, TheLoadedPartsFromZero) {
  EXPECT_EQ(UF_PART_ask_num_parts(), 0);
  tag_t first = host.addPart("first");
  tag_t second = host.addPart("second");
  ASSERT_EQ(UF_PART_ask_num_parts(), 2);
  EXPECT_EQ(UF_PART_ask_nth_part(0), first);
  EXPECT_EQ(UF_PART_ask_nth_part(1), second);
}

TEST_F(UgSessionGetWorkPart, TheWorkPartOrNull) {
  EXPECT_EQ(UgSession::getWorkPart(), nullptr);
  tag_t part = workPartWith({});
  UgPart* work = UgSession::getWorkPart();
  ASSERT_NE(work, nullptr);
  EXPECT_EQ(work->getTag(), part);
  EXPECT_EQ(UgSession::getWorkPart(), work) << "the host keeps its objects";
}

TEST_F(UgObjectFind, TheObjectOfATagOrNull) {
  tag_t part = workPartWith({"p1"});
  tag_t other = host.addOtherObject(part, kCycled);
  EXPECT_EQ(UgObject::find(NULL_TAG), nullptr);
  EXPECT_EQ(UgObject::find(0xFFFFFF), nullptr);
  ASSERT_NE(UgObject::find(expressions[0]), nullptr);
  EXPECT_EQ(UgObject::find(expressions[0]), UgObject::find(expressions[0]));
  // Only an expression casts down to one.
  EXPECT_NE(dynamic_cast<UgExpression*>(UgObject::find(expressions[0])), nullptr);
  EXPECT_EQ(dynamic_cast<UgExpression*>(UgObject::find(part)), nullptr);
  EXPECT_NE(dynamic_cast<UgPart*>(UgObject::find(part)), nullptr);
  ASSERT_NE(UgObject::find(other), nullptr);
  EXPECT_EQ(dynamic_cast<UgExpression*>(UgObject::find(other)), nullptr);
}

// Objects found one after another, as a walk over the tags finds them, with the tags of two
// parts and of objects that are no expressions among them, and out of order: each is its own
// tag's, with its own name, and the same object each time it is found.
TEST_F(UgObjectFind, EachObjectOfAWalkIsItsTagsWithItsName) {
  tag_t part = host.addPart("walked");
  tag_t otherPart = host.addPart("other");
  std::vector<std::pair<tag_t, std::string>> made;  // the expressions; the rest are no expressions
  std::vector<tag_t> tags;
  for (int i = 0; i < 300; ++i) {
    // Of the 300 expressions, 8 (i = 5, 42 and so on to 264) go to the other part. 6 further
    // objects (after i = 7, 60 and so on to 272) are no expressions, which makes 306 tags.
    tag_t owner = i % 37 == 5 ? otherPart : part;
    std::string name = (owner == part ? "a" : "b") + std::to_string(i);
    made.emplace_back(host.addExpression(owner, name), name);
    tags.push_back(made.back().first);
    if (i % 53 == 7) tags.push_back(host.addOtherObject(part, kCycled));
  }
  // Found ahead of its turn; the last check is that the whole walk has not replaced or moved the
  // object.
  UgObject* foundEarly = UgObject::find(made[150].first);
  std::vector<UgObject*> found;
  // All these lookups come before the checks, so an object reused for a later tag would show up
  // with the wrong tag below.
  for (tag_t tag : tags) found.push_back(UgObject::find(tag));
  for (std::size_t i = 0; i < tags.size(); ++i) {
    ASSERT_NE(found[i], nullptr) << tags[i];
    EXPECT_EQ(found[i]->getTag(), tags[i]);
    EXPECT_EQ(UgObject::find(tags[i]), found[i]) << tags[i];
  }
  for (const auto& [tag, name] : made) {
    auto* expression = dynamic_cast<UgExpression*>(UgObject::find(tag));
    ASSERT_NE(expression, nullptr) << name;
    EXPECT_EQ(expression->getLHS(), name);
  }
  EXPECT_EQ(UgObject::find(made[150].first), foundEarly);
}

TEST_F(UgObjectGetTag, TheTagTheObjectWasFoundBy) {
  tag_t part = workPartWith({"p1", "p2"});
  EXPECT_EQ(UgObject::find(part)->getTag(), part);
  for (tag_t tag : expressions) EXPECT_EQ(UgObject::find(tag)->getTag(), tag);
}

// The cursor enumerates in the part its object answers, and the pass gives it the work part
// itself, so a part must answer itself. Both parts hold a p1, so the owner cannot be told from the
// name.
TEST_F(UgObjectAskOwningPart, ThePartToEnumerateIn) {
  tag_t part = workPartWith({"p1"});
  tag_t otherPart = host.addPart("other");
  tag_t otherExpression = host.addExpression(otherPart, "p1");
  UgPart* owner = expression(0)->askOwningPart();
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->getTag(), part);
  EXPECT_EQ(UgObject::find(part)->askOwningPart(), UgObject::find(part)) << "a part owns itself";
  EXPECT_EQ(UgObject::find(otherExpression)->askOwningPart()->getTag(), otherPart);
}

// The code is changed between the questions, so an answer remembered from the first one fails. The
// cursor asks again at each step.
TEST_F(UgExpressionAskObjectType, TheCodeExpressionsAreEnumeratedUnder) {
  for (int type : {kPartExpressions, kLoadedParts, kCycled}) {
    host.setExpressionType(type);
    EXPECT_EQ(UgExpression::askObjectType(), type);
  }
}

TEST_F(UgExpressionGetLHS, TheNameAsEightBitText) {
  workPartWith({"p12", "P'x_9"});
  EXPECT_EQ(expression(0)->getLHS(), "p12");
  EXPECT_EQ(expression(1)->getLHS(), "P'x_9");
}

// Names short and long read back whole, before and after renames from one length to another.
TEST_F(UgExpressionGetLHS, NamesOfEveryLengthWhole) {
  std::vector<std::string> names;
  for (std::size_t length : {1, 2, 7, 8, 14, 15, 16, 19, 20, 23, 24, 64}) {
    std::string name = "p" + std::string(length - 1, 'a');
    // The letters shift with the length, so a name cut short or taken from a neighbour is noticed:
    // length 7 begins "pi", length 8 "pj".
    for (std::size_t i = 1; i < length; ++i) name[i] = static_cast<char>('a' + (i + length) % 26);
    names.push_back(name);
  }
  workPartWith(names);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(expression(i)->getLHS(), names[i]);
  // Each takes the next one's length, the last the first's.
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string renamed = names[(i + 1) % names.size()];
    // The next expression still has its old name while this one is renamed, and the host refuses a
    // taken name; the new first letter avoids that. The first goes from "p" to "qd", the last from
    // 64 characters to "q".
    renamed[0] = 'q';
    expression(i)->setLHS(renamed);
    EXPECT_EQ(expression(i)->getLHS(), renamed);
  }
}

// The pass keeps its candidates in a list while renaming them, so a rename must change neither the
// tags nor their order, nor another expression's name.
TEST_F(UgExpressionSetLHS, RenamesTheExpression) {
  tag_t part = workPartWith({"p12", "p7"});
  expression(0)->setLHS("p0");
  EXPECT_EQ(expression(0)->getLHS(), "p0");
  EXPECT_EQ(expression(1)->getLHS(), "p7");
  int count = 0;
  tag_t* tags = nullptr;
  ASSERT_EQ(UF_MODL_ask_exps_of_part(part, &count, &tags), 0);
  EXPECT_EQ(std::vector<tag_t>(tags, tags + count), expressions) << "renaming keeps the order";
  UF_free(tags);
}

// Two grounds for refusal: the host is told to refuse the first, and the second asks for a name in
// use. The order matters, since p3 is still taken because its own rename failed. A refused
// expression keeps its old name, and the pass goes on to the next candidate.
TEST_F(UgExpressionSetLHS, ThrowsUgExceptionWhenTheHostRefuses) {
  workPartWith({"p3", "p4"});
  host.refuseRenames(expressions[0]);
  EXPECT_THROW(expression(0)->setLHS("p0"), UgException);
  EXPECT_EQ(expression(0)->getLHS(), "p3");
  EXPECT_THROW(expression(1)->setLHS("p3"), UgException) << "the name is taken";
  EXPECT_EQ(expression(1)->getLHS(), "p4");
}

TEST_F(UgExceptionThrowOnFailure, ThrowsForEveryCodeButZero) {
  EXPECT_NO_THROW(UgException::throwOnFailure(0));
  for (int code : {1, -1, 1099}) EXPECT_THROW(UgException::throwOnFailure(code), UgException);
}

TEST_F(UgExceptionProcessError, ReportsTheFailureToTheUser) {
  try {
    UgException::throwOnFailure(7);
    FAIL() << "no exception";
  } catch (const UgException& failure) {
    failure.processError();
  }
  EXPECT_EQ(host.failuresReported(), 1);
}

TEST_F(CStringFromString, TheTextUpToItsFirstNul) {
  // The lengths are given explicitly because a string made from a bare literal would stop at its
  // NUL. The 40-letter case is longer than the 15 characters that CString's short route takes.
  const std::string cases[][2] = {
      {"", ""},
      {"p12", "p12"},
      {std::string("p1\0x", 4), "p1"},
      {std::string("\0p", 2), ""},
      {std::string(40, 'q') + std::string(1, '\0') + "r", std::string(40, 'q')},
  };
  for (const auto& [text, expected] : cases) {
    CString made(text);
    EXPECT_EQ(std::string(made.GetString(), static_cast<std::size_t>(made.GetLength())), expected);
  }
}

// Texts of every length a name takes, a NUL at each place or none, the other bytes ones that
// lie next to zero (1, 0x80, 0xFF) as well as letters.
TEST_F(CStringFromString, EveryLengthAndPlaceOfTheNul) {
  // A 1 just after the NUL can be marked as zero by the word-wise search in CString, which
  // therefore has to take the lowest mark.
  const char others[] = {'p', '\x01', '\x80', '\xFF', '7'};
  // Runs across the 15-character limit between the two copying routes; with one uncut text for
  // each length this makes 325 strings. For length 2 the bytes are 0x80 and 'p', and a NUL at 1
  // leaves 0x80 alone.
  for (std::size_t length = 0; length <= 24; ++length) {
    std::string text(length, ' ');
    for (std::size_t i = 0; i < length; ++i) text[i] = others[(i * 3 + length) % sizeof others];
    for (std::size_t nul = 0; nul <= length; ++nul) {
      std::string cut = text;
      if (nul < length) cut[nul] = '\0';
      CString made(cut);
      EXPECT_EQ(std::string(made.GetString(), static_cast<std::size_t>(made.GetLength())),
                text.substr(0, nul))
          << "length " << length << ", NUL at " << nul;
    }
  }
}

TEST_F(CStringCompareNoCase, OrdersWholeStringsWithAsciiLettersFolded) {
  struct Case {
    const char* left;
    const char* right;
    int sign;  // of the result
  };
  // "p2" sorts after "p10" because characters are compared, not numbers. "[x" before "ax" holds
  // for folding to lower case: '[' is 91 and 'a' 97, while 'A' would be 65. The pair 64 and 96
  // differs by 32 as letters of two cases do, yet stays apart, and so do 0xC4 and 0xE4, which lie
  // outside ASCII.
  const Case cases[] = {
      {"p12", "p12", 0},   {"p12", "P12", 0},        {"Pa_'Z", "pA_'z", 0},
      {"", "", 0},         {"p1", "p12", -1},        {"p12", "p1", 1},
      {"p2", "p10", 1},    {"[x", "ax", -1},         {"@", "`", -1},
      {"\xC4", "\xE4", -1}, {"p\xC4", "P\xC4", 0}, {"p", "", 1},
  };
  for (const Case& c : cases) {
    int result = CString(c.left).CompareNoCase(c.right);
    // Reduces the result to its sign, for example -32 to 0 - 1 = -1, so the size of the difference
    // is left open.
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.left << " against " << c.right;
  }
}

}  // namespace
}  // namespace host_contract
