// A feed-forward chain planned as one schedule: FP16 input blocks → GEMM →
// bias → GeLU → GEMM → bias, the encoder's position-wise network on
// distributed data.
//
// The input is `rows` × `hidden` FP16 values held as resident A16 blocks with
// the extents of the first GEMM's left blocks, each on the tile half the tile
// count away from its left block (so the first GEMM's prelude stages them
// whenever there are several tiles), packed from the bottom of the data
// range. Both GEMMs use 64-column output blocks and 64-deep inner blocks with
// one row-block height (the first product's cheapest), so the GeLU blocks
// are exactly the second GEMM's left blocks. Everything is placed in
// [data_base, data_limit) on every tile; nothing is ended, so every stage's
// result stays readable after the run.
//
// Failures (`CompileError`): Graph "feed-forward chain requires nonzero rows,
// widths divisible by 64, tiles, and aligned SRAM"; Graph "feed-forward chain
// has no feasible row block"; Memory "feed-forward input blocks exceed tile
// {tile} data range"; and the errors of the appended GEMM, the bias add and
// the GeLU transition, unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/common/error.hpp"
#include "vorn/gemm/appended_gemm.hpp"
#include "vorn/gemm/blocked_gemm.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

struct FeedForwardConfig {
  std::uint16_t rows = 0;          // rows of the input and output
  std::uint16_t hidden = 0;        // input and output columns, a multiple of 64
  std::uint16_t feed_forward = 0;  // columns between the layers, a multiple of 64
  std::uint16_t tile_count = 0;    // tiles used
  std::uint32_t data_base = 0;     // per-tile data range, data_base a multiple of 8
  std::uint32_t data_limit = 0;

  bool operator==(const FeedForwardConfig&) const = default;
};

void render_debug(std::string& out, const FeedForwardConfig& config);

// Where the schedule keeps each stage.
struct FeedForwardChain {
  std::vector<BlockPlacement> input;       // the distributed A16 input blocks
  AppendedBlockedGemm up;                  // the first GEMM's weights and outputs
  std::vector<BlockPlacement> up_bias;     // its bias blocks
  std::vector<BlockPlacement> activation;  // the GeLU output, the second GEMM's input
  AppendedBlockedGemm down;                // the second GEMM's weights and outputs
  std::vector<BlockPlacement> down_bias;   // its bias blocks

  bool operator==(const FeedForwardChain&) const = default;
};

void render_debug(std::string& out, const FeedForwardChain& chain);

struct FeedForwardPlan {
  Schedule schedule;                      // the whole chain
  FeedForwardChain chain;                 // its blocks
  std::uint16_t row_block_dimension = 0;  // the row-block height of both GEMMs

  bool operator==(const FeedForwardPlan&) const = default;
};

void render_debug(std::string& out, const FeedForwardPlan& plan);

[[nodiscard]] Result<FeedForwardPlan> plan_feed_forward_f16(const FeedForwardConfig& config);

}  // namespace vorn
