// Blocked GEMM plans all the way to device-facing programs on the k720 board.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "gemm_test_support.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn::gemm_test {
namespace {

using ::testing::IsEmpty;
using vorn::testing::Succeeded;

// The element types and FP8 weight expansion lower too (the FP32 board sides
// are lowered beside their planning checks).
TEST(GemmLoweringTest, TypesAndFp8WeightsLowerOnK720) {
  const auto topology = exchange::Topology::k720();
  const BlockedGemmConfig configs[] = {
      config(64, 64, 64, 64, 64, 64, 4, GemmDataType::f16_f8_weights(0)),
      config(128, 128, 128, 64, 64, 64, 1472, GemmDataType::f16()),
      config(300, 192, 128, 64, 32, 40, 7, GemmDataType::f16_f8_weights(-2)),
  };
  for (const auto& c : configs) {
    SCOPED_TRACE(debug_string(c));
    const auto plan = plan_blocked_gemm(c);
    ASSERT_THAT(plan, Succeeded());
    EXPECT_THAT(plan_violations(*plan), IsEmpty());
    const auto programs = lower_tile_programs(plan->schedule, topology);
    ASSERT_THAT(programs, Succeeded());
    EXPECT_EQ(programs->size(), c.tile_count);
    EXPECT_EQ(*programs, *lower_tile_programs(plan->schedule, topology));
    const auto lowered = lower_schedule(plan->schedule, topology);
    ASSERT_THAT(lowered, Succeeded());
    EXPECT_EQ(lowered->programs, *programs);
    EXPECT_EQ(lowered->exchanges, lower_exchanges(plan->schedule, topology).value());
    // Every command of a wave carries its wave number, from the wave's first
    // phase up to the next wave's.
    ASSERT_FALSE(plan->wave_starts.empty());
    EXPECT_EQ(plan->wave_starts.front(), 0u);
    std::size_t wave = 0;
    for (std::size_t p = 0; p < plan->schedule.phases.size(); ++p) {
      if (wave + 1 < plan->wave_starts.size() && plan->wave_starts[wave + 1] == p)
        ++wave;
      if (const auto* compute = plan->schedule.phases[p].as_compute()) {
        for (const KernelCommand& command : compute->commands)
          EXPECT_EQ(command.metadata.find("wave"), std::to_string(wave)) << "phase " << p;
      }
    }
    EXPECT_EQ(wave + 1, plan->wave_starts.size());
    // Handing the schedule over gives the same programs and leaves the
    // allocations it does not take alone.
    Schedule handed = plan->schedule;
    EXPECT_EQ(lower_tile_programs(std::move(handed), topology), programs);
    EXPECT_EQ(handed.allocations, plan->schedule.allocations);
  }
}

}  // namespace
}  // namespace vorn::gemm_test
