/*
 * Tests for the FlashAttention planner: for each configuration it checks the schedule's shape,
 * where query tasks and key/value blocks lie, the text of every kernel command, the staging of
 * remote blocks, the helpers behind the blocking, and each refusal. A plan has one exchange phase
 * and four compute phases (QK, softmax, PV, merge) per key block, then one finalising phase, so
 * phase 5k is block k's exchange and 5k+1 to 5k+4 its computes. `expect_plan_invariants` holds the
 * checks that every plan must pass and calls `expect_command_text`; most tests call it after their
 * own checks.
 */
#include "vorn/attention/flash_attention.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include <fmt/format.h>

#include "attention/attention_blocking.hpp"
#include "planning/partition.hpp"
#include "vorn/common/kernels.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/memory/policy.hpp"
#include "vorn/schedule/verify.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn {
namespace {

using attention_detail::key_value_block_bytes;
using attention_detail::matrix_storage_bytes;
using attention_detail::select_key_block_rows;
using testing::FailedWith;
using ::testing::IsEmpty;
using testing::Succeeded;

// The data range every configuration starts with; the refusal cases move one end of it, and peaks
// in `expect_plan_invariants` are measured from the base.
constexpr std::uint32_t BASE = 0xa0000;
constexpr std::uint32_t LIMIT = 0xe8000;

// Arguments are ordered differently from the struct: the query sequence comes last here but second
// in the struct. Zero for the query sequence means the key sequence, and zero block sizes leave
// the choice to the planner.
FlashAttentionConfig flash_config(std::uint16_t batch, std::uint16_t sequence, std::uint16_t hidden,
                                  std::uint16_t heads, std::uint16_t tiles,
                                  std::uint16_t query_block = 0, std::uint16_t key_block = 0,
                                  std::uint16_t query_sequence = 0) {
  return FlashAttentionConfig{batch,       query_sequence, sequence, hidden, heads,
                              query_block, key_block,      tiles,    BASE,   LIMIT};
}

// Verifies with the strict options and keeps only the messages, so an `IsEmpty` failure prints
// readable text.
std::vector<std::string> strict_violations(const Schedule& schedule) {
  std::vector<std::string> out;
  for (ScheduleViolation& v : verify_schedule(schedule, VerifyOptions::strict()))
    out.push_back(std::move(v.message));
  return out;
}

// Matches by tensor only and returns the first home allocation on any tile, or nullptr when the
// tensor has none.
const Allocation* home_of(const Schedule& schedule, TensorId tensor) {
  for (const Allocation& a : schedule.allocations)
    if (a.tensor == tensor && a.kind.is_home())
      return &a;
  return nullptr;
}

// Every command's kernel, role and annotations, rendered afresh from its task
// and key block: command t of a phase belongs to task t.
void expect_command_text(const FlashAttentionConfig& c, const FlashAttentionPlan& plan) {
  using kernels::SizeClass;
  // `key_values` holds one entry per batch, head and key block (checked in
  // `expect_plan_invariants`), so dividing by batch × heads gives the block count.
  const std::size_t key_blocks =
      plan.key_values.size() / (std::size_t{c.batch_size} * c.attention_heads);
  const auto size = [](bool large) { return large ? SizeClass::Large : SizeClass::Small; };
  const std::string d = std::to_string(plan.head_dimension);
  const std::string sequence = std::to_string(c.sequence_length);
  for (std::size_t k = 0; k < key_blocks; ++k) {
    // The first block is Initial and the last Final, with Middle between; a lone block is Single.
    // Three blocks give Initial, Middle, Final.
    const auto role =
        k == 0 ? (key_blocks == 1 ? kernels::MergeRole::Single : kernels::MergeRole::Initial)
               : (k + 1 == key_blocks ? kernels::MergeRole::Final : kernels::MergeRole::Middle);
    for (std::size_t t = 0; t < plan.tasks.size(); ++t) {
      const AttentionTaskPlacement& task = plan.tasks[t];
      // Key blocks are ordered by batch, then head, then block. With 2 heads and 3 blocks, batch
      // 1, head 1, block 1 is entry (2 × 1 + 1) × 3 + 1 = 10.
      const AttentionKeyValuePlacement& kv =
          plan.key_values[(std::size_t{c.attention_heads} * task.batch + task.head) * key_blocks +
                          k];
      SCOPED_TRACE(fmt::format("key block {}, task {}", k, t));
      // A block is Large only when it has the full block size; a shorter block, such as the last
      // one of an uneven split, takes the Small kernel.
      const bool large_query = task.query_rows == plan.query_block_rows;
      const bool large_key = kv.key_rows == plan.key_block_rows;
      const std::string b = std::to_string(task.batch);
      const std::string h = std::to_string(task.head);
      // Row ranges are end-exclusive: queries 7 to 13 are rows 7 through 12.
      const std::string place = fmt::format(
          "batch-{}-head-{}-queries-{}-{}-keys-{}-{}", task.batch, task.head, task.query_row_start,
          task.query_row_start + task.query_rows, kv.key_row_start, kv.key_row_start + kv.key_rows);
      // Softmax, PV and merge share this set of annotations and differ only in the label; QK
      // carries the shorter set checked below.
      const auto annotations = [&](const char* label) {
        return Metadata{{"batch", b},
                        {"causal", "false"},
                        {"head", h},
                        {"head_dimension", d},
                        {"key_row_start", std::to_string(kv.key_row_start)},
                        {"key_rows", std::to_string(kv.key_rows)},
                        {"label", label},
                        {"query_row_start", std::to_string(task.query_row_start)},
                        {"query_rows", std::to_string(task.query_rows)},
                        {"sequence_length", sequence}};
      };
      // Phase 5k is block k's exchange, so kind 0 to 3 selects QK, softmax, PV and merge. `at(t)`
      // throws rather than reading past a phase that has fewer commands than there are tasks.
      const auto command = [&](std::size_t kind) -> const KernelCommand& {
        return plan.schedule.phases[5 * k + 1 + kind].as_compute()->commands.at(t);
      };
      const std::string head_role = fmt::format("batch-{}-head-{}", task.batch, task.head);
      EXPECT_EQ(command(0).specialization.operation,
                kernels::format_kernel_name(kernels::AttentionQkInit{size(large_query)}));
      EXPECT_EQ(command(0).specialization.role, "attention-qk-" + place);
      EXPECT_EQ(command(0).metadata, (Metadata{{"batch", b},
                                               {"head", h},
                                               {"key_rows", std::to_string(kv.key_rows)},
                                               {"label", "FlashAttention QK AMP"},
                                               {"query_rows", std::to_string(task.query_rows)}}));
      EXPECT_EQ(command(1).specialization.operation,
                kernels::format_kernel_name(
                    kernels::AttentionSoftmax{size(large_query), size(large_key)}));
      EXPECT_EQ(command(1).specialization.role, "attention-softmax-" + place);
      EXPECT_EQ(command(1).metadata, annotations("FlashAttention block softmax"));
      EXPECT_EQ(command(2).specialization.operation,
                kernels::format_kernel_name(kernels::AttentionPvInit{size(large_query)}));
      // PV and merge roles name only batch and head, not rows, so every query and key block of a
      // head gives the same role text.
      EXPECT_EQ(command(2).specialization.role, "attention-pv-" + head_role);
      EXPECT_EQ(command(2).metadata, annotations("FlashAttention PV AMP"));
      EXPECT_EQ(command(3).specialization.operation,
                kernels::format_kernel_name(kernels::AttentionMerge{size(large_query), role}));
      EXPECT_EQ(command(3).specialization.role, "attention-merge-" + head_role);
      EXPECT_EQ(command(3).metadata, annotations("FlashAttention FP32 block merge"));
    }
  }
  // The last phase finalises: one command per task, with the task's batch, head and query rows in
  // its role.
  for (std::size_t t = 0; t < plan.tasks.size(); ++t) {
    const AttentionTaskPlacement& task = plan.tasks[t];
    const KernelCommand& finalise = plan.schedule.phases.back().as_compute()->commands.at(t);
    EXPECT_EQ(finalise.specialization.role,
              fmt::format("batch-{}-head-{}-queries-{}-{}", task.batch, task.head,
                          task.query_row_start, task.query_row_start + task.query_rows));
    EXPECT_EQ(finalise.metadata,
              (Metadata{{"batch", std::to_string(task.batch)},
                        {"head", std::to_string(task.head)},
                        {"label", "Attention FP16 output"},
                        {"query_row_start", std::to_string(task.query_row_start)},
                        {"query_rows", std::to_string(task.query_rows)}}));
  }
}

// The structure every plan has, whatever its blocking.
void expect_plan_invariants(const FlashAttentionConfig& c, const FlashAttentionPlan& plan) {
  const std::uint16_t lq =
      c.query_sequence_length != 0 ? c.query_sequence_length : c.sequence_length;
  // Ceiling division: 40 keys in blocks of 16 make 3 blocks.
  const std::size_t key_blocks =
      (c.sequence_length + plan.key_block_rows - 1) / plan.key_block_rows;
  EXPECT_THAT(strict_violations(plan.schedule), IsEmpty());
  // Five phases per key block plus the finalising phase.
  EXPECT_EQ(plan.schedule.phases.size(), 5 * key_blocks + 1);
  EXPECT_EQ(plan.key_values.size(), std::size_t{c.batch_size} * c.attention_heads * key_blocks);
  // Tasks: task t on tile t; query rows of each head tile [0, Lq) in order.
  std::map<std::pair<int, int>, std::uint32_t> next_row;
  // Each task is on the tile of its own index, and each head's tasks must appear in row order,
  // each starting where the one before ended, so gaps, overlaps and reordering all fail.
  for (std::size_t t = 0; t < plan.tasks.size(); ++t) {
    const AttentionTaskPlacement& task = plan.tasks[t];
    EXPECT_EQ(task.tile, t);
    // Every tile's score block starts at the base of interleaved memory, which is why the peak
    // scan below skips that address.
    EXPECT_EQ(task.scores_address, VORN21_INTERLEAVED_MEMORY_BASE);
    std::uint32_t& row = next_row[{task.batch, task.head}];
    EXPECT_EQ(task.query_row_start, row);
    EXPECT_LE(task.query_rows, plan.query_block_rows);
    row += task.query_rows;
    // The score block holds the scores and the weighted values.
    const Allocation* scores = home_of(plan.schedule, task.scores);
    ASSERT_NE(scores, nullptr);
    // PV writes its result back into the score block, so the block must hold both query_rows ×
    // padded_head_dimension and query_rows × key_block_columns FP16 values.
    EXPECT_GE(scores->size, std::uint32_t{task.query_rows} * plan.padded_head_dimension * 2);
    EXPECT_GE(scores->size, std::uint32_t{task.query_rows} * plan.key_block_columns * 2);
    EXPECT_LE(scores->address + scores->size, VORN21_INTERLEAVED_MEMORY_LIMIT);
  }
  // Every head must reach exactly Lq query rows, which with the start check above means its rows
  // are covered once each.
  for (const auto& [head, rows] : next_row)
    EXPECT_EQ(rows, lq);
  std::map<std::pair<int, int>, std::uint32_t> next_key;
  // Key blocks of each head also run contiguously from row 0 up to the sequence length.
  for (const AttentionKeyValuePlacement& kv : plan.key_values) {
    std::uint32_t& row = next_key[{kv.batch, kv.head}];
    EXPECT_EQ(kv.key_row_start, row);
    row += kv.key_rows;
    // A transfer limit counted in 4-byte words; each K or V matrix must fit a single transfer.
    EXPECT_LE(kv.matrix_size, exchange::MAX_TRANSFER_WORDS * 4);
    // Every matrix is sized for the full key_block_columns whatever its own key_rows, so short
    // trailing blocks take as much room as full ones.
    EXPECT_EQ(kv.matrix_size,
              std::uint32_t{plan.key_block_columns} * plan.padded_head_dimension * 2);
  }
  for (const auto& [head, rows] : next_key)
    EXPECT_EQ(rows, c.sequence_length);
  // Every buffer the planner packs lies in the data range; peak memory is
  // the highest packed end on each tile.
  std::map<std::uint16_t, std::uint32_t> peak;
  // Only home allocations outside the score block are counted. The peak must equal `peak_sram`
  // exactly, so a tile missing from either map fails as well.
  for (const Allocation& a : plan.schedule.allocations) {
    if (!a.kind.is_home() || a.address == VORN21_INTERLEAVED_MEMORY_BASE)
      continue;
    EXPECT_GE(a.address, c.data_base);
    EXPECT_LE(a.address + a.size, c.data_limit);
    peak[a.tile] = std::max(peak[a.tile], a.address + a.size - c.data_base);
  }
  EXPECT_EQ(plan.schedule.peak_sram, peak);
  // Command text is checked here as well, so every test that calls this also checks its commands.
  expect_command_text(c, plan);
}

TEST(FlashAttention, BatchOfEightChoosesTwentyFourRowQueryBlocks) {
  const FlashAttentionConfig c = flash_config(8, 256, 1024, 16, 1472);
  const auto plan = plan_flash_attention(c);
  ASSERT_THAT(plan, Succeeded());
  // 23 rows would need 8 × 16 × 12 = 1536 tasks.
  EXPECT_EQ(plan->query_block_rows, 24);
  // 256 rows in 24-row blocks make 11 blocks per head, and 8 × 16 heads × 11 = 1408 tasks, which
  // fits 1472 tiles.
  EXPECT_EQ(plan->tasks.size(), 1408u);
  EXPECT_EQ(plan->tasks.size() / (8 * 16), 11u);
  expect_plan_invariants(c, *plan);
  const auto lowered = lower_tile_programs(plan->schedule, exchange::Topology::k720());
  ASSERT_THAT(lowered, Succeeded());
  // Lowering gives one program per tile, including the 64 tiles that have no task.
  EXPECT_EQ(lowered->size(), 1472u);
}

TEST(FlashAttention, HeadDimensionSeventyTwoStreamsNinetySixRowKeyBlocks) {
  // Hidden 1152 over 16 heads gives head dimension 72, padded to 80.
  const FlashAttentionConfig c = flash_config(1, 1024, 1152, 16, 1472);
  const auto plan = plan_flash_attention(c);
  ASSERT_THAT(plan, Succeeded());
  EXPECT_EQ(plan->head_dimension, 72);
  EXPECT_EQ(plan->padded_head_dimension, 80);
  // 1024 query rows in 12-row blocks make 86 blocks and 16 × 86 = 1376 tasks; 11-row blocks would
  // make 94 per head, 1504 tasks, more than 1472 tiles.
  EXPECT_EQ(plan->query_block_rows, 12);
  EXPECT_EQ(plan->tasks.size(), 16u * 86);
  // 1024 keys in 96-row blocks make 11 blocks per head, as the next line counts.
  EXPECT_EQ(plan->key_block_rows, 96);
  EXPECT_EQ(plan->key_values.size(), 16u * 11);
  expect_plan_invariants(c, *plan);
  // A pair is larger than one transfer, each matrix is not.
  for (const AttentionKeyValuePlacement& kv : plan->key_values) {
    // 96 × 80 × 2 = 15360 bytes per matrix.
    EXPECT_EQ(kv.matrix_size, 15360u);
    EXPECT_GT(2 * kv.matrix_size, exchange::MAX_TRANSFER_WORDS * 4);
  }
  // One more key row per block would not fit one transfer.
  auto wider = c;
  wider.key_block_rows = 97;
  EXPECT_THAT(plan_flash_attention(wider),
              FailedWith(CompileError::graph(
                  "attention key blocks may contain at most 96 rows for head dimension 72")));
  // No two key blocks of the same head share a tile: each of the 11 has its own owner.
  for (std::uint16_t head = 0; head < 16; ++head) {
    std::set<std::uint16_t> owners;
    for (const AttentionKeyValuePlacement& kv : plan->key_values) {
      if (kv.head == head) {
        EXPECT_TRUE(owners.insert(kv.tile).second) << "head " << head << " tile " << kv.tile;
      }
    }
    EXPECT_EQ(owners.size(), 11u);
  }
  EXPECT_THAT(lower_tile_programs(plan->schedule, exchange::Topology::k720()), Succeeded());
}

TEST(FlashAttention, OneTaskPerHeadStripesKeyBlocksOverTheMachine) {
  // Arguments: 729 keys, 16 heads, 12 query rows in one 12-row block, and 13-row key blocks on
  // 1472 tiles.
  const FlashAttentionConfig c = flash_config(1, 729, 1152, 16, 1472, 12, 13, 12);
  const auto plan = plan_flash_attention(c);
  ASSERT_THAT(plan, Succeeded());
  EXPECT_EQ(plan->tasks.size(), 16u);
  for (const AttentionTaskPlacement& task : plan->tasks)
    EXPECT_EQ(task.query_rows, 12);
  // 729 keys in 13-row blocks make 57 blocks per head (56 × 13 = 728 leaves one more row).
  ASSERT_EQ(plan->key_values.size(), 16u * 57);
  std::map<std::uint16_t, int> rows;
  std::set<std::uint16_t> owners;
  for (std::size_t i = 0; i < plan->key_values.size(); ++i) {
    const AttentionKeyValuePlacement& kv = plan->key_values[i];
    ++rows[kv.key_rows];
    // 16 × 57 = 912 blocks is less than 1472 tiles, so the modulo never wraps and every block gets
    // its own tile.
    EXPECT_EQ(kv.tile, i % 1472);  // 57 × head + block
    owners.insert(kv.tile);
  }
  // The 57 blocks are balanced rather than cut at 13: 729 = 57 × 12 + 45, so 45 blocks of 13 and
  // 12 of 12, which makes 12 × 12 + 45 × 13 = 729.
  EXPECT_EQ(rows, (std::map<std::uint16_t, int>{{12, 16 * 12}, {13, 16 * 45}}));
  EXPECT_EQ(owners.size(), 16u * 57);
  // 729 rows make the weighted values (12 × 80 FP16) larger than the scores
  // of a 16-column key block (12 × 16 FP16): the block holds both.
  EXPECT_EQ(home_of(plan->schedule, plan->tasks[0].scores)->size, 1920u);
  expect_plan_invariants(c, *plan);
  EXPECT_THAT(lower_tile_programs(plan->schedule, exchange::Topology::k720()), Succeeded());
}

TEST(FlashAttention, EncoderWidthsLowerOnK720) {
  for (std::uint16_t hidden : {std::uint16_t{768}, std::uint16_t{1024}, std::uint16_t{1152}}) {
    for (std::uint16_t batch : {std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{5}}) {
      // 128 rows in 16-row query blocks make 8 tasks per head; batch 5 gives 5 × 16 × 8 = 640
      // tasks.
      const FlashAttentionConfig c = flash_config(batch, 128, hidden, 16, 1472, 16);
      SCOPED_TRACE(debug_string(c));
      const auto plan = plan_flash_attention(c);
      ASSERT_THAT(plan, Succeeded());
      EXPECT_EQ(plan->head_dimension, hidden / 16);
      EXPECT_EQ(plan->tasks.size(), std::size_t{batch} * 16 * 8);
      expect_plan_invariants(c, *plan);
      if (batch != 2) {  // one lowering per width and task count is enough
        EXPECT_THAT(lower_tile_programs(plan->schedule, exchange::Topology::k720()), Succeeded());
      }
    }
  }
}

TEST(FlashAttention, KernelsNameSizeClassesAndMergeRoles) {
  using kernels::MergeRole;
  struct Case {
    std::uint16_t sequence;
    std::uint16_t key_block;
    std::vector<MergeRole> roles;
  };
  // Blocks per case: 32/16 = 2, 40/16 rounds up to 3, and 60/15 = 4.
  const Case cases[] = {
      {16, 16, {MergeRole::Single}},
      {20, 16, {MergeRole::Single}},  // clamped to 20 rows: one block
      {32, 16, {MergeRole::Initial, MergeRole::Final}},
      {40, 16, {MergeRole::Initial, MergeRole::Middle, MergeRole::Final}},
      {60, 15, {MergeRole::Initial, MergeRole::Middle, MergeRole::Middle, MergeRole::Final}},
  };
  for (const Case& k : cases) {
    // 13 query rows in blocks of 7: a large and a small query block.
    FlashAttentionConfig c = flash_config(1, k.sequence, 64, 2, 8, 7, k.key_block, 13);
    // A key block of 40 is larger than the 20 keys, so it is clamped and leaves one block.
    if (k.sequence == 20)
      c.key_block_rows = 40;
    SCOPED_TRACE(debug_string(c));
    const auto plan = plan_flash_attention(c);
    ASSERT_THAT(plan, Succeeded());
    expect_plan_invariants(c, *plan);
    ASSERT_EQ(plan->schedule.phases.size(), 5 * k.roles.size() + 1);
    for (std::size_t block = 0; block < k.roles.size(); ++block) {
      const auto& qk = plan->schedule.phases[5 * block + 1].as_compute()->commands;
      const auto& softmax = plan->schedule.phases[5 * block + 2].as_compute()->commands;
      const auto& pv = plan->schedule.phases[5 * block + 3].as_compute()->commands;
      const auto& merge = plan->schedule.phases[5 * block + 4].as_compute()->commands;
      // Two heads, each with a 7-row and a 6-row query block, make four tasks.
      ASSERT_EQ(merge.size(), 4u);
      for (std::size_t t = 0; t < 4; ++t) {
        const AttentionTaskPlacement& task = plan->tasks[t];
        const auto query =
            task.query_rows == 7 ? kernels::SizeClass::Large : kernels::SizeClass::Small;
        // With batch 1, the index of a head's key block reduces to head × blocks + block.
        const AttentionKeyValuePlacement& kv = plan->key_values[task.head * k.roles.size() + block];
        const auto key = kv.key_rows == plan->key_block_rows ? kernels::SizeClass::Large
                                                             : kernels::SizeClass::Small;
        EXPECT_EQ(qk[t].specialization.operation,
                  kernels::format_kernel_name(kernels::AttentionQkInit{query}));
        EXPECT_EQ(softmax[t].specialization.operation,
                  kernels::format_kernel_name(kernels::AttentionSoftmax{query, key}));
        EXPECT_EQ(pv[t].specialization.operation,
                  kernels::format_kernel_name(kernels::AttentionPvInit{query}));
        EXPECT_EQ(merge[t].specialization.operation,
                  kernels::format_kernel_name(kernels::AttentionMerge{query, k.roles[block]}));
      }
    }
  }
}

TEST(FlashAttention, CommandsCarryTheirShapesRolesAndAnnotations) {
  // Sequence 40 in key blocks of 16: blocks of 14, 13 and 13 rows.
  const FlashAttentionConfig c = flash_config(2, 40, 64, 2, 8, 7, 16, 13);
  const auto plan = plan_flash_attention(c);
  ASSERT_THAT(plan, Succeeded());
  EXPECT_EQ(plan->key_block_rows, 16);
  EXPECT_EQ(plan->key_block_columns, 16);
  EXPECT_EQ(plan->padded_head_dimension, 32);
  // Tasks run over batch, then head, then query block, so index 7 is the last: batch 1, head 1,
  // second query block.
  const AttentionTaskPlacement& task = plan->tasks[7];  // batch 1, head 1, rows 7..13
  ASSERT_EQ(task.batch, 1);
  ASSERT_EQ(task.head, 1);
  ASSERT_EQ(task.query_row_start, 7);
  ASSERT_EQ(task.query_rows, 6);
  // (2 heads × batch 1 + head 1) × 3 blocks + block 1 = entry 10.
  const AttentionKeyValuePlacement& kv = plan->key_values[(2 * 1 + 1) * 3 + 1];
  ASSERT_EQ(kv.key_row_start, 14);
  ASSERT_EQ(kv.key_rows, 13);
  // Phase 6 = 5 × 1 + 1 is the QK of key block 1; phases 7, 8 and 9 are its softmax, PV and merge.
  const auto& qk = plan->schedule.phases[6].as_compute()->commands[7];
  EXPECT_EQ(qk.tile, 7);
  EXPECT_EQ(qk.output, task.scores);
  EXPECT_EQ(qk.inputs, (SmallList<TensorId>{task.query, kv.key_tensor}));
  EXPECT_EQ(qk.specialization,
            (SpecializationKey{"attention_qk_init_small_rows",
                               {6, 32, 16},
                               6,
                               "attention-qk-batch-1-head-1-queries-7-13-keys-14-27",
                               8}));
  EXPECT_EQ(qk.metadata, (Metadata{{"batch", "1"},
                                   {"head", "1"},
                                   {"key_rows", "13"},
                                   {"label", "FlashAttention QK AMP"},
                                   {"query_rows", "6"}}));
  const auto& softmax = plan->schedule.phases[7].as_compute()->commands[7];
  // Softmax reads the score block twice and writes the weights; PV then writes its result back
  // over the scores.
  EXPECT_EQ(softmax.inputs, (SmallList<TensorId>{task.scores, task.scores}));
  EXPECT_EQ(softmax.output, task.weights);
  EXPECT_EQ(softmax.specialization,
            (SpecializationKey{"attention_softmax_small_query_small_key_f16",
                               {6, 13},
                               6,
                               "attention-softmax-batch-1-head-1-queries-7-13-keys-14-27",
                               8}));
  EXPECT_EQ(softmax.metadata, (Metadata{{"batch", "1"},
                                        {"causal", "false"},
                                        {"head", "1"},
                                        {"head_dimension", "32"},
                                        {"key_row_start", "14"},
                                        {"key_rows", "13"},
                                        {"label", "FlashAttention block softmax"},
                                        {"query_row_start", "7"},
                                        {"query_rows", "6"},
                                        {"sequence_length", "40"}}));
  const auto& pv = plan->schedule.phases[8].as_compute()->commands[7];
  EXPECT_EQ(pv.inputs, (SmallList<TensorId>{task.weights, kv.value_tensor}));
  EXPECT_EQ(pv.output, task.scores);
  EXPECT_EQ(pv.specialization,
            (SpecializationKey{
                "attention_pv_init_small_rows", {6, 16, 32}, 6, "attention-pv-batch-1-head-1", 8}));
  EXPECT_EQ(pv.metadata.find("label"), "FlashAttention PV AMP");
  const auto& merge = plan->schedule.phases[9].as_compute()->commands[7];
  EXPECT_EQ(merge.inputs, (SmallList<TensorId>{task.scores, task.weights}));
  EXPECT_EQ(merge.output, task.accumulator);
  // Block 1 of 3 is neither first nor last, so the merge takes the middle-block kernel.
  EXPECT_EQ(merge.specialization, (SpecializationKey{"attention_merge_small_query_middle_block_f16",
                                                     {6, 32},
                                                     6,
                                                     "attention-merge-batch-1-head-1",
                                                     8}));
  EXPECT_EQ(merge.metadata.find("label"), "FlashAttention FP32 block merge");
  EXPECT_EQ(merge.metadata.size(), 10u);
  // Phase 15 = 5 × 3 is the finalising phase after three key blocks; it reads the accumulator and
  // the task's query.
  const auto& finalise = plan->schedule.phases[15].as_compute()->commands[7];
  EXPECT_EQ(finalise.inputs, (SmallList<TensorId>{task.accumulator, task.query}));
  EXPECT_EQ(finalise.output, task.output);
  EXPECT_EQ(finalise.arguments, (SmallList<std::uint32_t>{96}));
  EXPECT_EQ(
      finalise.specialization,
      (SpecializationKey{"attention_f32_to_f16", {6, 32}, 6, "batch-1-head-1-queries-7-13", 8}));
  EXPECT_EQ(finalise.metadata, (Metadata{{"batch", "1"},
                                         {"head", "1"},
                                         {"label", "Attention FP16 output"},
                                         {"query_row_start", "7"},
                                         {"query_rows", "6"}}));
  // Tensors: five per task in task order, then key and value per block.
  EXPECT_EQ(task.query, TensorId{35});
  EXPECT_EQ(plan->key_values.front().key_tensor, TensorId{40});
  // Key/value pairs follow from 40 in entry order, so entry 10 has key 40 + 20 and value 40 + 21.
  EXPECT_EQ(kv.value_tensor, TensorId{40 + 2 * 10 + 1});
}

TEST(FlashAttention, StagesRemoteBlocksAndKeepsTheOutputResident) {
  // 12 query rows in 6-row blocks give 4 tasks across 2 heads; 48 keys in 16-row blocks give 3
  // blocks.
  const FlashAttentionConfig c = flash_config(1, 48, 64, 2, 8, 6, 16, 12);
  const auto plan = plan_flash_attention(c);
  ASSERT_THAT(plan, Succeeded());
  const std::size_t final_phase = plan->schedule.phases.size();
  for (std::size_t block = 0; block < 3; ++block) {
    const std::size_t e = 5 * block;
    const auto* exchange = plan->schedule.phases[e].as_exchange();
    ASSERT_NE(exchange, nullptr);
    for (const AttentionTaskPlacement& task : plan->tasks) {
      const AttentionKeyValuePlacement& kv = plan->key_values[task.head * 3 + block];
      // A task whose key block is on its own tile receives nothing; any other task gets exactly
      // two transfers from the owner, key and value, each of the matrix size.
      const bool remote = kv.tile != task.tile;
      std::size_t sent = 0;
      for (const Transfer& t : exchange->transfers)
        if (t.destination_tile == task.tile) {
          ++sent;
          EXPECT_EQ(t.source_tile, kv.tile);
          EXPECT_EQ(t.bytes, kv.matrix_size);
        }
      EXPECT_EQ(sent, remote ? 2u : 0u);
      if (!remote)
        continue;
      std::size_t staged = 0;
      // Received copies live in the exchange window for this exchange phase only: key first, value
      // right after it.
      for (const Allocation& a : plan->schedule.allocations) {
        if (a.kind != AllocationKind::exchange_staging(e) || a.tile != task.tile)
          continue;
        ++staged;
        if (a.tensor == kv.key_tensor) {
          EXPECT_EQ(a.address, VORN21_EXCHANGE_WINDOW_BASE);
          // The key is read only by the QK phase, e + 1; the value lasts until PV in e + 3, so
          // they must not share space in the window.
          EXPECT_EQ(a.live_until, e + 1);  // read by the scores
        } else {
          EXPECT_EQ(a.tensor, kv.value_tensor);
          EXPECT_EQ(a.address, VORN21_EXCHANGE_WINDOW_BASE + kv.matrix_size);
          EXPECT_EQ(a.live_until, e + 3);  // read by the weighted values
        }
      }
      EXPECT_EQ(staged, 2u);
    }
  }
  for (const AttentionTaskPlacement& task : plan->tasks) {
    const Allocation* output = home_of(plan->schedule, task.output);
    // `final_phase` is the phase count, so the output's home begins in the last phase and is kept
    // to the end; the query lasts through finalisation because that phase reads it.
    EXPECT_EQ(output->live_from, final_phase - 1);
    EXPECT_EQ(output->live_until, LIVE_TO_END);
    EXPECT_EQ(home_of(plan->schedule, task.query)->live_until, final_phase);
  }
}

TEST(FlashAttention, RandomConfigurationsGiveSoundPlans) {
  std::mt19937 rng(20261213);
  auto pick = [&](int lo, int hi) {
    return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(lo, hi)(rng));
  };
  int planned = 0;
  for (int i = 0; i < 150; ++i) {
    const std::uint16_t heads = pick(1, 4);
    // The hidden size is heads × an even number, so each head dimension is even; block sizes are
    // left automatic half of the time.
    FlashAttentionConfig c = flash_config(
        pick(1, 3), pick(1, 200), static_cast<std::uint16_t>(heads * 2 * pick(1, 60)), heads,
        pick(1, 40), pick(0, 1) ? 0 : pick(1, 80), pick(0, 1) ? 0 : pick(1, 120));
    if (pick(0, 2) == 0)
      c.query_sequence_length = pick(6, 90);
    SCOPED_TRACE(debug_string(c));
    const auto plan = plan_flash_attention(c);
    // Refusals may come from tile count or memory, but never from the exchange.
    if (!plan.has_value()) {
      // Too few tiles, or more data than a tile holds.
      EXPECT_EQ(plan.error().as<CompileError::Exchange>(), nullptr) << debug_string(plan.error());
      continue;
    }
    ++planned;
    expect_plan_invariants(c, *plan);
    // Automatic query blocking is the finest blocking of at least 6 rows
    // that fits the tiles.
    const std::uint16_t lq =
        c.query_sequence_length != 0 ? c.query_sequence_length : c.sequence_length;
    const std::size_t head_count = std::size_t{c.batch_size} * heads;
    // If a query block one row smaller needed no more tasks than tiles, the planner should have
    // chosen it. For example, test 491's 23-row blocks need 1536 tasks on 1472 tiles.
    if (c.query_block_rows == 0 && plan->query_block_rows > std::min<std::uint16_t>(6, lq)) {
      const std::uint16_t finer = plan->query_block_rows - 1;
      EXPECT_GT(head_count * ((lq + finer - 1) / finer), c.tile_count);
    }
  }
  EXPECT_GT(planned, 40);
}

TEST(FlashAttention, HelpersFollowTheirRules) {
  for (const int total_value : {0, 1, 17, 729}) {
    const auto total = static_cast<std::uint16_t>(total_value);
    for (const int parts_value : {1, 3, 16, 57}) {
      const auto parts = static_cast<std::uint16_t>(parts_value);
      std::uint32_t next = 0;
      for (std::uint16_t i = 0; i < parts; ++i) {
        // The first total % parts parts get one extra row: 17 over 3 gives 6, 6, 5. With 0 rows,
        // or 1 row over 16 parts, the remaining parts have zero rows but still follow on.
        const auto [start, rows] = planning::balanced_part(total, parts, i);
        EXPECT_EQ(start, next);
        EXPECT_EQ(rows, total / parts + (i < total % parts ? 1 : 0));
        next += rows;
      }
      EXPECT_EQ(next, total);
    }
  }
  EXPECT_EQ(select_key_block_rows(1024, 96), 96);
  EXPECT_EQ(select_key_block_rows(256, 128), 128);
  // 17 keys: one block of 17 rows (32 padded + 16) beats two of 16 and 1.
  EXPECT_EQ(select_key_block_rows(17, 17), 17);
  // Ties on storage go to the larger block: 16 rows for 16 keys, not fewer.
  EXPECT_EQ(select_key_block_rows(16, 16), 16);
  // 13 key rows are stored as 16, so a block takes 16 × 80 × 2 bytes.
  EXPECT_EQ(key_value_block_bytes(13, 80), 16u * 80 * 2);
  // 96 rows × 80 columns × 2 bytes, the matrix size that test 505 sees.
  EXPECT_EQ(matrix_storage_bytes(96, 80), 15360u);
}

TEST(FlashAttention, QueryRowsAndQueryBlocks) {
  // Query sequences of 1 to 5 rows are rejected; 0 means the key sequence,
  // even when that is shorter than 6.
  for (std::uint16_t rows = 1; rows <= 5; ++rows)
    EXPECT_THAT(plan_flash_attention(flash_config(1, 32, 64, 2, 8, 0, 0, rows)),
                FailedWith(CompileError::graph("flash attention requires non-zero dimensions, "
                                               "integral heads, and aligned memory")));
  const auto short_sequence = plan_flash_attention(flash_config(1, 4, 64, 2, 8));
  ASSERT_THAT(short_sequence, Succeeded());
  EXPECT_EQ(short_sequence->query_block_rows, 4);
  // Sequence 4 with query length 0: one 4-row task for each of the 2 heads.
  EXPECT_EQ(short_sequence->tasks.size(), 2u);
  // An explicit query block beyond the query rows is clamped like a chosen one.
  const auto clamped = plan_flash_attention(flash_config(1, 17, 64, 2, 8, 100));
  ASSERT_THAT(clamped, Succeeded());
  EXPECT_EQ(clamped->query_block_rows, 17);
  EXPECT_EQ(clamped->schedule.phases[1].as_compute()->commands[0].specialization.operation,
            "attention_qk_init_large_rows");
}

TEST(FlashAttention, RejectsWhatItCannotPlan) {
  const std::string invalid =
      "flash attention requires non-zero dimensions, integral heads, and aligned memory";
  // Copies the good configuration, changes one thing, and returns the copy, so each case differs
  // from a valid plan in one respect.
  auto with = [](FlashAttentionConfig c, auto change) {
    change(c);
    return c;
  };
  // Valid on its own: 32 rows, 2 heads of 32 columns, 8 tiles.
  const FlashAttentionConfig good = flash_config(1, 32, 64, 2, 8);
  struct Case {
    FlashAttentionConfig config;
    CompileError error;
  };
  const Case cases[] = {
      {with(good, [](auto& c) { c.batch_size = 0; }), CompileError::graph(invalid)},
      {with(good, [](auto& c) { c.sequence_length = 0; }), CompileError::graph(invalid)},
      {with(good, [](auto& c) { c.hidden_size = 0; }), CompileError::graph(invalid)},
      {with(good, [](auto& c) { c.attention_heads = 0; }), CompileError::graph(invalid)},
      {with(good, [](auto& c) { c.tile_count = 0; }), CompileError::graph(invalid)},
      {with(good, [](auto& c) { c.attention_heads = 3; }), CompileError::graph(invalid)},
      {with(good, [](auto& c) { c.data_base = c.data_limit; }), CompileError::graph(invalid)},
      {with(good, [](auto& c) { c.data_base = 0xa0004; }), CompileError::graph(invalid)},
      // The data range may cover neither the score blocks nor received copies.
      {with(good, [](auto& c) { c.data_base = 0x7ff00; }),
       CompileError::graph("flash attention data range overlaps the exchange window or the "
                           "interleaved score memory")},
      {with(good,
            [](auto& c) {
              // A range that lies below the default base but still overlaps one of those regions.
              c.data_base = 0x40000;
              c.data_limit = 0x50008;
            }),
       CompileError::graph("flash attention data range overlaps the exchange window or the "
                           "interleaved score memory")},
      {with(good, [](auto& c) { c.hidden_size = 66; }),
       CompileError::graph("FP16 attention finalization requires an even head dimension")},
      {with(good,
            [](auto& c) {
              // Padding a 65522-column head overflows, as the message says.
              c.hidden_size = 65522;
              c.attention_heads = 1;
            }),
       CompileError::graph("attention padded head dimension overflow")},
      {with(good, [](auto& c) { c.tile_count = 1; }),
       CompileError::graph("attention needs at least 2 tiles, one for each batch/head")},
      {with(good, [](auto& c) { c.query_block_rows = 7; }),
       CompileError::graph("attention needs 10 query tasks but only 8 tiles are available; "
                           "increase query_block_rows")},
      {with(good,
            [](auto& c) {
              // A head dimension of 520 that is padded to 528.
              c.hidden_size = 1040;  // padded 528 × 16 rows × 2 bytes > one transfer
              c.attention_heads = 2;
            }),
       CompileError::graph("one attention key row exceeds the exchange limit")},
      // Hidden 64 / 2 heads: 16592 / (32 × 32) = 16 groups, 256 rows, capped at 32.
      {with(good,
            [](auto& c) {
              // The 257-row key block is larger than the 256-row limit and is refused; the
              // sequence of 300 keeps the clamp seen in the 20-key case out of play.
              c.sequence_length = 300;
              c.key_block_rows = 257;
            }),
       CompileError::graph("attention key blocks may contain at most 256 rows for head "
                           "dimension 32")},
      // 40 query rows × 512 padded columns × 2 bytes exceed the 32 KiB block.
      {with(good,
            [](auto& c) {
              c.hidden_size = 512;
              // One head of 512 columns on one tile: a single 40-row task, whose score block is
              // too large.
              c.attention_heads = 1;
              c.sequence_length = 40;
              c.tile_count = 1;
            }),
       CompileError::memory_on(0, "attention score block for tile 0 exceeds interleaved SRAM",
                               std::nullopt)},
      {with(good, [](auto& c) { c.data_limit = 0xa0100; }),
       CompileError::memory_on(0, "attention data exhausts tile 0: 0xa1a80 exceeds 0xa0100",
                               std::nullopt)},
      {with(good, [](auto& c) { c.data_limit = 0xe8100; }),
       CompileError::memory("flash attention data range extends past the tile's memory")},
  };
  // Every case must fail with exactly its error, kind and tile included.
  for (const Case& k : cases) {
    SCOPED_TRACE(debug_string(k.config));
    EXPECT_THAT(plan_flash_attention(k.config), FailedWith(k.error));
  }
  // A cursor that would pass 32 bits.
  FlashAttentionConfig top = good;
  // Base and limit near the top of the 32-bit range, so the allocation cursor would pass 2^32
  // before it could reach the limit check.
  top.data_base = 0xfffffff0;
  top.data_limit = 0xfffffff8;
  EXPECT_THAT(plan_flash_attention(top),
              FailedWith(CompileError::memory("attention allocation overflow")));
}

}  // namespace
}  // namespace vorn
