// Renumbering a GEMM plan so it can be appended to another schedule.
//
// `remap_gemm_tensors` shifts every tensor identifier of the plan (placements,
// allocations, transfers, command outputs and inputs) by a base, so that a
// child's identifiers do not collide with its parent's. `rotate_gemm_plan_tiles`
// moves every tile of the plan by a rotation modulo its tile count, so that the
// child's resident data lands where the parent has room. Layouts, operation
// numbers, metadata and arguments are never touched.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorn/common/error.hpp"
#include "vorn/gemm/blocked_gemm.hpp"

namespace vorn {

// Adds `base` to every tensor identifier of the plan, in the order placements
// (left, right, output), allocations, phases, then the buffer list. Fails
// with "GEMM tensor ID overflow" at the first sum beyond the machine word;
// earlier rewrites stay.
[[nodiscard]] Result<void> remap_gemm_tensors(BlockedGemmPlan& plan, std::size_t base);

// Moves every tile t of the plan to (t + rotation) mod tile_count, in
// placements, allocations, transfers, commands and `peak_sram`. A rotation of 0
// changes nothing. The sum is formed in 32 bits, so tiles near the top of the
// 16-bit range rotate correctly. Fails, with the plan unchanged, on a zero tile
// count or when two peak entries would land on one tile.
[[nodiscard]] Result<void> rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation);

}  // namespace vorn
