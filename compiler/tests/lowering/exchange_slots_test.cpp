#include "lowering/exchange_slots.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "fixtures.hpp"
#include "lowering/exchange_groups.hpp"
#include "lowering/staging.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn {
namespace {

using lowering_test::home;
using lowering_test::staging;
using lowering_test::transfer;
using ::testing::ElementsAre;
using testing::FailedWith;
using testing::HasValue;
using ::testing::IsEmpty;
using testing::Succeeded;

using Slots = std::vector<std::vector<std::size_t>>;

constexpr TensorTile at(std::size_t tensor, std::uint16_t tile) {
  return TensorTile{TensorId{tensor}, tile};
}

// Phases 0..3. Lifetimes of the staging buffers (S = written, + = valid source):
//   t0 tile 1, phase 0, [0, 2):        S +
//   t1 tile 2, phase 1, [0, 4):        . S + +   (valid from 2, gone at 4)
//   t2 tile 3, phase 0, [0, 1):        S         (dies before it can be read)
//   t3 tile 3, phase 1, [3, end):      . . . +   (valid from its live_from)
//   t4 tile 0, phase 3, [3, 5):              S   (no phase after it)
//   t5 tile 0, phase max:                        (never written)
TEST(StagingTimelineTest, BufferIsASourceFromTheNextPhaseUntilItsLifetimeEnds) {
  Schedule s;
  s.phases.assign(4, Phase::exchange({}));
  s.allocations = {
      home(9, 0),
      staging(0, 1, 0, 0x50000, 64, 0, 2),
      staging(1, 2, 1, 0x50000, 64, 0, 4),
      staging(2, 3, 0, 0x50000, 64, 0, 1),
      staging(3, 3, 1, 0x50100, 64, 3, LIVE_TO_END),
      staging(4, 0, 3, 0x50000, 64, 3, 5),
      staging(5, 0, SIZE_MAX - 1, 0x50100, 64, 0, LIVE_TO_END),
  };
  s.allocations.back().kind = AllocationKind::exchange_staging(SIZE_MAX);
  const StagingTimeline timeline = plan_staging_timeline(s);
  EXPECT_THAT(timeline.additions,
              ElementsAre(IsEmpty(), ElementsAre(at(0, 1)), ElementsAre(at(1, 2)),
                          ElementsAre(at(3, 3)), IsEmpty()));
  EXPECT_THAT(timeline.removals, ElementsAre(IsEmpty(), IsEmpty(), ElementsAre(at(0, 1)), IsEmpty(),
                                             ElementsAre(at(1, 2))));
}

TEST(StagingTimelineTest, CountsCopiesPerLocation) {
  StagingTimeline timeline;
  timeline.additions = {{at(0, 1)}, {at(0, 1)}, {}, {}};
  timeline.removals = {{}, {}, {at(0, 1)}, {at(0, 1)}};
  LiveStaging live;
  const std::vector<Allocation> none;
  const AllocationIndex index(none);
  for (std::size_t p = 0; p < 4; ++p) {
    ASSERT_THAT(enter_staging_phase(live, timeline, p), Succeeded());
    EXPECT_EQ(holds_tensor(live, index, TensorId{0}, 1), p < 3) << "phase " << p;
  }
  EXPECT_TRUE(live.empty());
  timeline.removals[0] = {at(0, 2)};
  EXPECT_THAT(enter_staging_phase(live, timeline, 0),
              FailedWith(CompileError::graph("staging lifetime removal underflow")));
}

TEST(StagingTimelineTest, HomeHoldsTheTensor) {
  const std::vector<Allocation> allocations{home(3, 7), staging(4, 7, 0)};
  const AllocationIndex index(allocations);
  const LiveStaging live;
  EXPECT_TRUE(holds_tensor(live, index, TensorId{3}, 7));
  EXPECT_FALSE(holds_tensor(live, index, TensorId{4}, 7));  // staging of its own phase
  EXPECT_FALSE(holds_tensor(live, index, TensorId{3}, 6));
}

// The slots of one phase: group, colour and order as the lowering does it.
[[nodiscard]] Result<std::vector<std::vector<std::size_t>>> slots_of(
    std::size_t phase, const std::vector<PendingGroup>& groups,
    const std::vector<Allocation>& allocations, const LiveStaging& live = {}) {
  const AllocationIndex index(allocations);
  VORN_ASSIGN_OR_RETURN(const ExchangeColoring coloring,
                        color_exchange_groups(groups, exchange_group_conflicts(groups)));
  return order_exchange_slots(phase, groups, coloring.classes, live, index);
}

TEST(ExchangeSlotsTest, ColourOrderWhenEverySenderHoldsItsTensor) {
  const auto groups = group_exchange_transfers(
      std::vector<Transfer>{transfer(0, 0, 1), transfer(1, 2, 3), transfer(2, 1, 2)});
  const std::vector<Allocation> allocations{home(0, 0), home(1, 2), home(2, 1)};
  EXPECT_THAT(slots_of(0, groups, allocations), HasValue(Slots{{2}, {0, 1}}));
}

// Tile 3 sends its home copy to tile 1, which relays it back to 3 from the
// buffer being filled in this phase. The relay holds colour 0 but has to wait.
TEST(ExchangeSlotsTest, RelayWaitsForItsDelivery) {
  const auto groups =
      group_exchange_transfers(std::vector<Transfer>{transfer(0, 3, 1), transfer(0, 1, 3)});
  const std::vector<Allocation> allocations{home(0, 3), staging(0, 1, 0, 0x50000),
                                            staging(0, 3, 0, 0x50040)};
  const AllocationIndex index(allocations);
  const ExchangeColoring coloring =
      color_exchange_groups(groups, exchange_group_conflicts(groups)).value();
  EXPECT_EQ(coloring.colors, (std::vector<std::size_t>{1, 0}));
  EXPECT_THAT(order_exchange_slots(0, groups, coloring.classes, {}, index),
              HasValue(Slots{{0}, {1}}));
  EXPECT_THAT(resolve_group_addresses(groups[1], 0, {}, index),
              HasValue(GroupAddresses{0x50000, {0x50040}}));
}

TEST(ExchangeSlotsTest, CopyLiveFromAnEarlierPhaseIsASource) {
  const auto groups = group_exchange_transfers(std::vector<Transfer>{transfer(0, 1, 2)});
  const std::vector<Allocation> allocations{staging(0, 1, 0, 0x50000, 64, 0, 2),
                                            staging(0, 2, 1, 0x50000)};
  EXPECT_THAT(slots_of(1, groups, allocations, LiveStaging{{at(0, 1), 1}}), HasValue(Slots{{0}}));
  EXPECT_THAT(slots_of(1, groups, allocations),
              FailedWith(CompileError::graph("exchange phase 1 staging dependencies contain a "
                                             "cycle or missing source: tensor 0 on tile 1")));
}

TEST(ExchangeSlotsTest, CycleNamesEveryBlockedGroupInClassOrder) {
  // 1 -> 2 and 2 -> 1, neither with a copy before the phase; 5 -> 6 can run
  // and is not named; 7 -> 8 lacks its source altogether.
  const auto groups = group_exchange_transfers(std::vector<Transfer>{
      transfer(0, 2, 1), transfer(0, 1, 2), transfer(1, 5, 6), transfer(2, 7, 8)});
  const std::vector<Allocation> allocations{home(1, 5)};
  EXPECT_THAT(slots_of(12, groups, allocations),
              FailedWith(CompileError::graph(
                  "exchange phase 12 staging dependencies contain a cycle or missing source: "
                  "tensor 0 on tile 1, tensor 2 on tile 7, tensor 0 on tile 2")));
}

// The slot order exactly as defined: repeatedly the first remaining class
// whose senders all hold their tensors.
std::optional<std::vector<std::vector<std::size_t>>> literal_slots(
    const std::vector<PendingGroup>& groups, std::vector<std::vector<std::size_t>> classes,
    const AllocationIndex& index) {
  std::set<std::pair<std::size_t, std::uint16_t>> available;
  auto holds = [&](const PendingGroup& g) {
    return available.contains({g.tensor.value, g.source}) ||
           index.home_address(g.tensor, g.source).has_value();
  };
  std::vector<std::vector<std::size_t>> slots;
  while (!classes.empty()) {
    auto ready = std::ranges::find_if(classes, [&](const auto& c) {
      return std::ranges::all_of(c, [&](std::size_t g) { return holds(groups[g]); });
    });
    if (ready == classes.end())
      return std::nullopt;
    for (std::size_t g : *ready) {
      for (std::uint16_t d : groups[g].destinations)
        available.insert({groups[g].tensor.value, d});
    }
    slots.push_back(*ready);
    classes.erase(ready);
  }
  return slots;
}

// Random relay chains: each tensor starts at its home and hops from tile to
// tile, every hop a transfer of the same phase.
TEST(ExchangeSlotsTest, WaitingClassesMatchTheLiteralOrder) {
  std::mt19937 rng(7);
  int orders = 0;
  int stuck = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<Transfer> transfers;
    std::vector<Allocation> allocations;
    const std::size_t tensors = 1 + rng() % 6;
    for (std::size_t t = 0; t < tensors; ++t) {
      const std::size_t hops = 1 + rng() % 4;
      const std::vector<std::uint16_t> chain = lowering_test::random_chain(rng, hops, 10);
      if (rng() % 16 != 0)  // sometimes the chain has no start
        allocations.push_back(home(t, chain[0]));
      for (std::size_t h = 0; h < hops; ++h)
        transfers.push_back(transfer(t, chain[h], chain[h + 1]));
    }
    std::ranges::shuffle(transfers, rng);
    const auto groups = group_exchange_transfers(transfers);
    const AllocationIndex index(allocations);
    const ExchangeColoring coloring =
        color_exchange_groups(groups, exchange_group_conflicts(groups)).value();
    const auto expected = literal_slots(groups, coloring.classes, index);
    const auto actual = order_exchange_slots(0, groups, coloring.classes, {}, index);
    ASSERT_EQ(actual.has_value(), expected.has_value()) << debug_string(groups);
    if (expected) {
      EXPECT_EQ(*actual, *expected);
      ++orders;
    } else {
      ++stuck;
    }
  }
  // Both outcomes are common: classes mix groups of unrelated chains, so two
  // classes can each wait for the other.
  EXPECT_GT(orders, 40);
  EXPECT_GT(stuck, 40);
}

// Tile 1's copies of tensor 0 as seen by exchange phase 2.
//   stale:   staging of phase 0, live [0, 2)   no longer valid at 2
//   earlier: staging of phase 1, live [1, 3)   valid at 2
//   home
//   same:    staging of phase 2
TEST(ExchangeAddressTest, SenderPrefersCopiesThatAreNotBeingWritten) {
  const Allocation stale = staging(0, 1, 0, 0x50300, 64, 0, 2);
  const Allocation earlier = staging(0, 1, 1, 0x50100, 64, 1, 3);
  const Allocation home_copy = home(0, 1, 0x60000);
  const Allocation same = staging(0, 1, 2, 0x50200);
  struct Case {
    const char* what;
    std::vector<Allocation> source_copies;
    bool listed_live;  // tile 1's copy is counted valid before the phase
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"held before: earlier staging first", {stale, same, home_copy, earlier}, true, 0x50100},
      {"held before through the home", {same, home_copy}, false, 0x60000},
      {"held before, only this phase's buffer", {same}, true, 0x50200},
      {"relay: this phase's buffer first", {earlier, same}, false, 0x50200},
      {"relay without this phase's buffer", {stale, earlier}, false, 0x50100},
  };
  const PendingGroup group{1, TensorId{0}, 64, {4, 5}};
  for (const Case& c : cases) {
    std::vector<Allocation> allocations = c.source_copies;
    allocations.push_back(staging(0, 5, 2, 0x50040));
    allocations.push_back(staging(0, 4, 1, 0x50000));  // another phase's buffer
    allocations.push_back(staging(0, 4, 2, 0x50080));
    allocations.push_back(staging(0, 4, 2, 0x500C0));  // only the first counts
    const AllocationIndex index(allocations);
    const LiveStaging live = c.listed_live ? LiveStaging{{at(0, 1), 1}} : LiveStaging{};
    EXPECT_THAT(resolve_group_addresses(group, 2, live, index),
                HasValue(GroupAddresses{c.expected, {0x50080, 0x50040}}))
        << c.what;
  }
}

TEST(ExchangeAddressTest, MissingCopiesAreMemoryErrors) {
  const PendingGroup group{1, TensorId{3}, 64, {4, 5}};
  const std::vector<Allocation> no_source{staging(3, 1, 0, 0x50000, 64, 0, 2), staging(3, 4, 2),
                                          staging(3, 5, 2)};
  EXPECT_THAT(
      resolve_group_addresses(group, 2, {}, AllocationIndex(no_source)),
      FailedWith(CompileError::memory_on(1, "missing source allocation for tensor 3 on tile 1")));
  const std::vector<Allocation> no_staging{home(3, 1), staging(3, 4, 2), staging(3, 5, 1)};
  EXPECT_THAT(
      resolve_group_addresses(group, 2, {}, AllocationIndex(no_staging)),
      FailedWith(CompileError::memory_on(5, "missing staging allocation for tensor 3 on tile 5")));
}

// Random copies of a few tensors on a few tiles: both ways of finding the
// receivers' buffers must give what a scan of the allocation list gives, the
// first staging buffer of the phase on each receiver in schedule order, and
// stop at the same first receiver without one.
TEST(ExchangeAddressTest, WalkAndSearchMatchAScanOfTheAllocations) {
  std::mt19937 rng(29);
  for (int round = 0; round < 400; ++round) {
    std::vector<Allocation> allocations;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      const std::size_t tensor = rng() % 3;
      const auto tile = static_cast<std::uint16_t>(rng() % 8);
      const auto address = static_cast<std::uint32_t>(0x50000 + 0x40 * i);
      allocations.push_back(rng() % 4 == 0 ? home(tensor, tile, address)
                                           : staging(tensor, tile, rng() % 3, address));
    }
    const AllocationIndex index(allocations);
    PendingGroup group{0, TensorId{rng() % 3}, 64, {}};
    for (std::uint16_t tile = 0; tile < 8; ++tile) {
      if (rng() % 2 == 0)
        group.destinations.push_back(tile);
    }
    const std::size_t phase = rng() % 3;

    std::vector<std::uint32_t> expected;
    for (const std::uint16_t d : group.destinations) {
      const auto it = std::ranges::find_if(allocations, [&](const Allocation& a) {
        return a.tensor == group.tensor && a.tile == d && a.kind.as_staging() != nullptr &&
               a.kind.as_staging()->phase == phase;
      });
      if (it == allocations.end())
        break;
      expected.push_back(it->address);
    }
    std::vector<std::uint32_t> walked{7};
    std::vector<std::uint32_t> searched{7};
    EXPECT_EQ(staging_by_walk(group, phase, index, walked), expected.size());
    EXPECT_EQ(staging_by_search(group, phase, index, searched), expected.size());
    EXPECT_EQ(walked, expected) << debug_string(allocations);
    EXPECT_EQ(searched, expected) << debug_string(allocations);
  }
}

}  // namespace
}  // namespace vorn
