// Blocked GEMM plans all the way to device-facing programs on the k720 board.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gemm_test_support.hpp"
#include "vorn/gemm/row_block.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn::gemm_test {
namespace {

using ::testing::IsEmpty;
using vorn::testing::Succeeded;

// Every side of the board-sized square products verifies and lowers to one
// program per tile, each launch a resolved kernel command.
TEST(GemmLoweringTest, SquareFp32ProductsVerifyAndLowerOnK720) {
  const auto topology = exchange::Topology::k720();
  constexpr std::uint16_t SIDES[] = {64, 128, 256, 1024, 1920, 2048, 2304, 4096};
  for (const std::uint16_t d : SIDES) {
    SCOPED_TRACE(d);
    const auto row_block = choose_gemm_row_block(d, 32, d, 64, 1472);
    ASSERT_TRUE(row_block.has_value());
    const auto plan = plan_blocked_gemm(config(d, d, d, 64, 32, *row_block, 1472));
    ASSERT_THAT(plan, Succeeded());
    EXPECT_THAT(verify_schedule(plan->schedule), IsEmpty());
    const auto programs = lower_tile_programs(plan->schedule, topology);
    ASSERT_THAT(programs, Succeeded());
    ASSERT_EQ(programs->size(), 1472u);
    std::size_t commands = 0;
    for (const Phase& phase : plan->schedule.phases) {
      if (const auto* c = phase.as_compute())
        commands += c->commands.size();
    }
    std::size_t launches = 0;
    for (const LoweredTileProgram& program : *programs) {
      for (const LoweredTileStep& step : program.steps)
        launches += step.as_compute() != nullptr;
    }
    EXPECT_EQ(launches, commands);
  }
}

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
  }
}

}  // namespace
}  // namespace vorn::gemm_test
