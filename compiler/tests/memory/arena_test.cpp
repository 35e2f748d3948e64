// Arena allocation over occupied intervals: snapshots, merging, placement in
// one window and in ordered arenas, and every failure.
//
// Diagrams show a tile's SRAM with addresses rising upwards; `####` marks an
// occupied interval, `[n]` the block placed.
#include "vorn/memory/arena.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "test_allocations.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vorn::memory_test::home;
using vorn::testing::FailedWith;
using vorn::testing::HasValue;

TEST(OccupiedIntervalsByTile, MergesLiveRangesPerTileAndClipsThemToTheWindow) {
  // tile 3, phases [0, 4):
  //  0x280 +----+
  //        |  b |
  //  0x200 | +--+-+      a and b overlap in time and space: one interval
  //        | a    |
  //  0x180 +---+--+
  //  0x100 +---+     c ended where the window starts (phase 2): ignored
  //        0   2  4  phase
  const std::vector allocations{
      home(3, 0x100, 0x100, 0, 4),  // a
      home(3, 0x180, 0x100, 1, 3),  // b
      home(3, 0x400, 0x10, 0, 2),   // c, ends at the window's start
      home(1, 0x0, 0x2000, 3, 9),   // d, clipped to the address window
      home(0, 0x280, 0x20, 5, LIVE_TO_END),
  };
  const auto occupied = occupied_intervals_by_tile(allocations, 4, 2, 6, 0x80, 0x1000);
  EXPECT_THAT(occupied, ElementsAre(ElementsAre(OccupiedInterval{0x280, 0x2a0}),
                                    ElementsAre(OccupiedInterval{0x80, 0x1000}), IsEmpty(),
                                    ElementsAre(OccupiedInterval{0x100, 0x280})));
}

TEST(OccupiedIntervalsByTile, SkipsAllocationsOnTilesBeyondTheCount) {
  const std::vector allocations{home(4, 0x100, 0x10, 0, 1), home(65535, 0x100, 0x10, 0, 1),
                                home(1, 0x100, 0x10, 0, 1)};
  const auto occupied = occupied_intervals_by_tile(allocations, 2, 0, 1, 0, 0x1000);
  EXPECT_THAT(occupied, ElementsAre(IsEmpty(), ElementsAre(OccupiedInterval{0x100, 0x110})));
  EXPECT_THAT(occupied_intervals_by_tile(allocations, 0, 0, 1, 0, 0x1000), IsEmpty());
}

TEST(MergeOccupiedIntervals, JoinsTouchingAndOverlappingIntervalsOfEachList) {
  std::vector<OccupiedIntervals> occupied{
      {{0x30, 0x40}, {0x10, 0x20}, {0x20, 0x28}, {0x12, 0x14}, {0x50, 0x60}},
      {},
      {{8, 9}},
  };
  merge_occupied_intervals(occupied);
  EXPECT_THAT(occupied,
              ElementsAre(ElementsAre(OccupiedInterval{0x10, 0x28}, OccupiedInterval{0x30, 0x40},
                                      OccupiedInterval{0x50, 0x60}),
                          IsEmpty(), ElementsAre(OccupiedInterval{8, 9})));
}

TEST(AllocateFromOccupied, HighRoundsDownBelowTheOccupiedTop) {
  //  0x50100 +------+
  //          | #### |
  //  0x500c0 +------+
  //          | [64] |  alignment 64 or 128: directly below (0x50080 is a
  //  0x50080 +------+  multiple of 128)
  //          |      |
  //  0x50000 +------+  alignment 256: the window base
  const MemoryConstraint window64{0x50000, 0x50100, 64, MemoryPlacement::High};
  OccupiedIntervals occupied{{0x500c0, 0x50100}};
  EXPECT_THAT(allocate_from_occupied(occupied, 64, window64), HasValue(0x50080u));
  EXPECT_THAT(occupied,
              ElementsAre(OccupiedInterval{0x50080, 0x500c0}, OccupiedInterval{0x500c0, 0x50100}));

  for (const auto& [alignment, address] : {std::pair{128u, 0x50080u}, std::pair{256u, 0x50000u}}) {
    OccupiedIntervals again{{0x500c0, 0x50100}};
    EXPECT_THAT(
        allocate_from_occupied(again, 64, {0x50000, 0x50100, alignment, MemoryPlacement::High}),
        HasValue(address));
  }
}

TEST(AllocateFromOccupied, LowAlignsAbsolutelyAndSeesEachInsertedBlock) {
  // 0x70 +------+
  //      | [b]  |  the second block sees the first at once
  // 0x50 +------+
  //      | [a]  |  first multiple of 16 at or above the window base 0x23
  // 0x30 +------+
  //      | #### |
  // 0x20 +------+
  OccupiedIntervals occupied{{0x20, 0x30}};
  const MemoryConstraint window{0x23, 0x80, 16, MemoryPlacement::Low};
  EXPECT_THAT(allocate_from_occupied(occupied, 0x20, window), HasValue(0x30u));
  EXPECT_THAT(allocate_from_occupied(occupied, 0x20, window), HasValue(0x50u));
  EXPECT_THAT(allocate_from_occupied(occupied, 0x20, window),
              FailedWith(CompileError::memory("no 32-byte region in SRAM arena")));
  EXPECT_THAT(occupied, ElementsAre(OccupiedInterval{0x20, 0x30}, OccupiedInterval{0x30, 0x50},
                                    OccupiedInterval{0x50, 0x70}));
}

TEST(AllocateFromOccupied, NestedIntervalsKeepTheirWholeExtent) {
  // A list sorted by start whose second interval lies inside the first, as
  // happens when a block placed in one snapshot is also recorded in another.
  // 0x800 +------+
  //       |      |  0x400 bytes free above the outer interval: 0x480 cannot fit
  // 0x400 +------+
  //       | #### |
  //       | #[]# |  inner interval [0x200, 0x280)
  //       | #### |
  // 0x100 +------+
  const OccupiedIntervals nested{{0x100, 0x400}, {0x200, 0x280}};
  for (const MemoryPlacement placement : {MemoryPlacement::Low, MemoryPlacement::High}) {
    OccupiedIntervals occupied = nested;
    EXPECT_THAT(allocate_from_occupied(occupied, 0x480, {0, 0x800, 0x80, placement}),
                FailedWith(CompileError::memory("no 1152-byte region in SRAM arena")));
    EXPECT_EQ(occupied, nested);
    EXPECT_THAT(allocate_from_occupied(occupied, 0x400, {0, 0x800, 0x80, placement}),
                HasValue(0x400u));
  }
}

TEST(AllocateFromOccupied, NeverLeavesTheWindowForIntervalsOutsideIt) {
  // Intervals outside [0x100, 0x200) say nothing about the window's bytes, and
  // a block never extends past the window.
  OccupiedIntervals above{{0x300, 0x400}};
  EXPECT_THAT(allocate_from_occupied(above, 0x180, {0x100, 0x200, 16, MemoryPlacement::Low}),
              FailedWith(CompileError::memory("no 384-byte region in SRAM arena")));
  EXPECT_THAT(allocate_from_occupied(above, 0x100, {0x100, 0x200, 16, MemoryPlacement::Low}),
              HasValue(0x100u));
  OccupiedIntervals below{{0x0, 0x40}};
  EXPECT_THAT(allocate_from_occupied(below, 0x180, {0x100, 0x200, 16, MemoryPlacement::High}),
              FailedWith(CompileError::memory("no 384-byte region in SRAM arena")));
  EXPECT_THAT(allocate_from_occupied(below, 0x10, {0x100, 0x200, 16, MemoryPlacement::High}),
              HasValue(0x1f0u));
}

TEST(AllocateFromOccupied, RejectsAnAlignmentThatIsNotAPowerOfTwo) {
  for (const std::uint32_t alignment : {0u, 24u}) {
    OccupiedIntervals occupied;
    EXPECT_THAT(allocate_from_occupied(occupied, 8, {0, 0x100, alignment, MemoryPlacement::High}),
                FailedWith(CompileError::memory("invalid allocation constraint")));
    EXPECT_THAT(occupied, IsEmpty());
  }
}

TEST(AllocateFromOccupiedArenas, FullFirstArenaSendsTheBlockToTheNext) {
  // 8320 +------+
  // 8224 +------+
  //      | [32] |
  // 8192 +------+
  //      ~ hole ~
  // 4160 +------+
  //      | #### |  first arena full
  // 4096 +------+
  const std::array arenas{MemoryArena{4096, 4160}, MemoryArena{8192, 8320}};
  OccupiedIntervals occupied{{4096, 4160}};
  EXPECT_THAT(allocate_from_occupied_arenas(occupied, 32, arenas, 16, MemoryPlacement::Low),
              HasValue(8192u));
  EXPECT_THAT(occupied, ElementsAre(OccupiedInterval{4096, 4160}, OccupiedInterval{8192, 8224}));
}

TEST(AllocateFromOccupiedArenas, NeverSpansAdjacentArenas) {
  // Two adjacent arenas [0x100, 0x140) and [0x140, 0x180) are free: the free
  // bytes run on, but a 0x60-byte block would cross the boundary.
  const std::array arenas{MemoryArena{0x100, 0x140}, MemoryArena{0x140, 0x180}};
  OccupiedIntervals occupied;
  EXPECT_THAT(allocate_from_occupied_arenas(occupied, 0x60, arenas, 16, MemoryPlacement::Low),
              FailedWith(CompileError::memory("no arena can hold a 96-byte SRAM allocation")));
  EXPECT_THAT(occupied, IsEmpty());
  // High follows the caller's order of arenas, not the address order.
  EXPECT_THAT(allocate_from_occupied_arenas(occupied, 0x20, arenas, 16, MemoryPlacement::High),
              HasValue(0x120u));
}

TEST(AllocateFromOccupiedArenas, FreeBytesSplitOverArenasDoNotAddUp) {
  const std::array arenas{MemoryArena{0x0, 0x100}, MemoryArena{0x200, 0x300}};
  OccupiedIntervals occupied{{0x0, 0xa0}, {0x200, 0x2a0}};
  EXPECT_THAT(allocate_from_occupied_arenas(occupied, 0x80, arenas, 8, MemoryPlacement::High),
              FailedWith(CompileError::memory("no arena can hold a 128-byte SRAM allocation")));
  EXPECT_THAT(occupied, ElementsAre(OccupiedInterval{0x0, 0xa0}, OccupiedInterval{0x200, 0x2a0}));
}

TEST(AllocateFromOccupiedArenas, RejectsInvalidRequests) {
  struct Case {
    std::string name;
    std::uint32_t size;
    std::vector<MemoryArena> arenas;
    std::uint32_t alignment;
  };
  const Case cases[] = {
      {"zero size", 0, {{0x90000, 0x91000}}, 16},
      {"alignment 24", 16, {{0x90000, 0x91000}}, 24},
      {"alignment 0", 16, {{0x90000, 0x91000}}, 0},
      {"no arenas", 16, {}, 16},
      {"empty arena", 16, {{0x80000, 0x88000}, {0x90000, 0x90000}}, 16},
      {"reversed arena", 16, {{0x91000, 0x90000}}, 16},
  };
  for (const Case& c : cases) {
    OccupiedIntervals occupied{{0x90000, 0x90010}};
    EXPECT_THAT(allocate_from_occupied_arenas(occupied, c.size, c.arenas, c.alignment,
                                              MemoryPlacement::Low),
                FailedWith(CompileError::memory("invalid SRAM arena allocation")))
        << c.name;
    EXPECT_THAT(occupied, ElementsAre(OccupiedInterval{0x90000, 0x90010})) << c.name;
  }
}

TEST(FindFreeRegionInArenas, ReusesExpiredBytesButNotResidentOnes) {
  // 4352 +----------------+
  //      |                |
  // 4160 +----------------+
  //      | a  |  [1, 2)   |  a request over [1, 2) reuses a's bytes;
  // 4096 +----+-----------+  a resident request goes above a
  //      0    1           END  phase
  const std::vector allocations{home(0, 4096, 64, 0, 1)};
  const std::array arena{MemoryArena{4096, 4352}};
  EXPECT_THAT(find_free_region_in_arenas(allocations, 0, 64, 1, 2, arena, 16, MemoryPlacement::Low),
              HasValue(4096u));
  EXPECT_THAT(find_free_region_in_arenas(allocations, 0, 64, 0, LIVE_TO_END, arena, 16,
                                         MemoryPlacement::Low),
              HasValue(4160u));
  EXPECT_THAT(find_free_region_in_arenas(allocations, 1, 64, 0, LIVE_TO_END, arena, 16,
                                         MemoryPlacement::Low),
              HasValue(4096u));
}

TEST(FindFreeRegionInArenas, ErrorsOfTheArenaAllocatorPassThrough) {
  const std::vector allocations{home(0, 0x100, 0x100, 0, 1)};
  EXPECT_THAT(find_free_region_in_arenas(allocations, 0, 16, 0, 1, {}, 16, MemoryPlacement::Low),
              FailedWith(CompileError::memory("allocation requires an SRAM arena")));
  const std::array full{MemoryArena{0x100, 0x200}};
  EXPECT_THAT(find_free_region_in_arenas(allocations, 0, 16, 0, 1, full, 16, MemoryPlacement::Low),
              FailedWith(CompileError::memory("no arena can hold a 16-byte SRAM allocation")));
  const std::array empty{MemoryArena{0x300, 0x300}};
  EXPECT_THAT(find_free_region_in_arenas(allocations, 0, 16, 0, 1, empty, 16, MemoryPlacement::Low),
              FailedWith(CompileError::memory("invalid SRAM arena allocation")));
}

TEST(OccupiedInterval, RendersWithFieldNames) {
  EXPECT_EQ(debug_string(OccupiedInterval{1, 2}), "OccupiedInterval { start: 1, end: 2 }");
}

}  // namespace
}  // namespace vorn
