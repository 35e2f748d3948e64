// A blocked FP16 GEMM appended to a schedule that already holds its left
// operand as distributed A16 blocks, and the C16 bias add that follows it.
//
// The appended GEMM is planned on its own, rotated so that its weights land
// on the tiles with the least resident memory in use, and every block is moved
// to bytes that are free in the existing schedule: weights from the top of the
// resident arenas, never over anything the schedule ever holds; left and
// output blocks from the bottom of the transient arenas, over bytes whose
// previous contents are dead once the GEMM runs. A two-phase prelude (one
// exchange, one compute phase of "copy_u64" commands) copies each input block
// into the left block with the same rows and columns, staging it in the
// receiving tile's exchange window when it lives elsewhere. The GEMM's phases
// follow the prelude.
//
// Lifetimes after an append: input blocks keep theirs; left blocks live from
// the prelude's copy phase to the end of the GEMM; weights for the whole
// schedule; outputs from the GEMM's first compute phase on. Every other
// buffer the GEMM writes (accumulators, staging, expanded weights) lives from
// the phase that first writes it, never from the start of the combined
// schedule, so nothing it writes shares bytes with the prelude's staging or
// with the existing schedule's live data. Accumulators and expanded weights
// stay in the interleaved region where the GEMM planner put them; an append
// whose existing schedule still holds live data there fails.
//
// Arenas passed to these operations may not overlap the exchange window
// [0x50000, 0x58000): staging lifetimes end in the phase that reads them, so a
// home there could be placed over bytes still being read. Nor may they, or
// the GEMM's data range, end past the tile's memory (0xE8000), and the blocks
// they read (input A16 blocks, the bias add's C16 blocks) may neither lie in
// the window, where the prelude or the bias add stages copies while they are
// live, nor past the tile's memory.
//
// Failures: every error is a `CompileError` with a fixed message; errors of
// `MemoryPolicy::validate`, `plan_blocked_gemm`, the composition operations and
// the arena allocator pass through (the allocator's wrapped as "cannot place
// …"). Both appends give the strong guarantee: a failed call leaves the
// schedule exactly as it was, prelude and staging included.
//
// Cost: planning is one GEMM plan plus one pass over the existing schedule's
// allocations per interval snapshot; each block placement scans one tile's
// interval list. Whether the blocks fit is settled from the placed blocks and
// the homes the GEMM's phases will add, before any phase is built, so an
// append that cannot fit fails in time and memory proportional to its blocks
// rather than to its (far more numerous) commands. The bias add scans each owner tile's allocations
// once per column block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vorn/common/error.hpp"
#include "vorn/gemm/blocked_gemm.hpp"
#include "vorn/memory/policy.hpp"
#include "vorn/memory/region.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

// What an appended GEMM leaves for its caller, in the extended schedule's
// tensor numbers.
struct AppendedBlockedGemm {
  std::vector<BlockPlacement> right;   // weight blocks at their final tiles and addresses
  std::vector<BlockPlacement> output;  // output blocks, read by the next operator
  bool operator==(const AppendedBlockedGemm&) const = default;
};

void render_debug(std::string& out, const AppendedBlockedGemm& appended);

// Appends the product of the distributed `input` blocks with fresh weights to
// `schedule`, in the single arena [config.data_base, config.data_limit).
// `config` must be FP16 ("A16 block composition requires an FP16 GEMM") and
// span the schedule's tiles ("composed schedules have different tile
// counts"); every left block of the plan needs an input block with its rows
// and columns ("GEMM input block ({row}, {column}) is missing"), on a tile
// below the tile count ("GEMM input block on tile {tile} beyond {n} tiles"),
// of at most 2^32 - 1 bytes ("A16 input block size overflow") and placed
// outside the exchange window and within the tile's memory (Memory "GEMM
// input block on tile {tile} at 0x{address} overlaps the exchange window" or
// "… extends past the tile's memory"); the stagings of one tile fit its
// exchange window ("distributed A16 GEMM input staging exhausts tile {tile}
// exchange window").
[[nodiscard]] Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config);

// The same with weights in `arenas` (in order of preference) and left and
// output blocks in [config.data_base, config.data_limit).
[[nodiscard]] Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    std::span<const MemoryArena> arenas);

// The same with weights in `memory.resident` and left and output blocks in
// `memory.transient`. The policy must pass `MemoryPolicy::validate`, and no
// arena may overlap the exchange window ("appended GEMM arena overlaps the
// exchange window") or end past the tile's memory ("appended GEMM arena
// extends past the tile's memory").
[[nodiscard]] Result<AppendedBlockedGemm>
append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(Schedule& schedule,
                                                           std::span<const BlockPlacement> input,
                                                           const BlockedGemmConfig& config,
                                                           const MemoryPolicy& memory);

// The GEMM plan the append uses: planned, rotated by
// `choose_resident_tile_rotation_in_arenas`, and every left, right and output
// block (with the evacuation chunks inside the output blocks) moved to free
// bytes of `parent`. Accumulators and expanded weights keep their addresses;
// where `parent` holds data live from its end on over them, the plan fails
// with "appended GEMM scratch on tile {tile} overlaps live data at 0x{address}".
// Fails with "appended GEMM requires at least one SRAM arena" when both lists
// are empty; then as the append does for a product that is not FP16 ("A16
// block composition requires an FP16 GEMM": the blocks it moves are sized as
// FP16), a policy that does not validate, arenas over the exchange window or
// past the tile's memory, and another tile count; and with "cannot place
// {size}-byte {resident|transient} GEMM tensor {tensor} on tile {tile}:
// {error}" when a block does not fit.
[[nodiscard]] Result<BlockedGemmPlan> plan_appended_blocked_gemm_with_memory_policy(
    const Schedule& parent, const BlockedGemmConfig& config, const MemoryPolicy& memory);

// Appends the C16 bias add for the GEMM `output` blocks: one resident bias
// block (one row of `columns` FP16 values) per column block, homed on the tile
// of the column's first output block; one staged copy per (tile, column) of
// the output blocks whose bias lives elsewhere, shared by the blocks of that
// column on that tile; and one "add_bias_f16_c16" command per output block.
// Returns the bias blocks in column order. Validation comes first: "C16 bias
// add requires 64-column output blocks and aligned SRAM", "C16 bias arena
// overlaps the exchange window", "C16 bias arena extends past the tile's
// memory", then per output block in order "C16 output block on tile {tile}
// beyond {n} tiles" and its placement (Memory "C16 output block on tile
// {tile} at 0x{address} overlaps the exchange window" or "… extends past the
// tile's memory"). The biases are then placed column by column, from column
// 0 up to the largest: a column without an output block fails with "C16
// output has a missing column block" in its turn, so an allocator error of
// an earlier column comes first. Last, "C16 bias staging exhausts tile
// {tile} exchange window". A failed call leaves the schedule unchanged.
[[nodiscard]] Result<std::vector<BlockPlacement>> append_bias_f16_c16(
    Schedule& schedule, std::span<const BlockPlacement> output, std::uint32_t data_base,
    std::uint32_t data_limit);

// The same with the bias homes in `arenas` (in order of preference).
[[nodiscard]] Result<std::vector<BlockPlacement>> append_bias_f16_c16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> output,
    std::span<const MemoryArena> arenas);

}  // namespace vorn
