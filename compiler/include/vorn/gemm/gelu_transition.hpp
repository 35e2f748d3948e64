// GeLU between two blocked GEMMs: the C16 output blocks of one GEMM become,
// on the tiles that hold them, FP16 blocks of the same geometry that the next
// GEMM reads as its A16 input.
//
// One compute phase, one "gelu_f16_c16_to_a16" command per block (or
// "gelu_erf_f16_c16_to_a16" for the error-function form; the source
// named twice, the rows split over the six workers); no data moves between
// tiles. Each output block keeps its source's tile, coordinates and row and
// column ranges, takes a fresh tensor number and is placed as low as possible
// in [data_base, data_limit) over bytes dead from the new phase on, live from
// that phase to the end of the schedule.
//
// Failures (`CompileError`, exact messages): Graph "blocked C16-to-A16 GeLU
// requires 64-column blocks and aligned SRAM" (no blocks, a block not 64
// columns wide, data_base not a multiple of 8 or not below data_limit); Graph
// "blocked C16-to-A16 GeLU block has no rows"; Graph "blocked C16-to-A16 GeLU
// block on tile {tile} beyond {n} tiles"; Memory
// "blocked C16-to-A16 GeLU arena overlaps the exchange window" (a later
// exchange would overwrite a block homed there); Memory "blocked C16-to-A16
// GeLU arena extends past the tile's memory"; Memory "blocked C16-to-A16
// GeLU block on tile {tile} at 0x{address} overlaps the exchange window" or
// "… extends past the tile's memory", for a source block placed where an
// output could not be; Memory "blocked GeLU tensor ID overflow"; the arena allocator's errors
// unchanged. A failed call leaves the schedule unchanged.
//
// Cost: one pass over the schedule's allocations for the snapshot; each
// placement scans one tile's interval list.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vorn/common/error.hpp"
#include "vorn/gemm/blocked_gemm.hpp"
#include "vorn/memory/region.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

// Which GeLU: the tanh approximation 0.5x(1 + tanh(√(2/π)(x + 0.044715x³)))
// or the exact x Φ(x) = 0.5x(1 + erf(x / √2)).
enum class GeluFunction : std::uint8_t { Tanh, Erf };

void render_debug(std::string& out, GeluFunction function);

// The output blocks, one per source block in the same order.
[[nodiscard]] Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint32_t data_base,
    std::uint32_t data_limit);

// The same with the outputs in `arenas`, tried in order (a block never spans
// two); the shape message names the arenas ("aligned SRAM" when one has a
// base not a multiple of 8 or not below its limit, or there is none), and the
// allocator's error names the block's tile.
[[nodiscard]] Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> source, std::span<const MemoryArena> arenas,
    GeluFunction function = GeluFunction::Tanh);

}  // namespace vorn
