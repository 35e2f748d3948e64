// The planning toolkit's append transaction and step builders: numbering,
// all-or-nothing appends, staging in the window and sending once.
#include "planning/append.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "vorn/testing/matchers.hpp"

namespace vorn::planning {
namespace {

using testing::FailedWith;
using testing::HasValue;
using testing::Succeeded;

// The largest tensor number, used to drive numbering to its upper end.
constexpr std::size_t LAST = std::numeric_limits<std::size_t>::max();

Allocation home(std::size_t tensor, std::uint16_t tile = 0) {
  // A home allocation of 64 bytes at a fixed address, live from phase 0 to the end, so its tensor
  // counts as taken.
  return Allocation{TensorId{tensor}, tile, 0xa0000, 64, 0, LIVE_TO_END, AllocationKind::home()};
}

// Starts with one empty exchange phase, so a step appended next gets phase index 1; peak_sram
// holds only tile 0.
Schedule schedule_with(std::vector<Allocation> allocations, std::uint16_t tiles = 4) {
  Schedule schedule;
  schedule.tile_count = tiles;
  schedule.phases.push_back(Phase::exchange({}));
  schedule.allocations = std::move(allocations);
  schedule.peak_sram = {{0, 64}};
  return schedule;
}

// Passed to each transaction and expected back unchanged whenever numbering is exhausted.
const CompileError OVERFLOW = CompileError::graph("test tensor ID overflow");

// The first fresh number is one past the largest taken in allocations or also_taken, and an empty
// schedule starts at 1. With home(7) and 11 taken: fresh gives 12, take(3) claims 13 to 15, fresh
// gives 16, taken(22) pushes on to 23, and taken(0) lowers nothing, so 24 follows.
TEST(AppendTransaction, NumbersPastEverythingTaken) {
  struct Case {
    std::vector<Allocation> allocations;
    std::vector<TensorId> also_taken;
    std::size_t first;
  };
  for (const Case& c : {
           Case{{}, {}, 1},
           Case{{home(0)}, {}, 1},
           Case{{home(7), home(3)}, {}, 8},
           Case{{home(7)}, {TensorId{11}}, 12},
           Case{{}, {TensorId{4}}, 5},
       }) {
    Schedule schedule = schedule_with(c.allocations);
    AppendTransaction append(schedule, OVERFLOW, c.also_taken);
    EXPECT_THAT(append.fresh(), HasValue(TensorId{c.first}));
    EXPECT_THAT(append.take(3), HasValue(c.first + 1));
    EXPECT_THAT(append.fresh(), HasValue(TensorId{c.first + 4}));
    append.taken(TensorId{c.first + 10});
    EXPECT_THAT(append.fresh(), HasValue(TensorId{c.first + 11}));
    append.taken(TensorId{0});
    EXPECT_THAT(append.fresh(), HasValue(TensorId{c.first + 12}));
  }
}

TEST(AppendTransaction, NeverWrapsPastTheMachineWord) {
  // The largest number cannot be followed: nothing is left.
  Schedule full = schedule_with({home(LAST)});
  AppendTransaction none(full, OVERFLOW);
  EXPECT_THAT(none.fresh(), FailedWith(OVERFLOW));
  EXPECT_THAT(none.reserve(1), FailedWith(OVERFLOW));
  // Reserving nothing succeeds even when no number is left.
  EXPECT_THAT(none.reserve(0), Succeeded());

  // With LAST − 3 taken, LAST − 2 is the one number left: its successor
  // LAST − 1 still exists for whoever appends next.
  Schedule nearly = schedule_with({home(LAST - 3)});
  AppendTransaction append(nearly, OVERFLOW);
  EXPECT_THAT(append.reserve(2), Succeeded());
  // Three would need LAST itself, and take fails the same way without consuming the two numbers
  // still free.
  EXPECT_THAT(append.reserve(3), FailedWith(OVERFLOW));
  EXPECT_THAT(append.take(3), FailedWith(OVERFLOW));
  EXPECT_THAT(append.fresh(), HasValue(TensorId{LAST - 2}));
  EXPECT_THAT(append.fresh(), HasValue(TensorId{LAST - 1}));
  // LAST is never handed out, so the third call fails.
  EXPECT_THAT(append.fresh(), FailedWith(OVERFLOW));
}

// The transaction restores allocations, phases and peak_sram when it is destroyed uncommitted;
// commit keeps every change made to the schedule meanwhile.
TEST(AppendTransaction, UndoesEverythingUnlessCommitted) {
  const Schedule before = schedule_with({home(1), home(2, 1)});
  for (const bool commit : {false, true}) {
    Schedule schedule = before;
    {
      AppendTransaction append(schedule, OVERFLOW);
      schedule.allocations.push_back(home(9, 3));
      schedule.phases.push_back(Phase::compute(OpId{1}, {}));
      // A peak_sram entry for a new tile is reverted too.
      schedule.peak_sram[3] = 128;
      if (commit)
        append.commit();
    }
    if (commit) {
      EXPECT_EQ(schedule.allocations.size(), 3u);
      EXPECT_EQ(schedule.phases.size(), 2u);
      EXPECT_EQ(schedule.peak_sram.at(3), 128u);
    } else {
      EXPECT_EQ(schedule, before);
    }
  }
}

TEST(ExchangeStep, StagesEachTensorOncePerTileAtAlignedOffsets) {
  Schedule schedule = schedule_with({});
  ExchangeStep exchange(schedule, "test");
  // The step reports the index its phase will take, one past the single existing phase.
  EXPECT_EQ(exchange.phase(), 1u);
  // Tile 2 receives 40 bytes, then 8 more (at the next 32-byte step), then
  // the first tensor again, which is not sent twice.
  EXPECT_THAT(exchange.send(0, 2, TensorId{5}, 40, 2), HasValue(VORN21_EXCHANGE_WINDOW_BASE));
  // The 40-byte tensor rounds up to 64 at the 32-byte step, so the next offset is base + 64.
  EXPECT_THAT(exchange.send(1, 2, TensorId{6}, 8, 3), HasValue(VORN21_EXCHANGE_WINDOW_BASE + 64));
  // A repeat of the same tensor to the same tile returns its first offset and adds no transfer or
  // allocation.
  EXPECT_THAT(exchange.send(0, 2, TensorId{5}, 40, 2), HasValue(VORN21_EXCHANGE_WINDOW_BASE));
  // Another tile has a window of its own.
  EXPECT_THAT(exchange.send(0, 3, TensorId{5}, 40, 2), HasValue(VORN21_EXCHANGE_WINDOW_BASE));
  exchange.finish();
  ASSERT_EQ(schedule.phases.size(), 2u);
  EXPECT_EQ(schedule.phases[1],
            Phase::exchange({Transfer{0, 2, TensorId{5}, 40}, Transfer{1, 2, TensorId{6}, 8},
                             Transfer{0, 3, TensorId{5}, 40}}));
  // Each staging allocation lives from exchange phase 1 to the send's last argument, once per tile
  // and tensor pair.
  const auto staging = AllocationKind::exchange_staging(1);
  EXPECT_EQ(schedule.allocations,
            (std::vector<Allocation>{
                {TensorId{5}, 2, VORN21_EXCHANGE_WINDOW_BASE, 40, 1, 2, staging},
                {TensorId{6}, 2, VORN21_EXCHANGE_WINDOW_BASE + 64, 8, 1, 3, staging},
                {TensorId{5}, 3, VORN21_EXCHANGE_WINDOW_BASE, 40, 1, 2, staging},
            }));
}

TEST(ExchangeStep, AFullWindowNamesItsTileAndPhase) {
  Schedule schedule = schedule_with({});
  ExchangeStep exchange(schedule, "test copy");
  // The error carries tile 1 and phase 1 along with the step's name.
  const CompileError full =
      CompileError::memory_on(1, "test copy staging exhausts tile 1 exchange window", 1);
  // The whole window fits once; a byte more never does, nor anything after
  // a full window.
  EXPECT_THAT(exchange.send(0, 1, TensorId{1}, VORN21_EXCHANGE_WINDOW_BYTES + 1, 2),
              FailedWith(full));
  EXPECT_THAT(exchange.send(0, 1, TensorId{1}, VORN21_EXCHANGE_WINDOW_BYTES - 8, 2), Succeeded());
  EXPECT_THAT(exchange.send(0, 1, TensorId{2}, 8, 2), FailedWith(full));
  // Even the largest 32-bit size is refused as a full window rather than wrapping around.
  EXPECT_THAT(exchange.send(0, 1, TensorId{3}, std::numeric_limits<std::uint32_t>::max(), 2),
              FailedWith(full));
  // Failed sends leave no allocation behind, so only the successful one remains.
  EXPECT_EQ(schedule.allocations.size(), 1u);
}

TEST(ComputeStep, AddsOnePhaseNumberedByItsIndex) {
  Schedule schedule = schedule_with({});
  // The step is built for OpId 1 and becomes phase 1 once finished.
  ComputeStep compute(1);
  KernelCommand& command = compute.add();
  command.tile = 2;
  command.arguments = split_over_workers(20);
  command.specialization = worker_key(kernels::CopyU64{}, {20}, "role", 8);
  compute.finish(schedule);
  ASSERT_EQ(schedule.phases.size(), 2u);
  const auto* phase = schedule.phases[1].as_compute();
  ASSERT_NE(phase, nullptr);
  EXPECT_EQ(phase->op, OpId{1});
  ASSERT_EQ(phase->commands.size(), 1u);
  EXPECT_EQ(phase->commands[0].arguments, (SmallList<std::uint32_t>{20, 3, 2}));
  // The stored key carries the kernel's formatted name with the given size list, role and last
  // value.
  EXPECT_EQ(phase->commands[0].specialization, (SpecializationKey{"copy_u64", {20}, 6, "role", 8}));
}

}  // namespace
}  // namespace vorn::planning
