// The feed-forward chain end to end: planned as one schedule, lowered for
// k720, emulated and compared with the host chain; a wrong activation kernel
// is caught.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorn/common/kernels.hpp"
#include "vorn/emulator/rowwise.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/mlp/feed_forward.hpp"
#include "vorn/schedule/verify.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn::emulator {
namespace {

using ::testing::IsEmpty;
using testing::Succeeded;

// The two trailing config fields are fixed, so the cases differ only in shape and tile count.
FeedForwardConfig ffn(std::uint16_t rows, std::uint16_t hidden, std::uint16_t feed_forward,
                      std::uint16_t tiles) {
  return FeedForwardConfig{rows, hidden, feed_forward, tiles, 0xa0000, 0xe8000};
}

// Each shape must plan, verify with no findings, lower for k720 and emulate with two seeds; 30
// rows over 3 tiles is the case where the row count is not a power of two.
TEST(FeedForwardEmulation, MatchesTheHostChain) {
  for (const FeedForwardConfig& config :
       {ffn(32, 64, 256, 4), ffn(48, 128, 192, 8), ffn(30, 64, 128, 3)}) {
    const auto plan = plan_feed_forward_f16(config);
    ASSERT_THAT(plan, Succeeded());
    EXPECT_THAT(verify_schedule(plan->schedule), IsEmpty());
    const auto programs = lower_tile_programs(plan->schedule, exchange::Topology::k720());
    ASSERT_THAT(programs, Succeeded());
    for (const std::uint64_t seed : {1u, 7u}) {
      const auto report = emulate_feed_forward(plan->chain, *programs, config.tile_count, seed);
      ASSERT_THAT(report, Succeeded());
      // One compared value per output element: 32 rows × 64 hidden gives 2048.
      EXPECT_EQ(report->check.values, std::size_t{config.rows} * config.hidden);
      EXPECT_TRUE(report->check.within_bound()) << debug_string(*report);
      // A ratio above 0 shows that the check measured some deviation rather than comparing
      // nothing.
      EXPECT_GT(report->check.max_bound_ratio, 0.0);
    }
  }
}

// The GeLU launches replaced by plain copies of the same bytes: the chain
// still runs, but the output is a different function and breaks the bound.
TEST(FeedForwardEmulation, IdentityInPlaceOfGeluIsCaught) {
  const FeedForwardConfig config = ffn(32, 64, 256, 4);
  auto plan = plan_feed_forward_f16(config);
  ASSERT_THAT(plan, Succeeded());
  const std::string gelu =
      kernels::format_kernel_name(kernels::Gelu{kernels::GeluForm::F16C16ToA16});
  std::size_t replaced = 0;
  for (Phase& phase : plan->schedule.phases) {
    auto* compute = phase.as_compute();
    if (!compute)
      continue;
    for (KernelCommand& command : compute->commands) {
      if (command.specialization.operation != gelu)
        continue;
      // One 64-bit copy unit covers four 16-bit elements; a 32×64 shape, for example, gives 512
      // units and arguments {512, 85, 2}, the count split by six with its remainder.
      const auto units = static_cast<std::uint32_t>(command.specialization.shape[0] *
                                                    command.specialization.shape[1] / 4);
      command.arguments = {units, units / 6, units % 6};
      command.specialization.operation = kernels::format_kernel_name(kernels::CopyU64{});
      command.specialization.shape = {units};
      ++replaced;
    }
  }
  ASSERT_GT(replaced, 0u);
  const auto programs = lower_tile_programs(plan->schedule, exchange::Topology::k720());
  ASSERT_THAT(programs, Succeeded());
  const auto report = emulate_feed_forward(plan->chain, *programs, config.tile_count, 1);
  ASSERT_THAT(report, Succeeded());
  // The copy leaves the GeLU input unchanged, so the output differs from the host chain by more
  // than the bound allows.
  EXPECT_FALSE(report->check.within_bound()) << debug_string(*report);
}

}  // namespace
}  // namespace vorn::emulator
