// The one check every emulation reports: ratios of errors to their own
// bounds, the verdict, and the one line of text every front end prints.
#include "vorn/emulator/bounded_errors.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace vorn::emulator {
namespace {

// Stands for a ratio with a zero bound or a non-finite device value.
constexpr double INF = std::numeric_limits<double>::infinity();

// Each expected record reads {values, max absolute error, max bound, max error/bound ratio,
// non-finite count, named positions}.
TEST(BoundedErrors, WorstRatioAndVerdictFollowEachValuesOwnBound) {
  struct Case {
    const char* what;
    std::vector<std::pair<float, BoundedValue>> values;
    BoundedErrors expected;
  };
  // In the second case, error 0.25 against bound 0.5 gives ratio 0.5, while the larger error 0.5
  // against bound 4 gives only 0.125. A zero error with a zero bound gives ratio 0, and any
  // nonzero error with a zero bound gives INF.
  const Case cases[] = {
      {"nothing compared", {}, {0, 0, 0, 0, 0}},
      {"the worst ratio is not the largest error",
       {{1.25f, {1.0, 0.5}}, {2.0f, {1.5, 4.0}}, {-1.0f, {-1.0, 8.0}}},
       {3, 0.5, 8.0, 0.5, 0}},
      {"an error at its bound is within it", {{3.0f, {2.0, 1.0}}}, {1, 1.0, 1.0, 1.0, 0}},
      {"an exact value with no room is within it", {{2.0f, {2.0, 0.0}}}, {1, 0, 0, 0, 0}},
      {"any error with no room is beyond it", {{2.5f, {2.0, 0.0}}}, {1, 0.5, 0, INF, 0}},
      {"a non-finite value",
       {{1.0f, {1.0, 0.25}}, {std::numeric_limits<float>::quiet_NaN(), {0.0, 2.0}}},
       {2, INF, 2.0, INF, 1, {NonFiniteOutput{NonFinite::NaN, {0, 0}}}}},
  };
  for (const Case& c : cases) {
    BoundedErrors errors;
    for (const auto& [device, reference] : c.values)
      errors.add(device, reference, {0, 0});
    EXPECT_EQ(errors, c.expected) << c.what << ": " << debug_string(errors);
    // The verdict is no non-finite outputs and a worst ratio of at most 1.
    EXPECT_EQ(errors.within_bound(),
              c.expected.non_finite_outputs == 0 && c.expected.max_bound_ratio <= 1.0)
        << c.what;
  }
}

TEST(BoundedErrors, DescribeIsTheOneForm) {
  BoundedErrors within;
  // The worst ratio is 0.25 / 0.5 = 0.5, but the printed bound is the largest bound, 4, which
  // belongs to the other value.
  within.add(1.25f, {1.0, 0.5}, {0, 0});
  within.add(2.0f, {2.0, 4.0}, {0, 1});
  EXPECT_EQ(describe(within),
            "max abs error 2.500e-01, bound 4.000e+00, worst error / bound 5.000e-01 over 2 "
            "values (within)");
  // A ratio far below 1 is printed as it is, not rounded away.
  BoundedErrors loose;
  // One float step above 1 gives an error of 2^-23 ≈ 1.192e-07, and dividing by 1e4 gives
  // 1.192e-11.
  loose.add(1.0f + 0x1p-23f, {1.0, 1e4}, {0, 0});
  EXPECT_EQ(describe(loose),
            "max abs error 1.192e-07, bound 1.000e+04, worst error / bound 1.192e-11 over 1 "
            "values (within)");
  BoundedErrors broken = within;
  broken.add(std::numeric_limits<float>::infinity(), {0.0, 1.0}, {1, 0});
  // The finite ratio of 5 is hidden by the infinite one; only the infinity is named among the
  // non-finite outputs.
  broken.add(5.0f, {0.0, 1.0}, {1, 1});
  EXPECT_EQ(describe(broken),
            "max abs error inf, bound 4.000e+00, worst error / bound inf over 4 values, 1 "
            "non-finite (+inf at (1, 0)) (EXCEEDED)");
}

// An FP16 sum past 65504 is infinite although the exact value is finite: the
// check names how many outputs overflowed and where the first few lie, by
// kind, in the order they were compared.
TEST(BoundedErrors, NamesTheFirstOutputsThatAreNotFinite) {
  constexpr float POSITIVE = std::numeric_limits<float>::infinity();
  constexpr float NAN_VALUE = std::numeric_limits<float>::quiet_NaN();
  BoundedErrors errors;
  errors.add(1.0f, {1.0, 0.5}, {0, 0});
  // 70000 is beyond the largest finite FP16 value, 65504.
  errors.add(POSITIVE, {70000.0, 100.0}, {0, 3});
  errors.add(-POSITIVE, {-70000.0, 100.0}, {0, 7});
  EXPECT_EQ(describe(errors),
            "max abs error inf, bound 1.000e+02, worst error / bound inf over 3 values, 2 "
            "non-finite (+inf at (0, 3), -inf at (0, 7)) (EXCEEDED)");
  errors.add(NAN_VALUE, {0.0, 1.0}, {1, 2});
  errors.add(POSITIVE, {1.0, 1.0}, {5, 9});
  // The fifth non-finite output, at (6, 0), is counted but not named; describe shows the rest as
  // "…".
  errors.add(POSITIVE, {1.0, 1.0}, {6, 0});
  EXPECT_EQ(errors.non_finite_outputs, 5u);
  EXPECT_EQ(errors.first_non_finite, (std::array<NonFiniteOutput, NAMED_NON_FINITE>{
                                         NonFiniteOutput{NonFinite::PositiveInfinity, {0, 3}},
                                         NonFiniteOutput{NonFinite::NegativeInfinity, {0, 7}},
                                         NonFiniteOutput{NonFinite::NaN, {1, 2}},
                                         NonFiniteOutput{NonFinite::PositiveInfinity, {5, 9}}}));
  EXPECT_EQ(describe(errors),
            "max abs error inf, bound 1.000e+02, worst error / bound inf over 6 values, 5 "
            "non-finite (+inf at (0, 3), -inf at (0, 7), NaN at (1, 2), +inf at (5, 9), …) "
            "(EXCEEDED)");
  EXPECT_EQ(debug_string(errors.first_non_finite[0]),
            "NonFiniteOutput { kind: PositiveInfinity, position: OutputPosition { row: 0, column: "
            "3 } }");
}

TEST(EmulationReport, IsWithinBoundWhenItsCheckIs) {
  struct Extents {
    int n = 0;
    bool operator==(const Extents&) const = default;
  };
  // The first field holds the extents, and within_bound looks only at check.
  EmulationReport<Extents> report{{3}, {}, {}};
  report.check.add(1.0f, {1.0, 0.1}, {0, 0});
  EXPECT_TRUE(report.within_bound());
  // An error of 0.5 against a bound of 0.1 gives ratio 5, which is beyond 1.
  report.check.add(1.5f, {1.0, 0.1}, {0, 1});
  EXPECT_FALSE(report.within_bound());
}

}  // namespace
}  // namespace vorn::emulator
