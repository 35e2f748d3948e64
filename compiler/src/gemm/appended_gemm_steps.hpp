// Internal to the appended GEMM: the steps that fit a freshly planned GEMM
// into an existing schedule. The tests call them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vorn/gemm/blocked_gemm.hpp"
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

// Ends the plan's left blocks with the plan and starts its output homes at
// phase 1, before the plan is appended behind a prelude.
void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan);

// Starts every home of the `left_tensors` at `live_from` (the prelude's copy
// phase, which writes them). `left_tensors` is sorted.
void set_appended_gemm_left_start(Schedule& schedule, std::span<const TensorId> left_tensors,
                                  std::size_t live_from);

}  // namespace vorn::gemm_detail
