// Layout transitions between the row-wise operators and the GEMMs: row
// shards (16-column panels, as the layer norm, the residual add and the
// attention read and write them) into A16 blocks (row after row, a GEMM's
// left input), and C16 blocks (row after row, a GEMM's output) into row
// shards. Together they let a layer norm feed a GEMM and a GEMM feed the
// attention or a residual add.
//
// Row shards → A16 blocks (`append_row_shards_to_a16_blocks_f16`): one
// compute phase and no data moved between tiles. For each requested block,
// one "row_shard_to_a16_block_f16" command on the tile of the first shard
// whose rows hold the block's rows reads the block's panels there through a
// view (a home naming the shard's bytes from the block's first panel to its
// last, live exactly as long as the shard) and writes a new block, placed as
// low as possible in the transient arenas of that tile over bytes dead from
// the phase on, live from the phase to the end.
//
// C16 blocks → row shards (`append_c16_blocks_to_row_shards_f16`): the blocks
// of `source` inside the columns [first_column, first_column + columns)
// become new row shards with the tiles and rows of `targets`, each placed as
// low as possible in the transient arenas of its tile over bytes dead from
// the transition's first phase on, live from its first compute phase to the
// end. The transition is a run of steps, each an exchange (a block on
// another tile than its shard is staged in the shard tile's window) and a
// compute phase (one "c16_block_to_row_shard_f16" command per block, writing
// the block's rows and panels through a view of the shard). Blocks enter
// steps in source order; one whose copy would overflow its shard tile's
// window starts the next step, so a shard may gather more than one window
// of blocks. Blocks outside the column range are left alone, so one GEMM's
// output (say Q, K and V side by side) feeds several transitions.
//
// Kernel contract, both kernels (FP16 values copied unchanged): shape [rows,
// columns], arguments [rows, shard rows, row offset]; block row i is shard
// row (row offset + i), block column j lies in panel j / 16 of the view at
// column j mod 16, and a panel holds the shard's rows × 16 values row after
// row. "row_shard_to_a16_block_f16" reads the view (named twice) and writes
// the block; "c16_block_to_row_shard_f16" reads the block or its staged copy
// (named twice) and writes only its part of the view. Worker count 6,
// alignment 8.
//
// Failures (`CompileError`, exact messages, checked before anything is
// added): Graph "layout transition requires row shards and blocks of whole
// 16-column panels" (no shards or blocks, a width or first column not a
// multiple of 16, a block or shard without rows, shards of different widths
// or at addresses not a multiple of 8); Graph "layout transition tile {t}
// beyond {n} tiles"; Graph "A16 block rows {a}..{b} lie in no single row
// shard"; Graph "A16 block columns {a}..{b} lie past the row shards' {c}
// columns"; Graph "C16 block rows {a}..{b} lie in no single row shard";
// Graph "C16 blocks do not cover row shard rows {a}..{b}"; Graph
// "{n}-byte C16 block exceeds one exchange transfer"; Memory "layout
// transition arena overlaps the exchange window"; Memory "layout transition
// arena extends past the tile's memory"; Memory "row shard on tile {t} at
// 0x{address} overlaps the exchange window" (and "C16 block …", for a block
// moved) or "… extends past the tile's memory", for an input a staged copy
// would overwrite or one that does not exist; Memory "layout transition
// block size overflow"; Memory "layout transition tensor ID overflow"; the
// errors of `MemoryPolicy::validate` and of the arena allocator (with the
// tile). Both give the strong guarantee: a failed call leaves the schedule
// unchanged.
//
// Cost: one pass over the schedule's allocations for the shards' lifetimes
// and one interval snapshot; each block is one placement scan on its tile
// plus a lookup of its shard among the shards sorted by row.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vorn/common/error.hpp"
#include "vorn/gemm/blocked_gemm.hpp"
#include "vorn/memory/policy.hpp"
#include "vorn/rowwise/row_shards.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

// One A16 block per entry of `extents` (of which only the block coordinates
// and the row and column ranges are read), in the same order, each on the
// tile of the shard it comes from. The blocks live in `memory.transient`;
// `memory.resident` is only validated.
[[nodiscard]] Result<std::vector<BlockPlacement>> append_row_shards_to_a16_blocks_f16(
    Schedule& schedule, std::span<const RowShardPlacement> shards,
    std::span<const BlockPlacement> extents, const MemoryPolicy& memory);

// One row shard per entry of `targets` (of which only the tile and the row
// range are read), `columns` wide, holding columns [first_column,
// first_column + columns) of the matrix the `source` blocks cover. The shards
// live in `memory.transient`; `memory.resident` is only validated.
[[nodiscard]] Result<std::vector<RowShardPlacement>> append_c16_blocks_to_row_shards_f16(
    Schedule& schedule, std::span<const BlockPlacement> source,
    std::span<const RowShardPlacement> targets, std::uint16_t first_column, std::uint16_t columns,
    const MemoryPolicy& memory);

}  // namespace vorn
