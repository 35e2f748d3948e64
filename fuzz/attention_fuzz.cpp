// The attention planners from arbitrary configurations: the blocked
// ("flash") attention planner on its own, and its composition on row shards —
// Q, K and V as resident A16 row shards cut the way the planner blocks them
// (as `compose_attention` cuts them), the attention appended from them, then
// the per-head results gathered back into row shards. Sizes are drawn small
// (tasks times key blocks capped so one input stays fast) with every field
// now and then taking any value of its type; now and then one shard is
// corrupted, the schedule's tile count differs from the configuration's, or
// other data already sits in the memory the attention wants. A plan must
// pass the verifier with no alias at all, a composed schedule with its
// nested views of the shards; on a tile count the k720 has, both must lower.
// A failed append must leave the schedule exactly as it was.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <vorn/attention/attention_composition.hpp>
#include <vorn/attention/flash_attention.hpp>

#include "corrupt.hpp"
#include "fuzz_input.hpp"
#include "planning/partition.hpp"
#include "schedule_check.hpp"

namespace {

using vorn::Allocation;
using vorn::FlashAttentionConfig;
using vorn::LIVE_TO_END;
using vorn::RowShardPlacement;
using vorn::Schedule;
using vorn::TensorId;
using vorn::VerifyOptions;
using vorn::fuzz::FuzzInput;
using vorn::fuzz::require;

constexpr std::uint64_t kMaxTaskBlocks = 2048;

// Mostly automatic (0), sometimes a small block, sometimes anything.
std::uint16_t blocking(FuzzInput& in) {
  switch (in.u8() & 7) {
    case 0:
      return in.u16();
    case 1:
    case 2:
      return static_cast<std::uint16_t>(in.between(1, 32));
    default:
      return 0;
  }
}

FlashAttentionConfig config(FuzzInput& in) {
  FlashAttentionConfig c;
  c.batch_size = (in.u8() & 7) == 0 ? in.dimension(3) : 1;
  c.query_sequence_length = in.flag() ? 0 : in.dimension(64);
  c.sequence_length = in.dimension(96);
  c.attention_heads = in.dimension(6);
  const std::uint32_t head_dimension = (in.u8() & 7) == 0 ? in.u16() : 2 * in.between(1, 40);
  c.hidden_size = static_cast<std::uint16_t>(
      (in.u8() & 15) == 0 ? in.u16()
                          : std::min<std::uint32_t>(c.attention_heads * head_dimension, 0xffff));
  c.query_block_rows = blocking(in);
  c.key_block_rows = blocking(in);
  c.tile_count = (in.u8() & 7) == 0 ? in.u16() : static_cast<std::uint16_t>(in.between(1, 64));
  switch (in.u8() & 7) {
    case 0:
      c.data_base = in.u32();
      c.data_limit = in.u32();
      break;
    case 1:
      c.data_base = 0x88000 + 8 * in.below(0x4000);
      c.data_limit = c.data_base + 8 * in.below(0x8000);
      break;
    default:
      c.data_base = 0xa0000;
      c.data_limit = 0xe8000;
      break;
  }
  return c;
}

std::uint64_t div_ceil(std::uint64_t a, std::uint64_t b) {
  return (a + b - 1) / b;
}

// An upper estimate of tasks times key blocks (the planner's commands and the
// lowering's work follow it); zero dimensions are left in, the planner
// refuses them at once.
bool small_enough(const FlashAttentionConfig& c) {
  if (c.sequence_length == 0 || c.attention_heads == 0)
    return true;
  const std::uint64_t lq =
      c.query_sequence_length != 0 ? c.query_sequence_length : c.sequence_length;
  const std::uint64_t query_blocks =
      c.query_block_rows != 0 ? div_ceil(lq, std::min<std::uint64_t>(c.query_block_rows, lq)) : lq;
  const std::uint64_t tasks = std::min<std::uint64_t>(
      std::uint64_t{c.batch_size} * c.attention_heads * query_blocks, c.tile_count);
  // Automatic key blocks hold at least one 16-row group whenever a key row
  // fits one transfer at all.
  const std::uint64_t key_blocks = div_ceil(
      c.sequence_length, c.key_block_rows != 0 ? std::min(c.key_block_rows, c.sequence_length)
                                               : std::min<std::uint16_t>(16, c.sequence_length));
  return tasks * key_blocks <= kMaxTaskBlocks;
}

// Resident shards of `matrix_rows` rows cut into `parts` balanced parts, part
// i on tile (first_tile + i) mod tiles, packed upwards from low memory; none
// when low memory runs out.
bool add_shards(Schedule& schedule, std::vector<std::uint32_t>& cursors,
                std::vector<RowShardPlacement>& out, std::uint16_t matrix_rows, std::uint16_t parts,
                std::uint16_t columns, std::size_t first_tile) {
  for (std::uint16_t i = 0; i < parts; ++i) {
    const auto [start32, rows32] = vorn::planning::balanced_part(matrix_rows, parts, i);
    const auto start = static_cast<std::uint16_t>(start32);
    const auto rows = static_cast<std::uint16_t>(rows32);
    const auto tile = static_cast<std::uint16_t>((first_tile + i) % schedule.tile_count);
    const std::uint64_t size = std::uint64_t{rows} * columns * 2;
    if (cursors[tile] + size > vorn::VORN21_ORDINARY_LOW_MEMORY_LIMIT)
      return false;
    const RowShardPlacement shard{
        tile, start, rows, columns, TensorId{schedule.allocations.size()}, cursors[tile]};
    cursors[tile] = static_cast<std::uint32_t>((cursors[tile] + size + 31) / 32 * 32);
    schedule.allocations.push_back(Allocation{shard.tensor, tile, shard.address,
                                              static_cast<std::uint32_t>(size), 0, LIVE_TO_END,
                                              vorn::AllocationKind::home()});
    out.push_back(shard);
  }
  return true;
}

// Q, K and V as row shards cut by the plan's blocking, the attention appended
// on them, then the gather.
void compose(FuzzInput& in, const FlashAttentionConfig& c,
             const vorn::FlashAttentionPlan& blocking) {
  Schedule schedule;
  schedule.tile_count = (in.u8() & 15) == 0 ? in.u16() : c.tile_count;
  if (schedule.tile_count == 0)
    return;
  for (std::uint32_t p = in.below(3); p > 0; --p)
    schedule.phases.push_back(vorn::Phase::exchange({}));
  const std::uint16_t lq =
      c.query_sequence_length != 0 ? c.query_sequence_length : c.sequence_length;
  const auto query_parts = static_cast<std::uint16_t>(div_ceil(lq, blocking.query_block_rows));
  const auto key_parts =
      static_cast<std::uint16_t>(div_ceil(c.sequence_length, blocking.key_block_rows));
  std::vector<std::uint32_t> cursors(schedule.tile_count, vorn::VORN21_ORDINARY_LOW_MEMORY_BASE);
  std::vector<RowShardPlacement> query;
  std::vector<RowShardPlacement> key;
  std::vector<RowShardPlacement> value;
  if (!add_shards(schedule, cursors, query, lq, query_parts, c.hidden_size, 0) ||
      !add_shards(schedule, cursors, key, c.sequence_length, key_parts, c.hidden_size,
                  query_parts) ||
      !add_shards(schedule, cursors, value, c.sequence_length, key_parts, c.hidden_size,
                  std::size_t{query_parts} + key_parts))
    return;
  // Keys and values may be the same shards, as in self-attention.
  if (in.flag())
    value = key;
  // Other data in the memory the attention plans into: the planner must
  // place around it, or refuse when it sits under a score block.
  if ((in.u8() & 7) == 0) {
    const std::uint32_t address = 0x80000 + 8 * in.below(0xd000);
    const std::uint32_t size = std::min<std::uint32_t>(8 * in.between(1, 0x200), 0xe8000 - address);
    schedule.allocations.push_back(
        Allocation{TensorId{schedule.allocations.size()},
                   static_cast<std::uint16_t>(in.below(schedule.tile_count)), address, size, 0,
                   LIVE_TO_END, vorn::AllocationKind::home()});
  }
  bool sound = true;
  if ((in.u8() & 7) == 0) {
    std::vector<RowShardPlacement>& list = *std::array{&query, &key, &value}[in.below(3)];
    vorn::fuzz::corrupt_field(in, list[in.below(static_cast<std::uint32_t>(list.size()))]);
    sound = false;
  }

  const Schedule before = schedule;
  auto plan = vorn::append_flash_attention_from_a16_qkv(schedule, query, key, value, c);
  if (!plan) {
    require(schedule == before, "a failed attention composition changed the schedule");
    return;
  }
  if (!sound)
    return;
  require(plan->schedule.phases.empty(), "a composed plan kept its own phases");
  // Lowered below only when no gather follows: the gathered schedule holds
  // this one's phases and allocations unchanged.
  vorn::fuzz::require_verified(schedule, VerifyOptions{}, "a composed attention", c);

  const Schedule composed = schedule;
  std::uint32_t base = c.data_base;
  std::uint32_t limit = c.data_limit;
  switch (in.u8() & 7) {
    case 0:
      base = in.u32();
      limit = in.u32();
      break;
    case 1:
      base = 0xc0000;
      limit = 0xe8000;
      break;
    default:
      break;
  }
  auto gathered = vorn::append_flash_attention_to_a16_row_shards(schedule, *plan, base, limit);
  if (!gathered) {
    require(schedule == composed, "a failed attention gather changed the schedule");
    vorn::fuzz::require_lowers(schedule, "a composed attention", c);
    return;
  }
  // The gathered shards hold every query row once, all heads side by side.
  std::uint32_t rows = 0;
  for (const RowShardPlacement& s : *gathered) {
    require(s.row_start == rows && s.columns == c.hidden_size,
            "the gathered shards do not tile the output rows");
    rows += s.rows;
  }
  require(rows == lq, "the gathered shards do not cover the output rows");
  vorn::fuzz::check_schedule(schedule, VerifyOptions{}, "a gathered attention", c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const FlashAttentionConfig c = config(in);
  if (!small_enough(c))
    return 0;
  auto plan = vorn::plan_flash_attention(c);
  if (!plan)
    return 0;
  require(plan == vorn::plan_flash_attention(c), "planning the same attention twice differs");
  vorn::fuzz::check_schedule(plan->schedule, VerifyOptions::strict(), "a planned attention", c);
  if (in.flag())
    compose(in, c, *plan);
  return 0;
}
