// A fully connected layer end to end: A16 input blocks left on other tiles
// than the GEMM's left blocks, the appended GEMM, the bias add, lowered for
// k720 and emulated against a host product plus bias.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorn/emulator/gemm.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/gemm/appended_gemm.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/memory/policy.hpp"
#include "vorn/schedule/verify.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn::emulator {
namespace {

using ::testing::IsEmpty;
using testing::Succeeded;

struct Built {
  Schedule schedule;
  LinearLayer layer;
};

// Input blocks with the extents of the GEMM's left blocks, each on the tile
// `shift` past its left block's, resident from the start.
Built build(const BlockedGemmConfig& c, std::uint16_t shift, bool bias) {
  Built out;
  out.schedule.tile_count = c.tile_count;
  const MemoryArena arena{c.data_base, c.data_limit};
  const auto plan = plan_appended_blocked_gemm_with_memory_policy(out.schedule, c,
                                                                  MemoryPolicy{{arena}, {arena}});
  EXPECT_THAT(plan, Succeeded());
  std::vector<std::uint32_t> cursors(c.tile_count, VORN21_ORDINARY_LOW_MEMORY_BASE);
  for (std::size_t i = 0; i < plan->left.size(); ++i) {
    BlockPlacement block = plan->left[i];
    block.tensor = TensorId{500 + i};
    block.tile = static_cast<std::uint16_t>((block.tile + shift) % c.tile_count);
    block.address = cursors[block.tile];
    const std::uint32_t size = std::uint32_t{block.rows} * block.columns * 2;
    cursors[block.tile] += size;
    out.schedule.allocations.push_back(Allocation{block.tensor, block.tile, block.address, size, 0,
                                                  LIVE_TO_END, AllocationKind::home()});
    out.layer.input.push_back(block);
  }
  auto appended = append_blocked_gemm_f16_with_a16_blocks(out.schedule, out.layer.input, c);
  EXPECT_THAT(appended, Succeeded());
  out.layer.gemm = *appended;
  if (bias) {
    auto biases = append_bias_f16_c16(out.schedule, appended->output, c.data_base, c.data_limit);
    EXPECT_THAT(biases, Succeeded());
    out.layer.bias = *biases;
  }
  return out;
}

BlockedGemmConfig f16(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns,
                      std::uint16_t row_block, std::uint16_t tiles) {
  return BlockedGemmConfig{rows,      inner, columns, 64,      64,
                           row_block, tiles, 0xa0000, 0xe8000, GemmDataType::f16()};
}

TEST(LinearLayer, MatchesTheHostProductPlusBias) {
  // One wave; two waves with several output blocks of a column on one tile;
  // input blocks on their own left blocks' tiles (no staging) and off them;
  // FP8 weights.
  BlockedGemmConfig fp8_weights = f16(48, 128, 128, 12, 4);
  fp8_weights.data_type = GemmDataType::f16_f8_weights(-3);
  for (const auto& [c, shift] : {std::pair{f16(48, 128, 128, 12, 4), std::uint16_t{1}},
                                 std::pair{f16(48, 64, 128, 12, 4), std::uint16_t{3}},
                                 std::pair{f16(60, 192, 192, 15, 6), std::uint16_t{0}},
                                 std::pair{f16(96, 256, 192, 24, 8), std::uint16_t{5}},
                                 std::pair{fp8_weights, std::uint16_t{2}}}) {
    const Built built = build(c, shift, true);
    EXPECT_THAT(verify_schedule(built.schedule), IsEmpty());
    const auto lowered = lower_schedule(built.schedule, exchange::Topology::k720());
    ASSERT_THAT(lowered, Succeeded());
    const auto report =
        emulate_linear(built.layer, lowered->programs, c.tile_count, c.data_type, 11);
    ASSERT_THAT(report, Succeeded());
    EXPECT_TRUE(report->within_bound()) << debug_string(*report);
    EXPECT_GT(report->check.max_absolute_error, 0.0);  // FP16 rounding is visible
    EXPECT_EQ(report->extents.rows, c.rows);
    EXPECT_EQ(report->extents.columns, c.columns);
  }
}

// The check can fail: a layer compared without its bias is far off.
TEST(LinearLayer, ReferenceWithoutTheBiasIsOutOfBound) {
  const BlockedGemmConfig c = f16(48, 128, 128, 12, 4);
  Built built = build(c, 1, true);
  const auto lowered = lower_schedule(built.schedule, exchange::Topology::k720());
  ASSERT_THAT(lowered, Succeeded());
  built.layer.bias.clear();
  const auto report =
      emulate_linear(built.layer, lowered->programs, c.tile_count, GemmDataType::f16(), 11);
  ASSERT_THAT(report, Succeeded());
  EXPECT_FALSE(report->within_bound());
}

TEST(LinearLayer, WithoutBiasMatchesTheHostProduct) {
  const BlockedGemmConfig c = f16(48, 128, 128, 12, 4);
  const Built built = build(c, 2, false);
  const auto lowered = lower_schedule(built.schedule, exchange::Topology::k720());
  ASSERT_THAT(lowered, Succeeded());
  const auto report =
      emulate_linear(built.layer, lowered->programs, c.tile_count, GemmDataType::f16(), 3);
  ASSERT_THAT(report, Succeeded());
  EXPECT_TRUE(report->within_bound()) << debug_string(*report);
}

}  // namespace
}  // namespace vorn::emulator
