// The planning toolkit's allocation archive: a settled schedule constrains
// every later placement exactly as the full one does, numbers fresh tensors
// alike, ends kept tensors alike, and restores to what the full schedule
// would have become.
#include "planning/archive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "planning/append.hpp"
#include "vorn/schedule/lifetimes.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn::planning {
namespace {

using testing::Succeeded;

constexpr std::uint16_t TILES = 4;
constexpr std::uint32_t BASE = 0x1000;
constexpr std::uint32_t LIMIT = 0x3000;

// Random allocations of tensors `first` .. `first` + 30 made while a schedule
// grows from `from` phases to `to`: each starts at a phase in [from, to),
// ends at a later one or stays, and a few are staging copies or empty. As a
// planner's would, they keep clear of resident data; otherwise they may
// overlap anything.
void grow(Schedule& schedule, std::mt19937& random, std::size_t to, std::size_t first,
          std::size_t count) {
  const std::size_t from = schedule.phases.size();
  while (schedule.phases.size() < to)
    schedule.phases.push_back(Phase::exchange({}));
  std::uniform_int_distribution<std::size_t> tensor(first, first + 30);
  std::uniform_int_distribution<int> tile(0, TILES - 1);
  std::uniform_int_distribution<std::uint32_t> slot(0, (LIMIT - BASE) / 32 - 1);
  std::uniform_int_distribution<std::uint32_t> size(0, 320);
  std::uniform_int_distribution<std::size_t> start(from, to - 1);
  std::uniform_int_distribution<int> kind(0, 9);
  for (std::size_t i = 0; i < count; ++i) {
    Allocation a;
    a.tensor = TensorId{tensor(random)};
    a.tile = static_cast<std::uint16_t>(tile(random));
    a.address = BASE + 32 * slot(random);
    a.size = std::min(size(random), LIMIT - a.address);
    a.live_from = start(random);
    const int k = kind(random);
    if (k == 0) {
      a.kind = AllocationKind::exchange_staging(a.live_from);
      a.live_until = a.live_from + 1;
    } else {
      a.kind = AllocationKind::home();
      std::uniform_int_distribution<std::size_t> until(a.live_from + 1, to);
      a.live_until = k < 4 ? LIVE_TO_END : until(random);
    }
    const auto resident = occupied_intervals_by_tile(schedule.allocations, TILES, to, LIVE_TO_END,
                                                     a.address, a.address + a.size);
    if (resident[a.tile].empty())
      schedule.allocations.push_back(a);
  }
}

// Some resident tensors that a later operator may name: those made from
// allocation `since` on or kept before.
std::vector<TensorId> homes_to_keep(const Schedule& schedule, std::size_t since,
                                    std::span<const TensorId> kept_before, std::mt19937& random) {
  std::vector<TensorId> kept;
  std::bernoulli_distribution pick(0.2);
  for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
    const Allocation& a = schedule.allocations[i];
    const bool nameable =
        i >= since || std::ranges::find(kept_before, a.tensor) != kept_before.end();
    if (nameable && a.kind.is_home() && a.live_until == LIVE_TO_END && pick(random))
      kept.push_back(a.tensor);
  }
  return kept;
}

// What a later planner sees of a schedule: the bytes held from the end on
// and at any phase, and the next fresh tensor number.
void expect_same_constraints(const Schedule& settled, const Schedule& full) {
  const std::size_t end = full.phases.size();
  for (const std::size_t from : {end, end + 5, std::size_t{0}}) {
    EXPECT_EQ(
        occupied_intervals_by_tile(settled.allocations, TILES, from, LIVE_TO_END, 0, UINT32_MAX),
        occupied_intervals_by_tile(full.allocations, TILES, from, LIVE_TO_END, 0, UINT32_MAX))
        << "from phase " << from;
  }
  EXPECT_EQ(first_free_tensor(settled.allocations), first_free_tensor(full.allocations));
}

TEST(AllocationArchive, SettledSchedulesPlanAndEndAsTheFullOnes) {
  std::mt19937 random(2026);
  for (int trial = 0; trial < 300; ++trial) {
    Schedule full;
    full.tile_count = TILES;
    grow(full, random, 6, 0, 60);
    Schedule settled = full;
    AllocationArchive archive;
    std::size_t since = 0;
    std::vector<TensorId> kept;
    for (int round = 0; round < 3; ++round) {
      kept = homes_to_keep(full, since, kept, random);
      since = full.allocations.size();
      archive.settle(settled, kept);
      expect_same_constraints(settled, full);
      // Nothing the later planner names is shadowed by a stand-in.
      const auto first = first_free_tensor(full.allocations);
      ASSERT_TRUE(first.has_value());
      for (const TensorId tensor : kept) {
        const auto holds = [&](const Schedule& s) {
          std::vector<Allocation> out;
          std::ranges::copy_if(s.allocations, std::back_inserter(out),
                               [&](const Allocation& a) { return a.tensor == tensor; });
          return out;
        };
        EXPECT_EQ(holds(settled), holds(full)) << "tensor " << tensor.value;
      }
      // The next operator ends some kept tensors and makes its own data; the
      // fresh numbers it would take begin where the full schedule's do.
      std::vector<TensorId> ended(kept.begin(), kept.begin() + static_cast<long>(kept.size() / 2));
      EXPECT_THAT(end_tensor_lifetimes(settled, ended), Succeeded());
      EXPECT_THAT(end_tensor_lifetimes(full, ended), Succeeded());
      std::mt19937 twin = random;
      grow(full, random, full.phases.size() + 4, *first, 30);
      grow(settled, twin, settled.phases.size() + 4, *first, 30);
    }
    archive.restore(settled);
    ASSERT_EQ(settled, full) << "trial " << trial;
  }
}

TEST(AllocationArchive, LeavesSchedulesWithoutPhasesOrSpareNumbersAlone) {
  Schedule empty;
  empty.tile_count = TILES;
  empty.allocations.push_back(
      Allocation{TensorId{3}, 0, BASE, 64, 0, LIVE_TO_END, AllocationKind::home()});
  const Schedule before = empty;
  AllocationArchive archive;
  archive.settle(empty, {});
  EXPECT_EQ(empty, before);

  // Every number up to the largest is kept: no stand-in could take one.
  Schedule kept_all;
  kept_all.tile_count = TILES;
  kept_all.phases.push_back(Phase::exchange({}));
  for (std::size_t t = 0; t < 3; ++t) {
    kept_all.allocations.push_back(Allocation{TensorId{t}, 0, BASE + 64 * static_cast<uint32_t>(t),
                                              64, 0, LIVE_TO_END, AllocationKind::home()});
  }
  const Schedule kept_before = kept_all;
  const std::vector<TensorId> all{TensorId{0}, TensorId{1}, TensorId{2}};
  archive.settle(kept_all, all);
  EXPECT_EQ(kept_all, kept_before);
  archive.restore(kept_all);
  EXPECT_EQ(kept_all, kept_before);
}

}  // namespace
}  // namespace vorn::planning
