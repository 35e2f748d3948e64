#include "vorn/emulator/gemm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>

#include "fixtures.hpp"
#include "vorn/gemm/row_block.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/schedule/verify.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn::emulator {
namespace {

using test::k720;
using vorn::testing::FailedWith;
using vorn::testing::Succeeded;

struct Shape {
  std::uint16_t rows;
  std::uint16_t inner;
  std::uint16_t columns;
  std::uint16_t block;
  std::uint16_t inner_block;
  std::uint16_t row_block;
  std::uint16_t tiles;
};

BlockedGemmConfig config(const Shape& s, GemmDataType type) {
  return BlockedGemmConfig{s.rows,      s.inner, s.columns, s.block, s.inner_block,
                           s.row_block, s.tiles, 0xa0000,   0xe8000, type};
}

BlockedGemmPlan plan(const Shape& s, GemmDataType type) {
  auto planned = plan_blocked_gemm(config(s, type));
  EXPECT_TRUE(planned.has_value()) << debug_string(planned.error());
  return std::move(planned).value();
}

std::size_t waves(const BlockedGemmPlan& p, const Shape& s) {
  return (p.output.size() + s.tiles - 1) / s.tiles;
}

std::set<std::string> gemm_kernels(const BlockedGemmPlan& p) {
  std::set<std::string> names;
  for (const Phase& phase : p.schedule.phases) {
    if (const auto* compute = phase.as_compute()) {
      for (const KernelCommand& c : compute->commands) {
        names.insert(c.specialization.operation);
      }
    }
  }
  return names;
}

// Each product, emulated on its tile programs, lies within the bound the
// element type's arithmetic guarantees (see gemm.hpp) of the double product
// of the stored values. The shapes cover one and several waves, balanced row
// blocks of two heights (small and large row kernels), accumulators that
// leave in one or two evacuation chunks, and 2 to 1,472 tiles.
TEST(EmulateGemm, ProductsMatchTheHostReferenceWithinTheTypeBound) {
  struct Case {
    GemmDataType type;
    Shape shape;
    std::size_t waves;
  };
  const Case cases[] = {
      // FP32: one wave of 4 blocks; rows 13 and 12 (taller and shorter
      // blocks); 7 waves over 5 tiles; the 2-tile minimum; a 100-row block
      // evacuated in two chunks; one full wave of 1,472 blocks.
      {GemmDataType::f32(), {128, 128, 128, 64, 32, 64, 1472}, 1},
      {GemmDataType::f32(), {64, 64, 64, 64, 32, 13, 1472}, 1},
      {GemmDataType::f32(), {100, 48, 256, 64, 16, 13, 5}, 7},
      {GemmDataType::f32(), {24, 32, 64, 64, 8, 12, 2}, 1},
      {GemmDataType::f32(), {100, 32, 64, 64, 32, 100, 3}, 1},
      {GemmDataType::f32(), {1104, 32, 1024, 64, 32, 12, 1472}, 1},
      // FP16: 128-column blocks; three waves over 3 tiles; two chunks.
      {GemmDataType::f16(), {128, 128, 128, 128, 64, 64, 1472}, 1},
      {GemmDataType::f16(), {250, 64, 256, 64, 16, 125, 3}, 3},
      {GemmDataType::f16(), {100, 32, 128, 128, 16, 100, 2}, 1},
      // FP16 with FP8 weights at three scales.
      {GemmDataType::f16_f8_weights(0), {64, 64, 64, 64, 64, 64, 4}, 1},
      {GemmDataType::f16_f8_weights(-3), {96, 128, 192, 64, 32, 13, 7}, 4},
      {GemmDataType::f16_f8_weights(2), {48, 32, 128, 128, 16, 24, 1472}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_string(config(c.shape, c.type)));
    const BlockedGemmPlan p = plan(c.shape, c.type);
    ASSERT_EQ(waves(p, c.shape), c.waves);
    auto report = emulate_gemm(p, c.type, 17);
    ASSERT_THAT(report, Succeeded());
    EXPECT_TRUE(report->within_bound()) << debug_string(*report);
    EXPECT_EQ(report->extents,
              (GemmExtents{c.shape.rows, c.shape.inner, c.shape.columns, c.shape.inner_block}));
    EXPECT_GT(report->run.transmissions, 0u);
  }
}

// Each output's bound is the type's relative bound times Σ_k |a_ik b_kj|, so
// the worst ratio is the largest relative error over the relative bound, and
// the largest bound belongs to the largest scale. The run is repeated here
// step by step and the figures computed from its output.
TEST(EmulateGemm, EachOutputIsBoundedByItsOwnScale) {
  for (const GemmDataType& type :
       {GemmDataType::f32(), GemmDataType::f16(), GemmDataType::f16_f8_weights(-1)}) {
    SCOPED_TRACE(debug_string(type));
    const BlockedGemmPlan p = plan({48, 64, 128, 64, 32, 12, 4}, type);
    std::mt19937_64 random(5);
    const HostMatrix left = HostMatrix::random(48, 64, random);
    const HostMatrix right = HostMatrix::random(64, 128, random);
    const auto report = emulate_gemm(p, type, left, right, k720());
    ASSERT_THAT(report, Succeeded());

    Machine machine = Machine::with_tiles(4);
    ASSERT_THAT(write_gemm_left(machine, p, type, left), Succeeded());
    ASSERT_THAT(write_gemm_right(machine, p, type, right), Succeeded());
    const auto programs = lower_tile_programs(p.schedule, k720());
    ASSERT_THAT(programs, Succeeded());
    ASSERT_THAT(run_tile_programs(machine, *programs, k720()), Succeeded());
    const auto output = read_gemm_output(machine, p, type);
    ASSERT_THAT(output, Succeeded());
    const HostMatrix a = stored_left(left, type);
    const HostMatrix b = stored_right(right, type);
    double worst_relative = 0;
    double largest_scale = 0;
    for (std::size_t i = 0; i < 48; ++i) {
      for (std::size_t j = 0; j < 128; ++j) {
        double exact = 0;
        double scale = 0;
        for (std::size_t k = 0; k < 64; ++k) {
          exact += double{a.at(i, k)} * b.at(k, j);
          scale += std::fabs(double{a.at(i, k)} * b.at(k, j));
        }
        worst_relative = std::max(worst_relative, std::fabs(output->at(i, j) - exact) / scale);
        largest_scale = std::max(largest_scale, scale);
      }
    }
    const double relative_bound = gemm_relative_error_bound(type, 64, 32);
    EXPECT_GT(worst_relative, 0.0);
    EXPECT_NEAR(report->check.max_bound_ratio, worst_relative / relative_bound,
                1e-9 * worst_relative / relative_bound);
    EXPECT_DOUBLE_EQ(report->check.max_bound, relative_bound * largest_scale);
    EXPECT_EQ(report->check.values, 48u * 128u);
  }
}

// The row-block chooser's plans for square FP32 products run as planned.
TEST(EmulateGemm, ChosenRowBlocksRunOnTheWholeBoard) {
  for (std::uint16_t d : {std::uint16_t{64}, std::uint16_t{128}, std::uint16_t{256}}) {
    const auto row_block = choose_gemm_row_block(d, 32, d, 64, 1472);
    ASSERT_TRUE(row_block.has_value());
    const Shape shape{d, d, d, 64, 32, *row_block, 1472};
    auto report = emulate_gemm(plan(shape, GemmDataType::f32()), GemmDataType::f32(), d);
    ASSERT_THAT(report, Succeeded());
    EXPECT_TRUE(report->within_bound()) << d << ": " << debug_string(*report);
  }
}

TEST(EmulateGemm, TallerAndShorterBlocksRunTheirOwnKernels) {
  const BlockedGemmPlan p = plan({64, 64, 64, 64, 32, 13, 1472}, GemmDataType::f32());
  EXPECT_EQ(gemm_kernels(p),
            (std::set<std::string>{"copy_u64", "gemm_f32_accumulate_large_rows",
                                   "gemm_f32_accumulate_small_rows", "gemm_f32_init_large_rows",
                                   "gemm_f32_init_small_rows"}));
}

// The same plan and seed give the same report, bit for bit; another seed
// gives other matrices.
TEST(EmulateGemm, IsDeterministic) {
  const BlockedGemmPlan p = plan({64, 64, 64, 64, 16, 32, 5}, GemmDataType::f16());
  const auto first = emulate_gemm(p, GemmDataType::f16(), 3);
  ASSERT_THAT(first, Succeeded());
  EXPECT_EQ(emulate_gemm(p, GemmDataType::f16(), 3), first);
  EXPECT_NE(emulate_gemm(p, GemmDataType::f16(), 4)->check.max_absolute_error,
            first->check.max_absolute_error);
}

// Programs the caller lowered once, exchanges and all, emulate exactly as the
// plan lowered by the emulator itself.
TEST(EmulateGemm, RunsTheCallersLoweredPrograms) {
  const BlockedGemmPlan p = plan({64, 64, 128, 64, 16, 32, 3}, GemmDataType::f16());
  const auto lowered = lower_schedule(p.schedule, k720());
  ASSERT_THAT(lowered, Succeeded());
  const auto report = emulate_gemm(p, lowered->programs, GemmDataType::f16(), 3);
  ASSERT_THAT(report, Succeeded());
  EXPECT_TRUE(report->within_bound()) << debug_string(*report);
  EXPECT_EQ(report, emulate_gemm(p, GemmDataType::f16(), 3));
}

// A tile that computes nothing may keep resident data where the computing
// tiles have their accumulators: FP32 12 x 8 x 64 on two tiles computes on
// tile 0 only, and tile 1's output home runs past 0x80000.
TEST(EmulateGemm, IdleTileKeepsDataOverAccumulatorAddresses) {
  BlockedGemmConfig c = config({12, 8, 64, 64, 8, 12, 2}, GemmDataType::f32());
  c.data_base = 0x7F680;
  const auto planned = plan_blocked_gemm(c);
  ASSERT_THAT(planned, Succeeded());
  ASSERT_GT(planned->output[0].address + 12 * 64 * 4, 0x80000u);
  ASSERT_EQ(planned->output[0].tile, 1);
  EXPECT_THAT(verify_schedule(planned->schedule), ::testing::IsEmpty());
  const auto report = emulate_gemm(*planned, GemmDataType::f32(), 9);
  ASSERT_THAT(report, Succeeded());
  EXPECT_TRUE(report->within_bound()) << debug_string(*report);
  EXPECT_EQ(report->check.non_finite_outputs, 0u);
}

// The staging allocation of the first exchange phase for a block of
// `blocks` on `tile`, if there is one.
Allocation* staging_on(BlockedGemmPlan& p, const std::vector<BlockPlacement>& blocks,
                       std::uint16_t tile) {
  for (Allocation& a : p.schedule.allocations) {
    const auto* staging = a.kind.as_staging();
    if (staging && staging->phase == 0 && a.tile == tile &&
        std::ranges::any_of(blocks,
                            [&](const BlockPlacement& b) { return b.tensor == a.tensor; })) {
      return &a;
    }
  }
  return nullptr;
}

// A schedule whose right-block receive buffer on one tile is moved on top of
// the left block the same tile receives in the same exchange, then lowered
// again: the product is wrong, so the comparison can fail. Moving the buffer
// where nothing else lives keeps the product right.
TEST(EmulateGemm, CorruptedScheduleGivesAWrongProduct) {
  for (const GemmDataType& type : {GemmDataType::f32(), GemmDataType::f16()}) {
    SCOPED_TRACE(debug_string(type));
    const BlockedGemmPlan intact = plan({128, 128, 128, 64, 32, 64, 1472}, type);
    auto report = emulate_gemm(intact, type, 5);
    ASSERT_THAT(report, Succeeded());
    ASSERT_TRUE(report->within_bound());

    // Tile 1 computes output block 1 and receives both of its operands.
    BlockedGemmPlan moved = intact;
    Allocation* left = staging_on(moved, moved.left, 1);
    Allocation* right = staging_on(moved, moved.right, 1);
    ASSERT_TRUE(left != nullptr && right != nullptr);
    ASSERT_EQ(left->address, VORN21_EXCHANGE_WINDOW_BASE);
    right->address = 0x56000;  // free window space: still right
    report = emulate_gemm(moved, type, 5);
    ASSERT_THAT(report, Succeeded());
    EXPECT_TRUE(report->within_bound()) << debug_string(*report);

    right->address = left->address;  // on top of the live left block
    report = emulate_gemm(moved, type, 5);
    ASSERT_THAT(report, Succeeded());
    EXPECT_FALSE(report->within_bound()) << debug_string(*report);
    // Its worst relative error is over a hundred times the type's bound.
    EXPECT_GT(report->check.max_bound_ratio, 100);
  }
}

// An output home moved onto a left block that a later wave still reads.
TEST(EmulateGemm, OutputWrittenOverLiveInputGivesAWrongProduct) {
  const Shape shape{100, 48, 256, 64, 16, 13, 5};
  BlockedGemmPlan p = plan(shape, GemmDataType::f32());
  ASSERT_GT(waves(p, shape), 1u);
  // Output block 0 is homed on tile 1 and written at the end of wave 0; left
  // block 1 lives on tile 1 too and is read again by later waves.
  const BlockPlacement& victim = p.left[1];
  ASSERT_EQ(victim.tile, p.output[0].tile);
  for (Allocation& a : p.schedule.allocations) {
    if (a.tile == victim.tile && a.kind.is_home() && a.address >= p.output[0].address &&
        a.address < p.output[0].address + 13u * 64u * 4u) {
      a.address = victim.address + (a.address - p.output[0].address);
    }
  }
  p.output[0].address = victim.address;
  auto report = emulate_gemm(p, GemmDataType::f32(), 8);
  ASSERT_THAT(report, Succeeded());
  EXPECT_FALSE(report->within_bound()) << debug_string(*report);
}

TEST(GemmMatrices, RoundTripThroughThePlacements) {
  for (const GemmDataType& type :
       {GemmDataType::f32(), GemmDataType::f16(), GemmDataType::f16_f8_weights(-2)}) {
    const Shape shape{41, 32, 128, 64, 16, 14, 3};  // row blocks of 14, 14 and 13
    const BlockedGemmPlan p = plan(shape, type);
    std::mt19937_64 random(1);
    const HostMatrix left = HostMatrix::random(41, 32, random);
    const HostMatrix right = HostMatrix::random(32, 128, random);
    Machine machine = Machine::with_tiles(3);
    ASSERT_THAT(write_gemm_left(machine, p, type, left), Succeeded());
    ASSERT_THAT(write_gemm_right(machine, p, type, right), Succeeded());
    // Every block holds exactly its elements: one element type's worth of
    // bytes per element, and nothing beyond.
    for (const BlockPlacement& b : p.right) {
      const std::uint32_t bytes = std::uint32_t{b.rows} * b.columns * type.weight_element_bytes();
      EXPECT_NE(test::read_bytes(machine, b.tile, b.address + bytes - 1, 1)[0], UNWRITTEN_BYTE);
    }
    // Writing the stored left values into the output blocks' places and
    // reading them back gives the stored values (outputs share the left
    // encoding).
    BlockedGemmPlan as_output = p;
    as_output.output = p.left;
    EXPECT_EQ(read_gemm_output(machine, as_output, type), stored_left(left, type));
  }
}

TEST(GemmMatrices, StoredValuesFollowTheElementType) {
  const HostMatrix m{1, 3, {0.1f, -1.0f / 3.0f, 0.75f}};
  EXPECT_EQ(stored_left(m, GemmDataType::f32()), m);
  EXPECT_EQ(stored_left(m, GemmDataType::f16()).values,
            (std::vector<float>{0.0999755859375f, -0.333251953125f, 0.75f}));
  // FP8 with scale -2 stores value × 4: 0.4 → 0.40625, -4/3 → -1.375, 3 → 3.
  EXPECT_EQ(stored_right(m, GemmDataType::f16_f8_weights(-2)).values,
            (std::vector<float>{0.1015625f, -0.34375f, 0.75f}));
}

TEST(GemmMatrices, ShapeMismatchesAndLoweringFailuresAreErrors) {
  const BlockedGemmPlan p = plan({24, 32, 64, 64, 8, 12, 2}, GemmDataType::f32());
  Machine machine = Machine::with_tiles(2);
  EXPECT_THAT(write_gemm_left(machine, p, GemmDataType::f32(), HostMatrix{24, 31, {}}),
              FailedWith(EmulationError::matrix("left matrix holds 0 values for 24 x 31")));
  EXPECT_THAT(write_gemm_right(machine, p, GemmDataType::f32(),
                               HostMatrix{32, 32, std::vector<float>(32 * 32)}),
              FailedWith(EmulationError::matrix(
                  "right matrix is 32 x 32, the plan's blocks cover 32 x 64")));
  Machine one_tile = Machine::with_tiles(1);
  std::mt19937_64 random(0);
  EXPECT_THAT(write_gemm_left(one_tile, p, GemmDataType::f32(), HostMatrix::random(24, 32, random)),
              FailedWith(EmulationError::memory(
                  "left block (0, 1): tile 1 is beyond the machine's 1 tiles")));
  EXPECT_THAT(
      write_gemm_left(machine, p, GemmDataType::f32(), HostMatrix{std::size_t{1} << 62, 8, {}}),
      FailedWith(EmulationError::matrix(
          "left matrix of 4611686018427387904 x 8 values overflows the element count")));
  EXPECT_THAT(gemm_extents(BlockedGemmPlan{}),
              FailedWith(EmulationError::matrix("the plan has no left blocks")));

  const auto small = exchange::Topology::create({0}).value();
  EXPECT_THAT(emulate_gemm(p, GemmDataType::f32(), HostMatrix::random(24, 32, random),
                           HostMatrix::random(32, 64, random), small),
              FailedWith(EmulationError::lowering(
                  CompileError::graph("exchange topology has too few tiles"))));
}

TEST(GemmErrorBound, FollowsTheElementTypeArithmetic) {
  EXPECT_DOUBLE_EQ(gemm_relative_error_bound(GemmDataType::f32(), 1024, 32),
                   1024 * 0x1p-24 / (1 - 1024 * 0x1p-24));
  // FP16: 4 accumulator roundings dominate.
  const double f16 = gemm_relative_error_bound(GemmDataType::f16(), 128, 32);
  EXPECT_GT(f16, 4 * 0x1p-11);
  EXPECT_LT(f16, 4.1 * 0x1p-11);
  EXPECT_EQ(gemm_relative_error_bound(GemmDataType::f16_f8_weights(3), 128, 32), f16);
}

}  // namespace
}  // namespace vorn::emulator
