// GoogleMock matchers for `std::expected` results.
//
//   EXPECT_THAT(graph.add("a", x, y), HasValue(TensorId{2}));
//   EXPECT_THAT(graph.validate(), FailedWith(CompileError::graph("graph has no outputs")));
//   EXPECT_THAT(validate_count(0), FailedWith(ExchangeError::count(0)));
#pragma once

#include <gmock/gmock.h>
#include <expected>

#include "vorn/support/debug.hpp"

namespace vorn::testing {

// Matches a value that holds a result; on an error it prints the error through debug_string so the
// failure log names it.
MATCHER(Succeeded, "succeeded") {
  if (arg.has_value())
    return true;
  *result_listener << "failed with " << ::vorn::debug_string(arg.error());
  return false;
}

// Checks for a value first, since *arg on an error would be invalid, then delegates to Eq through
// ExplainMatchResult so gmock's own explanation of a wrong value is kept.
MATCHER_P(HasValue, expected, "holds " + ::testing::PrintToString(expected)) {
  if (!arg.has_value()) {
    *result_listener << "failed with " << ::vorn::debug_string(arg.error());
    return false;
  }
  return ::testing::ExplainMatchResult(::testing::Eq(expected), *arg, result_listener);
}

// Errors are compared with ==; a success is reported as "succeeded" and a different error by its
// debug_string.
MATCHER_P(FailedWith, expected, "fails with " + ::vorn::debug_string(expected)) {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  if (arg.error() == expected)
    return true;
  *result_listener << "failed with " << ::vorn::debug_string(arg.error());
  return false;
}

}  // namespace vorn::testing
