/*
 * Plans an F16 feed-forward chain of two GEMMs. It validates the configuration, picks one row
 * block shared by both GEMMs, and places the input blocks as resident homes. It then appends up
 * GEMM, bias, GeLU, down GEMM and bias to one schedule in that order, each step consuming the
 * placements the previous one returned. The `render_debug` overloads print the fields of the
 * configuration, the chain and the plan.
 */
#include "vorn/mlp/feed_forward.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "gemm/appended_gemm_steps.hpp"
#include "vorn/gemm/gelu_transition.hpp"
#include "vorn/gemm/row_block.hpp"
#include "vorn/memory/policy.hpp"

namespace vorn {
namespace {

// Both GEMMs of the chain use 64-column blocks and 64-deep inner blocks.
constexpr std::uint16_t FFN_BLOCK = 64;

BlockedGemmConfig gemm_config(const FeedForwardConfig& config, std::uint16_t inner,
                              std::uint16_t columns, std::uint16_t row_block) {
  // Fields are positional in `BlockedGemmConfig`'s declaration order. Both block sizes are 64, and
  // the data type is always F16.
  return BlockedGemmConfig{config.rows,       inner,
                           columns,           FFN_BLOCK,
                           FFN_BLOCK,         row_block,
                           config.tile_count, config.data_base,
                           config.data_limit, GemmDataType::f16()};
}

// Resident input blocks with the extents of the product's left blocks, read
// from where the appended product would put them; its phases are not built.
[[nodiscard]] Result<std::vector<BlockPlacement>> place_input(Schedule& schedule,
                                                              const BlockedGemmConfig& config) {
  // The appended GEMM is fitted against a policy with the same single arena for both of its lists,
  // only to learn its left-block extents; only `fitted.blocks` is used.
  const MemoryArena arena{config.data_base, config.data_limit};
  VORN_ASSIGN_OR_RETURN(
      const gemm_detail::FittedAppendedGemm fitted,
      gemm_detail::fit_appended_blocked_gemm(schedule, config, MemoryPolicy{{arena}, {arena}}));
  const BlockedGemmPlan& plan = fitted.blocks;
  const std::uint16_t tiles = config.tile_count;
  // Shifting by half the tile count moves each input block off its GEMM left block's tile when
  // there are several tiles. For example, with 8 tiles, tile 2 becomes tile 6; with 1 tile the
  // shift wraps to 0.
  const std::uint16_t shift = std::max<std::uint16_t>(1, tiles / 2);
  // Bump cursors per tile, starting at the arena base.
  std::vector<std::uint32_t> cursors(tiles, config.data_base);
  std::vector<BlockPlacement> input;
  input.reserve(plan.left.size());
  for (std::size_t i = 0; i < plan.left.size(); ++i) {
    BlockPlacement block = plan.left[i];
    // The input blocks take tensor numbers 0 to n − 1 in left-block order.
    block.tensor = TensorId{i};
    block.tile = static_cast<std::uint16_t>((std::uint32_t{block.tile} + shift) % tiles);
    block.address = cursors[block.tile];
    // A left block is at most 65,535 × 64 × 2 bytes.
    const std::uint32_t size = std::uint32_t{block.rows} * block.columns * 2;
    // Checked in 64 bits so that address + size cannot wrap.
    if (std::uint64_t{block.address} + size > config.data_limit) {
      return memory_error_on(
          block.tile,
          fmt::format("feed-forward input blocks exceed tile {} data range", block.tile));
    }
    cursors[block.tile] = block.address + size;
    // Home allocations live from phase 0 to the end of the schedule.
    schedule.allocations.push_back(Allocation{block.tensor, block.tile, block.address, size, 0,
                                              LIVE_TO_END, AllocationKind::home()});
    input.push_back(block);
  }
  return input;
}

}  // namespace

void render_debug(std::string& out, const FeedForwardConfig& config) {
  DebugRecord(out, "FeedForwardConfig")
      .field("rows", config.rows)
      .field("hidden", config.hidden)
      .field("feed_forward", config.feed_forward)
      .field("tile_count", config.tile_count)
      .field("data_base", config.data_base)
      .field("data_limit", config.data_limit);
}

void render_debug(std::string& out, const FeedForwardChain& chain) {
  DebugRecord(out, "FeedForwardChain")
      .field("input", chain.input)
      .field("up", chain.up)
      .field("up_bias", chain.up_bias)
      .field("activation", chain.activation)
      .field("down", chain.down)
      .field("down_bias", chain.down_bias);
}

void render_debug(std::string& out, const FeedForwardPlan& plan) {
  DebugRecord(out, "FeedForwardPlan")
      .field("schedule", plan.schedule)
      .field("chain", plan.chain)
      .field("row_block_dimension", plan.row_block_dimension);
}

Result<FeedForwardPlan> plan_feed_forward_f16(const FeedForwardConfig& config) {
  // Widths must be multiples of the 64-wide blocks, the base 8-byte aligned and the range
  // nonempty.
  if (config.rows == 0 || config.hidden == 0 || config.hidden % FFN_BLOCK != 0 ||
      config.feed_forward == 0 || config.feed_forward % FFN_BLOCK != 0 || config.tile_count == 0 ||
      config.data_base % 8 != 0 || config.data_base >= config.data_limit) {
    return graph_error(
        "feed-forward chain requires nonzero rows, widths divisible by 64, tiles, and aligned "
        "SRAM");
  }
  // The row block is chosen once and passed to both GEMM configurations, so both GEMMs share one
  // row partition.
  const auto row_block =
      choose_gemm_row_block_for(config.rows, FFN_BLOCK, config.feed_forward, FFN_BLOCK,
                                config.tile_count, GemmDataType::f16());
  if (!row_block)
    return graph_error("feed-forward chain has no feasible row block");
  const BlockedGemmConfig up = gemm_config(config, config.hidden, config.feed_forward, *row_block);
  const BlockedGemmConfig down =
      gemm_config(config, config.feed_forward, config.hidden, *row_block);

  FeedForwardPlan plan;
  plan.row_block_dimension = *row_block;
  Schedule& schedule = plan.schedule;
  schedule.tile_count = config.tile_count;
  FeedForwardChain& chain = plan.chain;
  // The order matters: each append reads the placements that the step before returned.
  VORN_ASSIGN_OR_RETURN(chain.input, place_input(schedule, up));
  VORN_ASSIGN_OR_RETURN(chain.up,
                        append_blocked_gemm_f16_with_a16_blocks(schedule, chain.input, up));
  VORN_ASSIGN_OR_RETURN(chain.up_bias, append_bias_f16_c16(schedule, chain.up.output,
                                                           config.data_base, config.data_limit));
  // The GeLU turns the up GEMM's accumulators into the A16 blocks that the down GEMM reads as its
  // left operand.
  VORN_ASSIGN_OR_RETURN(chain.activation,
                        append_c16_to_a16_blocks_gelu_f16(schedule, chain.up.output,
                                                          config.data_base, config.data_limit));
  VORN_ASSIGN_OR_RETURN(chain.down,
                        append_blocked_gemm_f16_with_a16_blocks(schedule, chain.activation, down));
  VORN_ASSIGN_OR_RETURN(chain.down_bias, append_bias_f16_c16(schedule, chain.down.output,
                                                             config.data_base, config.data_limit));
  return plan;
}

}  // namespace vorn
