/*
 * Fixes the contract of the checked number parsers: which texts they accept, what value comes
 * back, and which message and exception type a refusal carries. Accepted values are compared
 * directly. Refusals run through failure_of, which turns an exception into its text so that one
 * table can hold them all, and a separate test checks the types.
 */
#include "core/strict_numbers.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

using namespace veltrane::core;

namespace {

// The message of the exception `parse` throws, or "" when it returns.
std::string failure_of(const std::function<void()>& parse) {
  // A parse that wrongly succeeds yields "", which equals no message in the table, so the case
  // still fails.
  try {
    parse();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

}  // namespace

// Surrounding blanks are skipped and leading zeros do not mean octal. Passing true as the second
// argument tolerates text after the number: "12 34" stops at the blank and gives 12.
TEST(StrictNumbers, UnsignedValues) {
  EXPECT_EQ(checked_stoull(" 42 "), 42u);
  EXPECT_EQ(checked_stoull("007"), 7u);
  EXPECT_EQ(checked_stoull("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(checked_stoull("12abc", true), 12u);
  EXPECT_EQ(checked_stoull("12 34", true), 12u);
}

TEST(StrictNumbers, SignedValues) {
  EXPECT_EQ(checked_stoll("-9223372036854775808"), INT64_MIN);
  // Only decimal is read, so parsing stops at the `x` and the value is the leading 0.
  EXPECT_EQ(checked_stoll("0x10", true), 0);
  EXPECT_EQ(checked_int("-2147483648"), INT32_MIN);
  EXPECT_EQ(checked_double("1.5 "), 1.5);
  EXPECT_EQ(checked_double(".5"), 0.5);
  EXPECT_EQ(checked_double("5."), 5.0);
  EXPECT_EQ(checked_double(" -2e3"), -2000.0);
}

TEST(StrictNumbers, FailureMessages) {
  struct Case {
    std::function<void()> parse;
    const char* message;
  };
  // Some rows fix which check wins. "99999999999999999999x" reports the range, not the trailing
  // `x`. 2147483648 fits 64 bits and fails only checked_int's own limit, while a 20-digit value
  // already fails as a signed 64-bit integer, hence the different wording. "-0" is refused for its
  // sign although its value would fit.
  const Case cases[] = {
      {[] { checked_stoull("18446744073709551616"); }, "unsigned integer is out of range"},
      {[] { checked_stoull("99999999999999999999x"); }, "unsigned integer is out of range"},
      {[] { checked_stoull("+1"); }, "unsigned integer expected"},
      {[] { checked_stoull("-0"); }, "unsigned integer expected"},
      {[] { checked_stoull(""); }, "unsigned integer expected"},
      {[] { checked_stoull("  "); }, "unsigned integer expected"},
      {[] { checked_stoull("-1"); }, "unsigned integer expected"},
      {[] { checked_stoull("12abc"); }, "unexpected characters after unsigned integer"},
      {[] { checked_stoull("12 34"); }, "unexpected characters after unsigned integer"},
      {[] { checked_stoll("9223372036854775808"); }, "signed integer is out of range"},
      {[] { checked_stoll("-9223372036854775809"); }, "signed integer is out of range"},
      {[] { checked_stoll("-"); }, "signed integer expected"},
      {[] { checked_stoll("- 1"); }, "signed integer expected"},
      {[] { checked_stoll("--1"); }, "signed integer expected"},
      {[] { checked_stoll("+5"); }, "signed integer expected"},
      {[] { checked_stoll("0x10"); }, "unexpected characters after signed integer"},
      {[] { checked_int("2147483648"); }, "integer is out of range"},
      {[] { checked_int("99999999999999999999"); }, "signed integer is out of range"},
      {[] { checked_double("1e400"); }, "number is out of range"},
      {[] { checked_double("inf"); }, "finite number expected"},
      {[] { checked_double("nan"); }, "finite number expected"},
      {[] { checked_double("abc"); }, "finite number expected"},
      {[] { checked_double("+1"); }, "number expected"},
      {[] { checked_double(""); }, "number expected"},
      {[] { checked_double(" \t"); }, "number expected"},
      {[] { checked_double("1,5"); }, "unexpected characters after number"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(failure_of(cases[i].parse), cases[i].message) << "case " << i;
  }
}

// The table above sees only messages, so the types are checked here: std::invalid_argument for
// text that is no number, std::out_of_range for a number that does not fit.
TEST(StrictNumbers, ExceptionTypes) {
  EXPECT_THROW(checked_stoull("x"), std::invalid_argument);
  EXPECT_THROW(checked_stoull("18446744073709551616"), std::out_of_range);
  EXPECT_THROW(checked_int("2147483648"), std::out_of_range);
  EXPECT_THROW(checked_double("1e400"), std::out_of_range);
}
