// Attention grafted onto a growing schedule whose Q, K and V are A16 row
// shards (all heads side by side, stored as 16-column panels), and the
// gather of the per-head results back into such row shards.
//
// `append_flash_attention_from_a16_qkv` plans the attention with the shards'
// row blocking, moves every buffer of the plan into bytes of the schedule
// that are free from its current end on (the score blocks stay at the base of
// the interleaved memory, which must be free there too), renumbers the plan's
// tensors past the schedule's, appends three pack steps (exchange + compute
// each: queries, keys, values) that cut each head's panels out of the shards
// into the plan's padded buffers, and then the plan's own phases. Packed
// buffers live from the pack step that writes them; every other plan buffer
// from the plan's first compute phase.
//
// Panel layout: panel p of a shard holds columns 16p … 16p + 15 of every
// row, 32 bytes per row; when the width is not a multiple of 16 the last
// panel holds the remaining columns only, at 2 × (columns mod 16) bytes per
// row, so a shard is exactly rows × columns × 2 bytes. A head's columns are
// named by an alias that starts at its first panel, never reaches past its
// shard and lives exactly as long as the shard's home; the pack's second
// argument counts the columns that alias covers.
//
// Every staged source of one pack or gather step gets its own 32-byte-aligned
// offset in its destination tile's exchange window.
//
// Failures are `CompileError`s with fixed messages (listed per operation).
// `append_flash_attention_from_a16_qkv` and
// `append_flash_attention_to_a16_row_shards` give the strong guarantee: a
// failed call leaves the schedule as it was.
//
// Cost: one plan, one interval snapshot of the schedule's allocations, one
// placement scan per buffer and one shard lookup per task or key block.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vorn/attention/flash_attention.hpp"
#include "vorn/common/error.hpp"
#include "vorn/rowwise/row_shards.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

// Plans and appends the attention; returns the plan with the tensor numbers,
// tiles and addresses it now has in `schedule` (its own schedule emptied).
// Graph errors: "composed schedules have different tile counts" (checked
// first); "row-sharded FlashAttention composition currently requires one
// batch and matching K/V shards"; "row-sharded query layout does not match the
// attention configuration"; "row-sharded K/V layouts do not match the
// attention configuration"; "attention row shard on tile {t} beyond {n}
// tiles"; Memory "attention row shard on tile {t} at 0x{address} overlaps
// the exchange window" (the pack steps would stage head panels over it while
// it is live) or "… extends past the tile's memory"; the planner's errors; Memory "attention score
// block on tile {t} overlaps live data" and the arena allocator's errors when the plan's buffers do
// not fit; "attention tensor ID overflow"; and those of the pack steps: "attention query shard is
// missing", "attention key/value shard is missing", "attention row shard tensor {t} has no home on
// tile {tile}", "attention source shard lacks the columns of head {h}", "attention source shard is
// {n} bytes, larger than one exchange transfer", Memory "attention source address overflow", Memory
// "attention pack staging exhausts tile {t} exchange window".
[[nodiscard]] Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv(
    Schedule& schedule, std::span<const RowShardPlacement> query,
    std::span<const RowShardPlacement> key, std::span<const RowShardPlacement> value,
    const FlashAttentionConfig& config);

// Gathers every query block's heads into one new row shard of all heads, the
// shard of query block i on tile i, placed in [data_base, data_limit) free
// from the gather on. Graph errors: "attention output gather requires tasks
// and an aligned SRAM arena" (then Memory "attention output gather arena
// overlaps the exchange window" and "attention output gather arena extends
// past the tile's memory"), "row-sharded attention output currently requires
// one batch", "attention hidden size overflow", "attention output has
// incomplete head coverage", "attention destination tile overflow", "attention
// output needs more row-shard destination tiles", "attention row shard is {n}
// bytes, larger than the exchange window"; Memory "attention gather staging
// exhausts tile {t} exchange window" and the region allocator's errors.
[[nodiscard]] Result<std::vector<RowShardPlacement>> append_flash_attention_to_a16_row_shards(
    Schedule& schedule, const FlashAttentionPlan& plan, std::uint32_t data_base,
    std::uint32_t data_limit);

}  // namespace vorn
