// Every allocator against a brute-force oracle on small address spaces.
//
// Random tiles, lifetimes, sizes, alignments, windows, arenas and placements
// (fixed seeds) over a few hundred bytes. The oracle marks each occupied byte
// and tries every aligned address, so `Low` must give the lowest and `High`
// the highest aligned address where the block fits beside everything live, in
// the first arena that has one, and fail exactly when there is none. Sequences
// of placements check that no two live blocks of a tile share a byte and that
// no block spans two arenas.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vorn/memory/arena.hpp"
#include "vorn/memory/region.hpp"
#include "vorn/testing/byte_map.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn {
namespace {

using vorn::testing::ByteMap;
using vorn::testing::choose;
using vorn::testing::choose_in_arenas;
using vorn::testing::FailedWith;
using vorn::testing::HasValue;
using vorn::testing::Lifetime;
using vorn::testing::Succeeded;

// Addresses of the oracle's byte maps; windows and arenas lie below kSpace,
// allocations may reach past it.
constexpr std::uint32_t kSpace = 384;
// Generated addresses stay below 384 and reach at most 383 + 120 = 503 for allocations or 383 +
// 100 = 483 for intervals, so a 512-byte map covers every byte any block touches.
constexpr std::uint32_t kMapBytes = 512;
constexpr std::uint16_t kTiles = 3;

// Each test seeds its own engine, so every trial repeats identically from run to run and a failing
// trial number can be replayed.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  // Uniform in [low, high]; modulo bias does not matter here.
  std::uint32_t between(std::uint32_t low, std::uint32_t high) {
    // Requires low <= high. The width is computed in 64 bits, so between(0, 0xffffffff) uses 2^32
    // instead of wrapping to 0. For between(1, 100) the draw is engine % 100 + 1.
    return low + static_cast<std::uint32_t>(engine_() % (std::uint64_t{high} - low + 1));
  }
  // True on 1..chance of 1..100, so percent(10) holds for 10 of the 100 outcomes.
  bool percent(std::uint32_t chance) { return between(1, 100) <= chance; }
  template <class T>
  T pick(std::initializer_list<T> values) {
    // Indexes uniformly into the list, which must not be empty.
    return values.begin()[between(0, static_cast<std::uint32_t>(values.size()) - 1)];
  }

 private:
  std::mt19937_64 engine_;
};

MemoryPlacement random_placement(Random& rng) {
  return rng.percent(50) ? MemoryPlacement::Low : MemoryPlacement::High;
}

std::uint32_t power_of_two_alignment(Random& rng) {
  // Only powers of two from 1 to 64, so callers using this never reach the alignment-rejection
  // path.
  return rng.pick({1u, 2u, 4u, 8u, 16u, 32u, 64u});
}

// Mostly powers of two, sometimes 0 or 24.
std::uint32_t any_alignment(Random& rng) {
  // One draw in ten yields 0 or 24, which drives the invalid-constraint branches of the tests.
  return rng.percent(10) ? rng.pick({0u, 24u}) : power_of_two_alignment(rng);
}

Lifetime random_lifetime(Random& rng) {
  // Start phases lie in 0..8. One lifetime in ten runs to the end. Otherwise the lifetime spans
  // 1..5 phases, so until is always above from.
  const std::size_t from = rng.between(0, 8);
  if (rng.percent(10))
    return {from, LIVE_TO_END};
  return {from, from + rng.between(1, 5)};
}

std::vector<Allocation> random_allocations(Random& rng, std::uint16_t tiles, std::uint32_t count) {
  std::vector<Allocation> allocations;
  for (std::uint32_t i = 0; i < count; ++i) {
    const Lifetime life = random_lifetime(rng);
    // Allocation i gets TensorId i, a tile below the count, an address below kSpace and a size of
    // 1..120. Nothing keeps these blocks apart or inside any arena; they only stand as existing
    // occupancy.
    allocations.push_back(Allocation{TensorId{i},
                                     static_cast<std::uint16_t>(rng.between(0, tiles - 1)),
                                     rng.between(0, kSpace - 1), rng.between(1, 120), life.from,
                                     life.until, AllocationKind::home()});
  }
  return allocations;
}

MemoryArena random_arena(Random& rng) {
  const std::uint32_t base = rng.between(0, kSpace - 1);
  // One arena in twenty has a limit at or below its base, testing the empty and reversed cases.
  // Otherwise the limit is above the base and is clipped to kSpace.
  if (rng.percent(5))
    return {base, rng.between(0, base)};  // empty or reversed
  return {base, std::min(kSpace, base + rng.between(1, 220))};
}

std::vector<MemoryArena> random_arenas(Random& rng, std::uint32_t min_count) {
  // min_count 0 allows an empty arena list.
  std::vector<MemoryArena> arenas(rng.between(min_count, 3));
  for (MemoryArena& arena : arenas)
    arena = random_arena(rng);
  // Sometimes make two arenas adjacent, so a gap runs across their boundary.
  if (arenas.size() >= 2 && rng.percent(30) && arenas[0].limit < kSpace) {
    arenas[1] = {arenas[0].limit, std::min(kSpace, arenas[0].limit + rng.between(1, 120))};
  }
  return arenas;
}

// A list sorted by start whose intervals may touch, overlap or nest, and may
// lie outside any window searched.
OccupiedIntervals random_intervals(Random& rng) {
  // Zero to eight intervals, each 1..100 bytes long. Their ends may pass kSpace but stay within
  // the map.
  OccupiedIntervals intervals(rng.between(0, 8));
  for (OccupiedInterval& interval : intervals) {
    interval.start = rng.between(0, kSpace - 1);
    interval.end = interval.start + rng.between(1, 100);
  }
  // Ties on start are broken by end, so the input order is fully determined before the allocator
  // sees it.
  std::ranges::sort(intervals, [](const OccupiedInterval& a, const OccupiedInterval& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  return intervals;
}

// The oracle's maps cover kMapBytes.
ByteMap live_bytes(std::span<const Allocation> allocations, std::uint16_t tile, Lifetime life) {
  return testing::live_bytes(allocations, tile, life, kMapBytes);
}

ByteMap interval_bytes(std::span<const OccupiedInterval> intervals) {
  return testing::interval_bytes(intervals, kMapBytes);
}

OccupiedIntervals with_inserted(OccupiedIntervals intervals, OccupiedInterval interval) {
  // Models where the allocator inserts a block: before the first interval whose start is at or
  // above the new start. Inserting [0x30, 0x38) into {[0x10, 0x20), [0x30, 0x40)} therefore puts
  // it before [0x30, 0x40). The list is taken by value, so the caller's copy is unchanged.
  auto at = std::ranges::find_if(
      intervals, [&](const OccupiedInterval& other) { return other.start >= interval.start; });
  intervals.insert(at, interval);
  return intervals;
}

bool inside_one_arena(std::uint32_t address, std::uint32_t size,
                      std::span<const MemoryArena> arenas) {
  return std::ranges::any_of(arenas, [&](const MemoryArena& arena) {
    // The end is summed in 64 bits so address + size cannot wrap. Passing a one-element span
    // checks a single named arena.
    return arena.base <= address && std::uint64_t{address} + size <= arena.limit;
  });
}

// No two allocations of one tile whose lifetimes overlap share a byte.
void expect_live_allocations_disjoint(std::span<const Allocation> allocations) {
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    for (std::size_t j = i + 1; j < allocations.size(); ++j) {
      const Allocation& a = allocations[i];
      const Allocation& b = allocations[j];
      // Lifetimes are half-open, so [0, 2) and [2, 4) do not overlap and may share bytes. Blocks
      // on different tiles never conflict.
      if (a.tile != b.tile || !(a.live_from < b.live_until && b.live_from < a.live_until))
        continue;
      EXPECT_TRUE(a.address + a.size <= b.address || b.address + b.size <= a.address)
          << debug_string(a) << " overlaps " << debug_string(b);
    }
  }
}

TEST(AllocatorProperties, AllocateRegionIsFirstFitOverArenas) {
  Random rng(0x3a11);
  for (int trial = 0; trial < 200; ++trial) {
    const std::vector<MemoryArena> arenas = random_arenas(rng, 1);
    std::vector<Allocation> allocations;
    AllocationsByTile by_tile;
    // Placements accumulate within a trial, so each step must avoid every earlier block on its
    // tile whose lifetime overlaps.
    for (int step = 0; step < 30; ++step) {
      const auto tile = static_cast<std::uint16_t>(rng.between(0, kTiles - 1));
      const std::uint32_t size = rng.between(1, 96);
      const Lifetime life = random_lifetime(rng);
      // Non-powers of two such as 3, 12 and 24 are included. The expected address must still be a
      // multiple of the alignment, as checked below.
      const std::uint32_t alignment = rng.pick({1u, 2u, 3u, 4u, 8u, 12u, 16u, 24u, 32u, 64u});
      // The oracle runs before allocate_region because that call appends to allocations.
      // allocate_region takes no placement, so the lowest fit is expected.
      const auto expected = choose_in_arenas(live_bytes(allocations, tile, life), arenas, size,
                                             alignment, MemoryPlacement::Low);
      const std::size_t before = allocations.size();
      const auto result = allocate_region(
          allocations, by_tile, TensorId{static_cast<std::size_t>(step)}, tile, size, life.from,
          life.until, alignment, AllocationKind::home(), arenas, "block");
      SCOPED_TRACE(fmt::format("trial {} step {} arenas {}", trial, step, debug_string(arenas)));
      // On failure the error names the tile, the size, the label "block" and the starting phase,
      // and nothing may be appended.
      if (!expected) {
        EXPECT_THAT(
            result,
            FailedWith(CompileError::memory_on(
                tile, fmt::format("tile {} has no arena for {} bytes allocating block", tile, size),
                life.from)));
        EXPECT_EQ(allocations.size(), before);
        continue;
      }
      ASSERT_THAT(result, Succeeded());
      ASSERT_EQ(allocations.size(), before + 1);
      // On success exactly one allocation is appended, at the oracle's address and with every
      // other field as requested.
      EXPECT_EQ(allocations.back(),
                (Allocation{TensorId{static_cast<std::size_t>(step)}, tile, expected->address, size,
                            life.from, life.until, AllocationKind::home()}));
      EXPECT_EQ(allocations.back().address % alignment, 0u);
      EXPECT_TRUE(inside_one_arena(allocations.back().address, size, arenas));
    }
    expect_live_allocations_disjoint(allocations);
    // by_tile must hold, for each tile, the same allocations as the flat list filtered to that
    // tile, in the same order.
    for (const auto& [tile, on_tile] : by_tile) {
      std::vector<Allocation> expected;
      std::ranges::copy_if(allocations, std::back_inserter(expected),
                           [&](const Allocation& a) { return a.tile == tile; });
      EXPECT_EQ(on_tile, expected);
    }
  }
}

TEST(AllocatorProperties, FindFreeRegionFindsTheExtremeFitOrExplainsWhyNot) {
  Random rng(0xf1d);
  for (int trial = 0; trial < 3000; ++trial) {
    const std::vector<Allocation> allocations = random_allocations(rng, kTiles, rng.between(0, 12));
    const auto tile = static_cast<std::uint16_t>(rng.between(0, kTiles - 1));
    // About 3% of requests have size 0, which must be rejected.
    const std::uint32_t size = rng.percent(3) ? 0 : rng.between(1, 160);
    Lifetime life = random_lifetime(rng);
    // Sets until to a value in [0, from], giving an empty or reversed lifetime about 3% of the
    // time.
    if (rng.percent(3))
      life.until = life.from - rng.between(0, static_cast<std::uint32_t>(life.from));
    // The limit may be at or below the base, so empty and reversed windows occur.
    const MemoryConstraint constraint{rng.between(0, kSpace - 1), rng.between(0, kSpace),
                                      any_alignment(rng), random_placement(rng)};
    const auto result =
        find_free_region(allocations, tile, size, life.from, life.until, constraint);
    SCOPED_TRACE(fmt::format("trial {}: {} bytes on tile {} over [{}, {}) in {}", trial, size, tile,
                             life.from, life.until, debug_string(constraint)));

    const auto [base, limit, alignment, placement] = constraint;
    // Unsigned limit - base is evaluated only once base < limit holds, so it cannot wrap. For
    // example, base 0x10, limit 0x18 and size 16 fail because 8 < 16.
    if (size == 0 || life.from >= life.until || alignment == 0 || (alignment & (alignment - 1)) ||
        base >= limit || limit - base < size) {
      EXPECT_THAT(result, FailedWith(CompileError::memory("invalid allocation constraint")));
      continue;
    }
    const ByteMap map = live_bytes(allocations, tile, life);
    // fits lists each aligned address where the block lies in the window clear of live bytes.
    // choose takes the lowest for Low and the highest for High.
    if (auto expected = choose(map.fits(base, limit, size, alignment), placement)) {
      EXPECT_THAT(result, HasValue(*expected));
      continue;
    }
    // On failure the message counts the live bytes in the window and the longest free run. For a
    // window [0, 6) with bytes 1 and 2 live, run goes 1, 0, 0, 1, 2, 3, giving 2 live bytes and a
    // largest gap of 3.
    std::uint32_t live = 0;
    std::uint32_t largest = 0;
    std::uint32_t run = 0;
    for (std::uint32_t b = base; b < limit; ++b) {
      live += map.at(b) ? 1 : 0;
      run = map.at(b) ? 0 : run + 1;
      largest = std::max(largest, run);
    }
    EXPECT_THAT(result, FailedWith(CompileError::memory_on(
                            tile,
                            fmt::format("no {}-byte region for tile {} in {:#x}..{:#x}: {} live "
                                        "bytes, {}-byte largest gap",
                                        size, tile, base, limit, live, largest),
                            life.from)));
  }
}

TEST(AllocatorProperties, AllocateFromOccupiedFitsTheWindowAndInsertsOnlyOnSuccess) {
  Random rng(0x0cc);
  for (int trial = 0; trial < 3000; ++trial) {
    // The unchanged copy lets the test check that a failure leaves the list as it was and that a
    // success adds exactly one interval.
    const OccupiedIntervals before = random_intervals(rng);
    OccupiedIntervals occupied = before;
    const std::uint32_t size = rng.between(1, 160);
    const MemoryConstraint constraint{rng.between(0, kSpace - 1), rng.between(0, kSpace),
                                      any_alignment(rng), random_placement(rng)};
    const auto result = allocate_from_occupied(occupied, size, constraint);
    SCOPED_TRACE(fmt::format("trial {}: {} bytes in {} over {}", trial, size,
                             debug_string(constraint), debug_string(before)));

    const auto [base, limit, alignment, placement] = constraint;
    // Alignment is the only input this function rejects as invalid. An empty or reversed window
    // simply finds no room.
    if (alignment == 0 || (alignment & (alignment - 1))) {
      EXPECT_THAT(result, FailedWith(CompileError::memory("invalid allocation constraint")));
      EXPECT_EQ(occupied, before);
      continue;
    }
    // Overlapping or nested intervals mark the same bytes, so the oracle sees their union whatever
    // their shape.
    const auto expected =
        choose(interval_bytes(before).fits(base, limit, size, alignment), placement);
    if (!expected) {
      EXPECT_THAT(
          result,
          FailedWith(CompileError::memory(fmt::format("no {}-byte region in SRAM arena", size))));
      EXPECT_EQ(occupied, before);
      continue;
    }
    EXPECT_THAT(result, HasValue(*expected));
    // On success the block is inserted at its sorted position and nothing is merged with it.
    EXPECT_EQ(occupied, with_inserted(before, {*expected, *expected + size}));
  }
}

TEST(AllocatorProperties, AllocateFromOccupiedArenasUsesTheFirstArenaWithRoom) {
  Random rng(0xa7e);
  for (int trial = 0; trial < 3000; ++trial) {
    const OccupiedIntervals before = random_intervals(rng);
    OccupiedIntervals occupied = before;
    const std::uint32_t size = rng.percent(3) ? 0 : rng.between(1, 160);
    const std::vector<MemoryArena> arenas = random_arenas(rng, 0);
    const std::uint32_t alignment = any_alignment(rng);
    const MemoryPlacement placement = random_placement(rng);
    const auto result = allocate_from_occupied_arenas(occupied, size, arenas, alignment, placement);
    SCOPED_TRACE(fmt::format("trial {}: {} bytes aligned {} in {} over {}", trial, size, alignment,
                             debug_string(arenas), debug_string(before)));

    // A single empty or reversed arena rejects the whole request, even when another arena has
    // room.
    const bool invalid_arena = std::ranges::any_of(
        arenas, [](const MemoryArena& arena) { return arena.base >= arena.limit; });
    if (size == 0 || arenas.empty() || alignment == 0 || (alignment & (alignment - 1)) ||
        invalid_arena) {
      EXPECT_THAT(result, FailedWith(CompileError::memory("invalid SRAM arena allocation")));
      EXPECT_EQ(occupied, before);
      continue;
    }
    const auto expected =
        choose_in_arenas(interval_bytes(before), arenas, size, alignment, placement);
    if (!expected) {
      EXPECT_THAT(result, FailedWith(CompileError::memory(
                              fmt::format("no arena can hold a {}-byte SRAM allocation", size))));
      EXPECT_EQ(occupied, before);
      continue;
    }
    EXPECT_THAT(result, HasValue(expected->address));
    // subspan(expected->arena, 1) checks that the block lies inside the specific arena the oracle
    // chose.
    EXPECT_TRUE(
        inside_one_arena(expected->address, size, std::span(arenas).subspan(expected->arena, 1)));
    EXPECT_EQ(occupied, with_inserted(before, {expected->address, expected->address + size}));
  }
}

TEST(AllocatorProperties, FindFreeRegionInArenasSeesOnlyTheTilesLiveData) {
  Random rng(0xf1a);
  for (int trial = 0; trial < 3000; ++trial) {
    const std::vector<Allocation> allocations = random_allocations(rng, kTiles, rng.between(0, 12));
    const auto tile = static_cast<std::uint16_t>(rng.between(0, kTiles - 1));
    const std::uint32_t size = rng.between(1, 160);
    const Lifetime life = random_lifetime(rng);
    const std::vector<MemoryArena> arenas = random_arenas(rng, 0);
    const std::uint32_t alignment = power_of_two_alignment(rng);
    const MemoryPlacement placement = random_placement(rng);
    const auto result = find_free_region_in_arenas(allocations, tile, size, life.from, life.until,
                                                   arenas, alignment, placement);
    SCOPED_TRACE(fmt::format("trial {}: {} bytes aligned {} in {}", trial, size, alignment,
                             debug_string(arenas)));

    // An empty list is reported with its own message, before arena validity is checked. Size and
    // alignment are always valid here.
    if (arenas.empty()) {
      EXPECT_THAT(result, FailedWith(CompileError::memory("allocation requires an SRAM arena")));
      continue;
    }
    if (std::ranges::any_of(arenas, [](const MemoryArena& a) { return a.base >= a.limit; })) {
      EXPECT_THAT(result, FailedWith(CompileError::memory("invalid SRAM arena allocation")));
      continue;
    }
    // Only bytes of this tile that are live during the requested lifetime block a placement. Other
    // tiles' data and expired data do not.
    const auto expected =
        choose_in_arenas(live_bytes(allocations, tile, life), arenas, size, alignment, placement);
    if (!expected) {
      EXPECT_THAT(result, FailedWith(CompileError::memory(
                              fmt::format("no arena can hold a {}-byte SRAM allocation", size))));
      continue;
    }
    EXPECT_THAT(result, HasValue(expected->address));
  }
}

TEST(AllocatorProperties, SnapshotsHoldExactlyTheLiveBytesInTheWindow) {
  Random rng(0x5a9);
  for (int trial = 0; trial < 1000; ++trial) {
    // Allocations span six tiles while tile_count is 0..4, so blocks on tiles at or beyond the
    // count must be skipped.
    const std::vector<Allocation> allocations = random_allocations(rng, 6, rng.between(0, 20));
    const auto tile_count = static_cast<std::uint16_t>(rng.between(0, 4));
    const Lifetime life = random_lifetime(rng);
    const std::uint32_t base = rng.between(0, kSpace - 1);
    const std::uint32_t limit = rng.between(0, kSpace);
    const auto occupied =
        occupied_intervals_by_tile(allocations, tile_count, life.from, life.until, base, limit);
    // One list per tile below the count, even for tiles with no allocations. A count of 0 gives an
    // empty result.
    ASSERT_EQ(occupied.size(), tile_count);
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
      // runs gives the maximal live runs clipped to [base, limit), so each snapshot must be merged
      // and clipped in the same way.
      EXPECT_EQ(occupied[tile], live_bytes(allocations, tile, life).runs(base, limit))
          << "trial " << trial << " tile " << tile;
    }
  }
}

TEST(AllocatorProperties, MergingKeepsTheUnionAndLeavesNoTouchingIntervals) {
  Random rng(0x3e6);
  for (int trial = 0; trial < 1000; ++trial) {
    std::vector<OccupiedIntervals> lists(rng.between(0, 3));
    for (OccupiedIntervals& list : lists) {
      list = random_intervals(rng);
      // Shuffling with a per-trial seed feeds the merge unsorted lists.
      std::ranges::shuffle(list, std::mt19937_64(trial));
    }
    const std::vector<OccupiedIntervals> before = lists;
    merge_occupied_intervals(lists);
    for (std::size_t i = 0; i < lists.size(); ++i) {
      // Each list must become the maximal runs of its union. Touching intervals join, so [0x10,
      // 0x20) and [0x20, 0x28) become [0x10, 0x28).
      EXPECT_EQ(lists[i], interval_bytes(before[i]).runs(0, kMapBytes)) << "trial " << trial;
    }
  }
}

TEST(AllocatorProperties, PlacementsFromOneSnapshotNeverCollide) {
  Random rng(0x51a);
  for (int trial = 0; trial < 300; ++trial) {
    const std::vector<Allocation> existing = random_allocations(rng, kTiles, rng.between(0, 10));
    const Lifetime window = random_lifetime(rng);
    // The first two arenas meet at 128, and the third overlaps the second over [200, 256).
    const std::vector<MemoryArena> arenas = {{0, 128}, {128, 256}, {200, kSpace}};
    auto occupied =
        occupied_intervals_by_tile(existing, kTiles, window.from, window.until, 0, kSpace);
    std::vector<std::vector<OccupiedInterval>> placed(kTiles);
    for (int step = 0; step < 40; ++step) {
      // Merging halfway through checks that placement continues correctly on a merged list that
      // already holds placed blocks.
      if (step == 20)
        merge_occupied_intervals(occupied);
      const auto tile = static_cast<std::uint16_t>(rng.between(0, kTiles - 1));
      const std::uint32_t size = rng.between(1, 64);
      // Each placement is inserted into the tile's snapshot, so later placements on that tile must
      // avoid it.
      const auto address = allocate_from_occupied_arenas(
          occupied[tile], size, arenas, power_of_two_alignment(rng), random_placement(rng));
      if (!address)
        continue;
      EXPECT_TRUE(inside_one_arena(*address, size, arenas));
      // A block must avoid both the data live during the window and every block already placed on
      // the same tile.
      EXPECT_TRUE(live_bytes(existing, tile, window).free(*address, size))
          << "trial " << trial << " step " << step;
      EXPECT_TRUE(interval_bytes(placed[tile]).free(*address, size))
          << "trial " << trial << " step " << step;
      placed[tile].push_back({*address, *address + size});
      // The snapshot must stay sorted by start after every insertion, since each later placement
      // searches it.
      EXPECT_TRUE(std::ranges::is_sorted(occupied[tile], {}, &OccupiedInterval::start));
    }
  }
}

}  // namespace
}  // namespace vorn
