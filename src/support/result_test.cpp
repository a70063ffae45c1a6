/*
 * Checks that the TRY macros hand on the first error unchanged and evaluate each expression once,
 * by counting calls to a helper, and that take_error() copies from an lvalue.
 */
#include "support/result.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaline {
namespace {

Result<int> parse_digit(char c, int* calls) {
  ++*calls;
  if (c < '0' || c > '9') return make_error(std::string("not a digit: ") + c);
  return c - '0';
}

Status check_even(int n) {
  if (n % 2 != 0) return make_error("odd: " + std::to_string(n));
  return {};
}

// Two digits, the first of them even, as a number; the first failure is passed on unchanged.
Result<int> two_digits(const std::string& text, int* calls) {
  // This form declares tens in the function's scope; the one for the second digit assigns to a
  // variable that already exists.
  TRY_ASSIGN(const int tens, parse_digit(text.at(0), calls));
  TRY(check_even(tens));
  int ones = 0;
  TRY_ASSIGN(ones, parse_digit(text.at(1), calls));
  return tens * 10 + ones;
}

TEST(ResultTest, TryPassesTheFirstErrorOnAndEvaluatesEachExpressionOnce) {
  struct Case {
    const char* text;
    bool ok;
    int value_or_calls;  // the value when ok, else the number of parses made
    const char* error;
  };
  // "32" parses 3, fails the even check and never reaches its second digit, hence one call; "4y"
  // passes the check and fails on the second parse, hence two.
  const Case cases[] = {
      {"42", true, 42, ""},
      {"x2", false, 1, "not a digit: x"},
      {"32", false, 1, "odd: 3"},
      {"4y", false, 2, "not a digit: y"},
  };
  for (const Case& c : cases) {
    int calls = 0;
    Result<int> got = two_digits(c.text, &calls);
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.value_or_calls) << c.text;
      EXPECT_EQ(calls, 2) << c.text;
    } else {
      EXPECT_EQ(got.error(), c.error) << c.text;
      EXPECT_EQ(calls, c.value_or_calls) << c.text;
    }
  }
}

TEST(ResultTest, TakeErrorMovesOnlyFromAnRvalue) {
  Result<std::string> failed = make_error(std::string(100, 'e'));
  Error copied = failed.take_error();
  EXPECT_EQ(copied.text, failed.error()) << "an lvalue keeps its error";
  Error moved = std::move(failed).take_error();
  EXPECT_EQ(moved.text, std::string(100, 'e'));
  // Result<void> holds its error in a plain string, not a variant, so its rvalue overload is
  // separate code.
  Status status = make_error("gone");
  EXPECT_EQ(std::move(status).take_error().text, "gone");
}

}  // namespace
}  // namespace tessaline
