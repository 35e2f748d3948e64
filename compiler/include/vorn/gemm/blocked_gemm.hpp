// The blocked GEMM planner: one matrix product, output = left × right, as a
// complete schedule of waves over the tiles.
//
// Every left, right and output block gets a resident home, packed per tile
// from the caller's data range by a cursor (no region allocator: the planner
// assigns every address itself). Output blocks are computed in waves of at
// most `tile_count` blocks, block t of a wave on tile t: per inner block one
// exchange brings the operands, an optional compute phase expands FP8 weights,
// and a GEMM phase accumulates into the interleaved region; at the end of the
// wave one exchange moves the accumulators in row chunks to the output homes
// and one compute phase copies them into place. Validation comes first; every
// failure is a `CompileError` with a fixed message and no partial plan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vorn/common/error.hpp"
#include "vorn/gemm/gemm_types.hpp"
#include "vorn/graph/graph.hpp"
#include "vorn/schedule/buffers.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

struct BlockedGemmConfig {
  std::uint16_t rows = 0;                   // rows of the left and output matrices
  std::uint16_t inner_dimension = 0;        // left columns, right rows
  std::uint16_t columns = 0;                // columns of the right and output matrices
  std::uint16_t block_dimension = 0;        // width of a right / output column block
  std::uint16_t inner_block_dimension = 0;  // depth of an inner block
  std::uint16_t row_block_dimension = 0;    // target row-block height; actual heights balanced
  std::uint16_t tile_count = 0;             // tiles 0 .. tile_count - 1; most blocks per wave
  std::uint32_t data_base = 0;              // first byte of the per-tile resident range
  std::uint32_t data_limit = 0;             // end (exclusive) of the per-tile resident range
  GemmDataType data_type;                   // element types

  bool operator==(const BlockedGemmConfig&) const = default;
};

void render_debug(std::string& out, const BlockedGemmConfig& config);

// Where one left, right or output block lives. For a left block the block
// coordinates are (row block, inner block), for a right block (inner block,
// column block), for an output block (row block, column block).
struct BlockPlacement {
  TensorId tensor;                 // the schedule tensor holding the block
  std::uint16_t tile = 0;          // home tile
  std::uint32_t address = 0;       // home address in that tile's SRAM
  std::uint16_t block_row = 0;     // block coordinate along the block's rows
  std::uint16_t block_column = 0;  // block coordinate along the block's columns
  std::uint16_t row_start = 0;     // first matrix row covered
  std::uint16_t rows = 0;          // rows covered
  std::uint16_t column_start = 0;  // first matrix column covered
  std::uint16_t columns = 0;       // columns covered

  bool operator==(const BlockPlacement&) const = default;
};

void render_debug(std::string& out, const BlockPlacement& placement);

struct BlockedGemmPlan {
  Schedule schedule;                   // phases and allocations of the product
  std::vector<BlockPlacement> left;    // left blocks in tensor order
  std::vector<BlockPlacement> right;   // right (weight) blocks in tensor order
  std::vector<BlockPlacement> output;  // output blocks in tensor order
  // Index in `schedule.phases` of the first phase of each wave, ascending;
  // wave w runs from wave_starts[w] up to the next start (or the last phase).
  std::vector<std::size_t> wave_starts;
  // Index of each wave's evacuation exchange, ascending; the wave's copy
  // phase follows it and ends the wave.
  std::vector<std::size_t> evacuations;
  // Every buffer the plan names, in tensor order: left blocks (Input), right
  // blocks (Weight), output blocks (Output), then per output block its
  // accumulator, its expanded weights (Scratch, FP8 weights only) and the
  // chunks its evacuation moves (OutputChunk), each with the output block's
  // position.
  std::vector<PlanBuffer> buffers;

  bool operator==(const BlockedGemmPlan&) const = default;
};

void render_debug(std::string& out, const BlockedGemmPlan& plan);

// Plans the product. A `tile_count` below 2 is rejected: an output block lives
// one tile past the tile that computes it, and with one tile the evacuation
// would be a copy from a tile to itself. A data range ending past the tile's
// memory (0xE8000) is refused with Memory "GEMM data range extends past the
// tile's memory", after the checks that size the blocks.
[[nodiscard]] Result<BlockedGemmPlan> plan_blocked_gemm(const BlockedGemmConfig& config);

// The row block to plan `config` with when the choice is left to the
// planner (`config.row_block_dimension` is not read): first the planner's
// checks that do not depend on the row block, with its messages (the shape,
// two tiles, a data range within the tile's memory), then
// `choose_gemm_row_block_for` on the configuration's dimensions. When no
// height fits, the error names the limit every height breaks, in the
// planner's words: too few rows for one shard of 12, or blocks past one
// exchange transfer.
[[nodiscard]] Result<std::uint16_t> choose_gemm_row_block_for_config(
    const BlockedGemmConfig& config);

}  // namespace vorn
