/*
 * Tests how the blocked GEMM planner picks its row-block height. The first test fixes what each
 * GemmDataType reports. The next tests check the candidate heights: they rise strictly, each gives
 * its own shard count, the element width caps them, and infeasible or tiny products get an empty
 * list. A seeded random test rebuilds the candidate list by brute force and checks that the choice
 * has the least cost in a tuple model. The last test shows that the configuration-level chooser
 * returns the planner's own error for an unplannable configuration, and the cost model's height
 * otherwise.
 */
#include "vorn/gemm/row_block.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>

#include "gemm_test_support.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/gemm/blocked_gemm.hpp"
#include "vorn/support/debug.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn {
namespace {

using gemm_test::SIDES;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each case fixes the kernel name, the element and weight-element widths, whether weights are
// expanded, the weight scale and the debug rendering of one type value.
TEST(GemmDataTypeTest, PerTypeFacts) {
  struct Case {
    GemmDataType type;
    std::string_view kernel_name;
    std::uint32_t element_bytes;
    std::uint32_t weight_element_bytes;
    bool expands_weights;
    std::int8_t weight_scale;
    const char* debug;
  };
  const Case cases[] = {
      {GemmDataType::f16(), "gemm_f16", 2, 2, false, 0, "F16"},
      {GemmDataType::f16_f8_weights(-3), "gemm_f16", 2, 1, true, -3, "F16F8Weights { scale: -3 }"},
      {GemmDataType::f16_f8_weights(0), "gemm_f16", 2, 1, true, 0, "F16F8Weights { scale: 0 }"},
      {GemmDataType::f32(), "gemm_f32", 4, 4, false, 0, "F32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.type.kernel_name(), c.kernel_name);
    EXPECT_EQ(c.type.element_bytes(), c.element_bytes);
    EXPECT_EQ(c.type.weight_element_bytes(), c.weight_element_bytes);
    EXPECT_EQ(c.type.expands_weights(), c.expands_weights);
    EXPECT_EQ(c.type.weight_scale(), c.weight_scale);
    EXPECT_EQ(debug_string(c.type), c.debug);
  }
  // The whole type fits in two bytes. Equality compares the scale, and also the kind, since f16
  // and f16_f8_weights(0) both have scale 0 yet differ.
  EXPECT_EQ(sizeof(GemmDataType), 2u);
  EXPECT_NE(GemmDataType::f16_f8_weights(1), GemmDataType::f16_f8_weights(2));
  EXPECT_NE(GemmDataType::f16(), GemmDataType::f16_f8_weights(0));
}

// Every side runs with inner 32, column block 64 and 1472 tiles. Adjacent candidates must differ
// in div_ceil(d, height), so no two candidates describe the same shard layout.
TEST(RowBlockTest, SquareFp32CandidatesAreFeasibleAndLayoutDistinct) {
  for (const std::uint16_t d : SIDES) {
    SCOPED_TRACE(d);
    const auto candidates = gemm_row_block_candidates(d, 32, d, 64, 1472);
    ASSERT_FALSE(candidates.empty());
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      EXPECT_LT(candidates[i - 1], candidates[i]);
      EXPECT_NE(div_ceil<std::uint32_t>(d, candidates[i - 1]),
                div_ceil<std::uint32_t>(d, candidates[i]));
    }
    const auto chosen = choose_gemm_row_block(d, 32, d, 64, 1472);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_THAT(candidates, ::testing::Contains(*chosen));
  }
  // For 64 rows the shard counts are 5, 4, 3, 2 and 1. Height 12 is left out: div_ceil(64, 12) = 6
  // shards, and 64 / 6 = 10 rows is below the 12-row minimum. Height 14 is left out because it
  // also gives 5 shards, and 13 is the smaller height with that count.
  EXPECT_THAT(gemm_row_block_candidates(64, 32, 64, 64, 1472), ElementsAre(13, 16, 22, 32, 64));
}

TEST(RowBlockTest, ChoosesTheCheapestLayout) {
  struct Case {
    std::uint16_t side;
    GemmDataType type;
    std::uint16_t expected;  // why, in shards × column blocks and waves
  };
  const Case cases[] = {
      {64, GemmDataType::f32(), 13},     // 5 shards, one wave
      {1920, GemmDataType::f32(), 40},   // 48 × 30 = 1440 blocks, one wave
      {2304, GemmDataType::f32(), 19},   // 122 × 36 = 4392 blocks, three waves
      {2048, GemmDataType::f32(), 45},   // 46 × 32 = 1472 blocks, one full wave
      {4096, GemmDataType::f32(), 90},   // 46 × 64 = 2944 blocks, two full waves
      {4096, GemmDataType::f16(), 179},  // 23 × 64 = 1472 blocks, one full wave
  };
  // All cases share inner 32, column block 64 and 1472 tiles; only the side and the element type
  // change the choice.
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_string(c.type) + " " + std::to_string(c.side));
    EXPECT_EQ(choose_gemm_row_block_for(c.side, 32, c.side, 64, 1472, c.type), c.expected);
  }
  // FP32 never offers 179 rows: its accumulator would not fit.
  EXPECT_THAT(gemm_row_block_candidates(4096, 32, 4096, 64, 1472),
              ::testing::Not(::testing::Contains(179)));
}

TEST(RowBlockTest, ElementWidthCapsTheHeight) {
  // FP32: 16592 / 128 = 129 and 32768 / 256 = 128; the 2-byte types allow 256.
  EXPECT_EQ(gemm_row_block_candidates(256, 32, 256, 64, 1472).back(), 128);
  // With 2-byte elements the two caps are 16592 / 64 = 259 and 32768 / 128 = 256, so one shard of
  // all 256 rows is allowed.
  EXPECT_EQ(gemm_row_block_candidates_for(256, 32, 256, 64, 1472, GemmDataType::f16()).back(), 256);
  // FP8 weights still use 2-byte elements for the height cap, so the cap stays at 256 whatever the
  // scale.
  EXPECT_EQ(
      gemm_row_block_candidates_for(256, 32, 256, 64, 1472, GemmDataType::f16_f8_weights(5)).back(),
      256);
}

TEST(RowBlockTest, InfeasibleProductsHaveNoChoice) {
  using Args =
      std::tuple<std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t>;
  // Each zero case blanks exactly one of rows, inner, columns, block or tiles; all of them, like
  // the two named faults, give no candidates and no choice.
  const Args cases[] = {
      {65, 32, 65, 64, 1472},  // columns not a multiple of the column block
      {11, 32, 64, 64, 1472},  // fewer rows than one shard needs
      {0, 32, 64, 64, 1472},  {64, 0, 64, 64, 1472}, {64, 32, 0, 64, 1472},
      {64, 32, 64, 0, 1472},  {64, 32, 64, 64, 0},
  };
  for (const auto& [rows, inner, columns, block, tiles] : cases) {
    SCOPED_TRACE(::testing::Message()
                 << rows << " " << inner << " " << columns << " " << block << " " << tiles);
    EXPECT_THAT(gemm_row_block_candidates(rows, inner, columns, block, tiles), IsEmpty());
    EXPECT_EQ(choose_gemm_row_block(rows, inner, columns, block, tiles), std::nullopt);
  }
}

// Twelve is the smallest allowed height, so a 12-row product has exactly one candidate: a single
// shard.
TEST(RowBlockTest, SmallProductsKeepEveryShardAtTwelveRows) {
  EXPECT_THAT(gemm_row_block_candidates(12, 32, 64, 64, 1472), ElementsAre(12));
  // Two shards of 23 rows would hold 11 and 12: the first candidate is one shard.
  EXPECT_EQ(gemm_row_block_candidates(23, 32, 64, 64, 1472).front(), 23);
}

// Brute force over every height: each feasible height is represented by the
// smallest height with its shard count, and the choice has the least cost.
TEST(RowBlockTest, MatchesBruteForceOnRandomProducts) {
  // The fixed seed makes every trial reproducible from the traced parameters.
  std::mt19937 rng(20240611);
  const GemmDataType types[] = {GemmDataType::f16(), GemmDataType::f16_f8_weights(-1),
                                GemmDataType::f32()};
  // Columns are always a whole number of column blocks, so the divisibility rule never empties the
  // list; only the 12-row limit and the height cap can do that.
  for (int trial = 0; trial < 300; ++trial) {
    const auto rows = static_cast<std::uint16_t>(std::uniform_int_distribution<>(1, 3000)(rng));
    const auto block = static_cast<std::uint16_t>(std::uniform_int_distribution<>(1, 4)(rng) * 32);
    const auto columns =
        static_cast<std::uint16_t>(block * std::uniform_int_distribution<>(1, 40)(rng));
    const auto inner = static_cast<std::uint16_t>(std::uniform_int_distribution<>(1, 8)(rng) * 16);
    const auto tiles = static_cast<std::uint16_t>(std::uniform_int_distribution<>(1, 1472)(rng));
    const GemmDataType type = types[trial % 3];
    SCOPED_TRACE(::testing::Message() << rows << " " << inner << " " << columns << " " << block
                                      << " " << tiles << " " << debug_string(type));

    const std::uint32_t eb = type.element_bytes();
    // Example: FP32 with inner 128 and block 128 gives min(16592 / 512, 32768 / 512) = min(32, 64)
    // = 32 rows at most.
    const std::uint32_t cap = std::min(16592 / (eb * inner), 32768 / (eb * block));
    // Targets are tried in rising order and emplace keeps the first entry for each key, so every
    // shard count maps to the smallest height that produces it.
    std::map<std::uint32_t, std::uint32_t> smallest_by_shards;
    // Rows are at most 3000 and the cap is at most a few hundred, so scanning to 70000 sees every
    // feasible height.
    for (std::uint32_t target = 1; target <= 70000; ++target) {
      const std::uint32_t shards = div_ceil<std::uint32_t>(rows, target);
      // rows / shards is the floor share, the smallest shard of a balanced split, so every shard
      // keeps at least 12 rows.
      if (target >= 12 && target <= cap && rows / shards >= 12)
        smallest_by_shards.emplace(shards, target);
    }
    std::vector<std::uint16_t> expected;
    for (const auto& [shards, target] : smallest_by_shards)
      expected.push_back(static_cast<std::uint16_t>(target));
    // The map is ordered by shard count, which falls as height rises, so the list is sorted to
    // compare it in height order.
    std::sort(expected.begin(), expected.end());
    const auto candidates = gemm_row_block_candidates_for(rows, inner, columns, block, tiles, type);
    ASSERT_EQ(candidates, expected);

    const auto chosen = choose_gemm_row_block_for(rows, inner, columns, block, tiles, type);
    ASSERT_EQ(chosen.has_value(), !candidates.empty());
    if (!chosen)
      continue;
    // The tuple is compared lexicographically: waves times the tallest shard, then waves, then
    // idle tile slots in the last wave. For 64 rows, 64 columns, block 64 and 1472 tiles, height
    // 13 costs (13, 1, 1467) and height 64 costs (64, 1, 1471), so 13 wins.
    auto cost = [&](std::size_t target) {
      const std::size_t shards = div_ceil<std::size_t>(rows, target);
      const std::size_t blocks = shards * (columns / block);
      const std::size_t waves = div_ceil<std::size_t>(blocks, tiles);
      return std::tuple(waves * div_ceil<std::size_t>(rows, shards), waves, waves * tiles - blocks);
    };
    // Every candidate must cost at least as much as the choice, and among equal costs the choice
    // must be the smallest height.
    for (const std::uint16_t c : candidates) {
      EXPECT_LE(cost(*chosen), cost(c));
      if (cost(c) == cost(*chosen)) {
        EXPECT_LE(*chosen, c) << "ties go to the smallest height";
      }
    }
  }
}

// The row block left to the planner: a configuration no height can plan
// fails with what the planner says of it with any height (here one shard of
// all rows), not with "no row block fits"; one that can be planned gets the
// cost model's choice.
TEST(RowBlockTest, ChoiceForAConfigurationNamesTheCause) {
  // Columns and column block are both 64, and a row-block dimension of 0 leaves the height to the
  // chooser.
  const auto make = [](std::uint16_t rows, std::uint16_t inner, std::uint16_t inner_block,
                       std::uint16_t tiles, GemmDataType type) {
    return BlockedGemmConfig{rows, inner, 64, 64, inner_block, 0, tiles, 0xa0000, 0xe8000, type};
  };
  struct Case {
    const char* what;
    BlockedGemmConfig config;
    const char* message;
  };
  const Case failing[] = {
      {"FP32 inner block not a multiple of 8", make(64, 1004, 1004, 16, GemmDataType::f32()),
       "blocked GEMM requires a supported column block and inner blocks divisible by 8"},
      {"FP16 inner block not a multiple of 16", make(64, 1000, 1000, 16, GemmDataType::f16()),
       "blocked GEMM requires a supported column block and inner blocks divisible by 16"},
      {"FP32 inner dimension not whole inner blocks", make(64, 100, 32, 16, GemmDataType::f32()),
       "blocked GEMM requires a supported column block and inner blocks divisible by 8"},
      {"weights past one transfer", make(64, 1000, 1000, 16, GemmDataType::f32()),
       "256000-byte GEMM blocks exceed one exchange transfer"},
      {"fewer rows than one shard", make(11, 64, 32, 16, GemmDataType::f32()),
       "blocked GEMM requires at least 12 rows in every balanced row shard"},
      {"one tile", make(64, 64, 32, 1, GemmDataType::f32()),
       "blocked GEMM requires at least two tiles"},
  };
  for (const Case& c : failing) {
    SCOPED_TRACE(c.what);
    // The error must be the planner's specific reason, not a generic report that no height fits.
    const auto chosen = choose_gemm_row_block_for_config(c.config);
    ASSERT_FALSE(chosen.has_value());
    EXPECT_EQ(chosen.error().display().find("no row block"), std::string::npos);
    EXPECT_THAT(chosen.error().display(), ::testing::HasSubstr(c.message));
    // Planning the same configuration with one shard of all rows must fail with an error equal to
    // the chooser's.
    BlockedGemmConfig with_height = c.config;
    with_height.row_block_dimension = c.config.rows;
    const auto planned = plan_blocked_gemm(with_height);
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(chosen.error(), planned.error());
  }
  // The expected height is computed with the inner block 64 in the inner position, not the inner
  // dimension 256.
  for (const GemmDataType type : {GemmDataType::f32(), GemmDataType::f16()}) {
    const BlockedGemmConfig c = make(200, 256, 64, 24, type);
    EXPECT_THAT(choose_gemm_row_block_for_config(c),
                testing::HasValue(choose_gemm_row_block_for(200, 64, 64, 64, 24, type).value()));
  }
}

}  // namespace
}  // namespace vorn
