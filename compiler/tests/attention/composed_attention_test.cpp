// Whole compositions around the attention planner, at schedule level: where
// the Q, K, V and layer-input shards lie, what the appended steps return, that
// the result verifies and lowers, that it is a pure function of its
// configuration, and its errors. The emulator's tests run these schedules
// against host references.
#include "vorn/attention/composed_attention.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <vector>

#include "vorn/attention/attention_composition.hpp"
#include "vorn/common/machine.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/memory/policy.hpp"
#include "vorn/rowwise/layer_norm.hpp"
#include "vorn/schedule/verify.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn {
namespace {

using testing::FailedWith;
using ::testing::IsEmpty;
using testing::Succeeded;

FlashAttentionConfig composed_config(std::uint16_t batch, std::uint16_t query_sequence,
                                     std::uint16_t sequence, std::uint16_t hidden,
                                     std::uint16_t heads, std::uint16_t query_block,
                                     std::uint16_t key_block, std::uint16_t tiles) {
  return FlashAttentionConfig{batch,       query_sequence, sequence, hidden,  heads,
                              query_block, key_block,      tiles,    0xa0000, 0xe8000};
}

const std::uint32_t EPSILON = std::bit_cast<std::uint32_t>(1e-5f);

// Compositions of several shapes: panels straddled by heads, several key
// blocks, owners receiving two key blocks of a head, one key block, and
// more shards than tiles so that they wrap around.
const FlashAttentionConfig CASES[] = {
    composed_config(1, 0, 17, 88, 4, 0, 0, 32),   composed_config(1, 0, 40, 144, 2, 0, 16, 32),
    composed_config(1, 12, 48, 64, 2, 0, 12, 16), composed_config(1, 0, 30, 64, 4, 0, 0, 64),
    composed_config(1, 0, 40, 64, 2, 0, 8, 12),
};

// The rows `shards` cover, each shard starting where the one before ended,
// or -1 when they leave a gap or overlap.
int contiguous_rows(const std::vector<RowShardPlacement>& shards) {
  int rows = 0;
  for (const RowShardPlacement& s : shards) {
    if (s.row_start != rows)
      return -1;
    rows += s.rows;
  }
  return rows;
}

// The home allocation of `shard`'s tensor on its tile, or nothing.
const Allocation* home_of(const Schedule& schedule, const RowShardPlacement& shard) {
  for (const Allocation& a : schedule.allocations)
    if (a.tensor == shard.tensor && a.tile == shard.tile && a.kind.is_home())
      return &a;
  return nullptr;
}

// Pairs of the shards of `lists` that share bytes of a tile. (The pack steps'
// aliases nest inside the shards, so only the shards themselves are compared.)
std::vector<std::string> overlapping(
    std::initializer_list<const std::vector<RowShardPlacement>*> lists) {
  std::vector<RowShardPlacement> all;
  for (const auto* list : lists)
    all.insert(all.end(), list->begin(), list->end());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      const RowShardPlacement& a = all[i];
      const RowShardPlacement& b = all[j];
      if (a.tile == b.tile && a.address < b.address + row_shard_bytes(b) &&
          b.address < a.address + row_shard_bytes(a))
        out.push_back(debug_string(a) + " and " + debug_string(b));
    }
  }
  return out;
}

TEST(ComposeAttention, ShardsFollowThePlannersBlockingAndStayResident) {
  for (const FlashAttentionConfig& c : CASES) {
    SCOPED_TRACE(debug_string(c));
    const auto blocking = plan_flash_attention(c);
    ASSERT_THAT(blocking, Succeeded());
    const auto composed = compose_attention(c);
    ASSERT_THAT(composed, Succeeded());
    const int lq = c.query_sequence_length != 0 ? c.query_sequence_length : c.sequence_length;
    const std::size_t query_parts =
        (lq + blocking->query_block_rows - 1) / std::size_t{blocking->query_block_rows};
    const std::size_t key_parts =
        (c.sequence_length + blocking->key_block_rows - 1) / std::size_t{blocking->key_block_rows};
    ASSERT_EQ(composed->query.size(), query_parts);
    ASSERT_EQ(composed->key.size(), key_parts);
    ASSERT_EQ(composed->value.size(), key_parts);
    EXPECT_EQ(contiguous_rows(composed->query), lq);
    EXPECT_EQ(contiguous_rows(composed->key), c.sequence_length);
    EXPECT_EQ(contiguous_rows(composed->value), c.sequence_length);
    for (std::size_t i = 0; i < key_parts; ++i) {
      EXPECT_EQ(composed->key[i].row_start, composed->value[i].row_start) << "K and V cut alike";
      EXPECT_EQ(composed->key[i].rows, composed->value[i].rows);
    }

    // Q, then K, then V on consecutive tiles, numbered in that order, each a
    // resident home of exactly its bytes in ordinary low memory.
    std::size_t next = 0;
    std::size_t position = 0;
    for (const auto* list : {&composed->query, &composed->key, &composed->value}) {
      std::uint16_t smallest = 0xffff;
      std::uint16_t largest = 0;
      for (const RowShardPlacement& s : *list) {
        smallest = std::min(smallest, s.rows);
        largest = std::max(largest, s.rows);
        EXPECT_EQ(s.tile, position++ % c.tile_count);
        EXPECT_EQ(s.tensor, TensorId{next++});
        EXPECT_EQ(s.columns, c.hidden_size);
        EXPECT_EQ(s.address % 32, 0u);
        EXPECT_GE(s.address, VORN21_ORDINARY_LOW_MEMORY_BASE);
        EXPECT_LE(s.address + row_shard_bytes(s), VORN21_ORDINARY_LOW_MEMORY_LIMIT);
        const Allocation* home = home_of(composed->schedule, s);
        ASSERT_NE(home, nullptr) << debug_string(s);
        EXPECT_EQ(home->address, s.address);
        EXPECT_EQ(home->size, row_shard_bytes(s));
        EXPECT_EQ(home->live_from, 0u);
        EXPECT_EQ(home->live_until, LIVE_TO_END);
      }
      EXPECT_LE(largest - smallest, 1) << "balanced parts";
    }
    EXPECT_THAT(overlapping({&composed->query, &composed->key, &composed->value}), IsEmpty());

    // The gathered rows: all of them, every head, in the data range.
    EXPECT_EQ(contiguous_rows(composed->output), lq);
    for (const RowShardPlacement& s : composed->output) {
      EXPECT_EQ(s.columns, c.hidden_size);
      EXPECT_GE(s.address, c.data_base);
      EXPECT_LE(s.address + row_shard_bytes(s), c.data_limit);
    }
    EXPECT_TRUE(composed->plan.schedule.phases.empty()) << "the plan lives in the composition";
    EXPECT_EQ(composed->plan.tasks.size(), blocking->tasks.size());
    EXPECT_EQ(composed->schedule.tile_count, c.tile_count);
    // Pack steps name heads by aliases inside their shards: the verifier's
    // default options admit those views.
    EXPECT_THAT(verify_schedule(composed->schedule), IsEmpty());
    EXPECT_THAT(lower_tile_programs(composed->schedule, exchange::Topology::k720()), Succeeded());
    EXPECT_EQ(compose_attention(c), composed) << "a pure function of the configuration";
  }
}

TEST(ComposeAttentionBlock, LayerInputSitsBesideTheShardsAndTheNormEndsTheSchedule) {
  for (const FlashAttentionConfig& c : CASES) {
    if (c.hidden_size % 16 != 0)
      continue;
    SCOPED_TRACE(debug_string(c));
    const auto composed = compose_attention(c);
    ASSERT_THAT(composed, Succeeded());
    const auto block = compose_attention_block(c, EPSILON);
    ASSERT_THAT(block, Succeeded());
    const Schedule& schedule = block->attention.schedule;
    // The attention part is the composition's own, placements unchanged.
    EXPECT_EQ(block->attention.plan, composed->plan);
    EXPECT_EQ(block->attention.query, composed->query);
    EXPECT_EQ(block->attention.output, composed->output);
    for (std::size_t i = 0; i < composed->schedule.phases.size(); ++i)
      EXPECT_EQ(schedule.phases[i], composed->schedule.phases[i]) << "phase " << i;

    std::size_t largest_tensor = 0;
    for (const Allocation& a : composed->schedule.allocations)
      largest_tensor = std::max(largest_tensor, a.tensor.value);
    ASSERT_EQ(block->input.size(), composed->output.size());
    for (std::size_t i = 0; i < block->input.size(); ++i) {
      const RowShardPlacement& in = block->input[i];
      const RowShardPlacement& out = composed->output[i];
      EXPECT_EQ(in.tile, (out.tile + 1) % c.tile_count);
      EXPECT_EQ(in.row_start, out.row_start);
      EXPECT_EQ(in.rows, out.rows);
      EXPECT_EQ(in.columns, out.columns);
      EXPECT_EQ(in.tensor, TensorId{largest_tensor + 1 + i});
      EXPECT_EQ(in.address % 32, 0u);
      EXPECT_GE(in.address, VORN21_ORDINARY_LOW_MEMORY_BASE);
      EXPECT_LE(in.address + row_shard_bytes(in), VORN21_ORDINARY_LOW_MEMORY_LIMIT);
      const Allocation* home = home_of(schedule, in);
      ASSERT_NE(home, nullptr);
      EXPECT_EQ(home->live_from, 0u);
      EXPECT_EQ(home->live_until, LIVE_TO_END);
    }
    const ComposedAttention& a = block->attention;
    EXPECT_THAT(overlapping({&a.query, &a.key, &a.value, &block->input}), IsEmpty());

    // The add, then the norm: one norm command per gathered shard, last.
    ASSERT_EQ(schedule.phases.size(), composed->schedule.phases.size() + 4);
    const auto* norm = schedule.phases.back().as_compute();
    ASSERT_NE(norm, nullptr);
    ASSERT_EQ(norm->commands.size(), block->output.size());
    for (const KernelCommand& command : norm->commands)
      EXPECT_EQ(command.specialization.operation, "layer_norm_affine_f16");
    EXPECT_EQ(contiguous_rows(block->output), contiguous_rows(composed->output));
    ASSERT_EQ(block->affine.size(), 2u);
    EXPECT_EQ(block->affine[0].columns, c.hidden_size);
    EXPECT_EQ(block->epsilon_q30, epsilon_q30(EPSILON));
    EXPECT_THAT(verify_schedule(schedule), IsEmpty());
    EXPECT_THAT(lower_tile_programs(schedule, exchange::Topology::k720()), Succeeded());
    EXPECT_EQ(compose_attention_block(c, EPSILON), block);
  }
}

TEST(ComposeAttention, RefusalsAreTheStepsOwnErrors) {
  // The planner's refusal comes first, unchanged.
  const FlashAttentionConfig two_tiles = composed_config(1, 0, 128, 256, 4, 0, 0, 2);
  const auto planner = plan_flash_attention(two_tiles);
  ASSERT_FALSE(planner.has_value());
  EXPECT_THAT(compose_attention(two_tiles), FailedWith(planner.error()));
  EXPECT_THAT(compose_attention_block(two_tiles, EPSILON), FailedWith(planner.error()));

  const CompileError one_batch = CompileError::graph(
      "row-sharded FlashAttention composition currently requires one batch and matching K/V "
      "shards");
  EXPECT_THAT(compose_attention(composed_config(2, 0, 16, 64, 2, 0, 0, 16)), FailedWith(one_batch));

  // Q, K and V shards of 512 FP16 columns wrap around eight tiles and
  // overfill tile 0's low memory, though the attention itself fits.
  const FlashAttentionConfig crowded = composed_config(1, 0, 256, 512, 4, 0, 0, 8);
  ASSERT_THAT(plan_flash_attention(crowded), Succeeded());
  EXPECT_THAT(compose_attention(crowded),
              FailedWith(CompileError::memory("attention row shards exhaust tile 0 low memory")));

  // The norm reads whole 16-column panels; the gather alone takes any width.
  const FlashAttentionConfig narrow = composed_config(1, 0, 17, 88, 4, 0, 0, 32);
  ASSERT_THAT(compose_attention(narrow), Succeeded());
  const CompileError norm = CompileError::graph(
      "appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon");
  EXPECT_THAT(compose_attention_block(narrow, EPSILON), FailedWith(norm));
  EXPECT_THAT(compose_attention_block(composed_config(1, 0, 17, 64, 4, 0, 0, 32), 0),
              FailedWith(norm));
}

// 729 rows of 8 heads of 22 columns: a head that starts inside a panel is
// packed as up to 48 columns, so the automatic key blocks of 243 rows (which
// fit one transfer as 32-column matrices) made a 23328-byte pack the
// composition refused. The automatic choice keeps to the pack's limit too,
// and composes and lowers like a blocking given by hand.
TEST(ComposeAttention, AutomaticKeyBlocksFitTheirPack) {
  for (const std::uint16_t key_block : {std::uint16_t{0}, std::uint16_t{160}}) {
    SCOPED_TRACE(key_block);
    const auto composed = compose_attention(composed_config(1, 0, 729, 176, 8, 0, key_block, 1472));
    ASSERT_THAT(composed, Succeeded());
    EXPECT_LE(std::uint32_t{composed->plan.key_block_rows} * 48 * 2, MAX_TRANSFER_BYTES);
    EXPECT_THAT(verify_schedule(composed->schedule), IsEmpty());
    EXPECT_THAT(lower_schedule(composed->schedule, exchange::Topology::k720()), Succeeded());
  }
}

// Random one-batch shapes against every blocking of the keys there is (a
// blocking is its number of key blocks): whenever one of them composes, the
// planner's automatic choice composes too, and what it composes verifies.
TEST(ComposeAttention, AutomaticBlockingComposesWheneverAnyBlockingDoes) {
  std::mt19937 rng(176);
  int composed = 0;
  for (int round = 0; round < 24; ++round) {
    const auto heads = static_cast<std::uint16_t>(1 + rng() % 8);
    const auto head_dimension = static_cast<std::uint16_t>(2 + 2 * (rng() % 40));
    const auto sequence = static_cast<std::uint16_t>(6 + rng() % 400);
    const auto tiles = static_cast<std::uint16_t>(heads + rng() % 120);
    FlashAttentionConfig c = composed_config(
        1, 0, sequence, static_cast<std::uint16_t>(heads * head_dimension), heads, 0, 0, tiles);
    SCOPED_TRACE(debug_string(c));
    const auto automatic = compose_attention(c);
    if (automatic) {
      ++composed;
      EXPECT_THAT(verify_schedule(automatic->schedule), IsEmpty());
      continue;
    }
    for (std::uint32_t blocks = 1; blocks <= sequence; ++blocks) {
      const auto rows = static_cast<std::uint16_t>((sequence + blocks - 1) / blocks);
      if ((sequence + rows - 1u) / rows != blocks)
        continue;  // no blocking of exactly this many blocks
      c.key_block_rows = rows;
      const auto given = compose_attention(c);
      EXPECT_FALSE(given.has_value())
          << "key blocks of " << rows << " rows compose where the automatic choice fails with "
          << automatic.error().display();
      if (given)
        break;
    }
  }
  EXPECT_GT(composed, 12);
}

}  // namespace
}  // namespace vorn
