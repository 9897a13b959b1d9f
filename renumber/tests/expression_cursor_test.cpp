/*
 * Opens cursors on the work part of a simulated session and checks which names come out, how many
 * host calls the walk makes and whether the host's arrays are given back. The fixture supplies the
 * model, which arranges parts and faults beforehand and counts calls afterwards. The expression
 * type set in the model picks the branch under test: 0x10000 and 0x10001 list, other codes cycle.
 */
#include "expression_cursor.h"

#include <gtest/gtest.h>

#include "session_fixture.h"
#include "ug_exception.h"
#include "ug_session.h"

namespace tarnwick {
namespace {

using standin::Operation;

class ExpressionCursorTest : public standin::testing::SessionTest {
 protected:
  // The names of everything an opened cursor yields, in order.
  std::vector<std::string> walk() {
    std::vector<std::string> names;
    ExpressionCursor cursor(*UgSession::getWorkPart());
    for (; cursor.current(); cursor.advance()) names.push_back(cursor.current()->getLHS());
    return names;
  }
};

TEST_F(ExpressionCursorTest, ListsThePartsExpressionsInTheHostsOrder) {
  workPartWith({"p2", "length", "p5", "p1"});
  EXPECT_EQ(walk(), (std::vector<std::string>{"p2", "length", "p5", "p1"}));
  EXPECT_EQ(model.calls(Operation::UF_MODL_ask_exps_of_part), 1);
  EXPECT_EQ(model.calls(Operation::UF_free), 1);
  EXPECT_EQ(model.outstandingArrays(), 0u);
}

// The guard in advanceInList ends with its block, before the first lookup, so a lookup that throws
// leaks no array. Two finds are expected for two tags: the end is seen from the index alone.
TEST_F(ExpressionCursorTest, ReleasesTheHostsArrayBeforeYieldingTheFirstExpression) {
  workPartWith({"p1", "p2"});
  std::vector<std::size_t> arraysAtFind;
  model.setCallObserver([&](Operation operation) {
    if (operation == Operation::UgObject_find) arraysAtFind.push_back(model.outstandingArrays());
  });
  walk();
  EXPECT_EQ(arraysAtFind, (std::vector<std::size_t>{0, 0}));
}

TEST_F(ExpressionCursorTest, PartWithoutExpressionsIsAtItsEndAtOnce) {
  workPartWith({});
  ExpressionCursor cursor(*UgSession::getWorkPart());
  EXPECT_EQ(cursor.current(), nullptr);
  EXPECT_EQ(model.calls(Operation::UF_free), 1);
}

// The third listed tag casts to null, which current() reports as the end although p3 follows.
TEST_F(ExpressionCursorTest, ListWalkEndsAtATagThatIsNoExpression) {
  tag_t part = workPartWith({"p1", "p2"});
  model.appendToExpressionList(part, model.addObject(part, 3));
  model.appendToExpressionList(part, model.addExpression(part, "p3", "1"));  // never reached
  EXPECT_EQ(walk(), (std::vector<std::string>{"p1", "p2"}));
}

TEST_F(ExpressionCursorTest, CyclingSkipsObjectsThatAreNoExpressions) {
  constexpr int kCycledType = 7;
  model.setExpressionType(kCycledType);
  tag_t part = workPartWith({"p1"});
  model.addObject(part, kCycledType);
  model.addExpression(part, "p2", "1");
  model.addObject(part, kCycledType + 1);
  model.addObject(part, kCycledType);
  model.addExpression(part, "p3", "1");

  EXPECT_EQ(walk(), (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(model.calls(Operation::UF_OBJ_cycle_objs_in_part), 6);  // 5 of the type, then the end
  EXPECT_EQ(model.calls(Operation::UF_MODL_ask_exps_of_part), 0);
}

TEST_F(ExpressionCursorTest, PartsListYieldsNoExpression) {
  model.setExpressionType(0x10001);
  workPartWith({"p1"});
  model.addPart("second");
  EXPECT_TRUE(walk().empty());  // the first loaded part is no expression: the walk ends there
  EXPECT_EQ(model.calls(Operation::UF_PART_ask_num_parts), 1);
  // Both tags are fetched before the first lookup, hence two calls for a walk that yields nothing.
  EXPECT_EQ(model.calls(Operation::UF_PART_ask_nth_part), 2);
}

// 0x10000 fails while listing, 9 while cycling. The throw comes before the release guard is built,
// so UF_free is not called even with a null pointer.
TEST_F(ExpressionCursorTest, FailedEnumerationThrows) {
  for (int type : {0x10000, 9}) {
    model.reset();
    model.setExpressionType(type);
    workPartWith({"p1"});
    model.addFault(std::nullopt, 1, standin::FaultKind::code);
    EXPECT_THROW(walk(), UgException) << "type " << type;
    EXPECT_EQ(model.outstandingArrays(), 0u);
    EXPECT_EQ(model.calls(Operation::UF_free), 0) << "no array was handed out";
  }
}

}  // namespace
}  // namespace tarnwick
