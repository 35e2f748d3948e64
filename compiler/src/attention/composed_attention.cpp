/*
 * Builds a self-contained attention schedule: it cuts query, key and value into row shards
 * resident in low memory, sized by the planner's own blocking, then appends the flash-attention
 * pack, plan and output gather. compose_attention_block extends that schedule with a resident
 * layer input beside each output shard, adds it to the attention output in place, and applies an
 * affine layer norm. Memory for the resident shards is handed out by per-tile cursors that advance
 * in 32-byte-aligned steps from the low-memory base.
 */
#include "vorn/attention/composed_attention.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "planning/partition.hpp"
#include "vorn/attention/attention_composition.hpp"
#include "vorn/memory/policy.hpp"
#include "vorn/rowwise/layer_norm.hpp"
#include "vorn/rowwise/residual_add.hpp"
#include "vorn/support/debug.hpp"

namespace vorn {
namespace {

// Cursors run in 64 bits: a shard of 65535 × 65535 FP16 values passes 32 bits,
// and a wrapped cursor would hide the overflow behind a small address.
std::uint64_t align32(std::uint64_t value) {
  // Rounds up to a multiple of 32: 33 gives 64, 64 stays 64.
  return (value + 31) / 32 * 32;
}

// Resident shards of `matrix_rows` rows cut into `parts` balanced parts, part
// i on tile (first_tile + i) mod tiles, placed from each tile's cursor. The
// caller checks the cursors against the memory's limit before using them.
std::vector<RowShardPlacement> resident_shards(Schedule& schedule,
                                               std::vector<std::uint64_t>& cursors,
                                               std::uint16_t matrix_rows, std::uint16_t parts,
                                               std::uint16_t columns, std::size_t first_tile,
                                               std::size_t& next_tensor) {
  std::vector<RowShardPlacement> out;
  for (std::uint16_t i = 0; i < parts; ++i) {
    // The split comes from balanced_part; tiles rotate from `first_tile` and wrap at the tile
    // count.
    const auto [first_row, row_count] = planning::balanced_part(matrix_rows, parts, i);
    const auto start = static_cast<std::uint16_t>(first_row);
    const auto rows = static_cast<std::uint16_t>(row_count);
    const auto tile = static_cast<std::uint16_t>((first_tile + i) % schedule.tile_count);
    // Two bytes per FP16 value, counted in 64 bits.
    const std::uint64_t size = std::uint64_t{rows} * columns * 2;
    const RowShardPlacement shard{tile,
                                  start,
                                  rows,
                                  columns,
                                  TensorId{next_tensor++},
                                  static_cast<std::uint32_t>(cursors[tile])};
    // The cursor moves past the shard and rounds up, so the next shard on this tile starts
    // 32-aligned.
    cursors[tile] = align32(cursors[tile] + size);
    // Resident from phase 0 to the end, as data present before the attention runs.
    schedule.allocations.push_back(Allocation{shard.tensor, tile, shard.address,
                                              static_cast<std::uint32_t>(size), 0, LIVE_TO_END,
                                              AllocationKind::home()});
    out.push_back(shard);
  }
  return out;
}

}  // namespace

void render_debug(std::string& out, const ComposedAttention& c) {
  DebugRecord(out, "ComposedAttention")
      .field("schedule", c.schedule)
      .field("plan", c.plan)
      .field("query", c.query)
      .field("key", c.key)
      .field("value", c.value)
      .field("output", c.output);
}

void render_debug(std::string& out, const AttentionBlock& b) {
  DebugRecord(out, "AttentionBlock")
      .field("attention", b.attention)
      .field("input", b.input)
      .field("affine", b.affine)
      .field("output", b.output)
      .field("epsilon_q30", b.epsilon_q30);
}

Result<ComposedAttention> compose_attention(const FlashAttentionConfig& config) {
  // The planner's own blocking decides how the shards are cut.
  VORN_ASSIGN_OR_RETURN(const FlashAttentionPlan blocking, plan_flash_attention(config));
  const std::uint16_t lq =
      config.query_sequence_length != 0 ? config.query_sequence_length : config.sequence_length;
  // Ceiling division: 100 query rows with 32-row blocks make 4 parts.
  const auto query_parts =
      static_cast<std::uint16_t>((lq + blocking.query_block_rows - 1) / blocking.query_block_rows);
  const auto key_parts = static_cast<std::uint16_t>(
      (config.sequence_length + blocking.key_block_rows - 1) / blocking.key_block_rows);
  ComposedAttention out;
  out.schedule.tile_count = config.tile_count;
  // Every tile's cursor starts at the low-memory base; the limit is checked once all three
  // operands are placed.
  std::vector<std::uint64_t> cursors(config.tile_count, VORN21_ORDINARY_LOW_MEMORY_BASE);
  std::size_t next_tensor = 0;
  // Query parts start on tile 0, key parts after them, value parts after those, wrapping at the
  // tile count.
  out.query =
      resident_shards(out.schedule, cursors, lq, query_parts, config.hidden_size, 0, next_tensor);
  out.key = resident_shards(out.schedule, cursors, config.sequence_length, key_parts,
                            config.hidden_size, query_parts, next_tensor);
  out.value =
      resident_shards(out.schedule, cursors, config.sequence_length, key_parts, config.hidden_size,
                      std::size_t{query_parts} + key_parts, next_tensor);
  for (std::size_t tile = 0; tile < cursors.size(); ++tile) {
    if (cursors[tile] > VORN21_ORDINARY_LOW_MEMORY_LIMIT)
      return std::unexpected(CompileError::memory(
          fmt::format("attention row shards exhaust tile {} low memory", tile)));
  }
  VORN_ASSIGN_OR_RETURN(out.plan, append_flash_attention_from_a16_qkv(out.schedule, out.query,
                                                                      out.key, out.value, config));
  VORN_ASSIGN_OR_RETURN(
      out.output, append_flash_attention_to_a16_row_shards(out.schedule, out.plan, config.data_base,
                                                           config.data_limit));
  return out;
}

Result<AttentionBlock> compose_attention_block(const FlashAttentionConfig& config,
                                               std::uint32_t epsilon_bits) {
  VORN_ASSIGN_OR_RETURN(ComposedAttention attention, compose_attention(config));
  AttentionBlock out;
  Schedule& schedule = attention.schedule;
  // The layer input beside the attention's own shards in low memory, one
  // shard per output shard, each on the tile after its output's.
  std::vector<std::uint64_t> cursors(schedule.tile_count, VORN21_ORDINARY_LOW_MEMORY_BASE);
  std::size_t next_tensor = 0;
  // Fresh tensor numbers start past every allocated one; cursors start past any home already in
  // low memory.
  for (const Allocation& a : schedule.allocations) {
    next_tensor = std::max(next_tensor, a.tensor.value + 1);
    if (a.kind.is_home() && a.address < VORN21_ORDINARY_LOW_MEMORY_LIMIT &&
        a.address >= VORN21_ORDINARY_LOW_MEMORY_BASE)
      cursors[a.tile] = std::max(cursors[a.tile], align32(std::uint64_t{a.address} + a.size));
  }
  for (const RowShardPlacement& o : attention.output) {
    // Each input shard sits on the tile after its output shard's, wrapping to tile 0.
    const auto tile = static_cast<std::uint16_t>((o.tile + 1) % schedule.tile_count);
    const std::uint64_t size = std::uint64_t{o.rows} * o.columns * 2;
    // Unlike the attention shards, each input shard is checked before it is placed.
    if (cursors[tile] + size > VORN21_ORDINARY_LOW_MEMORY_LIMIT)
      return std::unexpected(CompileError::memory(
          fmt::format("attention layer input exhausts tile {} low memory", tile)));
    const RowShardPlacement shard{tile,
                                  o.row_start,
                                  o.rows,
                                  o.columns,
                                  TensorId{next_tensor++},
                                  static_cast<std::uint32_t>(cursors[tile])};
    cursors[tile] = align32(cursors[tile] + size);
    // Present from the start, like the Q, K and V shards.
    schedule.allocations.push_back(Allocation{shard.tensor, tile, shard.address,
                                              static_cast<std::uint32_t>(size), 0, LIVE_TO_END,
                                              AllocationKind::home()});
    out.input.push_back(shard);
  }
  // Sums the attention output and the input shard by shard, in place; the layer norm reads the
  // sums.
  VORN_ASSIGN_OR_RETURN(const std::vector<RowShardPlacement> summed,
                        append_add_f16_row_shards_in_place(schedule, attention.output, out.input));
  VORN_ASSIGN_OR_RETURN(
      AppendedAffineLayerNorm norm,
      append_affine_layer_norm_f16(
          schedule, summed,
          AppendAffineLayerNormConfig{config.data_base, config.data_limit, epsilon_bits}));
  out.affine = std::move(norm.affine);
  out.output = std::move(norm.output);
  // Epsilon converted from the caller's bits to the Q30 value kept in the block.
  out.epsilon_q30 = epsilon_q30(epsilon_bits);
  out.attention = std::move(attention);
  return out;
}

}  // namespace vorn
