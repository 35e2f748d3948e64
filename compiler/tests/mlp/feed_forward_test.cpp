// The feed-forward chain planned as one schedule: every stage is where the
// next reads it, the whole verifies and lowers, and bad shapes are refused.
#include "vorn/mlp/feed_forward.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../rowwise/rowwise_test_support.hpp"
#include "vorn/common/kernels.hpp"

namespace vorn {
namespace {

using rowwise_test::DATA_BASE;
using rowwise_test::DATA_LIMIT;
using rowwise_test::expect_sound;
using testing::FailedWith;
using ::testing::SizeIs;
using testing::Succeeded;

// Builds a config over the shared test data range, so each case varies only rows, hidden width,
// feed-forward width and tile count.
FeedForwardConfig ffn(std::uint16_t rows, std::uint16_t hidden, std::uint16_t feed_forward,
                      std::uint16_t tiles) {
  return FeedForwardConfig{rows, hidden, feed_forward, tiles, DATA_BASE, DATA_LIMIT};
}

TEST(FeedForwardPlan, StagesChainAndTheWholeVerifiesAndLowers) {
  for (const FeedForwardConfig& config :
       {ffn(32, 64, 256, 4), ffn(48, 128, 256, 8), ffn(24, 64, 128, 2), ffn(100, 192, 768, 16)}) {
    const auto plan = plan_feed_forward_f16(config);
    ASSERT_THAT(plan, Succeeded()) << debug_string(config);
    const FeedForwardChain& chain = plan->chain;
    // The GeLU keeps the first product's blocks, which are the second's input.
    ASSERT_THAT(chain.activation, SizeIs(chain.up.output.size()));
    // Each activation block must match the up-projection output block at the same index in every
    // field except tensor and address, so GeLU keeps the layout that the down product reads.
    for (std::size_t i = 0; i < chain.activation.size(); ++i) {
      BlockPlacement expected = chain.up.output[i];
      expected.tensor = chain.activation[i].tensor;
      expected.address = chain.activation[i].address;
      EXPECT_EQ(chain.activation[i], expected);
    }
    // Bias blocks are counted per 64-wide column block: feed_forward 256 gives 4 up-bias blocks,
    // and hidden 64 gives 1 down-bias block.
    EXPECT_THAT(chain.up_bias, SizeIs(config.feed_forward / 64));
    EXPECT_THAT(chain.down_bias, SizeIs(config.hidden / 64));
    // Counts compute phases whose first command runs the F16C16ToA16 GeLU kernel; exactly one such
    // phase means the whole activation is planned as a single phase.
    std::size_t gelu_phases = 0;
    for (const Phase& phase : plan->schedule.phases) {
      const auto* compute = phase.as_compute();
      // The bool adds 0 or 1, and a non-compute phase or an empty command list short-circuits
      // before commands[0] is read.
      gelu_phases += compute && !compute->commands.empty() &&
                     compute->commands[0].specialization.operation ==
                         kernels::format_kernel_name(kernels::Gelu{kernels::GeluForm::F16C16ToA16});
    }
    EXPECT_EQ(gelu_phases, 1u);
    expect_sound(plan->schedule);
  }
}

TEST(FeedForwardPlan, RejectsBadShapes) {
  const std::string shape =
      "feed-forward chain requires nonzero rows, widths divisible by 64, tiles, and aligned SRAM";
  // Moving the base by 4 breaks SRAM alignment while every width stays valid.
  FeedForwardConfig unaligned = ffn(32, 64, 256, 4);
  unaligned.data_base += 4;
  FeedForwardConfig empty_range = ffn(32, 64, 256, 4);
  empty_range.data_limit = empty_range.data_base;
  // With 64 rows, a range of 0x800 bytes passes the shape checks but cannot hold the GEMM
  // operands, so the memory error comes from the GEMM stage.
  FeedForwardConfig small_range = ffn(64, 64, 256, 4);
  small_range.data_limit = small_range.data_base + 0x800;
  struct Case {
    FeedForwardConfig config;
    CompileError error;
  };
  for (const Case& test : {
           // Widths 96 and 0 fail divisibility or nonzero checks; 4 rows pass the shape checks and
           // fail only when a row block is chosen.
           Case{ffn(0, 64, 256, 4), CompileError::graph(shape)},
           Case{ffn(32, 96, 256, 4), CompileError::graph(shape)},
           Case{ffn(32, 64, 0, 4), CompileError::graph(shape)},
           Case{ffn(32, 64, 256, 0), CompileError::graph(shape)},
           Case{unaligned, CompileError::graph(shape)},
           Case{empty_range, CompileError::graph(shape)},
           Case{ffn(4, 64, 256, 4),
                CompileError::graph("feed-forward chain has no feasible row block")},
           // The stages' own errors pass through.
           Case{ffn(32, 64, 256, 1),
                CompileError::graph("blocked GEMM requires at least two tiles")},
           Case{small_range, CompileError::memory(
                                 "GEMM operands do not fit their required VORN21 memory elements")},
       }) {
    // Each config must fail with exactly its listed error, whether from the chain's checks or from
    // a stage.
    EXPECT_THAT(plan_feed_forward_f16(test.config), FailedWith(test.error))
        << debug_string(test.config);
  }
}

}  // namespace
}  // namespace vorn
