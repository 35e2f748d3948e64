// Whole schedules built around the attention planner through the compiler's
// appending API alone: the attention on A16 row shards of Q, K and V gathered
// back into row shards, and the attention half of an encoder layer (that,
// plus the residual add of the layer input and an affine layer norm).
//
// `compose_attention` starts from an empty schedule of `config.tile_count`
// tiles. The planner's own blocking of a one-batch `config` decides how the
// shards are cut: the query rows into ⌈query rows / query block rows⌉
// balanced shards, the key and value rows each into ⌈sequence / key block
// rows⌉ balanced shards. Shard i of Q lies on tile i, shard i of K on tile
// (query shards + i), shard i of V on tile (query shards + key shards + i),
// all modulo the tile count; each is a home live for the whole schedule,
// placed from the base of its tile's ordinary low memory upwards, 32-byte
// aligned, in the order Q, K, V, and numbered 0, 1, 2, … in that order. The
// attention is then appended with `append_flash_attention_from_a16_qkv` and
// gathered with `append_flash_attention_to_a16_row_shards` into
// [config.data_base, config.data_limit).
//
// `compose_attention_block` takes that schedule and adds the layer input:
// one shard per gathered output shard, with its rows, on the tile after that
// shard's (modulo the tile count), placed in ordinary low memory above every
// home already there, resident from the start, numbered past every tensor of
// the schedule. `append_add_f16_row_shards_in_place` adds it into the
// gathered rows and `append_affine_layer_norm_f16` normalises the sum (its
// scale/shift pair and outputs in the config's data range). The norm reads
// whole 16-column panels, so the width must be a multiple of 16 (the norm's
// planner refuses any other).
//
// Both are pure functions of their arguments: the same configuration gives
// the same schedule and placements, bit for bit.
//
// Errors (`CompileError`, nothing is returned on failure):
//   - the planner's errors for `config`;
//   - Memory "attention row shards exhaust tile {t} low memory" when Q, K and
//     V do not fit a tile's ordinary low memory (the lowest such tile);
//   - the errors of `append_flash_attention_from_a16_qkv` (among them Graph
//     "row-sharded FlashAttention composition currently requires one batch
//     and matching K/V shards" for more than one batch) and of
//     `append_flash_attention_to_a16_row_shards`;
//   - for the block, Memory "attention layer input exhausts tile {t} low
//     memory" when the layer input does not fit, then the errors of the add
//     and of the norm (Graph "appended FP16 affine layer norm has
//     incompatible row shards, SRAM, or epsilon" for a width that is not
//     whole 16-column panels or an epsilon outside (0, 2^-10)).
//
// Cost: one attention plan and its appends, plus one pass over the shards
// and, for the block, one over the schedule's allocations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/attention/flash_attention.hpp"
#include "vorn/common/error.hpp"
#include "vorn/rowwise/row_shards.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

// A schedule holding Q, K and V as resident A16 row shards, with the
// attention appended and gathered back into row shards.
struct ComposedAttention {
  Schedule schedule;                      // the whole composition
  FlashAttentionPlan plan;                // the attention, in the schedule's numbering
  std::vector<RowShardPlacement> query;   // Q shards, in row order
  std::vector<RowShardPlacement> key;     // K shards, in row order
  std::vector<RowShardPlacement> value;   // V shards, in row order
  std::vector<RowShardPlacement> output;  // the gathered result, in row order

  bool operator==(const ComposedAttention&) const = default;
};

void render_debug(std::string& out, const ComposedAttention& composed);

// Builds it for a one-batch `config`; errors as listed above.
[[nodiscard]] Result<ComposedAttention> compose_attention(const FlashAttentionConfig& config);

// The attention half of an encoder layer: `ComposedAttention` whose schedule
// also adds the layer input into the gathered rows, in place, and normalises
// the sum.
struct AttentionBlock {
  ComposedAttention attention;            // its schedule holds the whole block
  std::vector<RowShardPlacement> input;   // the layer input added to the result
  std::vector<RowShardPlacement> affine;  // scale (row 0) and shift (row 1)
  std::vector<RowShardPlacement> output;  // the normalised rows
  std::uint32_t epsilon_q30 = 0;          // the norm's epsilon × 2^30

  bool operator==(const AttentionBlock&) const = default;
};

void render_debug(std::string& out, const AttentionBlock& block);

// Builds it for a one-batch `config` whose width is a multiple of 16, with
// the norm's epsilon given as FP32 bits; errors as listed above.
[[nodiscard]] Result<AttentionBlock> compose_attention_block(const FlashAttentionConfig& config,
                                                             std::uint32_t epsilon_bits);

}  // namespace vorn
