// Internal to the appended GEMM: the steps that fit a freshly planned GEMM
// into an existing schedule, used by the appends and by planners that only
// need to know where an appended GEMM's blocks go. The tests call them
// directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gemm/blocked_gemm_geometry.hpp"
#include "planning/relocation.hpp"
#include "vorn/gemm/blocked_gemm.hpp"
#include "vorn/memory/policy.hpp"
#include "vorn/memory/region.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn::gemm_detail {

// The rotation r in 0 .. tile_count - 1 that moves the child's resident block
// of tile s to tile (s + r) mod tile_count with the smallest (largest tile
// load, sum of squared loads, r), a tile's load being the parent's bytes in
// `arenas` plus the child's bytes moved there. 0 for a parent without tiles.
// Child blocks on tiles at or above the tile count are not counted.
std::uint16_t choose_resident_tile_rotation_in_arenas(
    const Schedule& parent, std::span<const BlockPlacement> child_resident,
    std::uint32_t element_bytes, std::span<const MemoryArena> arenas);

// An appended GEMM whose blocks fit the parent, before its phases are built.
struct FittedAppendedGemm {
  PlacedBlockedGemm placed;                  // the blocks as placed, before rotation
  std::uint16_t rotation = 0;                // the tile rotation of the weights
  std::vector<planning::MovedBuffer> moved;  // each block's new address
  // The blocks rotated and moved: the placements of the finished plan, which
  // callers needing only where the blocks go read without building phases.
  BlockedGemmPlan blocks;
};

// Places the product's blocks, chooses the rotation and moves every block
// into bytes the parent leaves free, checking the homes its phases will add
// against the parent: every error `plan_appended_blocked_gemm_with_memory_policy`
// can give, before a phase is built (a board-sized product has hundreds of
// thousands of commands that an infeasible append would build for nothing).
[[nodiscard]] Result<FittedAppendedGemm> fit_appended_blocked_gemm(const Schedule& parent,
                                                                   const BlockedGemmConfig& config,
                                                                   const MemoryPolicy& memory);

// Ends the plan's left blocks with the plan and starts its output homes at
// phase 1, before the plan is appended behind a prelude.
void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan);

// Starts every home of the `left_tensors` at `live_from` (the prelude's copy
// phase, which writes them). `left_tensors` is sorted.
void set_appended_gemm_left_start(Schedule& schedule, std::span<const TensorId> left_tensors,
                                  std::size_t live_from);

}  // namespace vorn::gemm_detail
