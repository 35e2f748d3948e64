// Relocating a child plan's buffers into a parent's free bytes, against a
// brute-force first fit over every aligned address.
#include "planning/relocation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <random>

#include "vorn/testing/matchers.hpp"

namespace vorn::planning {
namespace {

using testing::FailedWith;
using testing::Succeeded;

// Half-open byte interval [start, end) on one tile, as the brute-force model of placement records
// occupied bytes.
struct Range {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// Ranges that only touch, such as [0x1000, 0x1020) and [0x1020, 0x1040), do not overlap, so a
// block may start exactly where another ends.
bool overlaps(const Range& a, const Range& b) {
  return a.start < b.end && b.start < a.end;
}

// The first aligned address, from the bottom (or the top) of the arenas in
// order, where `size` bytes meet none of `taken`.
std::optional<std::uint32_t> first_fit(const std::vector<Range>& taken, std::uint32_t size,
                                       std::span<const MemoryArena> arenas, std::uint32_t alignment,
                                       bool high) {
  // Arenas are searched in the order given. With the resident list below, [0x1200, 0x1400) is
  // exhausted before [0x1000, 0x1100) is tried, whichever direction each arena is scanned in.
  for (const MemoryArena& arena : arenas) {
    std::vector<std::uint32_t> candidates;
    // Rounds the arena base up to the alignment: a base of 0x1010 with alignment 32 gives 0x1020.
    // Candidates stop once a block of `size` bytes would end past the limit.
    for (std::uint32_t at = (arena.base + alignment - 1) / alignment * alignment;
         at + size <= arena.limit; at += alignment)
      candidates.push_back(at);
    // A high search tries the topmost candidate first, so resident buffers pack down from the top
    // of each arena and transient ones up from the bottom.
    if (high)
      std::ranges::reverse(candidates);
    for (const std::uint32_t at : candidates) {
      const Range block{at, at + size};
      // A candidate is taken only if it clears every occupied range on that tile; the first one
      // found wins.
      if (std::ranges::none_of(taken, [&](const Range& r) { return overlaps(r, block); }))
        return at;
    }
  }
  // No arena has room, so the model expects the whole relocation to fail.
  return std::nullopt;
}

// Each of the 300 random rounds compares relocate_buffers against the brute-force model, which
// places buffers largest first with the lower index winning ties.
TEST(RelocateBuffers, MatchesFirstFitLargestFirst) {
  std::mt19937 random(7);
  // The resident arenas are listed high first and lie on both sides of a gap. The single transient
  // arena spans part of both.
  const std::vector<MemoryArena> resident{{0x1200, 0x1400}, {0x1000, 0x1100}};
  const std::vector<MemoryArena> transient{{0x1000, 0x1300}};
  int placed = 0;
  int refused = 0;
  for (int round = 0; round < 300; ++round) {
    Schedule parent;
    parent.tile_count = 3;
    // The parent has four phases, so `end` is 4. A parent allocation with live_until above 4 still
    // holds its bytes after the parent's last phase.
    parent.phases.assign(4, Phase::exchange({}));
    const std::size_t end = parent.phases.size();
    const auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
      return std::uniform_int_distribution<std::uint32_t>(lo, hi)(random);
    };
    for (int i = 0; i < 6; ++i) {
      // Starts fall in [0, 5] and lifetimes last 1 to 3 phases, so some allocations end within the
      // parent and some outlive it.
      const std::uint32_t from = pick(0, 5);
      parent.allocations.push_back(Allocation{TensorId{std::size_t(i)},
                                              static_cast<std::uint16_t>(pick(0, 2)),
                                              0x1000 + 8 * pick(0, 120), 8 * pick(1, 16), from,
                                              from + pick(1, 3), AllocationKind::home()});
    }
    std::vector<Allocation> fixed;
    // About half the rounds add a fixed allocation. The model treats it as occupied both at every
    // phase and after the end.
    if (pick(0, 1) == 1)
      fixed.push_back(Allocation{TensorId{50}, static_cast<std::uint16_t>(pick(0, 2)),
                                 0x1000 + 8 * pick(0, 100), 8 * pick(1, 8), 0, 1,
                                 AllocationKind::home()});
    std::vector<MovedBuffer> buffers;
    // Five buffers with sizes from 8 to 192 bytes in steps of 8. Roughly one in three is resident,
    // and each address starts at 0 until it is placed.
    for (int i = 0; i < 5; ++i)
      buffers.push_back(MovedBuffer{TensorId{std::size_t(100 + i)},
                                    static_cast<std::uint16_t>(pick(0, 2)), 8 * pick(1, 24),
                                    pick(0, 2) == 0, 0});

    // The oracle: per tile, what each kind of buffer must avoid.
    std::vector<MovedBuffer> expected = buffers;
    // The indices are sorted rather than the buffers themselves, so `expected` keeps the input
    // order that the final comparison indexes by.
    std::vector<std::size_t> order(expected.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Index as the explicit tie-break (std::stable_sort's temporary buffer is
    // deprecated under clang).
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
      return expected[a].size != expected[b].size ? expected[a].size > expected[b].size : a < b;
    });
    bool fits = true;
    // `now` holds what is occupied after the parent ends, and `ever` holds every byte the parent
    // uses at any phase. Fixed allocations go into both.
    std::vector<std::vector<Range>> now(3);
    std::vector<std::vector<Range>> ever(3);
    for (const Allocation& a : parent.allocations) {
      ever[a.tile].push_back({a.address, a.address + a.size});
      if (a.live_until > end)
        now[a.tile].push_back({a.address, a.address + a.size});
    }
    for (const Allocation& a : fixed) {
      ever[a.tile].push_back({a.address, a.address + a.size});
      now[a.tile].push_back({a.address, a.address + a.size});
    }
    // Each placed buffer is added to both lists, so a later buffer on the same tile avoids it
    // whatever its kind.
    for (const std::size_t i : order) {
      MovedBuffer& b = expected[i];
      // A resident buffer must avoid every parent byte ever used and is searched from the top of
      // the resident arenas. A transient one only avoids bytes still live after the end and is
      // searched from the bottom. The alignment of 32 matches the one passed to RelocationArenas.
      const auto at = first_fit(b.resident ? ever[b.tile] : now[b.tile], b.size,
                                b.resident ? resident : transient, 32, b.resident);
      if (!at) {
        // One buffer that does not fit means the relocation as a whole is expected to fail, so the
        // remaining buffers are not modelled.
        fits = false;
        break;
      }
      b.address = *at;
      ever[b.tile].push_back({*at, *at + b.size});
      now[b.tile].push_back({*at, *at + b.size});
    }

    // The callback turns a failing buffer into a memory error on its tile. Refused rounds check
    // only that a failure came back, not its text.
    const auto result = relocate_buffers(parent, buffers, RelocationArenas{resident, transient, 32},
                                         fixed, [](const MovedBuffer& b, const CompileError&) {
                                           return CompileError::memory_on(b.tile, "does not fit");
                                         });
    if (!fits) {
      EXPECT_FALSE(result.has_value()) << round;
      ++refused;
      continue;
    }
    ASSERT_THAT(result, Succeeded()) << round;
    // relocate_buffers writes addresses into `buffers` in place, in input order, matching
    // `expected` index by index.
    for (std::size_t i = 0; i < buffers.size(); ++i)
      EXPECT_EQ(buffers[i].address, expected[i].address) << round << " buffer " << i;
    ++placed;
  }
  // Both outcomes are exercised.
  EXPECT_GT(placed, 50);
  // Both thresholds guard the random sizes and arenas against drifting into all-fit or all-refuse.
  EXPECT_GT(refused, 5);
}

// Tile 2 is out of range when there are only two tiles (0 and 1). The callback passes the error
// through unchanged, so the graph error from the range check is what surfaces.
TEST(RelocateBuffers, ABufferBeyondTheTilesIsRefused) {
  Schedule parent;
  parent.tile_count = 2;
  std::vector<MovedBuffer> buffers{MovedBuffer{TensorId{1}, 2, 64, false, 0}};
  const MemoryArena arena{0x1000, 0x2000};
  EXPECT_THAT(relocate_buffers(parent, buffers, RelocationArenas{{}, std::span(&arena, 1), 8}, {},
                               [](const MovedBuffer&, CompileError error) { return error; }),
              FailedWith(CompileError::graph("moved buffer on tile 2 beyond 2 tiles")));
}

}  // namespace
}  // namespace vorn::planning
