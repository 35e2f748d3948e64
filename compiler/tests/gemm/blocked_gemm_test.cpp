/*
 * These tests pin down the blocked GEMM planner by calling plan_blocked_gemm on configs built by
 * gemm_test::config, whose arguments are rows, inner dimension, columns, column block, inner
 * block, row block, tile count and an optional data type. They check block placements, the exact
 * allocation list, the alternating exchange and compute phases, the kernel commands with their
 * metadata, the buffer roles, the error reported for each rejected config, and that planning is
 * deterministic. Small builders spell out the expected two-tile schedule, commands_of flattens one
 * compute phase, and random_config draws placeable products for the property tests. The last test
 * checks that placing and then finishing a plan reproduces the one-shot plan.
 */
#include "vorn/gemm/blocked_gemm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "gemm/blocked_gemm_geometry.hpp"
#include "gemm_test_support.hpp"
#include "vorn/gemm/row_block.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn {
namespace {

using gemm_test::config;
using gemm_test::DATA_BASE;
using gemm_test::DATA_LIMIT;
using gemm_test::END;
using gemm_test::plan_violations;
using gemm_test::SIDES;
using ::testing::ElementsAre;
using testing::FailedWith;
using ::testing::IsEmpty;
using testing::Succeeded;

// Builds a home allocation. The defaults make it live from phase 0 through END, which is how
// resident input, weight and output blocks appear in the schedule.
Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::size_t from = 0, std::size_t until = END) {
  // Field order is tensor, tile, address, size, first live phase, live_until, then kind.
  return Allocation{TensorId{tensor}, tile, address, size, from, until, AllocationKind::home()};
}

// A staging buffer starts at the phase of the exchange that fills it, and that same phase is
// recorded in its kind, so both always agree in these expectations.
Allocation staging(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                   std::uint32_t size, std::size_t phase, std::size_t until) {
  return Allocation{
      TensorId{tensor}, tile, address, size, phase, until, AllocationKind::exchange_staging(phase)};
}

// Source tile, destination tile, the tensor moved and its size in bytes.
Transfer transfer(std::uint16_t from, std::uint16_t to, std::size_t tensor, std::uint32_t bytes) {
  return Transfer{from, to, TensorId{tensor}, bytes};
}

// Reproduces a GEMM command of the SmallPlanInFull geometry, which has 12-row blocks, an 8-wide
// inner block and a 64-wide column block. For that reason those sizes and output_bytes 3072 (12 ×
// 64 × 4 FP32 bytes) are fixed, and only the operands, operation, inner block index and row
// position vary.
KernelCommand gemm_command(std::uint16_t tile, std::size_t left, std::size_t right,
                           std::size_t accumulator, const char* operation, std::size_t k,
                           std::size_t block_row, std::size_t row_start) {
  KernelCommand c;
  c.tile = tile;
  c.output = TensorId{accumulator};
  c.inputs = {TensorId{left}, TensorId{right}};
  // The shape {12, 8, 64} is rows × inner block × column block. The variant names the inner block,
  // so the init command and the accumulate command get different specializations.
  c.specialization =
      SpecializationKey{operation, {12, 8, 64}, 6, "inner-block-" + std::to_string(k), 32};
  // There is a single column block here, so output_block_column is always 0 and the label's column
  // is 0.
  c.metadata = {
      {"block_dimension", "64"},
      {"inner_block", std::to_string(k)},
      {"inner_block_dimension", "8"},
      {"label",
       "GEMM block (" + std::to_string(block_row) + ", 0) inner block " + std::to_string(k)},
      {"output_block_column", "0"},
      {"output_block_row", std::to_string(block_row)},
      {"output_bytes", "3072"},
      {"row_start", std::to_string(row_start)},
      {"rows", "12"},
      {"wave", "0"},
  };
  return c;
}

// Reproduces the store of an evacuated 12-row chunk on its output tile. The chunk tensor is both
// output and input, because the chunk's output part shares the tensor id with its staged copy.
KernelCommand copy_command(std::uint16_t tile, std::size_t chunk, std::size_t block_row,
                           std::size_t row_start) {
  KernelCommand c;
  c.tile = tile;
  c.output = TensorId{chunk};
  c.inputs = {TensorId{chunk}, TensorId{chunk}};
  // 384 is the chunk's 3072 bytes counted in 8-byte words, matching the copy_u64 shape. The three
  // arguments satisfy 384 = 64 × 6 + 0, and the same pattern holds later: 2048 = 341 × 6 + 2 and
  // 832 = 138 × 6 + 4.
  c.arguments = {384, 64, 0};
  c.specialization = SpecializationKey{"copy_u64", {384}, 6, "output-wave-0-rows-0..12", 8};
  c.metadata = {
      {"bytes", "3072"},
      {"label", "store GEMM block (" + std::to_string(block_row) + ", 0) rows 0..12"},
      {"output_block_column", "0"},
      {"output_block_row", std::to_string(block_row)},
      {"row_start", std::to_string(row_start)},
      {"rows", "12"},
      {"wave", "0"},
  };
  return c;
}

// FP32 24 × 16 × 64 on two tiles: two row blocks of 12 rows, two inner blocks
// of 8, one column block. Tensors: left 0-3, right 4-5, output 6-7,
// accumulators 8-9, (expanded 10-11, unused), chunks 12 and 14.
TEST(BlockedGemmTest, SmallPlanInFull) {
  // This gives 24 / 12 = 2 row blocks, 16 / 8 = 2 inner blocks and 64 / 64 = 1 column block, on 2
  // tiles.
  const auto plan = plan_blocked_gemm(config(24, 16, 64, 64, 8, 12, 2));
  ASSERT_THAT(plan, Succeeded());
  // A is the start of every tile's resident data range. Blocks pack upward from it per tile.
  constexpr std::uint32_t A = DATA_BASE;

  // BlockPlacement fields are tensor, tile, address, block_row, block_column, row_start, rows,
  // column_start, columns. Left blocks are 12 × 8 × 4 = 384 bytes and alternate tiles, so each
  // tile gets two of them, at A and A + 384.
  EXPECT_THAT(plan->left, ElementsAre(BlockPlacement{TensorId{0}, 0, A, 0, 0, 0, 12, 0, 8},
                                      BlockPlacement{TensorId{1}, 1, A, 0, 1, 0, 12, 8, 8},
                                      BlockPlacement{TensorId{2}, 0, A + 384, 1, 0, 12, 12, 0, 8},
                                      BlockPlacement{TensorId{3}, 1, A + 384, 1, 1, 12, 12, 8, 8}));
  // Right blocks are 8 × 64 × 4 = 2048 bytes and come after the two left blocks on each tile, at A
  // + 768.
  EXPECT_THAT(plan->right, ElementsAre(BlockPlacement{TensorId{4}, 0, A + 768, 0, 0, 0, 8, 0, 64},
                                       BlockPlacement{TensorId{5}, 1, A + 768, 1, 0, 8, 8, 0, 64}));
  // Output blocks are 12 × 64 × 4 = 3072 bytes at A + 768 + 2048 = A + 2816. Block row 0 is homed
  // on tile 1 although tile 0 computes it, and the evacuation exchange exists to bridge that gap.
  EXPECT_THAT(plan->output,
              ElementsAre(BlockPlacement{TensorId{6}, 1, A + 2816, 0, 0, 0, 12, 0, 64},
                          BlockPlacement{TensorId{7}, 0, A + 2816, 1, 0, 12, 12, 0, 64}));

  const Schedule& s = plan->schedule;
  EXPECT_EQ(s.tile_count, 2);
  EXPECT_THAT(s.layouts, IsEmpty());
  // The allocation list is compared in exact order. Staging shares the window at 0x50000, where
  // the right block sits 0x180 = 384 bytes above the left block it arrives with. Chunk accumulator
  // parts live only in phase 4, their staging from 4 until 5, and their output parts from 5
  // onward.
  EXPECT_THAT(s.peak_sram, IsEmpty());
  // Phases: exchange 0, GEMM 1, exchange 2, GEMM 3, evacuation 4, copy 5.
  EXPECT_THAT(s.allocations,
              ElementsAre(
                  // Resident homes: left, right, output, packed per tile.
                  home(0, 0, A, 384), home(1, 1, A, 384), home(2, 0, A + 384, 384),
                  home(3, 1, A + 384, 384), home(4, 0, A + 768, 2048), home(5, 1, A + 768, 2048),
                  home(6, 1, A + 2816, 3072), home(7, 0, A + 2816, 3072),
                  // Accumulators, live through the evacuation exchange.
                  home(8, 0, 0x80000, 3072, 0, 5), home(9, 1, 0x80000, 3072, 0, 5),
                  // Inner block 0: tile 1 needs left (1, 0) and right (0, 0) from tile 0.
                  staging(2, 1, 0x50000, 384, 0, 1), staging(4, 1, 0x50180, 2048, 0, 1),
                  // Inner block 1: tile 0 needs left (0, 1) and right (1, 0) from tile 1.
                  staging(1, 0, 0x50000, 384, 2, 3), staging(5, 0, 0x50180, 2048, 2, 3),
                  // Evacuation chunks: accumulator part, staging, output part.
                  home(12, 0, 0x80000, 3072, 4, 4), staging(12, 1, 0x50000, 3072, 4, 5),
                  home(12, 1, A + 2816, 3072, 5), home(14, 1, 0x80000, 3072, 4, 4),
                  staging(14, 0, 0x50000, 3072, 4, 5), home(14, 0, A + 2816, 3072, 5)));

  // Each exchange carries only the blocks the computing tile lacks. At inner block 0, tile 0 (row
  // block 0) already holds left 0 and right 4, while tile 1 (row block 1) needs both of them from
  // tile 0. Each OpId equals the index of its compute phase.
  const std::vector<Phase> expected_phases = {
      Phase::exchange({transfer(0, 1, 2, 384), transfer(0, 1, 4, 2048)}),
      Phase::compute(OpId{1}, {gemm_command(0, 0, 4, 8, "gemm_f32_init_small_rows", 0, 0, 0),
                               gemm_command(1, 2, 4, 9, "gemm_f32_init_small_rows", 0, 1, 12)}),
      Phase::exchange({transfer(1, 0, 1, 384), transfer(1, 0, 5, 2048)}),
      Phase::compute(OpId{3},
                     {gemm_command(0, 1, 5, 8, "gemm_f32_accumulate_small_rows", 1, 0, 0),
                      gemm_command(1, 3, 5, 9, "gemm_f32_accumulate_small_rows", 1, 1, 12)}),
      Phase::exchange({transfer(0, 1, 12, 3072), transfer(1, 0, 14, 3072)}),
      Phase::compute(OpId{5}, {copy_command(1, 12, 0, 0), copy_command(0, 14, 1, 12)}),
  };
  // Checking the size first keeps the indexed loop in range, and the per-phase comparison names
  // the phase that differs.
  ASSERT_EQ(s.phases.size(), expected_phases.size());
  for (std::size_t p = 0; p < expected_phases.size(); ++p)
    EXPECT_EQ(s.phases[p], expected_phases[p]) << "phase " << p;
  // plan_violations is the support oracle for the schedule invariants. The second plan must
  // compare equal to the first.
  EXPECT_THAT(plan_violations(*plan), IsEmpty());
  EXPECT_EQ(plan_blocked_gemm(config(24, 16, 64, 64, 8, 12, 2)), plan) << "deterministic";
}

// Returns pointers into the phase's own command vector, so they stay valid only while the phase
// lives. An exchange phase yields an empty list.
std::vector<const KernelCommand*> commands_of(const Phase& phase) {
  std::vector<const KernelCommand*> out;
  if (const auto* compute = phase.as_compute()) {
    for (const auto& c : compute->commands)
      out.push_back(&c);
  }
  return out;
}

// FP32 128 × 128 × 128, column blocks of 64, inner blocks of 32, row blocks of
// 64, on the 1,472 tiles of the board: 8 left, 8 right and 4 output blocks, one
// wave of 4 blocks and 10 phases.
class Fp32Square128 : public ::testing::Test {
 protected:
  // Plans once for the whole suite and moves the result onto the heap. This works because every
  // test in the fixture only reads the plan. The config gives 2 row blocks × 4 inner blocks = 8
  // left blocks, 4 × 2 = 8 right blocks and 2 × 2 = 4 output blocks.
  static void SetUpTestSuite() {
    auto result = plan_blocked_gemm(config(128, 128, 128, 64, 32, 64, 1472));
    ASSERT_THAT(result, Succeeded());
    plan_ = new BlockedGemmPlan(std::move(*result));
  }
  // Frees the shared plan after the last test and resets the pointer, so no dangling address
  // remains.
  static void TearDownTestSuite() {
    delete plan_;
    plan_ = nullptr;
  }
  static const BlockedGemmPlan& plan() { return *plan_; }
  static const Schedule& schedule() { return plan_->schedule; }

 private:
  static inline BlockedGemmPlan* plan_ = nullptr;
};

// Tensor ids follow the order left 0–7, right 8–15, output 16–19, accumulators 20–23, expanded
// 24–27 (reserved but not allocated in FP32), then two chunk ids per output block from 28. Here
// left and right blocks land on consecutive tiles.
TEST_F(Fp32Square128, BlocksTensorsAndTiles) {
  ASSERT_EQ(plan().left.size(), 8u);
  ASSERT_EQ(plan().right.size(), 8u);
  ASSERT_EQ(plan().output.size(), 4u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(plan().left[i].tensor, TensorId{i});
    EXPECT_EQ(plan().left[i].tile, i);
    EXPECT_EQ(plan().left[i].rows, 64);
    EXPECT_EQ(plan().right[i].tensor, TensorId{8 + i});
    EXPECT_EQ(plan().right[i].tile, 8 + i);
  }
  std::set<std::uint16_t> home_tiles;
  for (std::size_t i = 0; i < 4; ++i) {
    const BlockPlacement& out = plan().output[i];
    EXPECT_EQ(out.tensor, TensorId{16 + i});
    EXPECT_EQ(out.tile, i + 1);
    home_tiles.insert(out.tile);
    EXPECT_GE(out.address, DATA_BASE);
    // A 64 × 64 FP32 output block is 16,384 bytes and must end within DATA_LIMIT.
    EXPECT_LE(out.address + 64u * 64 * 4, DATA_LIMIT);
  }
  EXPECT_EQ(home_tiles.size(), 4u);

  // Accumulators 20-23 on the computing tiles 0-3; one 64-row chunk per block,
  // tensors 28, 30, 32 and 34.
  std::map<std::size_t, std::set<std::uint16_t>> tiles_of;
  // Maps each tensor id to every tile that holds any allocation of it, whether home or staging.
  for (const Allocation& a : schedule().allocations)
    tiles_of[a.tensor.value].insert(a.tile);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_THAT(tiles_of[20 + i], ElementsAre(i));
    // The first chunk id of block i spans its computing tile i and its output tile i + 1. The
    // second id (29 + 2i) never appears, because a 64-row block fits in one chunk.
    EXPECT_THAT(tiles_of[28 + 2 * i], ElementsAre(i, i + 1));
    EXPECT_FALSE(tiles_of.contains(29 + 2 * i));
  }
  EXPECT_FALSE(tiles_of.contains(24)) << "no expanded weights in FP32";
  EXPECT_THAT(plan_violations(plan()), IsEmpty());
}

// With 4 inner blocks the schedule has 4 exchange/GEMM pairs plus the evacuation exchange and the
// copy phase, which is 10 phases, and even indices are exchanges.
TEST_F(Fp32Square128, PhasesAndCommands) {
  const auto& phases = schedule().phases;
  ASSERT_EQ(phases.size(), 10u);
  for (std::size_t p = 0; p < 10; ++p)
    EXPECT_EQ(phases[p].as_exchange() != nullptr, p % 2 == 0) << "phase " << p;

  const auto& first = phases[0].as_exchange()->transfers;
  // Four commands at inner block 0 need 8 operands. Tile 0's left (0, 0) is already local, which
  // leaves 7 transfers.
  EXPECT_EQ(first.size(), 7u) << "left block (0, 0) already lives on tile 0";
  for (const Phase& phase : phases) {
    if (const auto* exchange = phase.as_exchange()) {
      for (const Transfer& t : exchange->transfers)
        EXPECT_LE(t.bytes, 16592u);
    }
    if (const auto* compute = phase.as_compute()) {
      EXPECT_EQ(compute->commands.size(), 4u);
      for (const KernelCommand& c : compute->commands) {
        EXPECT_EQ(c.inputs.size(), 2u);
        for (const char* key : {"label", "wave", "output_block_row", "output_block_column"})
          EXPECT_TRUE(c.metadata.contains(key)) << key;
        // GEMM commands take no arguments; their sizes live in the specialization shape. Copy
        // commands are exempt because they carry arguments.
        EXPECT_EQ(c.specialization.worker_count, 6);
        if (c.specialization.operation.starts_with("gemm_f32_")) {
          EXPECT_THAT(c.arguments, IsEmpty());
        }
      }
    }
  }
  // The first GEMM phase initializes the accumulators, and the three later ones accumulate into
  // them.
  for (const std::size_t p : {1, 3, 5, 7}) {
    for (const KernelCommand* c : commands_of(phases[p]))
      EXPECT_EQ(c->specialization.operation,
                p == 1 ? "gemm_f32_init_small_rows" : "gemm_f32_accumulate_small_rows");
  }

  // Tile 1 computes block (0, 1); at inner block 1 it reads left (0, 1), tensor
  // 1, and right (1, 1), tensor 11.
  KernelCommand expected;
  expected.tile = 1;
  expected.output = TensorId{21};
  expected.inputs = {TensorId{1}, TensorId{11}};
  expected.specialization =
      SpecializationKey{"gemm_f32_accumulate_small_rows", {64, 32, 64}, 6, "inner-block-1", 32};
  expected.metadata = {{"block_dimension", "64"},
                       {"inner_block", "1"},
                       {"inner_block_dimension", "32"},
                       {"label", "GEMM block (0, 1) inner block 1"},
                       {"output_block_column", "1"},
                       {"output_block_row", "0"},
                       {"output_bytes", "16384"},
                       {"row_start", "0"},
                       {"rows", "64"},
                       {"wave", "0"}};
  EXPECT_EQ(*commands_of(phases[3])[1], expected);

  // Evacuation: one 64-row chunk of 16,384 bytes per block, tile i to i + 1.
  const auto& evacuation = phases[8].as_exchange()->transfers;
  ASSERT_EQ(evacuation.size(), 4u);
  for (std::uint16_t i = 0; i < 4; ++i)
    EXPECT_EQ(evacuation[i],
              (Transfer{i, static_cast<std::uint16_t>(i + 1), TensorId{28u + 2u * i}, 16384}));
  // Each copy runs on the output tile. 2048 words is 16,384 bytes / 8, split as 341 × 6 + 2.
  const auto copies = commands_of(phases[9]);
  ASSERT_EQ(copies.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const KernelCommand& c = *copies[i];
    EXPECT_EQ(c.tile, i + 1);
    EXPECT_EQ(c.output, TensorId{28 + 2 * i});
    EXPECT_THAT(c.inputs, ElementsAre(TensorId{28 + 2 * i}, TensorId{28 + 2 * i}));
    EXPECT_EQ(c.specialization,
              (SpecializationKey{"copy_u64", {2048}, 6, "output-wave-0-rows-0..64", 8}));
    EXPECT_THAT(c.arguments, ElementsAre(2048, 341, 2));
  }
  // copies[2] stores output block 2, which is block row 1 and column 0, so row_start is 64.
  EXPECT_EQ(copies[2]->metadata, (Metadata{{"bytes", "16384"},
                                           {"label", "store GEMM block (1, 0) rows 0..64"},
                                           {"output_block_column", "0"},
                                           {"output_block_row", "1"},
                                           {"row_start", "64"},
                                           {"rows", "64"},
                                           {"wave", "0"}}));
}

// For each exchange/GEMM pair, stopping before the final evacuation and copy, every GEMM input is
// either resident on the computing tile for the whole schedule or moved there by the preceding
// exchange, never both. A moved input must also have a staging allocation on that tile.
TEST_F(Fp32Square128, SourcesOnTheComputingTileAreNeitherMovedNorStaged) {
  const std::size_t phase_count = schedule().phases.size();
  // The bound p + 2 < phase_count leaves out the evacuation exchange, whose following phase holds
  // copies rather than GEMMs.
  for (std::size_t p = 0; p + 2 < phase_count; p += 2) {
    const auto& transfers = schedule().phases[p].as_exchange()->transfers;
    for (const KernelCommand* c : commands_of(schedule().phases[p + 1])) {
      for (const TensorId input : c->inputs) {
        const bool resident_here = std::any_of(
            schedule().allocations.begin(), schedule().allocations.end(), [&](const auto& a) {
              return a.tensor == input && a.tile == c->tile && a.live_until == END;
            });
        const bool moved = std::any_of(transfers.begin(), transfers.end(), [&](const auto& t) {
          return t.tensor == input && t.destination_tile == c->tile;
        });
        const bool staged = std::any_of(
            schedule().allocations.begin(), schedule().allocations.end(), [&](const auto& a) {
              return a.tensor == input && a.tile == c->tile && a.kind.as_staging();
            });
        EXPECT_NE(resident_here, moved) << "phase " << p + 1 << " tile " << c->tile;
        EXPECT_EQ(moved, staged);
      }
    }
  }
}

TEST(BlockedGemmTest, TallerRowBlocksUseTheLargeRowKernelsAndTwoChunks) {
  // 181 rows in row blocks of 90: three balanced blocks of 61, 60 and 60 rows.
  auto uneven = plan_blocked_gemm(config(181, 32, 64, 64, 32, 90, 8));
  ASSERT_THAT(uneven, Succeeded());
  EXPECT_THAT(uneven->output[0].rows, 61);
  EXPECT_THAT(uneven->output[1].row_start, 61);
  // The 61-row block gets the large-row init kernel and the 60-row block the small-row one.
  EXPECT_EQ(commands_of(uneven->schedule.phases[1])[0]->specialization.operation,
            "gemm_f32_init_large_rows");
  EXPECT_EQ(commands_of(uneven->schedule.phases[1])[1]->specialization.operation,
            "gemm_f32_init_small_rows");

  // 90-row FP32 blocks leave the accumulator in a 64-row and a 26-row chunk.
  auto split = plan_blocked_gemm(config(180, 32, 64, 64, 32, 90, 4));
  ASSERT_THAT(split, Succeeded());
  const auto copies = commands_of(split->schedule.phases.back());
  ASSERT_EQ(copies.size(), 4u);
  // The 26-row chunk is 26 × 64 × 4 = 6656 bytes = 832 words, split as 138 × 6 + 4.
  EXPECT_EQ(copies[1]->specialization,
            (SpecializationKey{"copy_u64", {832}, 6, "output-wave-0-rows-64..90", 8}));
  EXPECT_THAT(copies[1]->arguments, ElementsAre(832, 138, 4));
  EXPECT_EQ(*copies[1]->metadata.find("label"), "store GEMM block (0, 0) rows 64..90");
  EXPECT_EQ(*copies[1]->metadata.find("row_start"), "64");
  // Block 1 starts at row 90, and its second chunk at 90 + 64 = 154.
  EXPECT_EQ(*copies[3]->metadata.find("row_start"), "154");
  // Chunk ids start after the left, right, output, accumulator and expanded ids, which is left +
  // right + 3 × 2. Block 1's second chunk is 2 × 1 + 1 further on, giving 12 here.
  EXPECT_EQ(copies[3]->output, TensorId{split->left.size() + split->right.size() + 3 * 2 + 3});
  EXPECT_THAT(plan_violations(*split), IsEmpty());
}

TEST(BlockedGemmTest, Fp8WeightsAreExpandedBeforeEveryGemm) {
  // Scale 0 and a negative scale both run, so the narrowing to uint8 in the expected arguments is
  // covered (-3 becomes 253).
  for (const std::int8_t scale : {std::int8_t{0}, std::int8_t{-3}}) {
    SCOPED_TRACE(static_cast<int>(scale));
    // A single 64 × 64 × 64 block gives ids left 0, right 1, output 2, accumulator 3 and expanded
    // weights 4.
    const auto plan =
        plan_blocked_gemm(config(64, 64, 64, 64, 64, 64, 4, GemmDataType::f16_f8_weights(scale)));
    ASSERT_THAT(plan, Succeeded());
    const Schedule& s = plan->schedule;
    for (const BlockPlacement& right : plan->right) {
      const auto it = std::find_if(s.allocations.begin(), s.allocations.end(),
                                   [&](const auto& a) { return a.tensor == right.tensor; });
      ASSERT_NE(it, s.allocations.end());
      // The FP8 right block takes one byte per element, 64 × 64 = 4096 bytes.
      EXPECT_EQ(it->size, 64u * 64);
    }
    // The five phases are: exchange, expand, GEMM, evacuation exchange, copy.
    ASSERT_EQ(s.phases.size(), 5u);
    EXPECT_NE(s.phases[0].as_exchange(), nullptr);
    const auto expansions = commands_of(s.phases[1]);
    // Only one output block exists, so only tile 0 computes and expands.
    ASSERT_EQ(expansions.size(), 1u);
    KernelCommand expected;
    expected.tile = 0;
    expected.output = TensorId{4};  // after left 0, right 1, output 2, accumulator 3
    expected.inputs = {TensorId{1}, TensorId{1}};
    // 4096 is the FP8 block's size, 64 × 64.
    expected.arguments = {4096, static_cast<std::uint8_t>(scale)};
    expected.specialization =
        SpecializationKey{"expand_f8_f143_to_f16", {64, 64}, 6, "inner-block-0", 4};
    expected.metadata = {{"bytes", "8192"},
                         {"inner_block", "0"},
                         {"label", "expand FP8 weights to FP16"},
                         {"wave", "0"}};
    EXPECT_EQ(*expansions[0], expected);
    const auto gemms = commands_of(s.phases[2]);
    ASSERT_EQ(gemms.size(), 1u);
    EXPECT_EQ(gemms[0]->specialization.operation, "gemm_f16_init_small_rows");
    EXPECT_THAT(gemms[0]->inputs, ElementsAre(TensorId{0}, TensorId{4}));
    for (const Allocation& a : s.allocations) {
      if (a.tensor != TensorId{4})
        continue;
      // The expanded FP16 copy is 64 × 64 × 2 = 8192 bytes and must lie entirely inside the
      // interleaved memory range.
      EXPECT_EQ(a.size, 8192u);
      EXPECT_GE(a.address, VORN21_INTERLEAVED_MEMORY_BASE);
      EXPECT_LE(a.address + a.size, VORN21_INTERLEAVED_MEMORY_LIMIT);
    }
    EXPECT_THAT(plan_violations(*plan), IsEmpty());
  }

  // With several inner blocks the phases before the last two come in threes,
  // and staged left blocks stay until their GEMM reads them.
  const auto plan =
      plan_blocked_gemm(config(64, 192, 128, 64, 64, 32, 3, GemmDataType::f16_f8_weights(7)));
  ASSERT_THAT(plan, Succeeded());
  const auto& phases = plan->schedule.phases;
  ASSERT_EQ(phases.size() % 11, 0u);
  for (std::size_t p = 0; p < phases.size(); ++p) {
    // Within a wave, steps 0, 3 and 6 are exchanges, 1, 4 and 7 expand, 2, 5 and 8 run GEMMs, 9 is
    // the evacuation and 10 is the copy.
    const std::size_t step = p % 11;
    if (step == 9 || step % 3 == 0) {
      EXPECT_NE(phases[p].as_exchange(), nullptr) << p;
      continue;
    }
    for (const KernelCommand* c : commands_of(phases[p])) {
      if (step == 10)
        EXPECT_EQ(c->specialization.operation, "copy_u64");
      else if (step % 3 == 1)
        EXPECT_EQ(c->specialization.operation, "expand_f8_f143_to_f16");
      else
        EXPECT_TRUE(c->specialization.operation.starts_with("gemm_f16_")) << p;
    }
  }
  EXPECT_THAT(plan_violations(*plan), IsEmpty());
}

// The same geometry in FP16 must produce the same allocations, tensor by tensor and tile by tile,
// each with half the bytes. Only the element width changes the layout.
TEST(BlockedGemmTest, Fp16AllocationsAreHalfTheFp32Ones) {
  const auto f32 = plan_blocked_gemm(config(128, 128, 128, 64, 64, 64, 1472));
  const auto f16 = plan_blocked_gemm(config(128, 128, 128, 64, 64, 64, 1472, GemmDataType::f16()));
  ASSERT_THAT(f32, Succeeded());
  ASSERT_THAT(f16, Succeeded());
  ASSERT_EQ(f16->schedule.allocations.size(), f32->schedule.allocations.size());
  for (std::size_t i = 0; i < f16->schedule.allocations.size(); ++i) {
    const Allocation& a = f16->schedule.allocations[i];
    const Allocation& b = f32->schedule.allocations[i];
    EXPECT_EQ(a.tensor, b.tensor) << i;
    EXPECT_EQ(a.tile, b.tile) << i;
    EXPECT_EQ(2 * a.size, b.size) << i;
  }
  for (const Phase& phase : f16->schedule.phases) {
    for (const KernelCommand* c : commands_of(phase)) {
      EXPECT_TRUE(c->specialization.operation.starts_with("gemm_f16_") ||
                  c->specialization.operation == "copy_u64")
          << c->specialization.operation;
    }
  }
}

// Composition finds a plan's buffers by role: the list names every tensor the
// plan allocates once, in order, and each role is what the schedule does
// with that tensor.
TEST(BlockedGemmTest, BuffersNameEveryTensorByItsRole) {
  // The three configs are FP32 with 8 outputs on 5 tiles (two waves), FP16 with a single 130-row
  // row block, and FP8 weights with 4 outputs on 4 tiles.
  for (const BlockedGemmConfig& c :
       {config(48, 64, 128, 64, 32, 12, 5),
        config(130, 64, 128, 64, 16, 130, 3, GemmDataType::f16()),
        config(24, 64, 128, 64, 32, 12, 4, GemmDataType::f16_f8_weights(-1))}) {
    SCOPED_TRACE(debug_string(c));
    const auto plan = plan_blocked_gemm(c);
    ASSERT_THAT(plan, Succeeded());
    std::set<std::size_t> allocated;
    for (const Allocation& a : plan->schedule.allocations)
      allocated.insert(a.tensor.value);
    std::set<std::size_t> named;
    std::size_t previous = 0;
    for (const PlanBuffer& b : plan->buffers) {
      // Ids must strictly increase, which also rules out a tensor named twice.
      EXPECT_TRUE(named.empty() || b.tensor.value > previous) << debug_string(b);
      previous = b.tensor.value;
      named.insert(b.tensor.value);
      // find_buffer must return the list's own entry, not a copy.
      EXPECT_EQ(find_buffer(plan->buffers, b.tensor), &b);
      const auto placed = [&](const std::vector<BlockPlacement>& blocks) {
        // A block role is correct only when the buffer's block index points at a placement holding
        // that same tensor.
        return b.block < blocks.size() && blocks[b.block].tensor == b.tensor;
      };
      switch (b.role) {
        case BufferRole::Input:
          EXPECT_TRUE(placed(plan->left)) << debug_string(b);
          break;
        case BufferRole::Weight:
          EXPECT_TRUE(placed(plan->right)) << debug_string(b);
          break;
        case BufferRole::Output:
          EXPECT_TRUE(placed(plan->output)) << debug_string(b);
          break;
        default:
          // Accumulators, chunks and expanded weights refer to an output block index.
          EXPECT_LT(b.block, plan->output.size()) << debug_string(b);
      }
    }
    EXPECT_EQ(named, allocated);
    // One id past the largest allocated tensor must not resolve to any buffer.
    EXPECT_EQ(find_buffer(plan->buffers, TensorId{*allocated.rbegin() + 1}), nullptr);

    // Each wave's GEMM commands write the accumulators of its blocks, and its
    // evacuation moves only chunks of those blocks into their output homes.
    ASSERT_EQ(plan->evacuations.size(), plan->wave_starts.size());
    for (std::size_t w = 0; w < plan->wave_starts.size(); ++w) {
      const std::size_t evacuation = plan->evacuations[w];
      ASSERT_LT(evacuation + 1, plan->schedule.phases.size());
      const auto* gemm = plan->schedule.phases[evacuation - 1].as_compute();
      ASSERT_NE(gemm, nullptr);
      for (std::size_t t = 0; t < gemm->commands.size(); ++t) {
        const PlanBuffer* accumulator = find_buffer(plan->buffers, gemm->commands[t].output);
        ASSERT_NE(accumulator, nullptr);
        EXPECT_EQ(accumulator->role, BufferRole::Accumulator);
        // Command t of wave w writes the accumulator of output block w × tile_count + t, so
        // commands are in tile order and each wave takes the next tile_count blocks.
        EXPECT_EQ(accumulator->block, w * c.tile_count + t);
      }
      const auto* moves = plan->schedule.phases[evacuation].as_exchange();
      ASSERT_NE(moves, nullptr);
      for (const Transfer& transfer : moves->transfers) {
        const PlanBuffer* chunk = find_buffer(plan->buffers, transfer.tensor);
        ASSERT_NE(chunk, nullptr);
        EXPECT_EQ(chunk->role, BufferRole::OutputChunk);
        EXPECT_EQ(plan->output[chunk->block].tile, transfer.destination_tile);
      }
      EXPECT_NE(plan->schedule.phases[evacuation + 1].as_compute(), nullptr);
    }
  }
}

TEST(BlockedGemmTest, RejectsInvalidConfigurations) {
  // Copies the config, applies one mutation and returns the changed copy. The comma expressions
  // inside the lambdas assign two fields in one statement.
  auto with = [](BlockedGemmConfig c, auto change) {
    change(c);
    return c;
  };
  const BlockedGemmConfig base = config(24, 16, 64, 64, 8, 12, 2);
  const BlockedGemmConfig f16 = config(24, 32, 64, 64, 16, 12, 2, GemmDataType::f16());
  const CompileError shape8 = CompileError::graph(
      "blocked GEMM requires a supported column block and inner blocks divisible by 8");
  const CompileError shape16 = CompileError::graph(
      "blocked GEMM requires a supported column block and inner blocks divisible by 16");
  const CompileError fit =
      CompileError::memory("GEMM operands do not fit their required VORN21 memory elements");
  struct Case {
    const char* name;
    BlockedGemmConfig config;
    CompileError error;
  };
  // The first cases show the shape check runs before the row-block check, since zeroing both still
  // reports the shape error. FP32 needs inner blocks divisible by 8 and FP16 by 16.
  const Case cases[] = {
      {"zero rows", with(base, [](auto& c) { c.rows = 0; }), shape8},
      {"zero inner", with(base, [](auto& c) { c.inner_dimension = 0; }), shape8},
      {"zero columns", with(base, [](auto& c) { c.columns = 0; }), shape8},
      {"fp32 128 block", with(base, [](auto& c) { c.columns = 128, c.block_dimension = 128; }),
       shape8},
      {"fp16 96 block", with(f16, [](auto& c) { c.columns = 192, c.block_dimension = 96; }),
       shape16},
      {"fp16 inner 8", with(f16, [](auto& c) { c.inner_block_dimension = 8; }), shape16},
      {"zero inner block", with(base, [](auto& c) { c.inner_block_dimension = 0; }), shape8},
      {"ragged columns", with(base, [](auto& c) { c.columns = 96; }), shape8},
      {"ragged inner", with(base, [](auto& c) { c.inner_dimension = 20; }), shape8},
      {"empty range", with(base, [](auto& c) { c.data_limit = c.data_base; }), shape8},
      {"shape before row block", with(base, [](auto& c) { c.rows = 0, c.row_block_dimension = 0; }),
       shape8},
      {"zero row block", with(base, [](auto& c) { c.row_block_dimension = 0; }),
       CompileError::graph("blocked GEMM requires a non-zero row block dimension")},
      {"zero tiles", with(base, [](auto& c) { c.tile_count = 0; }),
       CompileError::graph("blocked GEMM requires at least two tiles")},
      {"one tile", with(base, [](auto& c) { c.tile_count = 1; }),
       CompileError::graph("blocked GEMM requires at least two tiles")},
      {"11-row shards", with(base, [](auto& c) { c.rows = 22, c.row_block_dimension = 11; }),
       CompileError::graph("blocked GEMM requires at least 12 rows in every balanced row shard")},
      {"fp32 right block of 128 × 64",
       with(base, [](auto& c) { c.inner_dimension = 128, c.inner_block_dimension = 128; }),
       CompileError::graph("32768-byte GEMM blocks exceed one exchange transfer")},
      {"fp32 left block of 520 rows × 8",
       with(base, [](auto& c) { c.rows = 520, c.row_block_dimension = 520; }),
       CompileError::graph("16640-byte GEMM blocks exceed one exchange transfer")},
      {"resident data end overflows",
       with(base, [](auto& c) { c.data_base = 0xffffff00, c.data_limit = 0xffffffff; }),
       CompileError::memory("GEMM per-tile data address overflow")},
      {"resident cursor overflows",
       with(base, [](auto& c) { c.data_base = 0xfffff000, c.data_limit = 0xffffffff; }),
       CompileError::memory("GEMM data address overflow")},
      {"unaligned base", with(base, [](auto& c) { c.data_base = DATA_BASE + 4; }), fit},
      {"range below one left and right block",
       with(base, [](auto& c) { c.data_limit = DATA_BASE + 2431; }), fit},
      {"accumulator beyond the interleaved region",
       with(base, [](auto& c) { c.rows = 129, c.row_block_dimension = 129; }), fit},
      {"expanded weights beyond the interleaved region",
       config(128, 64, 128, 128, 64, 128, 2, GemmDataType::f16_f8_weights(1)), fit},
      {"first blocks over the accumulators",
       with(base, [](auto& c) { c.data_base = 0x7fc00, c.data_limit = 0xe8000; }), fit},
      {"one tile's blocks exhaust the range",
       with(base, [](auto& c) { c.data_limit = DATA_BASE + 5000; }),
       CompileError::memory_on(0, "GEMM resident data exhausts tile 0: 0xa1700 exceeds 0xa1388",
                               std::nullopt)},
      {"later blocks grow into the accumulators",
       with(base, [](auto& c) { c.data_base = 0x7f000; }),
       CompileError::memory_on(
           0, "GEMM resident data of tile 0 overlaps the interleaved scratch: 0x7f000..0x80700",
           std::nullopt)},
      {"output home on the computing tile's accumulator",
       with(base,
            [](auto& c) {
              c.rows = 12, c.inner_dimension = 8, c.columns = 128, c.inner_block_dimension = 8;
              c.row_block_dimension = 12, c.tile_count = 2, c.data_base = 0x7ec00;
            }),
       CompileError::memory_on(
           0, "GEMM resident data of tile 0 overlaps the interleaved scratch: 0x7ec00..0x80180",
           std::nullopt)},
      {"a huge product fails its memory check before sizing anything",
       [] {
         // The row block is chosen the same way the board tests choose it; .value() requires that
         // a candidate exists.
         auto c = config(16384, 65504, 65472, 64, 32, 0, 1472);
         c.row_block_dimension = choose_gemm_row_block(16384, 32, 65472, 64, 1472).value();
         return c;
       }(),
       CompileError::memory_on(0, "GEMM resident data exhausts tile 0: 0x114a600 exceeds 0xe8000",
                               std::nullopt)},
      // A range past the tile's memory planned and verified, then failed in
      // the lowering.
      {"data range past the tile's memory", with(base, [](auto& c) { c.data_limit = 0xe8020; }),
       CompileError::memory("GEMM data range extends past the tile's memory")},
      {"later blocks grow into the exchange window",
       with(base, [](auto& c) { c.data_base = 0x4f000; }),
       CompileError::memory_on(
           0, "GEMM resident data of tile 0 overlaps the exchange window: 0x4f000..0x50700",
           std::nullopt)},
  };
  // Each case fails with exactly its error. SCOPED_TRACE names the case that differs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(plan_blocked_gemm(c.config), FailedWith(c.error));
  }
}

TEST(BlockedGemmTest, AcceptsConfigurationsAtTheLimits) {
  // These configs sit on the boundaries of the rejections above and must both plan and pass the
  // oracle.
  const BlockedGemmConfig accepted[] = {
      // A 64 × 128 FP16 right block is 16,384 bytes: one transfer.
      config(24, 128, 128, 128, 64, 12, 2, GemmDataType::f16()),
      config(24, 128, 128, 64, 128, 12, 2, GemmDataType::f16()),
      // A 128 × 128 FP16 accumulator fills the interleaved region exactly.
      config(128, 64, 128, 128, 64, 128, 2, GemmDataType::f16()),
      // A tile that computes nothing keeps its data where the computing tile
      // has its accumulator: tile 1 holds the only output block.
      [] {
        auto c = config(12, 8, 64, 64, 8, 12, 2);
        c.data_base = 0x7f680;
        return c;
      }(),
      // Resident data right below the accumulators, or right above the staging.
      [] {
        auto c = config(24, 16, 64, 64, 8, 12, 2);
        // 0x7e900 + 0x1700 (5888 bytes per tile) is exactly 0x80000, the accumulator base.
        c.data_base = 0x7e900;  // tiles end at 0x80000
        return c;
      }(),
      [] {
        auto c = config(24, 16, 64, 64, 8, 12, 2);
        // 0x50000 + 0xc00 (3072) is the first byte above the evacuation staging.
        c.data_base = 0x50c00;  // above the 3,072-byte evacuation staging
        return c;
      }(),
  };
  for (const BlockedGemmConfig& c : accepted) {
    SCOPED_TRACE(debug_string(c));
    const auto plan = plan_blocked_gemm(c);
    ASSERT_THAT(plan, Succeeded());
    EXPECT_THAT(plan_violations(*plan), IsEmpty());
  }
}

// The square FP32 products of the board with the chosen row block.
TEST(BlockedGemmTest, SquareFp32ProductsOnTheBoard) {
  // Every side in SIDES is planned on all 1472 tiles and lowered with the k720 topology.
  const auto topology = exchange::Topology::k720();
  for (const std::uint16_t d : SIDES) {
    SCOPED_TRACE(d);
    const auto row_block = choose_gemm_row_block(d, 32, d, 64, 1472);
    ASSERT_TRUE(row_block.has_value());
    const auto plan = plan_blocked_gemm(config(d, d, d, 64, 32, *row_block, 1472));
    ASSERT_THAT(plan, Succeeded());

    for (const Phase& phase : plan->schedule.phases) {
      // No tile may receive more than two commands in one phase.
      std::map<std::uint16_t, int> per_tile;
      for (const KernelCommand* c : commands_of(phase))
        EXPECT_LE(++per_tile[c->tile], 2) << "tile " << c->tile;
    }
    std::uint16_t next_row = 0;
    // Starting at 0xffff lets the first block's height become the minimum.
    std::uint16_t shortest = 0xffff;
    std::uint16_t tallest = 0;
    // Only column 0 is walked. Its blocks must tile rows 0..d contiguously, and their heights may
    // differ by at most one row.
    for (const BlockPlacement& block : plan->output) {
      if (block.block_column != 0)
        continue;
      EXPECT_EQ(block.row_start, next_row);
      next_row = static_cast<std::uint16_t>(block.row_start + block.rows);
      shortest = std::min(shortest, block.rows);
      tallest = std::max(tallest, block.rows);
    }
    EXPECT_EQ(next_row, d);
    EXPECT_LE(tallest - shortest, 1);
    // The stricter test oracle runs on the smaller sides to keep the debug
    // suite quick; the public verifier and the lowering run on every side.
    if (d <= 1024) {
      EXPECT_THAT(plan_violations(*plan), IsEmpty());
    } else {
      EXPECT_THAT(verify_schedule(plan->schedule), IsEmpty());
    }
    // Lowering must yield one program per tile, with one compute step for each schedule command.
    const auto programs = lower_tile_programs(plan->schedule, topology);
    ASSERT_THAT(programs, Succeeded());
    ASSERT_EQ(programs->size(), 1472u);
    std::size_t commands = 0;
    for (const Phase& phase : plan->schedule.phases)
      commands += commands_of(phase).size();
    std::size_t launches = 0;
    for (const LoweredTileProgram& program : *programs) {
      for (const LoweredTileStep& step : program.steps)
        launches += step.as_compute() != nullptr;
    }
    EXPECT_EQ(launches, commands);
  }
}

TEST(BlockedGemmTest, DebugRenderingNamesEveryField) {
  BlockedGemmConfig c = config(24, 16, 64, 64, 8, 12, 2, GemmDataType::f16_f8_weights(-3));
  // The default data range shown is 655,360 to 950,272 bytes. That limit is 0xe8000, which also
  // appears in the huge-product error.
  EXPECT_EQ(debug_string(c),
            "BlockedGemmConfig { rows: 24, inner_dimension: 16, columns: 64, block_dimension: 64, "
            "inner_block_dimension: 8, row_block_dimension: 12, tile_count: 2, data_base: 655360, "
            "data_limit: 950272, data_type: F16F8Weights { scale: -3 } }");
  EXPECT_EQ(debug_string(BlockPlacement{TensorId{3}, 1, 64, 2, 5, 24, 12, 320, 64}),
            "BlockPlacement { tensor: TensorId(3), tile: 1, address: 64, block_row: 2, "
            "block_column: 5, row_start: 24, rows: 12, column_start: 320, columns: 64 }");
  // A default plan renders its schedule first and ends with empty block, wave, evacuation and
  // buffer lists.
  EXPECT_THAT(debug_string(BlockedGemmPlan{}),
              ::testing::StartsWith("BlockedGemmPlan { schedule: Schedule { layouts: [], "));
  EXPECT_THAT(debug_string(BlockedGemmPlan{}),
              ::testing::EndsWith(", left: [], right: [], output: [], wave_starts: [], "
                                  "evacuations: [], buffers: [] }"));
  EXPECT_EQ(debug_string(PlanBuffer{TensorId{7}, BufferRole::OutputChunk, 2}),
            "PlanBuffer { tensor: TensorId(7), role: OutputChunk, block: 2 }");
}

// A random small product of the kind trial % 3 (FP32, FP16, FP8 weights)
// that the planner can place; nothing when the draw has no such product.
std::optional<BlockedGemmConfig> random_config(std::mt19937& rng, int trial) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<>(lo, hi)(rng); };
  {
    const int kind = trial % 3;
    const GemmDataType type =
        kind == 0   ? GemmDataType::f32()
        : kind == 1 ? GemmDataType::f16()
                    : GemmDataType::f16_f8_weights(static_cast<std::int8_t>(pick(-128, 127)));
    // micro is the inner-block granularity each type accepts: 8 in FP32 and 16 otherwise, matching
    // the shape errors.
    const std::uint16_t micro = kind == 0 ? 8 : 16;
    // FP32 only accepts 64-wide column blocks; the other types take 64 or 128.
    const auto block = static_cast<std::uint16_t>(kind == 0 ? 64 : 64 * pick(1, 2));
    auto inner_block = static_cast<std::uint16_t>(micro * pick(1, 4));
    // Shrinks the inner block until one right block fits the 16,592-byte transfer bound. For
    // example, FP16 with block 128 and inner 80 is 20,480 bytes, so it drops to 64, which is
    // 16,384 bytes.
    while (inner_block * block * type.weight_element_bytes() > 16592)
      inner_block = static_cast<std::uint16_t>(inner_block - micro);
    const auto rows = static_cast<std::uint16_t>(pick(12, 300));
    const auto columns = static_cast<std::uint16_t>(block * pick(1, 3));
    const auto inner = static_cast<std::uint16_t>(inner_block * pick(1, 3));
    const auto tiles = static_cast<std::uint16_t>(pick(2, 24));
    const auto candidates =
        gemm_row_block_candidates_for(rows, inner_block, columns, block, tiles, type);
    // No row block placeable for this draw means the caller skips the trial.
    if (candidates.empty())
      return std::nullopt;
    const std::uint16_t row_block = candidates[pick(0, static_cast<int>(candidates.size()) - 1)];
    // The row-block candidates leave no room for the expanded FP8 weights
    // beside the accumulator; such products are rejected by the fit check.
    const std::uint32_t tallest =
        (rows + (rows + row_block - 1) / row_block - 1) / ((rows + row_block - 1) / row_block);
    if (type.expands_weights() &&
        (tallest * block * 2 + 31) / 32 * 32 + inner_block * block * 2 > 0x8000)
      return std::nullopt;
    BlockedGemmConfig c = config(rows, inner, columns, block, inner_block, row_block, tiles, type);
    // The data base is moved above the default of 0xa0000 handled elsewhere, to 0x88000.
    c.data_base = 0x88000;
    return c;
  }
}

// What every plan must satisfy, checked on random small products of every
// type: the schedule invariants, the phase pattern, and a dataflow oracle —
// each accumulator sums exactly left (r, k) × right (k, n) over k in order,
// and the evacuation moves every accumulator row to its output block.
TEST(BlockedGemmTest, RandomPlansComputeTheirProducts) {
  // The fixed seed makes the 150 draws repeat on every run.
  std::mt19937 rng(7321);
  int planned = 0;
  for (int trial = 0; trial < 150; ++trial) {
    const std::optional<BlockedGemmConfig> drawn = random_config(rng, trial);
    if (!drawn)
      continue;
    const BlockedGemmConfig& c = *drawn;
    const GemmDataType type = c.data_type;
    const std::uint16_t inner = c.inner_dimension, columns = c.columns;
    const std::uint16_t block = c.block_dimension, inner_block = c.inner_block_dimension;
    const std::uint16_t tiles = c.tile_count;
    SCOPED_TRACE(debug_string(c));
    const auto plan = plan_blocked_gemm(c);
    ASSERT_THAT(plan, Succeeded());
    ++planned;
    ASSERT_THAT(plan_violations(*plan), IsEmpty());
    const Schedule& s = plan->schedule;

    const std::size_t inner_grid = inner / inner_block;
    const std::size_t column_grid = columns / block;
    const std::size_t per_inner = type.expands_weights() ? 3 : 2;
    const std::size_t outputs = plan->output.size();
    const std::size_t waves = (outputs + tiles - 1) / tiles;
    // Each wave has per_inner phases for each inner block (exchange and GEMM, plus expand for
    // FP8), then the evacuation and copy.
    ASSERT_EQ(s.phases.size(), waves * (per_inner * inner_grid + 2));
    // scratch is the first accumulator id and expanded the first expanded-weight id, following the
    // id order seen in the other tests.
    const std::size_t scratch = plan->left.size() + plan->right.size() + outputs;
    const std::size_t expanded = scratch + outputs;

    // Accumulation order per output block: (phase, k, left, right).
    std::vector<std::vector<std::size_t>> seen_k(outputs);
    // Maps (tile, expanded tensor) to the FP8 block it came from. Expand commands precede their
    // GEMMs, so the lookup below finds the source expanded on the same tile.
    std::map<std::pair<std::uint16_t, std::size_t>, TensorId> expanded_from;  // (tile, tensor)
    for (std::size_t p = 0; p < s.phases.size(); ++p) {
      for (const KernelCommand* cmd : commands_of(s.phases[p])) {
        const std::string& op = cmd->specialization.operation;
        if (op == "expand_f8_f143_to_f16") {
          expanded_from[{cmd->tile, cmd->output.value}] = cmd->inputs[0];
          continue;
        }
        if (op == "copy_u64")
          continue;
        // Anything that is neither an expand nor a copy writes an accumulator, and its offset from
        // scratch is the output block index.
        const std::size_t i = cmd->output.value - scratch;
        ASSERT_LT(i, outputs);
        const BlockPlacement& out = plan->output[i];
        // Block i is computed on tile i % tiles, across all waves.
        EXPECT_EQ(cmd->tile, i % tiles);
        // k is the number of GEMMs already applied to this block. The first one must initialize,
        // and every later one must accumulate, in either row-size family.
        const std::size_t k = seen_k[i].size();
        seen_k[i].push_back(k);
        EXPECT_EQ(op.ends_with(k == 0 ? "_init_small_rows" : "_accumulate_small_rows") ||
                      op.ends_with(k == 0 ? "_init_large_rows" : "_accumulate_large_rows"),
                  true)
            << op;
        // Left blocks are numbered row-major over (row block, inner block), and right blocks over
        // (inner block, column block).
        EXPECT_EQ(cmd->inputs[0], plan->left[inner_grid * out.block_row + k].tensor);
        TensorId right = cmd->inputs[1];
        if (type.expands_weights()) {
          EXPECT_EQ(right.value, expanded + i);
          // For FP8, the GEMM reads the expanded tensor expanded + i, and that tensor is traced
          // back to its FP8 source before the comparison. .at fails the test with an exception if
          // no expansion preceded it.
          right = expanded_from.at({cmd->tile, right.value});
        }
        EXPECT_EQ(right, plan->right[column_grid * k + out.block_column].tensor);
      }
    }
    for (std::size_t i = 0; i < outputs; ++i)
      EXPECT_EQ(seen_k[i].size(), inner_grid) << "output block " << i;

    // Evacuation: every accumulator row reaches its output block once.
    std::vector<std::uint32_t> covered_rows(outputs, 0);
    for (const Allocation& a : s.allocations) {
      // Keeps only chunk ids that are homes living to END, which are the output parts. The
      // accumulator parts end at the evacuation phase.
      if (a.tensor.value < expanded + outputs || !a.kind.is_home() || a.live_until != END)
        continue;
      // Each output block owns two consecutive chunk ids, so halving the offset gives its block.
      const std::size_t i = (a.tensor.value - expanded - outputs) / 2;
      const BlockPlacement& out = plan->output[i];
      const std::uint32_t row_bytes = block * type.element_bytes();
      EXPECT_EQ(a.tile, out.tile);
      // Chunks must land back to back inside the output block, each starting where the previous
      // rows end.
      EXPECT_EQ(a.address, out.address + covered_rows[i] * row_bytes);
      covered_rows[i] += a.size / row_bytes;
    }
    for (std::size_t i = 0; i < outputs; ++i)
      EXPECT_EQ(covered_rows[i], plan->output[i].rows) << "output block " << i;
    EXPECT_EQ(plan_blocked_gemm(c), plan);
  }
  // At least 100 of the 150 draws must plan, so the skips in random_config cannot empty the test.
  EXPECT_GT(planned, 100);
}

// Planning in two halves: the placed blocks, their buffers and the homes the
// phases will add are known before any phase is built (what an appended
// product checks against its parent), and finishing the placed plan gives
// the plan itself.
TEST(BlockedGemmTest, PlacedPlanKnowsTheHomesItsPhasesAdd) {
  std::mt19937 rng(90210);
  int placed_count = 0;
  for (int trial = 0; trial < 120; ++trial) {
    const std::optional<BlockedGemmConfig> drawn = random_config(rng, trial);
    if (!drawn)
      continue;
    const BlockedGemmConfig& c = *drawn;
    SCOPED_TRACE(debug_string(c));
    const auto plan = plan_blocked_gemm(c);
    ASSERT_THAT(plan, Succeeded());
    // Placement alone must yield the same blocks and buffers as the full plan, with no phases
    // built yet.
    auto placed = gemm_detail::place_blocked_gemm(c);
    ASSERT_THAT(placed, Succeeded());
    ++placed_count;
    EXPECT_THAT(placed->plan.schedule.phases, IsEmpty());
    EXPECT_EQ(placed->plan.left, plan->left);
    EXPECT_EQ(placed->plan.right, plan->right);
    EXPECT_EQ(placed->plan.output, plan->output);
    EXPECT_EQ(placed->plan.buffers, plan->buffers);

    std::vector<Allocation> added;
    // The homes the phases add are every home allocation whose buffer is not a left, right or
    // output block: accumulators, chunk homes and expanded weights.
    for (const Allocation& a : plan->schedule.allocations) {
      const PlanBuffer* buffer = find_buffer(plan->buffers, a.tensor);
      ASSERT_NE(buffer, nullptr) << debug_string(a);
      const bool block = buffer->role == BufferRole::Input || buffer->role == BufferRole::Weight ||
                         buffer->role == BufferRole::Output;
      if (a.kind.is_home() && !block)
        added.push_back(a);
    }
    // emitted_homes must predict those allocations exactly and in order, from the placement alone.
    EXPECT_EQ(gemm_detail::emitted_homes(c, placed->geometry, placed->plan), added);

    // Finishing mutates placed->plan in place, after which it must equal the one-shot plan.
    ASSERT_THAT(gemm_detail::finish_blocked_gemm(c, placed->geometry, placed->plan, nullptr),
                Succeeded());
    EXPECT_EQ(placed->plan, *plan);
  }
  EXPECT_GT(placed_count, 80);
}

}  // namespace
}  // namespace vorn
