#include "vorn/support/result.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace vorn {
namespace {

// A distinct error type, so the macros are seen to forward whatever error the
// inner call holds, not only the compiler's.
struct Oops {
  std::string what;
  bool operator==(const Oops&) const = default;
};

[[nodiscard]] std::expected<int, Oops> parse_digit(char c, int& calls) {
  ++calls;
  if (c < '0' || c > '9')
    return std::unexpected(Oops{std::string("not a digit: ") + c});
  return c - '0';
}

[[nodiscard]] std::expected<void, Oops> check_even(int v) {
  if (v % 2 != 0)
    return std::unexpected(Oops{"odd"});
  return {};
}

[[nodiscard]] std::expected<int, Oops> two_digits(const char* text, int& calls) {
  VORN_ASSIGN_OR_RETURN(int tens, parse_digit(text[0], calls));
  VORN_ASSIGN_OR_RETURN(int ones, parse_digit(text[1], calls));
  VORN_TRY(check_even(ones));
  return tens * 10 + ones;
}

TEST(ResultMacrosTest, ForwardTheFirstErrorAndEvaluateOnce) {
  struct Case {
    const char* text;
    std::expected<int, Oops> expected;
    int calls;  // parse_digit calls: the first error stops the function
  };
  const Case cases[] = {
      {"42", 42, 2},
      {"x2", std::unexpected(Oops{"not a digit: x"}), 1},
      {"4y", std::unexpected(Oops{"not a digit: y"}), 2},
      {"43", std::unexpected(Oops{"odd"}), 2},
  };
  for (const Case& c : cases) {
    int calls = 0;
    EXPECT_EQ(two_digits(c.text, calls), c.expected) << c.text;
    EXPECT_EQ(calls, c.calls) << c.text;
  }
}

[[nodiscard]] std::expected<std::unique_ptr<int>, Oops> boxed(int v) {
  if (v < 0)
    return std::unexpected(Oops{"negative"});
  return std::make_unique<int>(v);
}

[[nodiscard]] std::expected<int, Oops> unbox_twice(int v) {
  // Assignment to an existing variable, with a move-only value.
  std::unique_ptr<int> box;
  VORN_ASSIGN_OR_RETURN(box, boxed(v));
  VORN_ASSIGN_OR_RETURN(std::unique_ptr<int> again, boxed(*box - 1));
  return *again;
}

TEST(ResultMacrosTest, MoveOnlyValuesAndAssignmentToExistingVariables) {
  EXPECT_EQ(unbox_twice(5), 4);
  EXPECT_EQ(unbox_twice(0), std::unexpected(Oops{"negative"}));
  EXPECT_EQ(unbox_twice(-1), std::unexpected(Oops{"negative"}));
}

}  // namespace
}  // namespace vorn
