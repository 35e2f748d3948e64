// The lifetime-aware region allocator: lifetime overlap, first fit over
// arenas, windowed low/high search and every failure.
//
// Diagrams show a tile's SRAM with addresses rising upwards and phases running
// to the right; each box is an allocation over its lifetime.
#include "vorn/memory/region.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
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
using vorn::testing::Succeeded;

TEST(LifetimesOverlap, EachMustStartBeforeTheOtherEnds) {
  struct Case {
    std::size_t a_start, a_end, b_start, b_end;
    bool overlap;
  };
  const Case cases[] = {
      {3, 5, 5, 7, false},            // touching at 5
      {5, 7, 3, 5, false},            // touching, swapped
      {3, 5, 4, 4, true},             // empty lifetime strictly inside
      {3, 5, 5, 5, false},            // empty lifetime at the end
      {3, 5, 3, 3, false},            // empty lifetime at the start: 3 < 3 fails
      {0, 1, 0, 1, true},             // identical
      {0, LIVE_TO_END, 9, 10, true},  // resident data overlaps everything after it starts
      {10, LIVE_TO_END, 0, 10, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lifetimes_overlap(c.a_start, c.a_end, c.b_start, c.b_end), c.overlap)
        << c.a_start << ".." << c.a_end << " vs " << c.b_start << ".." << c.b_end;
  }
}

// A schedule under construction: the allocation list and the per-tile map
// that allocate_region keeps beside it.
class AllocateRegionTest : public ::testing::Test {
 protected:
  [[nodiscard]] Result<void> allocate(std::size_t tensor, std::uint16_t tile, std::uint32_t size,
                                      std::size_t live_from, std::size_t live_until,
                                      std::uint32_t alignment, std::span<const MemoryArena> arenas,
                                      std::string_view label = "x") {
    return allocate_region(allocations_, by_tile_, TensorId{tensor}, tile, size, live_from,
                           live_until, alignment, AllocationKind::home(), arenas, label);
  }

  std::vector<Allocation> allocations_;
  AllocationsByTile by_tile_;
};

TEST_F(AllocateRegionTest, SkipsArenaTooSmallAndNeverSpansTheHole) {
  // 0x60400 +-------+-------+
  //         |   a   |   b   |   both in the second arena, one after the other
  // 0x60000 +-------+-------+
  //         ~~~~~~ hole ~~~~~~
  // 0x58100 +---------------+
  //         |  (too small)  |
  // 0x58000 +---------------+
  //         0       2       4   phase
  const std::array arenas{MemoryArena{0x58000, 0x58100}, MemoryArena{0x60000, 0x60400}};
  ASSERT_THAT(allocate(1, 0, 512, 0, 2, 32, arenas), Succeeded());
  ASSERT_THAT(allocate(2, 0, 512, 2, 4, 32, arenas), Succeeded());
  EXPECT_THAT(allocations_,
              ElementsAre(Allocation{TensorId{1}, 0, 0x60000, 512, 0, 2, AllocationKind::home()},
                          Allocation{TensorId{2}, 0, 0x60000, 512, 2, 4, AllocationKind::home()}));
  EXPECT_EQ(by_tile_.at(0), allocations_);
}

TEST_F(AllocateRegionTest, SkipsPastEveryLiveNeighbourWhateverTheirOrder) {
  // 0x1100 +-------+
  //        |   n   |  placed at the arena's end, which is allowed
  // 0x10c0 +-------+------+
  //        |   c   |      |
  // 0x1040 +---+---+      |
  //        | a |   |  b   |  a has expired at phase 2; b and c overlap n's lifetime
  // 0x1000 +---+   +------+
  //        0   2   4      6   phase
  const std::array arena{MemoryArena{0x1000, 0x1100}};
  ASSERT_THAT(allocate(1, 5, 0x40, 0, 2, 16, arena), Succeeded());  // a at 0x1000
  ASSERT_THAT(allocate(2, 5, 0x40, 2, 6, 16, arena), Succeeded());  // b at 0x1000
  ASSERT_THAT(allocate(3, 5, 0x80, 0, 4, 16, arena), Succeeded());  // c above a and b
  EXPECT_EQ(allocations_[2].address, 0x1040u);
  ASSERT_THAT(allocate(4, 5, 0x40, 3, 4, 16, arena), Succeeded());  // n ends at the limit
  EXPECT_EQ(allocations_[3].address, 0x10c0u);
  // No room left in [3, 4).
  EXPECT_THAT(allocate(5, 5, 1, 3, 4, 1, arena, "tensor 5"),
              FailedWith(CompileError::memory_on(
                  5, "tile 5 has no arena for 1 bytes allocating tensor 5", 3)));
  EXPECT_EQ(allocations_.size(), 4u);
  EXPECT_EQ(by_tile_.at(5), allocations_);
}

TEST_F(AllocateRegionTest, AlignmentNeedNotBeAPowerOfTwo) {
  // 0x30 +---+
  //      | b |  24-byte alignment: the first multiple of 24 at or above a's end
  // 0x18 +---+
  //      | a |
  // 0x00 +---+
  const std::array arena{MemoryArena{0, 0x100}};
  ASSERT_THAT(allocate(1, 0, 5, 0, 1, 24, arena), Succeeded());
  ASSERT_THAT(allocate(2, 0, 5, 0, 1, 24, arena), Succeeded());
  EXPECT_EQ(allocations_[1].address, 24u);
  const std::array unaligned_base{MemoryArena{25, 0x100}};
  ASSERT_THAT(allocate(3, 1, 5, 0, 1, 24, unaligned_base), Succeeded());
  EXPECT_EQ(allocations_[2].address, 48u);
}

TEST_F(AllocateRegionTest, OnlyTheTargetTilesAllocationsConstrainIt) {
  const std::array arena{MemoryArena{0x100, 0x200}};
  ASSERT_THAT(allocate(1, 0, 0x100, 0, LIVE_TO_END, 16, arena), Succeeded());
  ASSERT_THAT(allocate(1, 1, 0x100, 0, LIVE_TO_END, 16, arena), Succeeded());
  EXPECT_EQ(allocations_[1].address, 0x100u);
  EXPECT_THAT(by_tile_, ::testing::SizeIs(2));
}

TEST_F(AllocateRegionTest, FailuresAppendNothing) {
  struct Case {
    std::string name;
    std::vector<MemoryArena> arenas;
    std::uint32_t size;
    std::uint32_t alignment;
    CompileError error;
  };
  const Case cases[] = {
      {"no arenas",
       {},
       16,
       16,
       CompileError::memory_on(2, "tile 2 has no arena for 16 bytes allocating t", 0)},
      {"empty arena",
       {{0x100, 0x100}},
       16,
       16,
       CompileError::memory_on(2, "tile 2 has no arena for 16 bytes allocating t", 0)},
      {"too big",
       {{0x100, 0x110}},
       17,
       1,
       CompileError::memory_on(2, "tile 2 has no arena for 17 bytes allocating t", 0)},
      {"end beyond 32 bits",
       {{0xffffff00, 0xffffffff}},
       0x200,
       16,
       CompileError::memory("address overflow")},
      // The aligned base lies beyond 32 bits: the arena simply has no room.
      {"aligned base beyond 32 bits",
       {{0xfffffff1, 0xffffffff}},
       1,
       16,
       CompileError::memory_on(2, "tile 2 has no arena for 1 bytes allocating t", 0)},
      {"zero alignment",
       {{0x100, 0x200}},
       16,
       0,
       CompileError::memory("allocation alignment is zero")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AllocationsByTile by_tile;
    std::vector<Allocation> allocations;
    EXPECT_THAT(allocate_region(allocations, by_tile, TensorId{9}, 2, c.size, 0, 1, c.alignment,
                                AllocationKind::home(), c.arenas, "t"),
                FailedWith(c.error));
    EXPECT_THAT(allocations, IsEmpty());
    EXPECT_TRUE(by_tile.empty() || by_tile.at(2).empty());
  }
}

TEST_F(AllocateRegionTest, KeepsTheKindAndTheExactRequest) {
  const std::array arena{MemoryArena{0x50000, 0x58000}};
  ASSERT_THAT(
      allocate_region(allocations_, by_tile_, TensorId{7}, 3, 48, 4, 5, 16,
                      AllocationKind::exchange_staging(4), arena, "tensor 7 exchange staging"),
      Succeeded());
  EXPECT_THAT(allocations_, ElementsAre(Allocation{TensorId{7}, 3, 0x50000, 48, 4, 5,
                                                   AllocationKind::exchange_staging(4)}));
}

TEST(FindFreeRegion, HighTakesTheTopOfTheWindowBesideLiveData) {
  // 0x54000 +-------+-------+
  //         |   a   |   c   |  c starts when a has ended; d is on another tile
  // 0x53f00 +-------+-------+
  //         |   b   |
  // 0x53e00 +-------+
  //         0       1       2   phase
  const MemoryConstraint window{0x50000, 0x54000, 32, MemoryPlacement::High};
  std::vector<Allocation> allocations;
  EXPECT_THAT(find_free_region(allocations, 0, 256, 0, 1, window), HasValue(0x54000u - 256));
  allocations.push_back(home(0, 0x54000 - 256, 256, 0, 1));
  EXPECT_THAT(find_free_region(allocations, 0, 256, 0, 1, window), HasValue(0x54000u - 512));
  EXPECT_THAT(find_free_region(allocations, 0, 256, 1, 2, window), HasValue(0x54000u - 256));
  EXPECT_THAT(find_free_region(allocations, 1, 256, 0, 1, window), HasValue(0x54000u - 256));
}

TEST(FindFreeRegion, LowTakesTheBottomAndRoundsUpToTheAlignment) {
  // 0x180 +-------+
  //       |       |
  // 0x140 +   a   +   the 32-byte block goes to the first multiple of 64 above a
  //       |       |
  // 0x100 +-------+
  //       0       4   phase
  const std::vector allocations{home(0, 0x100, 0x50, 0, 4)};
  EXPECT_THAT(find_free_region(allocations, 0, 32, 1, 2, {0x100, 0x200, 64, MemoryPlacement::Low}),
              HasValue(0x180u));
  EXPECT_THAT(find_free_region(allocations, 0, 32, 4, 5, {0x100, 0x200, 64, MemoryPlacement::Low}),
              HasValue(0x100u));
}

TEST(FindFreeRegion, ExhaustionNamesTheWindowsOccupancy) {
  // 0x50040 +---------+
  //         |    a    |  tile 7
  // 0x50000 +---------+
  //         3         5   phase
  const std::vector allocations{home(7, 0x50000, 64, 3, 5)};
  const MemoryConstraint window{0x50000, 0x50040, 32, MemoryPlacement::Low};
  EXPECT_THAT(
      find_free_region(allocations, 7, 32, 4, 6, window),
      FailedWith(CompileError::memory_on(
          7, "no 32-byte region for tile 7 in 0x50000..0x50040: 64 live bytes, 0-byte largest gap",
          4)));
  EXPECT_THAT(find_free_region(allocations, 7, 32, 5, 6, window), HasValue(0x50000u));
}

TEST(FindFreeRegion, ExhaustionCountsOnlyBytesInsideTheWindow) {
  // Window [0x100, 0x200): a reaches below it, b is inside, c above it; the
  // free gaps are [0x120, 0x160) and [0x180, 0x200).
  const std::vector allocations{home(0, 0x80, 0xa0, 0, 1), home(0, 0x160, 0x20, 0, 1),
                                home(0, 0x200, 0x100, 0, 1)};
  EXPECT_THAT(
      find_free_region(allocations, 0, 0x90, 0, 1, {0x100, 0x200, 16, MemoryPlacement::High}),
      FailedWith(CompileError::memory_on(
          0, "no 144-byte region for tile 0 in 0x100..0x200: 64 live bytes, 128-byte largest gap",
          0)));
}

TEST(FindFreeRegion, RejectsInvalidRequests) {
  struct Case {
    std::string name;
    std::uint32_t size;
    std::size_t live_from, live_until;
    MemoryConstraint constraint;
  };
  const Case cases[] = {
      {"zero size", 0, 0, 1, {0x100, 0x200, 16, MemoryPlacement::Low}},
      {"empty lifetime", 16, 3, 3, {0x100, 0x200, 16, MemoryPlacement::Low}},
      {"reversed lifetime", 16, 4, 3, {0x100, 0x200, 16, MemoryPlacement::Low}},
      {"alignment 24", 16, 0, 1, {0x100, 0x200, 24, MemoryPlacement::Low}},
      {"alignment 0", 16, 0, 1, {0x100, 0x200, 0, MemoryPlacement::High}},
      {"empty window", 16, 0, 1, {0x200, 0x200, 16, MemoryPlacement::Low}},
      {"reversed window", 16, 0, 1, {0x300, 0x200, 16, MemoryPlacement::Low}},
      {"window smaller than size", 0x101, 0, 1, {0x100, 0x200, 1, MemoryPlacement::Low}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(find_free_region({}, 0, c.size, c.live_from, c.live_until, c.constraint),
                FailedWith(CompileError::memory("invalid allocation constraint")))
        << c.name;
  }
}

TEST(FindFreeRegion, WindowAtTheTopOfTheAddressSpace) {
  // An allocation reaching past 32 bits saturates; rounding never wraps.
  const std::vector allocations{home(0, 0xfffffff0, 0x100, 0, 1)};
  EXPECT_THAT(find_free_region(allocations, 0, 16, 0, 1,
                               {0xffffff00, 0xffffffff, 16, MemoryPlacement::High}),
              HasValue(0xffffffe0u));
  EXPECT_THAT(
      find_free_region(allocations, 0, 15, 0, 1,
                       {0xfffffff0, 0xffffffff, 16, MemoryPlacement::Low}),
      FailedWith(CompileError::memory_on(0,
                                         "no 15-byte region for tile 0 in 0xfffffff0..0xffffffff: "
                                         "15 live bytes, 0-byte largest gap",
                                         0)));
}

TEST(MemoryTypes, RenderWithFieldNames) {
  EXPECT_EQ(debug_string(MemoryConstraint{1, 2, 4, MemoryPlacement::High}),
            "MemoryConstraint { base: 1, limit: 2, alignment: 4, placement: High }");
  EXPECT_EQ(debug_string(MemoryArena{16, 32}), "MemoryArena { base: 16, limit: 32 }");
}

}  // namespace
}  // namespace vorn
