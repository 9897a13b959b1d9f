#include "fault_option.h"

#include <gtest/gtest.h>

namespace ufhost {
namespace {

using standin::FaultKind;
using standin::Operation;

struct GoodFaultCase {
  const char* title;
  const char* text;
  std::optional<Operation> operation;
  long n;
  FaultKind kind;
};

void PrintTo(const GoodFaultCase& c, std::ostream* out) { *out << c.text; }

class GoodFaultOption : public ::testing::TestWithParam<GoodFaultCase> {};

TEST_P(GoodFaultOption, ParsesToTheFaultMeant) {
  const GoodFaultCase& c = GetParam();
  FaultOption option = parseFaultOption(c.text);
  EXPECT_EQ(option.operation, c.operation);
  EXPECT_EQ(option.n, c.n);
  EXPECT_EQ(option.kind, c.kind);
}

INSTANTIATE_TEST_SUITE_P(
    Options, GoodFaultOption,
    ::testing::Values(
        GoodFaultCase{"ClassOperationDefaultsToException", "UgExpression::getLHS:3",
                      Operation::UgExpression_getLHS, 3, FaultKind::exception},
        GoodFaultCase{"ClassOperationOutOfMemory", "UgExpression::setLHS:12:nomem",
                      Operation::UgExpression_setLHS, 12, FaultKind::nomem},
        GoodFaultCase{"ClassOperationNamedException", "UgObject::find:1:exception",
                      Operation::UgObject_find, 1, FaultKind::exception},
        GoodFaultCase{"EnumerationDefaultsToCode", "UF_MODL_ask_exps_of_part:1",
                      Operation::UF_MODL_ask_exps_of_part, 1, FaultKind::code},
        GoodFaultCase{"CyclingNamedCode", "UF_OBJ_cycle_objs_in_part:7:code",
                      Operation::UF_OBJ_cycle_objs_in_part, 7, FaultKind::code},
        GoodFaultCase{"AnyDefaultsToException", "any:5", std::nullopt, 5, FaultKind::exception},
        GoodFaultCase{"AnyCode", "any:2:code", std::nullopt, 2, FaultKind::code},
        GoodFaultCase{"AnyOutOfMemory", "any:40:nomem", std::nullopt, 40, FaultKind::nomem},
        GoodFaultCase{"LargeCallNumber", "UgExpression::getLHS:2147483647",
                      Operation::UgExpression_getLHS, 2147483647L, FaultKind::exception}),
    [](const auto& info) { return std::string(info.param.title); });

struct BadFaultCase {
  const char* title;
  const char* text;
  std::string reason;  // what the message says between the option and the expected form
};

void PrintTo(const BadFaultCase& c, std::ostream* out) { *out << c.text; }

class BadFaultOption : public ::testing::TestWithParam<BadFaultCase> {};

TEST_P(BadFaultOption, IsRefusedNamingTheWrongField) {
  const BadFaultCase& c = GetParam();
  try {
    parseFaultOption(c.text);
    FAIL() << "parsed";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), std::string("--fail ") + c.text + ": " + c.reason +
                                             " (expected OPERATION:N[:KIND] or any:N[:KIND])");
  }
}

const std::string kCanFail =
    "UF_MODL_ask_exps_of_part, UF_OBJ_cycle_objs_in_part, UgSession::getWorkPart, "
    "UgObject::find, UgObject::getTag, UgObject::askOwningPart, UgExpression::askObjectType, "
    "UgExpression::getLHS, UgExpression::setLHS";

INSTANTIATE_TEST_SUITE_P(
    Options, BadFaultOption,
    ::testing::Values(
        BadFaultCase{"Empty", "", "missing the call number N"},
        BadFaultCase{"OperationAlone", "UgExpression::getLHS", "missing the call number N"},
        BadFaultCase{"OperationWithKindButNoNumber", "UgExpression::getLHS:nomem",
                     "the call number N must be a whole number from 1, not 'nomem'"},
        BadFaultCase{"NoOperation", ":3", "missing the OPERATION, or 'any'"},
        BadFaultCase{"PartFileTakenForAFault", "plate.exp", "missing the call number N"},
        BadFaultCase{"UnknownOperation", "getLHS:3",
                     "no host operation is named 'getLHS'; operations that can fail: " + kCanFail},
        BadFaultCase{
            "SingleColonInName", "UgExpression:getLHS:3",
            "no host operation is named 'UgExpression'; operations that can fail: " + kCanFail},
        BadFaultCase{"OperationThatCannotFail", "UF_free:1",
                     "UF_free cannot be made to fail; operations that can: " + kCanFail},
        BadFaultCase{"ZeroCall", "UgExpression::getLHS:0",
                     "the call number N must be a whole number from 1, not '0'"},
        BadFaultCase{"NegativeCall", "any:-2",
                     "the call number N must be a whole number from 1, not '-2'"},
        BadFaultCase{"PlusSign", "any:+2",
                     "the call number N must be a whole number from 1, not '+2'"},
        BadFaultCase{"TrailingText", "any:2x",
                     "the call number N must be a whole number from 1, not '2x'"},
        BadFaultCase{"EmptyNumber", "any::code", "missing the call number N"},
        BadFaultCase{
            "HugeNumber", "any:99999999999999999999999",
            "the call number N must be a whole number from 1, not '99999999999999999999999'"},
        BadFaultCase{"UnknownKind", "UgExpression::getLHS:3:NOMEM",
                     "no fault KIND is named 'NOMEM'; KIND is code, exception or nomem"},
        BadFaultCase{"EmptyKind",
                     "any:3:", "no fault KIND is named ''; KIND is code, exception or nomem"},
        BadFaultCase{"ExtraField", "any:3:code:1",
                     "no fault KIND is named 'code:1'; KIND is code, exception or nomem"},
        BadFaultCase{"CodeFromClassOperation", "UgExpression::getLHS:1:code",
                     "UgExpression::getLHS cannot fail with code; it takes exception|nomem"},
        BadFaultCase{"ExceptionFromEnumeration", "UF_MODL_ask_exps_of_part:1:exception",
                     "UF_MODL_ask_exps_of_part cannot fail with exception; it takes code"}),
    [](const auto& info) { return std::string(info.param.title); });

}  // namespace
}  // namespace ufhost
