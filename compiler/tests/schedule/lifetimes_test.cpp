// Ending and pinning tensor lifetimes: the worked examples, the fault of
// ending data that reused dead bytes, and random schedules against a
// byte-by-byte oracle.
#include "vorn/schedule/lifetimes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "verify_fixtures.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn {
namespace {

using testing::FailedWith;
using testing::Succeeded;
using verify_fixtures::home;

Schedule empty_schedule(std::uint16_t tiles, std::size_t phases) {
  Schedule schedule;
  schedule.tile_count = tiles;
  for (std::size_t p = 0; p < phases; ++p)
    schedule.phases.push_back(Phase::exchange({}));
  return schedule;
}

TEST(MakeTensorsResident, PinsTheHomeForTheWholeSchedule) {
  Schedule schedule = empty_schedule(1, 1);
  schedule.allocations.push_back(home(4, 0, 0x80000, 128, 1, 2));
  ASSERT_THAT(make_tensors_resident(schedule, std::array{TensorId{4}}), Succeeded());
  EXPECT_EQ(schedule.allocations[0], home(4, 0, 0x80000, 128, 0, LIVE_TO_END));
}

TEST(MakeTensorsResident, UnknownTensorFailsLeavingTheScheduleUnchanged) {
  Schedule schedule = empty_schedule(2, 1);
  schedule.allocations.push_back(home(4, 0, 0x80000, 128, 1, 2));
  schedule.allocations.push_back(
      Allocation{TensorId{5}, 1, 0x50000, 64, 0, 1, AllocationKind::exchange_staging(0)});
  const Schedule before = schedule;
  // Tensor 5 has only a staging buffer, no home to pin.
  for (const auto& tensors : {std::vector<TensorId>{TensorId{4}, TensorId{5}},
                              std::vector<TensorId>{TensorId{9}, TensorId{4}}}) {
    const auto result = make_tensors_resident(schedule, tensors);
    EXPECT_THAT(result,
                FailedWith(CompileError::graph(fmt::format("cannot retain unknown tensor {}",
                                                           tensors[0] == TensorId{4} ? 5 : 9))));
    EXPECT_EQ(schedule, before);
  }
}

TEST(EndTensorLifetimes, EndsOnlyTheNamedTensor) {
  Schedule schedule = empty_schedule(1, 1);
  schedule.allocations.push_back(home(0, 0, 0xa0000, 128, 0, LIVE_TO_END));
  schedule.allocations.push_back(home(1, 0, 0xb0000, 128, 0, LIVE_TO_END));
  ASSERT_THAT(end_tensor_lifetimes(schedule, std::array{TensorId{0}}), Succeeded());
  EXPECT_EQ(schedule.allocations[0].live_until, 1u);
  EXPECT_EQ(schedule.allocations[1].live_until, LIVE_TO_END);
}

TEST(EndTensorLifetimes, StagingOnlyTensorIsFoundAndNothingChanges) {
  Schedule schedule = empty_schedule(2, 2);
  schedule.allocations.push_back(
      Allocation{TensorId{3}, 1, 0x50000, 64, 0, 1, AllocationKind::exchange_staging(0)});
  schedule.allocations.push_back(home(4, 1, 0x50000, 64, 0, LIVE_TO_END));
  const Schedule before = schedule;
  ASSERT_THAT(end_tensor_lifetimes(schedule, std::array{TensorId{3}}), Succeeded());
  EXPECT_EQ(schedule, before);
}

// A second name for bytes of an ended tensor ends with it; a home that only
// partly overlaps, or one with a finite lifetime, does not. Touching regions
// of two ended tensors count as one.
TEST(EndTensorLifetimes, AliasesInsideEndedRegionsEndToo) {
  Schedule schedule = empty_schedule(2, 3);
  schedule.allocations = {
      home(0, 0, 0xa0000, 256, 0, LIVE_TO_END),  // ended
      home(1, 0, 0xa0100, 256, 0, LIVE_TO_END),  // ended, touches tensor 0
      home(2, 0, 0xa00c0, 128, 1, LIVE_TO_END),  // spans both: an alias
      home(3, 0, 0xa01c0, 128, 0, LIVE_TO_END),  // reaches past the region
      home(4, 0, 0xa0000, 64, 0, 2),             // finite lifetime
      home(5, 1, 0xa0000, 64, 0, LIVE_TO_END),   // same bytes, other tile
  };
  ASSERT_THAT(end_tensor_lifetimes(schedule, std::array{TensorId{0}, TensorId{1}}), Succeeded());
  std::vector<std::size_t> until;
  for (const Allocation& a : schedule.allocations)
    until.push_back(a.live_until);
  EXPECT_EQ(until, (std::vector<std::size_t>{3, 3, 3, LIVE_TO_END, 2, LIVE_TO_END}));
}

TEST(EndTensorLifetimes, AliasBornAtTheCurrentPhaseFails) {
  Schedule schedule = empty_schedule(1, 2);
  schedule.allocations = {home(0, 0, 0xa0000, 256, 0, LIVE_TO_END),
                          home(1, 0, 0xa0040, 64, 2, LIVE_TO_END)};
  const Schedule before = schedule;
  EXPECT_THAT(end_tensor_lifetimes(schedule, std::array{TensorId{0}}),
              FailedWith(CompileError::graph("tensor cannot end before an alias becomes live")));
  EXPECT_EQ(schedule, before);
}

TEST(EndTensorLifetimes, UnknownTensorFails) {
  Schedule schedule = empty_schedule(1, 1);
  schedule.allocations = {home(0, 0, 0xa0000, 256, 0, LIVE_TO_END)};
  const Schedule before = schedule;
  EXPECT_THAT(end_tensor_lifetimes(schedule, std::array{TensorId{7}, TensorId{0}}),
              FailedWith(CompileError::graph("cannot end unknown tensor 7")));
  EXPECT_EQ(schedule, before);
}

// Tensor 0 held [0xa0000, +256) until phase 2; tensor 1 reused its first 128
// bytes from phase 2 on. Ending tensor 0 again must not end tensor 1, whose
// bytes tensor 0 no longer holds.
TEST(EndTensorLifetimes, DeadHomesGiveNoRegion) {
  Schedule schedule = empty_schedule(1, 5);
  schedule.allocations = {home(0, 0, 0xa0000, 256, 0, 2), home(1, 0, 0xa0000, 128, 2, LIVE_TO_END)};
  const Schedule before = schedule;
  ASSERT_THAT(end_tensor_lifetimes(schedule, std::array{TensorId{0}}), Succeeded());
  EXPECT_EQ(schedule, before);
}

// Random homes against a byte-level oracle: a resident home ends exactly
// when every one of its bytes lies in one run of bytes covered by homes of
// the ended tensors still live at the current phase.
TEST(EndTensorLifetimes, RandomSchedulesMatchAByteOracle) {
  std::mt19937 random(5);
  auto draw = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t phase = 1 + draw(4);
    Schedule schedule = empty_schedule(2, phase);
    for (std::size_t i = 0; i < 12; ++i) {
      const std::size_t from = draw(static_cast<std::uint32_t>(phase));
      const std::size_t until = draw(3) == 0 ? from + draw(6) : LIVE_TO_END;
      schedule.allocations.push_back(home(draw(8), static_cast<std::uint16_t>(draw(2)),
                                          0x1000 + 16 * draw(16), 16 * (1 + draw(4)), from, until));
    }
    const std::array ended{TensorId{draw(8)}, TensorId{draw(8)}};
    Schedule expected = schedule;
    bool known = true;
    for (const TensorId t : ended) {
      known = known && std::ranges::any_of(schedule.allocations,
                                           [&](const Allocation& a) { return a.tensor == t; });
    }
    std::array<std::array<bool, 0x200>, 2> covered{};
    for (const Allocation& a : schedule.allocations) {
      if ((a.tensor == ended[0] || a.tensor == ended[1]) && a.live_until > phase) {
        for (std::uint32_t b = a.address; b < a.address + a.size; ++b)
          covered[a.tile][b - 0x1000] = true;
      }
    }
    bool alias_too_young = false;
    for (Allocation& a : expected.allocations) {
      bool inside = a.live_until == LIVE_TO_END;
      for (std::uint32_t b = a.address; b < a.address + a.size; ++b)
        inside = inside && covered[a.tile][b - 0x1000];
      if (!inside)
        continue;
      alias_too_young = alias_too_young || a.live_from >= phase;
      a.live_until = phase;
    }
    const Schedule before = schedule;
    const auto result = end_tensor_lifetimes(schedule, ended);
    if (!known) {
      EXPECT_FALSE(result.has_value());
      EXPECT_EQ(schedule, before);
    } else if (alias_too_young) {
      EXPECT_THAT(
          result,
          FailedWith(CompileError::graph("tensor cannot end before an alias becomes live")));
      EXPECT_EQ(schedule, before);
    } else {
      ASSERT_THAT(result, Succeeded()) << "trial " << trial;
      EXPECT_EQ(schedule, expected) << "trial " << trial;
    }
  }
}

}  // namespace
}  // namespace vorn
