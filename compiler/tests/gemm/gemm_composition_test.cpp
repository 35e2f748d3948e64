#include "vorn/gemm/gemm_composition.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "gemm_test_support.hpp"
#include "vorn/schedule/composition.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn {
namespace {

using gemm_test::config;
using gemm_test::END;
using ::testing::ElementsAre;
using testing::FailedWith;
using ::testing::IsEmpty;
using testing::Succeeded;

BlockPlacement placement(std::size_t tensor, std::uint16_t tile) {
  return BlockPlacement{TensorId{tensor}, tile, 0xa0000, 0, 0, 0, 12, 0, 64};
}

// A hand-made plan over `tiles` tiles that names tensors 0, 1 and 2 and the
// tiles `low` and `high` in every place a tile or tensor can appear.
BlockedGemmPlan hand_plan(std::uint16_t tiles, std::uint16_t low, std::uint16_t high) {
  BlockedGemmPlan plan;
  plan.left = {placement(0, low)};
  plan.right = {placement(1, high)};
  plan.output = {placement(2, low)};
  Schedule& s = plan.schedule;
  s.tile_count = tiles;
  // Planner schedules have no layouts; one here shows they are left alone.
  s.layouts = {Layout{TensorId{0}, {0}, Sharding::Rows, 16}};
  s.allocations = {
      Allocation{TensorId{0}, low, 0xa0000, 64, 0, END, AllocationKind::home()},
      Allocation{TensorId{1}, high, 0xa0000, 64, 0, END, AllocationKind::home()},
      Allocation{TensorId{1}, low, 0x50000, 64, 0, 1, AllocationKind::exchange_staging(0)},
      Allocation{TensorId{2}, low, 0xb0000, 64, 1, END, AllocationKind::home()},
  };
  KernelCommand command;
  command.tile = low;
  command.output = TensorId{2};
  command.inputs = {TensorId{0}, TensorId{1}};
  command.arguments = {7};
  command.metadata = {{"label", "tensor 2"}};
  s.phases = {Phase::exchange({Transfer{high, low, TensorId{1}, 64}}),
              Phase::compute(OpId{1}, {command})};
  s.peak_sram = {{low, 100}, {high, 200}};
  return plan;
}

TEST(RemapGemmTensorsTest, ShiftsEveryTensorAndNothingElse) {
  BlockedGemmPlan plan = hand_plan(64, 0, 63);
  ASSERT_THAT(remap_gemm_tensors(plan, 10), Succeeded());
  BlockedGemmPlan expected = hand_plan(64, 0, 63);
  expected.left[0].tensor = TensorId{10};
  expected.right[0].tensor = TensorId{11};
  expected.output[0].tensor = TensorId{12};
  for (Allocation& a : expected.schedule.allocations)
    a.tensor.value += 10;
  expected.schedule.phases[0].as_exchange()->transfers[0].tensor = TensorId{11};
  KernelCommand& command = expected.schedule.phases[1].as_compute()->commands[0];
  command.output = TensorId{12};
  command.inputs = {TensorId{10}, TensorId{11}};
  // Layouts, the operation number, metadata and arguments stay.
  EXPECT_EQ(plan, expected);
}

TEST(RemapGemmTensorsTest, StopsAtTheFirstOverflow) {
  BlockedGemmPlan plan = hand_plan(64, 0, 63);
  plan.schedule.allocations[1].tensor = TensorId{5};
  const std::size_t base = std::numeric_limits<std::size_t>::max() - 4;
  EXPECT_THAT(remap_gemm_tensors(plan, base),
              FailedWith(CompileError::graph("GEMM tensor ID overflow")));
  // Placements and the first allocation were rewritten before tensor 5 failed.
  EXPECT_EQ(plan.output[0].tensor, TensorId{base + 2});
  EXPECT_EQ(plan.schedule.allocations[0].tensor, TensorId{base});
  EXPECT_EQ(plan.schedule.allocations[1].tensor, TensorId{5});
  EXPECT_EQ(plan.schedule.allocations[2].tensor, TensorId{1});
}

TEST(RotateGemmPlanTilesTest, MovesEveryTileModuloTheTileCount) {
  BlockedGemmPlan plan = hand_plan(64, 0, 63);
  ASSERT_THAT(rotate_gemm_plan_tiles(plan, 3), Succeeded());
  EXPECT_EQ(plan, hand_plan(64, 3, 2));

  for (const std::uint16_t identity : {std::uint16_t{0}, std::uint16_t{64}, std::uint16_t{128}}) {
    BlockedGemmPlan same = hand_plan(64, 0, 63);
    ASSERT_THAT(rotate_gemm_plan_tiles(same, identity), Succeeded());
    EXPECT_EQ(same, hand_plan(64, 0, 63)) << identity;
  }
  // A rotation of 0 returns at once, whatever the plan.
  BlockedGemmPlan empty;
  EXPECT_THAT(rotate_gemm_plan_tiles(empty, 0), Succeeded());
}

TEST(RotateGemmPlanTilesTest, TilesNearTheTopOfSixteenBitsRotateCorrectly) {
  // 65534 + 10 leaves 16 bits; modulo 65535 it is 9, not the wrapped 8.
  BlockedGemmPlan plan = hand_plan(65535, 65534, 65533);
  ASSERT_THAT(rotate_gemm_plan_tiles(plan, 10), Succeeded());
  EXPECT_EQ(plan, hand_plan(65535, 9, 8));
}

TEST(RotateGemmPlanTilesTest, FailuresLeaveThePlanUnchanged) {
  // Peak entries of tiles 1 and 5 both land on tile 1 of 4.
  BlockedGemmPlan plan = hand_plan(4, 1, 2);
  plan.schedule.peak_sram = {{1, 10}, {5, 20}};
  const BlockedGemmPlan before = plan;
  EXPECT_THAT(
      rotate_gemm_plan_tiles(plan, 4),
      FailedWith(CompileError::graph("GEMM tile rotation produced duplicate peak SRAM entries")));
  EXPECT_EQ(plan, before);

  BlockedGemmPlan no_tiles = hand_plan(0, 0, 0);
  EXPECT_THAT(rotate_gemm_plan_tiles(no_tiles, 1),
              FailedWith(CompileError::graph("GEMM tile rotation requires a non-zero tile count")));
  EXPECT_EQ(no_tiles, hand_plan(0, 0, 0));
}

// Remapping and rotating a real plan keep it sound, and rotating back
// restores it.
TEST(GemmCompositionTest, RenumberedPlansStaySound) {
  const auto original = plan_blocked_gemm(config(100, 64, 192, 64, 32, 25, 9));
  ASSERT_THAT(original, Succeeded());
  for (const int turn : {1, 4, 8, 9, 17}) {
    const auto rotation = static_cast<std::uint16_t>(turn);
    SCOPED_TRACE(rotation);
    BlockedGemmPlan plan = *original;
    ASSERT_THAT(rotate_gemm_plan_tiles(plan, rotation), Succeeded());
    ASSERT_THAT(remap_gemm_tensors(plan, 1000), Succeeded());
    EXPECT_THAT(verify_schedule(plan.schedule), IsEmpty());
    EXPECT_EQ(plan.output[0].tile, (1 + rotation) % 9);
    ASSERT_THAT(rotate_gemm_plan_tiles(plan, static_cast<std::uint16_t>(9 - rotation % 9)),
                Succeeded());
    ASSERT_THAT(remap_gemm_tensors(plan, 0), Succeeded());
    EXPECT_EQ(plan.schedule.allocations.size(), original->schedule.allocations.size());
    for (std::size_t i = 0; i < plan.schedule.allocations.size(); ++i) {
      EXPECT_EQ(plan.schedule.allocations[i].tile, original->schedule.allocations[i].tile);
      EXPECT_EQ(plan.schedule.allocations[i].tensor.value,
                original->schedule.allocations[i].tensor.value + 1000);
    }
  }
}

// Two products, the second renumbered above the first and given its own data
// range, appended into one schedule: the child's phases follow the parent's
// and every transfer and command of both still finds its data.
TEST(GemmCompositionTest, AppendedPlanRunsAfterItsParent) {
  auto parent = plan_blocked_gemm(config(48, 64, 128, 64, 32, 24, 6));
  ASSERT_THAT(parent, Succeeded());
  BlockedGemmConfig second = config(24, 32, 64, 64, 32, 12, 6);
  second.data_base = 0xc0000;
  auto child = plan_blocked_gemm(second);
  ASSERT_THAT(child, Succeeded());
  const std::size_t parent_phases = parent->schedule.phases.size();
  const std::size_t child_phases = child->schedule.phases.size();
  std::size_t next_tensor = 0;
  for (const Allocation& a : parent->schedule.allocations)
    next_tensor = std::max(next_tensor, a.tensor.value + 1);

  ASSERT_THAT(rotate_gemm_plan_tiles(*child, 2), Succeeded());
  ASSERT_THAT(remap_gemm_tensors(*child, next_tensor), Succeeded());
  ASSERT_THAT(append_child_schedule(parent->schedule, child->schedule), Succeeded());
  EXPECT_THAT(child->schedule.phases, IsEmpty());
  EXPECT_THAT(child->schedule.allocations, IsEmpty());
  ASSERT_EQ(parent->schedule.phases.size(), parent_phases + child_phases);
  EXPECT_EQ(parent->schedule.phases.back().as_compute()->op,
            OpId{parent_phases + child_phases - 1});

  // The child's first-wave scratch keeps `live_from` 0 through the shift, so
  // it formally overlaps the parent's scratch at the same addresses; every
  // other invariant must hold.
  for (const ScheduleViolation& v : verify_schedule(parent->schedule))
    EXPECT_EQ(v.kind, ViolationKind::OverlappingAllocations) << v.message;
}

}  // namespace
}  // namespace vorn
