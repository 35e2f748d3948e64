/*
 * Tests for composing row-sharded FP16 query, key and value tensors into a flash-attention
 * schedule and gathering the attention output back into row shards. The caller's order is:
 * `append_flash_attention_from_a16_qkv` packs each head of each shard, appends the planned phases
 * and returns a plan; `append_flash_attention_to_a16_row_shards` then gathers that plan's outputs
 * into new shards; `lower_tile_programs` turns the result into tile programs. Helper functions
 * build shard homes and check schedule rules the verifier does not cover: inputs held when read,
 * and staged copies that never share bytes. Refusal tests require that a failed call leaves the
 * schedule exactly as it was.
 */
#include "vorn/attention/attention_composition.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "attention/attention_steps.hpp"
#include "planning/append.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/memory/policy.hpp"
#include "vorn/schedule/composition.hpp"
#include "vorn/schedule/verify.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn {
namespace {

using attention_detail::append_attention_pack_phase;
using attention_detail::PackKind;
using attention_detail::remap_attention_tensors;
using testing::FailedWith;
using ::testing::IsEmpty;
using testing::Succeeded;

// Row shards of `columns` FP16 columns cut by `rows`, shard i on tile
// (first_tile + i), tensors from `first_tensor`, all at 0x90000 and resident.
struct Shards {
  Schedule schedule;
  std::vector<RowShardPlacement> shards;
};

// Lays the shards out back to back in row order and gives each a home allocation, so the caller's
// schedule and the returned placements describe the same tensors.
std::vector<RowShardPlacement> add_shards(Schedule& schedule, std::vector<std::uint16_t> rows,
                                          std::uint16_t columns, std::uint16_t first_tile,
                                          std::size_t first_tensor, std::uint32_t address) {
  std::vector<RowShardPlacement> out;
  std::uint16_t start = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RowShardPlacement s{static_cast<std::uint16_t>(first_tile + i),
                              start,
                              rows[i],
                              columns,
                              TensorId{first_tensor + i},
                              address};
    // Each home lives from phase 0 to the end and takes rows × columns × 2 bytes of FP16, so a
    // 6-row shard of 88 columns takes 1056 bytes and a 5-row one takes 880.
    schedule.allocations.push_back(Allocation{s.tensor, s.tile, s.address,
                                              std::uint32_t{s.rows} * columns * 2, 0, LIVE_TO_END,
                                              AllocationKind::home()});
    out.push_back(s);
    // The row start accumulates, so rows {6, 6, 5} give starts 0, 6 and 12.
    start = static_cast<std::uint16_t>(start + rows[i]);
  }
  return out;
}

// Fills batch 1, the sequence length, hidden width, head count and tile count, with the data range
// 0xa0000 to 0xe8000. The remaining fields stay zero and are left to the planner.
FlashAttentionConfig config(std::uint16_t sequence, std::uint16_t hidden, std::uint16_t heads,
                            std::uint16_t tiles) {
  return FlashAttentionConfig{1, 0, sequence, hidden, heads, 0, 0, tiles, 0xa0000, 0xe8000};
}

// The verifier's findings. The aliases a pack step names inside a shard
// nest in it, and those of neighbouring heads share a panel: overlapping
// views of one shard, which the verifier admits. Whether each alias stays
// inside its shard is checked on its own.
std::vector<std::string> violations(const Schedule& schedule,
                                    std::span<const RowShardPlacement> = {}) {
  std::vector<std::string> out;
  // Only each violation's message is kept, so test failures print readable text.
  for (ScheduleViolation& v : verify_schedule(schedule))
    out.push_back(std::move(v.message));
  return out;
}

// Every input a command reads is held on its tile at its phase: a staging
// buffer written before the phase and still live, or a home live then.
std::vector<std::string> unheld_inputs(const Schedule& schedule) {
  // Keyed by (tensor, tile), because one tensor can have a home and several staged copies, and
  // each read must be matched on the tile that runs the command.
  std::multimap<std::pair<std::size_t, std::uint16_t>, const Allocation*> by_tensor;
  for (const Allocation& a : schedule.allocations)
    by_tensor.emplace(std::pair{a.tensor.value, a.tile}, &a);
  std::vector<std::string> out;
  for (std::size_t q = 0; q < schedule.phases.size(); ++q) {
    const auto* compute = schedule.phases[q].as_compute();
    if (compute == nullptr)
      continue;
    for (const KernelCommand& c : compute->commands) {
      for (TensorId input : c.inputs) {
        bool held = false;
        const auto [first, last] = by_tensor.equal_range({input.value, c.tile});
        for (auto it = first; it != last; ++it) {
          const Allocation& a = *it->second;
          // A home holds in the half-open range [live_from, live_until). A staged copy must be
          // written in an earlier phase, so it holds for live_from < q ≤ live_until. For example,
          // staging with live_from 2 and live_until 3 serves phase 3 only.
          held |= a.kind.is_home() ? a.live_from <= q && q < a.live_until
                                   : a.live_from < q && q <= a.live_until;
        }
        if (!held)
          out.push_back("phase " + std::to_string(q) + " tile " + std::to_string(c.tile) +
                        " tensor " + std::to_string(input.value));
      }
    }
  }
  return out;
}

// Staged copies of one phase on one tile never share bytes.
std::vector<std::string> shared_staging(const Schedule& schedule) {
  // Groups staged copies by the phase they are staged for and by tile, since copies for different
  // phases or tiles may reuse bytes.
  std::map<std::pair<std::size_t, std::uint16_t>, std::vector<const Allocation*>> staged;
  for (const Allocation& a : schedule.allocations)
    if (const auto* s = a.kind.as_staging())
      staged[{s->phase, a.tile}].push_back(&a);
  std::vector<std::string> out;
  for (const auto& [key, list] : staged) {
    // Pairwise half-open overlap test: [0x50000, 0x54000) and [0x54000, 0x58000) only touch and
    // pass, while any shared byte is reported once per pair.
    for (std::size_t i = 0; i < list.size(); ++i)
      for (std::size_t j = i + 1; j < list.size(); ++j)
        if (list[i]->address < list[j]->address + list[j]->size &&
            list[j]->address < list[i]->address + list[i]->size)
          out.push_back("phase " + std::to_string(key.first) + " tile " +
                        std::to_string(key.second));
  }
  return out;
}

struct Composed {
  Schedule schedule;
  std::vector<RowShardPlacement> query;
  std::vector<RowShardPlacement> key;
  std::vector<RowShardPlacement> value;
};

// Q = K = V = the same three 88-column shards on tiles 0, 1 and 2.
Composed eighty_eight_columns() {
  Composed c;
  c.schedule.tile_count = 32;
  c.query = add_shards(c.schedule, {6, 6, 5}, 88, 0, 0, 0x90000);
  c.key = c.query;
  c.value = c.query;
  return c;
}

TEST(AttentionComposition, ThreeEightyEightColumnShardsComposeGatherAndLower) {
  Composed c = eighty_eight_columns();
  const Schedule before = c.schedule;
  const auto plan = append_flash_attention_from_a16_qkv(c.schedule, c.query, c.key, c.value,
                                                        config(17, 88, 4, 32));
  ASSERT_THAT(plan, Succeeded());
  // Seventeen rows cut into blocks of 6 give blocks of 6, 6 and 5, the same cut as the shards, for
  // queries and keys alike.
  EXPECT_EQ(plan->query_block_rows, 6);
  EXPECT_EQ(plan->key_block_rows, 6);
  // Three query blocks × 4 heads give 12 tasks.
  EXPECT_EQ(plan->tasks.size(), 12u);
  // The plan's own phases are moved into the caller's schedule, which leaves the returned plan's
  // schedule empty.
  EXPECT_TRUE(plan->schedule.phases.empty());
  // Twenty-two phases: the pack steps for query, key and value sit at 1, 3 and 5, and the planned
  // attention follows them.
  ASSERT_EQ(c.schedule.phases.size(), 6u + 5 * 3 + 1);
  // The query pack step issues one command per shard per head: 3 × 4 = 12.
  const auto& packs = c.schedule.phases[1].as_compute()->commands;
  ASSERT_EQ(packs.size(), 12u);
  EXPECT_EQ(packs[0].specialization.operation, "attention_pack_query_f16");
  EXPECT_EQ(c.schedule.phases[3].as_compute()->commands[0].specialization.operation,
            "attention_pack_key_f16");
  EXPECT_EQ(c.schedule.phases[5].as_compute()->commands[0].specialization.operation,
            "attention_pack_value_f16");
  // The shards stay where they were; plan tensors follow the schedule's.
  for (std::size_t i = 0; i < before.allocations.size(); ++i)
    EXPECT_EQ(c.schedule.allocations[i], before.allocations[i]);
  // Tensors 0 to 2 are taken by the shards, so the first fresh tensor, 3, becomes the first task's
  // query.
  EXPECT_EQ(plan->tasks[0].query, TensorId{3});

  const auto gathered =
      append_flash_attention_to_a16_row_shards(c.schedule, *plan, 0xc0000, 0xe8000);
  ASSERT_THAT(gathered, Succeeded());
  std::uint32_t rows = 0;
  // Gathered block i lands on tile i, with row starts running 0, 6, 12 and summing back to the 17
  // sequence rows.
  for (std::size_t i = 0; i < gathered->size(); ++i) {
    const RowShardPlacement& s = (*gathered)[i];
    EXPECT_EQ(s.tile, i);
    EXPECT_EQ(s.columns, 88);
    EXPECT_EQ(s.row_start, rows);
    EXPECT_GE(s.address, 0xc0000u);
    rows += s.rows;
  }
  EXPECT_EQ(rows, 17u);
  EXPECT_THAT(violations(c.schedule, c.query), IsEmpty());
  EXPECT_THAT(unheld_inputs(c.schedule), IsEmpty());
  EXPECT_THAT(shared_staging(c.schedule), IsEmpty());
  // No alias names bytes past its shard.
  for (const Allocation& a : c.schedule.allocations) {
    // Only homes in [0x90000, 0xa0000) are examined: the shard region, which lies below the data
    // base 0xa0000, together with the aliases that name it.
    if (!a.kind.is_home() || a.address < 0x90000 || a.address >= 0xa0000)
      continue;
    // Indexing shards by tile works here because shard i sits on tile i.
    const RowShardPlacement& shard = c.query[a.tile];
    EXPECT_LE(a.address + a.size, shard.address + std::uint32_t{shard.rows} * 88 * 2)
        << debug_string(a);
  }
  EXPECT_THAT(lower_tile_programs(c.schedule, exchange::Topology::k720()), Succeeded());
}

TEST(AttentionComposition, HeadsOfTwentyTwoColumnsPackTheirPanels) {
  Composed c = eighty_eight_columns();
  const auto plan = append_flash_attention_from_a16_qkv(c.schedule, c.query, c.key, c.value,
                                                        config(17, 88, 4, 32));
  ASSERT_THAT(plan, Succeeded());
  std::map<std::uint16_t, const KernelCommand*> first_of_head;
  // `emplace` keeps the first command seen for each head, which is the one for query shard 0 with
  // 6 rows.
  for (const KernelCommand& command : c.schedule.phases[1].as_compute()->commands)
    first_of_head.emplace(
        static_cast<std::uint16_t>(std::stoi(std::string(*command.metadata.find("head")))),
        &command);
  // The address of the home allocation of the command's first input, which is the head alias the
  // pack reads. It yields 0 if no home matches.
  const auto alias_address = [&](const KernelCommand& command) {
    for (const Allocation& a : c.schedule.allocations)
      if (a.tensor == command.inputs[0] && a.kind.is_home())
        return a.address;
    return 0u;
  };
  // Head 1: panel 1, offset 6, two panels.
  EXPECT_EQ(first_of_head[1]->arguments, (SmallList<std::uint32_t>{6, 32, 6}));
  EXPECT_EQ(alias_address(*first_of_head[1]), 0x90000u + 1 * 6 * 32);
  // Head 3: panel 4, offset 2; of its two panels the shard holds 24 columns.
  EXPECT_EQ(first_of_head[3]->arguments, (SmallList<std::uint32_t>{6, 24, 2}));
  EXPECT_EQ(alias_address(*first_of_head[3]), 0x90000u + 4 * 6 * 32);
  EXPECT_EQ(first_of_head[3]->specialization.shape, (SmallList<std::size_t>{6, 22}));
  EXPECT_EQ(first_of_head[3]->specialization.role, "head-3-rows-0");
}

TEST(AttentionComposition, KeyBlocksSharingAnOwnerAreStagedApart) {
  // Two query blocks and four key blocks per head: each owner tile receives
  // two key blocks of one head in the same pack step.
  Schedule schedule;
  schedule.tile_count = 16;
  // Query shards sit on tiles 10 and 11. Key and value shards share tiles 12 to 15 at separate
  // addresses, 0x90000 and 0x98000. Each key shard is 12 × 64 × 2 = 1536 bytes, so it ends well
  // before the value shard.
  const auto query = add_shards(schedule, {6, 6}, 64, 10, 0, 0x90000);
  const auto key = add_shards(schedule, {12, 12, 12, 12}, 64, 12, 10, 0x90000);
  const auto value = add_shards(schedule, {12, 12, 12, 12}, 64, 12, 20, 0x98000);
  // Forty-eight key rows against 12 query rows, the sum of the two 6-row query shards, with 2
  // heads of 32 columns.
  FlashAttentionConfig c = config(48, 64, 2, 16);
  c.query_sequence_length = 12;
  const auto plan = append_flash_attention_from_a16_qkv(schedule, query, key, value, c);
  ASSERT_THAT(plan, Succeeded());
  // Four key blocks × 2 heads give 8 key/value placements.
  EXPECT_EQ(plan->key_values.size(), 8u);
  EXPECT_EQ(plan->key_values[0].tile, plan->key_values[2].tile);
  EXPECT_THAT(shared_staging(schedule), IsEmpty());
  std::vector<RowShardPlacement> all = query;
  all.insert(all.end(), key.begin(), key.end());
  all.insert(all.end(), value.begin(), value.end());
  EXPECT_THAT(violations(schedule, all), IsEmpty());
  EXPECT_THAT(unheld_inputs(schedule), IsEmpty());
  EXPECT_THAT(lower_tile_programs(schedule, exchange::Topology::k720()), Succeeded());
}

TEST(AttentionComposition, PackedBuffersLiveFromTheirPackStep) {
  Composed c = eighty_eight_columns();
  const auto plan = append_flash_attention_from_a16_qkv(c.schedule, c.query, c.key, c.value,
                                                        config(17, 88, 4, 32));
  ASSERT_THAT(plan, Succeeded());
  std::map<std::size_t, std::size_t> live_from;
  for (const Allocation& a : c.schedule.allocations)
    if (a.kind.is_home())
      live_from[a.tensor.value] = a.live_from;
  for (const AttentionTaskPlacement& t : plan->tasks) {
    // Query packs are written in phase 1, key packs in 3 and value packs in 5. The output starts
    // at 21, the last of the 22 phases.
    EXPECT_EQ(live_from[t.query.value], 1u);
    EXPECT_EQ(live_from[t.accumulator.value], 7u);  // the plan's first compute phase
    EXPECT_EQ(live_from[t.output.value], 6u + 15);
  }
  for (const AttentionKeyValuePlacement& kv : plan->key_values) {
    EXPECT_EQ(live_from[kv.key_tensor.value], 3u);
    EXPECT_EQ(live_from[kv.value_tensor.value], 5u);
  }
}

TEST(AttentionComposition, RefusesLayoutsItCannotCompose) {
  const std::string batch =
      "row-sharded FlashAttention composition currently requires one batch and matching K/V "
      "shards";
  const std::string query_layout =
      "row-sharded query layout does not match the attention configuration";
  const std::string kv_layout = "row-sharded K/V layouts do not match the attention configuration";
  struct Case {
    std::string name;
    std::function<void(Composed&, FlashAttentionConfig&)> change;
    CompileError error;
  };
  const std::vector<Case> cases = {
      {"two batches", [](Composed&, FlashAttentionConfig& f) { f.batch_size = 2; },
       CompileError::graph(batch)},
      {"no queries", [](Composed& c, FlashAttentionConfig&) { c.query.clear(); },
       CompileError::graph(batch)},
      {"no keys", [](Composed& c, FlashAttentionConfig&) { c.key.clear(); },
       CompileError::graph(batch)},
      {"fewer values", [](Composed& c, FlashAttentionConfig&) { c.value.pop_back(); },
       CompileError::graph(batch)},
      {"query rows", [](Composed& c, FlashAttentionConfig&) { c.query.pop_back(); },
       CompileError::graph(query_layout)},
      {"query width", [](Composed& c, FlashAttentionConfig&) { c.query[1].columns = 96; },
       CompileError::graph(query_layout)},
      {"key rows", [](Composed&, FlashAttentionConfig& f) { f.sequence_length = 18; },
       CompileError::graph(query_layout)},
      {"value rows", [](Composed& c, FlashAttentionConfig&) { c.value[0].row_start = 1; },
       CompileError::graph(kv_layout)},
      {"value width", [](Composed& c, FlashAttentionConfig&) { c.value[2].columns = 96; },
       CompileError::graph(kv_layout)},
      // Shards of 6, 5 and 6 rows are not the planner's query blocks.
      {"query blocks",
       [](Composed& c, FlashAttentionConfig&) {
         // Rows 6, 5 and 6 still cover 17 rows contiguously (starts 0, 6, 11), so only the block
         // cut differs from the planner's 6, 6, 5.
         c.query[1].rows = 5;
         c.query[2].row_start = 11;
         c.query[2].rows = 6;
       },
       CompileError::graph("attention query shard is missing")},
      {"key blocks",
       [](Composed& c, FlashAttentionConfig&) {
         for (auto* list : {&c.key, &c.value}) {
           (*list)[1].rows = 5;
           (*list)[2].row_start = 11;
           (*list)[2].rows = 6;
         }
       },
       CompileError::graph("attention key/value shard is missing")},
      // A tile count unlike the schedule's is refused before anything is planned.
      {"tiles", [](Composed&, FlashAttentionConfig& f) { f.tile_count = 33; },
       CompileError::graph("composed schedules have different tile counts")},
      {"shard tile", [](Composed& c, FlashAttentionConfig&) { c.key[0].tile = 40; },
       CompileError::graph("attention row shard on tile 40 beyond 32 tiles")},
      // The score blocks' interleaved bytes hold live data on tile 0.
      {"scores",
       [](Composed& c, FlashAttentionConfig&) {
         // A live 64-byte home at 0x80100 on tile 0 is what the score block collides with.
         c.schedule.allocations.push_back(
             Allocation{TensorId{9}, 0, 0x80100, 64, 0, LIVE_TO_END, AllocationKind::home()});
       },
       CompileError::memory_on(0, "attention score block on tile 0 overlaps live data", 0)},
      {"full memory",
       [](Composed&, FlashAttentionConfig& f) {
         // A 2048-byte data range, and the planner's data on tile 0 would need to reach 0x90db8.
         f.data_base = 0x90000;
         f.data_limit = 0x90800;
       },
       CompileError::memory_on(0, "attention data exhausts tile 0: 0x90db8 exceeds 0x90800",
                               std::nullopt)},
      // Shards in the window met the pack steps' staging while they were
      // live, and the nested aliasing rule let it pass.
      {"shard in the window",
       [](Composed& c, FlashAttentionConfig&) { c.key[1].address = 0x57f00; },
       CompileError::memory_on(1,
                               "attention row shard on tile 1 at 0x57f00 overlaps the exchange "
                               "window")},
      {"shard past the memory",
       [](Composed& c, FlashAttentionConfig&) { c.value[2].address = 0xe7f00; },
       CompileError::memory_on(2,
                               "attention row shard on tile 2 at 0xe7f00 extends past the "
                               "tile's memory")},
      {"data range past the memory",
       [](Composed&, FlashAttentionConfig& f) { f.data_limit = 0xe8100; },
       CompileError::memory("flash attention data range extends past the tile's memory")},
  };
  // Each case starts from fresh shards and a fresh config, applies one change, and expects the
  // named error.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Composed c = eighty_eight_columns();
    FlashAttentionConfig f = config(17, 88, 4, 32);
    k.change(c, f);
    const Schedule before = c.schedule;
    EXPECT_THAT(append_flash_attention_from_a16_qkv(c.schedule, c.query, c.key, c.value, f),
                FailedWith(k.error));
    // A refused call must leave the schedule byte-for-byte as it was, with no partial phases or
    // allocations.
    EXPECT_EQ(c.schedule, before);
  }
}

TEST(AttentionComposition, GatherRefusesWhatItCannotPlace) {
  Schedule schedule;
  schedule.tile_count = 64;
  // A plan with batch size 2 over 64 tiles, which the gather refuses outright.
  const auto two_batches =
      plan_flash_attention(FlashAttentionConfig{2, 0, 17, 88, 4, 6, 0, 64, 0xa0000, 0xe8000});
  ASSERT_THAT(two_batches, Succeeded());
  EXPECT_THAT(
      append_flash_attention_to_a16_row_shards(schedule, *two_batches, 0xc0000, 0xe8000),
      FailedWith(CompileError::graph("row-sharded attention output currently requires one batch")));
  const auto plan =
      plan_flash_attention(FlashAttentionConfig{1, 0, 17, 88, 4, 6, 0, 64, 0xa0000, 0xe8000});
  ASSERT_THAT(plan, Succeeded());
  const std::string arena = "attention output gather requires tasks and an aligned SRAM arena";
  // A start of 0xc0004 is refused as unaligned, and an arena from 0xc0000 to 0xc0000 is empty.
  // Both give the same message.
  EXPECT_THAT(append_flash_attention_to_a16_row_shards(schedule, *plan, 0xc0004, 0xe8000),
              FailedWith(CompileError::graph(arena)));
  EXPECT_THAT(append_flash_attention_to_a16_row_shards(schedule, *plan, 0xc0000, 0xc0000),
              FailedWith(CompileError::graph(arena)));
  EXPECT_THAT(append_flash_attention_to_a16_row_shards(schedule, *plan, 0x50000, 0x60000),
              FailedWith(CompileError::memory(
                  "attention output gather arena overlaps the exchange window")));
  EXPECT_THAT(append_flash_attention_to_a16_row_shards(schedule, *plan, 0xc0000, 0xe8040),
              FailedWith(CompileError::memory(
                  "attention output gather arena extends past the tile's memory")));
  // A default plan has no tasks, which the arena message also covers.
  EXPECT_THAT(
      append_flash_attention_to_a16_row_shards(schedule, FlashAttentionPlan{}, 0xc0000, 0xe8000),
      FailedWith(CompileError::graph(arena)));
  Schedule two_tiles;
  two_tiles.tile_count = 2;
  // The gather places one query block per tile, and 17 rows form three blocks, more than two tiles
  // hold.
  EXPECT_THAT(
      append_flash_attention_to_a16_row_shards(two_tiles, *plan, 0xc0000, 0xe8000),
      FailedWith(CompileError::graph("attention output needs more row-shard destination tiles")));
  FlashAttentionPlan missing_head = *plan;
  // Dropping one task leaves one (query block, head) pair without output.
  missing_head.tasks.erase(missing_head.tasks.begin() + 4);
  EXPECT_THAT(append_flash_attention_to_a16_row_shards(schedule, missing_head, 0xc0000, 0xe8000),
              FailedWith(CompileError::graph("attention output has incomplete head coverage")));
  FlashAttentionPlan wide = *plan;
  // Four heads of 30000 columns make 120000 columns, beyond the 65535 a 16-bit count holds.
  wide.head_dimension = 30000;
  EXPECT_THAT(append_flash_attention_to_a16_row_shards(schedule, wide, 0xc0000, 0xe8000),
              FailedWith(CompileError::graph("attention hidden size overflow")));
  // Four heads of 1000 columns make 4000 columns, and a 6-row block takes 6 × 4000 × 2 = 48000
  // bytes.
  wide.head_dimension = 1000;
  EXPECT_THAT(append_flash_attention_to_a16_row_shards(schedule, wide, 0xc0000, 0xe8000),
              FailedWith(CompileError::graph(
                  "attention row shard is 48000 bytes, larger than the exchange window")));
  // None of the refused gathers added a phase or an allocation.
  EXPECT_EQ(schedule.phases.size(), 0u);
  EXPECT_TRUE(schedule.allocations.empty());
  // Gathered alone (the plan's schedule appended first), the heads of each
  // query block land side by side at aligned window offsets.
  Schedule whole;
  whole.tile_count = 64;
  FlashAttentionPlan copy = *plan;
  // The plan's phases must be in the schedule first, so that the outputs the gather reads have
  // homes.
  ASSERT_THAT(append_child_schedule(whole, copy.schedule), Succeeded());
  const auto gathered = append_flash_attention_to_a16_row_shards(whole, *plan, 0xc0000, 0xe8000);
  ASSERT_THAT(gathered, Succeeded());
  // One gathered shard per query block: 6, 6 and 5 rows.
  EXPECT_EQ(gathered->size(), 3u);
  EXPECT_THAT(violations(whole), IsEmpty());
  EXPECT_THAT(unheld_inputs(whole), IsEmpty());
  EXPECT_THAT(shared_staging(whole), IsEmpty());
  for (const Allocation& a : whole.allocations) {
    if (a.kind.as_staging() != nullptr) {
      // Each staged copy of the gather starts on a 32-byte boundary.
      EXPECT_EQ(a.address % 32, 0u);
    }
  }
}

// A head alias lives as long as the shard it names: a shard that reuses the
// bytes of a tensor ended before it begins gives aliases that begin with it,
// so they never meet that tensor.
TEST(AttentionComposition, HeadAliasesLiveAsLongAsTheirShard) {
  Schedule schedule;
  schedule.tile_count = 2;
  // One phase is needed so that tensor 0 can end at phase 1 before tensor 1 begins there.
  schedule.phases.push_back(Phase::exchange({}));
  // Tensor 0 occupies 0x58100 to 0x58300, which overlaps the upper half of tensor 1's shard at
  // 0x58000 to 0x58200 (16 × 16 × 2 = 512 bytes), but lives only in phase 0.
  schedule.allocations.push_back(
      Allocation{TensorId{0}, 0, 0x58100, 512, 0, 1, AllocationKind::home()});
  schedule.allocations.push_back(
      Allocation{TensorId{1}, 0, 0x58000, 512, 1, LIVE_TO_END, AllocationKind::home()});
  const std::vector<RowShardPlacement> shard{{0, 0, 16, 16, TensorId{1}, 0x58000}};
  ASSERT_THAT(append_flash_attention_from_a16_qkv(
                  schedule, shard, shard, shard,
                  FlashAttentionConfig{1, 0, 16, 16, 1, 0, 0, 2, 0x88000, 0xe8000}),
              Succeeded());
  EXPECT_THAT(violations(schedule, shard), IsEmpty());
  for (const Allocation& a : schedule.allocations) {
    // Selects the shard and every alias inside its 512 bytes on tile 0, leaving out the tensor
    // that ended earlier.
    if (a.kind.is_home() && a.tile == 0 && a.address >= 0x58000 && a.address < 0x58200 &&
        a.tensor != TensorId{0}) {
      EXPECT_EQ(a.live_from, 1u) << debug_string(a);
    }
  }
  // A shard the schedule does not hold has no lifetime to give its aliases.
  Schedule bare;
  bare.tile_count = 2;
  // Tensor 5 has no allocation at all, so no home lifetime can be copied to its aliases.
  const std::vector<RowShardPlacement> unheld{{0, 0, 16, 16, TensorId{5}, 0x58000}};
  EXPECT_THAT(
      append_flash_attention_from_a16_qkv(
          bare, unheld, unheld, unheld,
          FlashAttentionConfig{1, 0, 16, 16, 1, 0, 0, 2, 0x88000, 0xe8000}),
      FailedWith(CompileError::graph("attention row shard tensor 5 has no home on tile 0")));
}

TEST(AttentionComposition, PackStagingThatOverflowsTheWindowIsRefused) {
  // Three 128-row key blocks of one head, each 16,384 bytes of panels, all
  // owned by tile 5: two fill the window exactly, the third does not fit.
  Schedule schedule;
  schedule.tile_count = 8;
  // Each shard is 128 × 64 × 2 = 16384 bytes, matching the 16384-byte panels of one key block.
  const auto shards = add_shards(schedule, {128, 128, 128}, 64, 0, 0, 0x90000);
  FlashAttentionPlan plan;
  plan.head_dimension = 64;
  plan.padded_head_dimension = 64;
  // Block b starts at row 128·b and uses tensor pair 10 + 2b and 11 + 2b on owner tile 5.
  for (std::uint16_t b = 0; b < 3; ++b)
    plan.key_values.push_back(AttentionKeyValuePlacement{
        0, 0, static_cast<std::uint16_t>(128 * b), 128, 5, TensorId{10u + 2 * b},
        TensorId{11u + 2 * b}, 0xa0000, 0xa8000, 16384});
  // Tensor 19 taken: the transaction numbers the aliases from 20.
  schedule.allocations.push_back(
      Allocation{TensorId{19}, 0, 0xd0000, 8, 0, LIVE_TO_END, AllocationKind::home()});
  // Snapshot taken so the refused pack can be shown to leave nothing behind.
  const Schedule before = schedule;
  {
    planning::AppendTransaction append(schedule,
                                       CompileError::graph("attention tensor ID overflow"));
    EXPECT_THAT(append_attention_pack_phase(append, shards, plan, PackKind::Key),
                FailedWith(CompileError::memory_on(
                    5, "attention pack staging exhausts tile 5 exchange window", 0)));
  }
  EXPECT_EQ(schedule, before);
  // Two fit, side by side at 32-byte-aligned offsets.
  plan.key_values.pop_back();
  {
    planning::AppendTransaction append(schedule,
                                       CompileError::graph("attention tensor ID overflow"));
    ASSERT_THAT(append_attention_pack_phase(append, shards, plan, PackKind::Key), Succeeded());
    // The two aliases took tensors 20 and 21, so the next fresh identifier is 22.
    EXPECT_THAT(append.fresh(), testing::HasValue(TensorId{22}));
    // Only after commit do the staged allocations appear in the schedule.
    append.commit();
  }
  std::vector<std::uint32_t> staged;
  for (const Allocation& a : schedule.allocations)
    if (a.kind.as_staging() != nullptr)
      staged.push_back(a.address);
  // The second copy starts exactly 16384 bytes (0x4000) after the first, at the end of the first
  // block.
  EXPECT_EQ(staged, (std::vector<std::uint32_t>{0x50000, 0x54000}));
  EXPECT_THAT(shared_staging(schedule), IsEmpty());
}

TEST(AttentionComposition, RemappingRefusesOverflowAndLeavesThePlan) {
  const auto plan =
      plan_flash_attention(FlashAttentionConfig{1, 0, 17, 88, 4, 6, 0, 64, 0xa0000, 0xe8000});
  ASSERT_THAT(plan, Succeeded());
  FlashAttentionPlan copy = *plan;
  // An offset of max − 10 cannot be added to every tensor identifier the plan uses, so the remap
  // fails and the copy stays unchanged.
  EXPECT_THAT(remap_attention_tensors(copy, std::numeric_limits<std::size_t>::max() - 10),
              FailedWith(CompileError::graph("attention tensor ID overflow")));
  EXPECT_EQ(copy, *plan);
  ASSERT_THAT(remap_attention_tensors(copy, 100), Succeeded());
  // The unmapped plan's first query is tensor 0, so an offset of 100 makes it 100.
  EXPECT_EQ(copy.tasks[0].query, TensorId{100});
  // Every allocation keeps its position and has its tensor shifted by exactly the offset.
  for (std::size_t i = 0; i < copy.schedule.allocations.size(); ++i)
    EXPECT_EQ(copy.schedule.allocations[i].tensor.value,
              plan->schedule.allocations[i].tensor.value + 100);
}

}  // namespace
}  // namespace vorn
