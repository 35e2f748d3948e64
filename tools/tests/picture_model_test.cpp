// The pictures' model against brute-force oracles on random schedules: roles
// (aliases are homes nested in another live home), peak live bytes per tile,
// occupancy at a phase, and the board layout.
#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <vorn/common/machine.hpp>
#include <vorn/exchange/topology.hpp>

#include "picture_model.hpp"

namespace vornc {
namespace {

// The ends are summed in 64 bits so that address plus size cannot wrap around 2^32 and make a
// large allocation look contained.
bool contains(const vorn::Allocation& outer, const vorn::Allocation& inner) {
  return outer.address <= inner.address &&
         std::uint64_t{inner.address} + inner.size <= std::uint64_t{outer.address} + outer.size;
}

// A lifetime that does not end after its start still counts as live at its start phase. For
// example, from 3 until 2 gives 4, so it is live only in phase 3.
std::size_t until_of(const vorn::Allocation& a) {
  return std::max(a.live_until, a.live_from + 1);
}

// Random homes and staging buffers on a few tiles, many of them nested or
// overlapping in address, some resident to the end.
vorn::Schedule random_schedule(std::mt19937& rng) {
  vorn::Schedule s;
  // There are one to four tiles and one to eight phases. Addresses fall on 16-byte steps across 64
  // slots from 0x58000, and sizes run from 16 to 256 bytes, so overlaps and nesting are frequent.
  s.tile_count = static_cast<std::uint16_t>(1 + rng() % 4);
  const std::size_t phases = 1 + rng() % 8;
  for (std::size_t p = 0; p < phases; ++p)
    s.phases.push_back(vorn::Phase::exchange({}));
  const std::size_t count = rng() % 40;
  for (std::size_t i = 0; i < count; ++i) {
    vorn::Allocation a;
    a.tensor = vorn::TensorId{rng() % 10};
    a.tile = static_cast<std::uint16_t>(rng() % s.tile_count);
    a.address = 0x58000 + 16 * static_cast<std::uint32_t>(rng() % 64);
    a.size = 16 * static_cast<std::uint32_t>(1 + rng() % 16);
    a.live_from = rng() % phases;
    // About one in five allocations lives to the end. The rest end zero to three phases after they
    // start.
    a.live_until = rng() % 5 == 0 ? vorn::LIVE_TO_END : a.live_from + rng() % 4;
    // About one in four allocations becomes staging, tied to the phase it starts in.
    if (rng() % 4 == 0)
      a.kind = vorn::AllocationKind::exchange_staging(a.live_from);
    s.allocations.push_back(a);
  }
  return s;
}

TEST(PictureModel, RolesLoadsAndOccupancyMatchBruteForce) {
  // A fixed seed makes every round reproducible from its printed number.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    const vorn::Schedule s = random_schedule(rng);
    const auto& all = s.allocations;
    const auto roles = allocation_roles(s);
    ASSERT_EQ(roles.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      bool nested = false;
      for (std::size_t j = 0; j < all.size(); ++j) {
        // This is the alias oracle: another home on the same tile, strictly larger, containing
        // this allocation and overlapping its lifetime. Strict size means two identical homes are
        // both Home.
        nested |= j != i && all[j].kind.is_home() && all[j].tile == all[i].tile &&
                  all[j].size > all[i].size && contains(all[j], all[i]) &&
                  vorn::lifetimes_overlap(all[j].live_from, all[j].live_until, all[i].live_from,
                                          all[i].live_until);
      }
      // Staging is decided first, so a nested staging buffer is never an alias.
      const AllocationRole expected = !all[i].kind.is_home() ? AllocationRole::Staging
                                      : nested               ? AllocationRole::Alias
                                                             : AllocationRole::Home;
      ASSERT_EQ(expected, roles[i]) << "round " << round << " allocation " << i;
    }

    const auto loads = tile_loads(s, roles);
    ASSERT_EQ(loads.size(), s.tile_count);
    for (std::uint16_t tile = 0; tile < s.tile_count; ++tile) {
      // Live bytes only change where a lifetime starts, so the starts are
      // the phases to try.
      std::set<std::size_t> starts;
      for (const auto& a : all)
        starts.insert(a.live_from);
      TileLoad expected;
      for (const std::size_t p : starts) {
        std::uint64_t live = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
          // Aliases are left out because their bytes already lie inside a live home; staging
          // buffers do count.
          if (all[i].tile == tile && roles[i] != AllocationRole::Alias && all[i].live_from <= p &&
              p < until_of(all[i]))
            live += all[i].size;
        }
        // The strict comparison keeps the earliest phase among equal peaks.
        if (live > expected.peak_bytes)
          expected = {live, p};
      }
      EXPECT_EQ(expected.peak_bytes, loads[tile].peak_bytes) << "round " << round;
      EXPECT_EQ(expected.peak_phase, loads[tile].peak_phase) << "round " << round;

      // The phase index runs one past the last phase. There only allocations whose end lies beyond
      // the phase count are live, which includes those living to the end.
      for (std::size_t p = 0; p <= s.phases.size(); ++p) {
        std::vector<std::size_t> live;
        for (std::size_t i = 0; i < all.size(); ++i) {
          // Unlike the load, occupancy lists every role, aliases included, by index in allocation
          // order.
          if (all[i].tile == tile && all[i].live_from <= p && p < until_of(all[i]))
            live.push_back(i);
        }
        EXPECT_EQ(live, live_at(s, tile, p));
      }
    }
    const std::uint16_t busiest = busiest_tile(loads);
    for (std::uint16_t tile = 0; tile < s.tile_count; ++tile) {
      // The busiest tile must hold the largest peak, and ties must go to the lowest tile index.
      EXPECT_TRUE(loads[tile].peak_bytes < loads[busiest].peak_bytes ||
                  (loads[tile].peak_bytes == loads[busiest].peak_bytes && tile >= busiest));
    }
  }
}

TEST(PictureModel, BoardPositionsFillTheGridOnce) {
  std::set<std::pair<std::uint16_t, std::uint16_t>> seen;
  for (std::uint16_t t = 0; t < vorn::exchange::K720_TILE_COUNT; ++t) {
    const BoardPosition p = board_position(t);
    ASSERT_LT(p.row, BOARD_ROWS);
    ASSERT_LT(p.column, BOARD_COLUMNS);
    // The second member of the insert result is false on a repeat, which catches two tiles mapped
    // to one cell.
    ASSERT_TRUE(seen.insert({p.row, p.column}).second) << "tile " << t;
  }
  // A pair sits two columns apart on one row; the next block starts one
  // column to the right at the bottom row.
  EXPECT_EQ((BoardPosition{0, 0}), board_position(0));
  EXPECT_EQ((BoardPosition{0, 2}), board_position(1));
  EXPECT_EQ((BoardPosition{22, 0}), board_position(44));
  EXPECT_EQ((BoardPosition{22, 1}), board_position(46));
  EXPECT_EQ((BoardPosition{0, 4}), board_position(92));
}

// The regions must be contiguous and in order, with no gap between one's limit and the next's
// base. They must cover exactly from the exchange window base to the ordinary high memory limit.
TEST(PictureModel, NamedRegionsTileTheDataRangeInOrder) {
  const auto regions = named_regions();
  for (std::size_t r = 1; r < regions.size(); ++r)
    EXPECT_EQ(regions[r - 1].limit, regions[r].base);
  EXPECT_EQ(vorn::VORN21_EXCHANGE_WINDOW_BASE, regions.front().base);
  EXPECT_EQ(vorn::VORN21_ORDINARY_HIGH_MEMORY_LIMIT, regions.back().limit);
}

}  // namespace
}  // namespace vornc
