// Internal to the blocked GEMM planner: the block grid, sizes, fixed addresses
// and tensor numbering derived once from a validated configuration, shared by
// the placement pass and the phase-emission pass; and planning in those two
// halves, so that a caller fitting the product into other data (the appended
// GEMM) checks everything that must fit, including the homes the phases will
// add, before it builds a single phase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "planning/partition.hpp"
#include "vorn/common/error.hpp"
#include "vorn/gemm/blocked_gemm.hpp"

namespace vorn::gemm_detail {

struct BlockedGemmGeometry {
  std::size_t column_grid = 0;                   // column blocks of the right and output matrices
  std::size_t inner_grid = 0;                    // inner blocks
  std::size_t row_grid = 0;                      // balanced row blocks
  std::uint16_t base_rows = 0;                   // height of the shorter row blocks
  std::uint16_t larger_row_shards = 0;           // leading row blocks that are one row taller
  std::size_t output_block_count = 0;            // column_grid × row_grid
  std::uint32_t element_bytes = 0;               // left, accumulator and output element width
  std::uint32_t right_block_bytes = 0;           // stored size of a right block
  std::uint32_t expanded_right_block_bytes = 0;  // size of a right block expanded to FP16
  std::uint32_t max_left_bytes = 0;              // size of the tallest left block
  std::uint32_t max_output_bytes = 0;            // size of the tallest output block
  std::uint32_t output_end = 0;                  // end of the largest accumulator
  std::uint32_t expanded_right_address = 0;      // expanded FP16 right block, interleaved region
  std::uint32_t interleaved_scratch_end = 0;     // end of everything in the interleaved region
  std::uint32_t left_exchange_address = 0;       // staged left block on a computing tile
  std::uint32_t right_exchange_address = 0;      // staged right block on a computing tile
  std::uint32_t exchange_window_end = 0;         // end of every staging buffer the plan uses
  std::size_t left_count = 0;                    // left blocks: tensors 0 ..
  std::size_t right_count = 0;                   // right blocks: tensors left_count ..
  std::size_t output_tensor_base = 0;            // output block i is this + i
  std::size_t scratch_tensor_base = 0;           // accumulator of output block i is this + i
  std::size_t expanded_right_tensor_base = 0;    // expanded right block of output block i
  std::size_t evacuation_tensor_base = 0;        // chunk j of output block i is this + 2i + j
  std::uint16_t max_transfer_rows = 0;           // accumulator rows one evacuation transfer moves

  std::uint16_t rows = 0;  // rows of the left and output matrices

  // Height of row block r.
  std::uint16_t row_block_rows(std::size_t r) const {
    return static_cast<std::uint16_t>(planning::balanced_part(rows,
                                                              static_cast<std::uint32_t>(row_grid),
                                                              static_cast<std::uint32_t>(r))
                                          .second);
  }
  // First matrix row of row block r.
  std::uint16_t row_block_start(std::size_t r) const {
    return static_cast<std::uint16_t>(planning::balanced_part(rows,
                                                              static_cast<std::uint32_t>(row_grid),
                                                              static_cast<std::uint32_t>(r))
                                          .first);
  }
};

// At least the number of allocations `emit_blocked_gemm_phases` appends, so
// the list can be reserved once.
std::size_t emitted_allocation_bound(const BlockedGemmConfig& config,
                                     const BlockedGemmGeometry& geometry);

// What a planner composing GEMMs adds to every command of one: a "layer"
// annotation, and a prefix before every "label". Written as the commands are
// made, it costs nothing per command, where rewriting a board-sized plan's
// annotations afterwards rebuilds hundreds of thousands of maps.
struct CommandAnnotation {
  std::string_view layer;         // the "layer" value
  std::string_view label_prefix;  // text put before each label
};

// Appends the waves of exchange, expansion, GEMM, evacuation and copy phases
// and their allocations to a plan whose blocks are placed, the commands
// annotated with `annotation` when there is one.
[[nodiscard]] Result<void> emit_blocked_gemm_phases(const BlockedGemmConfig& config,
                                                    const BlockedGemmGeometry& geometry,
                                                    BlockedGemmPlan& plan,
                                                    const CommandAnnotation* annotation);

// The homes `emit_blocked_gemm_phases` will append to a plan whose blocks are
// placed (and whose schedule holds no phases yet), in the order it appends
// them: per wave the accumulators, the expanded weights of every inner block
// (FP8 weights only), then every evacuation chunk's source in the
// accumulator and its destination in the output block. What a caller must
// check against other data, known before any phase is built.
std::vector<Allocation> emitted_homes(const BlockedGemmConfig& config,
                                      const BlockedGemmGeometry& geometry,
                                      const BlockedGemmPlan& plan);

// A product whose blocks are placed and checked to fit, with its buffer list,
// before any phase is built: the first half of `plan_blocked_gemm`, and all
// of it that can fail for want of memory.
struct PlacedBlockedGemm {
  BlockedGemmGeometry geometry;
  BlockedGemmPlan plan;  // blocks, their homes and the buffers; no phases, no waves
};

[[nodiscard]] Result<PlacedBlockedGemm> place_blocked_gemm(const BlockedGemmConfig& config);

// The second half: the phases, their allocations and the waves of a placed
// plan, the commands annotated with `annotation` when there is one.
[[nodiscard]] Result<void> finish_blocked_gemm(const BlockedGemmConfig& config,
                                               const BlockedGemmGeometry& geometry,
                                               BlockedGemmPlan& plan,
                                               const CommandAnnotation* annotation);

// `plan_blocked_gemm`, every command annotated with `annotation` when there is
// one; equal to the plain plan with each command's label prefixed and a
// "layer" entry added.
[[nodiscard]] Result<BlockedGemmPlan> plan_annotated_blocked_gemm(
    const BlockedGemmConfig& config, const CommandAnnotation* annotation);

}  // namespace vorn::gemm_detail
