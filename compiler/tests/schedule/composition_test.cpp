/*
 * Tests append_child_schedule, which places a child schedule's phases behind a parent's and moves
 * the child's allocations over, with phase numbers shifted by the parent's phase count. Helpers
 * build schedules whose phases alternate exchange and compute. They also build allocations with
 * fixed tile, address and size, so that only tensor and lifetime vary. The tests cover the shift,
 * which lifetimes keep phase 0 as their start, per-tile peak merging and an empty parent. They
 * also cover overflow failures, which must leave both schedules exactly as they were.
 */
#include "vorn/schedule/composition.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "vorn/testing/matchers.hpp"

namespace vorn {
namespace {

using testing::FailedWith;
using ::testing::IsEmpty;
using testing::Succeeded;

constexpr std::size_t END = LIVE_TO_END;
// MAX builds phase and op values that overflow once shifted by a 5-phase parent.
constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();

Allocation home(std::size_t tensor, std::size_t from, std::size_t until) {
  return Allocation{TensorId{tensor}, 0, 0xa0000, 64, from, until, AllocationKind::home()};
}

Allocation staging(std::size_t tensor, std::size_t phase) {
  // A staging buffer on tile 1 lives for its own phase only: [phase, phase + 1).
  return Allocation{
      TensorId{tensor}, 1, 0x50000, 64, phase, phase + 1, AllocationKind::exchange_staging(phase)};
}

Phase compute(std::size_t op) {
  KernelCommand command;
  // The command's output reuses the op number, so a test can tell whether tensor numbers move when
  // op numbers do.
  command.output = TensorId{op};
  return Phase::compute(OpId{op}, {command});
}

Schedule schedule_with(std::size_t phases, std::uint16_t tiles = 4) {
  Schedule s;
  s.tile_count = tiles;
  for (std::size_t p = 0; p < phases; ++p)
    s.phases.push_back(p % 2 == 0 ? Phase::exchange({}) : compute(p));
  return s;
}

TEST(AppendChildScheduleTest, ShiftsTheChildBehindTheParent) {
  Schedule parent = schedule_with(5);
  parent.allocations = {home(0, 0, END)};
  Schedule child = schedule_with(3);
  child.layouts = {Layout{TensorId{9}, {0}, Sharding::Rows, 16}};
  //            phase: 0 1 2 | parent 5 6 7
  // [2, 3)          :     x |            x
  // [0, 3)  preloaded: x x x | 0 .. 7: from the parent's start
  // [1, END)        :   x x ..|        6 ..
  // staging phase 2 :     x |            7
  child.allocations = {home(10, 2, 3), home(11, 0, 3), home(12, 1, END), staging(13, 2)};

  // The parent has 5 phases, so child phases, op numbers, lifetime bounds and staging phases each
  // grow by 5, while END stays END.
  ASSERT_THAT(append_child_schedule(parent, child), Succeeded());
  ASSERT_EQ(parent.phases.size(), 8u);
  EXPECT_EQ(parent.phases[6].as_compute()->op, OpId{6});
  // Child phase 1 becomes phase 6 with op 6, yet its command still writes tensor 1: tensor numbers
  // are not shifted.
  EXPECT_EQ(parent.phases[6].as_compute()->commands[0].output, TensorId{1});
  EXPECT_EQ(parent.phases[3].as_compute()->op, OpId{3});
  // Child allocations follow the parent's, in their own order. With no present list, home(11, 0,
  // 3) keeps start 0 and only its end moves, giving [0, 8).
  EXPECT_EQ(parent.allocations,
            (std::vector<Allocation>{home(0, 0, END), home(10, 7, 8), home(11, 0, 8),
                                     home(12, 6, END), staging(13, 7)}));
  EXPECT_THAT(parent.layouts, IsEmpty()) << "the child's layouts are not carried over";
  // The child's phases and allocations are moved out, leaving both empty.
  EXPECT_THAT(child.phases, IsEmpty());
  EXPECT_THAT(child.allocations, IsEmpty());
}

TEST(AppendChildScheduleTest, OnlyDataPresentAtStartKeepsTheStart) {
  // Tensor 11 is loaded before the child runs; tensor 12's home, tensor 11's
  // staging copy and tensor 14 are written by the child from its phase 0.
  Schedule parent = schedule_with(5);
  Schedule child = schedule_with(3);
  child.allocations = {home(11, 0, 3), home(12, 0, END), staging(11, 0), home(14, 0, 2),
                       home(15, 1, 2)};
  const std::vector<TensorId> present{TensorId{11}, TensorId{13}};

  // Only tensor 11's home keeps start 0. Its staging copy still shifts to phase 5, as do the other
  // homes starting at phase 0. Tensor 13 has no allocation and causes no error.
  ASSERT_THAT(append_child_schedule(parent, child, present), Succeeded());
  EXPECT_EQ(parent.allocations,
            (std::vector<Allocation>{home(11, 0, 8), home(12, 5, END), staging(11, 5),
                                     home(14, 5, 7), home(15, 6, 7)}));
}

TEST(AppendChildScheduleTest, MergesPeaksByMaximum) {
  Schedule parent = schedule_with(1);
  parent.peak_sram = {{0, 100}, {1, 50}};
  Schedule child = schedule_with(1);
  child.peak_sram = {{1, 80}, {2, 10}};
  ASSERT_THAT(append_child_schedule(parent, child), Succeeded());
  // Tile 1 is in both maps and keeps the larger value, 80; tiles found in only one map are copied
  // over.
  EXPECT_EQ(parent.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{0, 100}, {1, 80}, {2, 10}}));
}

TEST(AppendChildScheduleTest, AppendingToAnEmptyParentKeepsEveryPhase) {
  Schedule parent = schedule_with(0);
  Schedule child = schedule_with(2);
  child.allocations = {home(3, 1, 2), staging(4, 0)};
  // The copy is taken before the call because the call empties the child.
  const Schedule expected = child;
  // With zero parent phases the offset is 0, so phases and allocations arrive unchanged.
  ASSERT_THAT(append_child_schedule(parent, child), Succeeded());
  EXPECT_EQ(parent.phases, expected.phases);
  EXPECT_EQ(parent.allocations, expected.allocations);
}

TEST(AppendChildScheduleTest, FailuresLeaveBothSchedulesUnchanged) {
  struct Case {
    const char* name;
    Schedule child;
    const char* message;
  };
  // Each child has two phases, exchange then compute(op), so only the op number and the
  // allocations vary between cases.
  auto child_with = [](std::vector<Allocation> allocations, std::size_t op = 1) {
    Schedule s = schedule_with(0);
    s.phases = {Phase::exchange({}), compute(op)};
    s.allocations = std::move(allocations);
    return s;
  };
  // Against 5 parent phases, MAX - 2 + 5 and MAX - 1 + 5 wrap past size_t. In the first two cases
  // a valid allocation is listed before the failing one.
  const Case cases[] = {
      {"different tile counts", schedule_with(3, 32),
       "composed schedules have different tile counts"},
      {"lifetime start", child_with({home(1, 1, 2), home(2, MAX - 2, END)}),
       "allocation phase overflow"},
      {"lifetime end", child_with({home(1, 1, 2), home(2, 1, MAX - 1)}),
       "allocation phase overflow"},
      // A finite end shifted onto the resident marker would make the data
      // resident without anyone asking.
      {"lifetime end onto the marker", child_with({home(2, 1, MAX - 5)}),
       "allocation phase overflow"},
      {"staging phase",
       child_with({Allocation{TensorId{1}, 0, 0x50000, 64, 0, 1,
                              AllocationKind::exchange_staging(MAX - 1)}}),
       "staging phase overflow"},
      {"operation", child_with({home(1, 1, 2)}, MAX - 2), "operation ID overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule parent = schedule_with(5);
    parent.allocations = {home(0, 0, END)};
    const Schedule parent_before = parent;
    Schedule child = c.child;
    EXPECT_THAT(append_child_schedule(parent, child), FailedWith(CompileError::graph(c.message)));
    // Both schedules still equal their copies, so a failure changes neither of them, even after
    // valid allocations earlier in the list.
    EXPECT_EQ(parent, parent_before);
    EXPECT_EQ(child, c.child);
  }
}

}  // namespace
}  // namespace vorn
