/*
 * Checks the stages that turn one phase's transfers into coloured groups. group_exchange_transfers
 * merges transfers into PendingGroup values, exchange_group_conflicts builds a sorted neighbour
 * list per group, and color_exchange_groups colours groups one at a time from those lists, so each
 * stage needs the previous stage's output. The fixed cases pin the grouping, the conflict rule and
 * the tie-breaks. The randomised case compares the real colouring with a brute-force reference
 * that states the ordering key directly: distinct neighbour colours, then degree, then lower
 * source, then lower tensor, with a full tie going to the later group.
 */
#include "lowering/exchange_groups.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>

#include "fixtures.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn {
namespace {

using lowering_test::transfer;
using ::testing::ElementsAre;
using testing::HasValue;

// Builds the conflicts from the same groups before colouring, as the colouring requires. A failed
// colouring is recorded as a test failure and yields an empty ExchangeColoring, so the caller's
// comparison fails instead of throwing.
ExchangeColoring color(const std::vector<PendingGroup>& groups) {
  auto coloring = color_exchange_groups(groups, exchange_group_conflicts(groups));
  EXPECT_TRUE(coloring.has_value());
  return coloring.value_or(ExchangeColoring{});
}

// Groups are keyed by source, tensor and byte size and appear in order of first use. Destinations
// come out sorted: 2 is added before 1 here, yet the group lists {1, 2}.
TEST(ExchangeGroupsTest, CoalescesFanOutBySourceTensorAndBytes) {
  const std::vector<Transfer> transfers{
      transfer(0, 0, 2), transfer(1, 3, 4, 128),
      transfer(0, 0, 1), transfer(0, 0, 5, 32),  // other size: its own group
      transfer(2, 0, 6),                         // other tensor: its own group
  };
  EXPECT_THAT(
      group_exchange_transfers(transfers),
      ElementsAre(PendingGroup{0, TensorId{0}, 64, {1, 2}}, PendingGroup{3, TensorId{1}, 128, {4}},
                  PendingGroup{0, TensorId{0}, 32, {5}}, PendingGroup{0, TensorId{2}, 64, {6}}));
  const auto groups = group_exchange_transfers(
      std::vector<Transfer>{transfer(0, 0, 1), transfer(0, 0, 2), transfer(1, 3, 4, 128)});
  // Tiles {0, 1, 2} and {3, 4} are disjoint, so both groups take colour 0 and share one class,
  // listed by index.
  EXPECT_EQ(color(groups), (ExchangeColoring{{0, 0}, {{0, 1}}}));
}

TEST(ExchangeGroupsTest, ConflictMeansASharedTileInAnyRole) {
  struct Case {
    std::uint16_t left_source;
    std::vector<std::uint16_t> left;
    std::uint16_t right_source;
    std::vector<std::uint16_t> right;
    bool conflict;
  };
  const Case cases[] = {
      {0, {1, 2}, 0, {3}, true},        // same sender
      {0, {1, 2}, 2, {3}, true},        // right sender receives on the left
      {4, {5}, 0, {1, 4}, true},        // left sender receives on the right
      {0, {9, 3, 7}, 1, {8, 7}, true},  // common receiver, unsorted lists
      {0, {1, 2}, 3, {4, 5}, false},   {0, {5, 3}, 1, {4, 2}, false},  // interleaved but disjoint
      {0, {}, 1, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exchange_groups_conflict(c.left_source, c.left, c.right_source, c.right), c.conflict)
        << c.left_source << " vs " << c.right_source;
    // The conflict test must be symmetric, so every case is also checked with its two sides
    // swapped.
    EXPECT_EQ(exchange_groups_conflict(c.right_source, c.right, c.left_source, c.left), c.conflict);
  }
}

TEST(ExchangeGroupsTest, RelayTileIsColouredFirstAndTiesGoToTheLowerSource) {
  // 0 -> 1, 2 -> 3, 1 -> 2: the middle transfer touches both others.
  const auto groups = group_exchange_transfers(
      std::vector<Transfer>{transfer(0, 0, 1), transfer(1, 2, 3), transfer(2, 1, 2)});
  const auto conflicts = exchange_group_conflicts(groups);
  EXPECT_THAT(conflicts, ElementsAre(ElementsAre(2), ElementsAre(2), ElementsAre(0, 1)));
  // Group 2 has the most neighbours, so it is coloured first and takes 0. Groups 0 and 1 then tie
  // on held colours and degree, and the lower source (0) goes next and takes 1. Group 1 also takes
  // 1, because it shares no tile with group 0.
  EXPECT_EQ(color(groups), (ExchangeColoring{{1, 1, 0}, {{2}, {0, 1}}}));
}

// Each transfer carries its own tensor, so every group has degree 2. Ties go to the lower source,
// which walks the ring in order. With 16 groups, the last one sees colour 0 on both sides, so 15 %
// 2 == 1 holds.
TEST(ExchangeGroupsTest, RingAlternatesTwoColoursFromTileZero) {
  std::vector<Transfer> ring;
  for (std::uint16_t i = 0; i < 16; ++i)
    ring.push_back(transfer(i, i, static_cast<std::uint16_t>((i + 1) % 16), 4));
  const ExchangeColoring coloring = color(group_exchange_transfers(ring));
  ASSERT_EQ(coloring.classes.size(), 2u);
  for (std::size_t i = 0; i < 16; ++i)
    EXPECT_EQ(coloring.colors[i], i % 2) << "group " << i;
}

// Thousands of groups: the ordering index spans several levels.
TEST(ExchangeGroupsTest, LargeRingStillAlternates) {
  constexpr std::uint16_t TILES = 6000;
  std::vector<Transfer> ring;
  for (std::uint16_t i = 0; i < TILES; ++i)
    ring.push_back(transfer(i, i, static_cast<std::uint16_t>((i + 1) % TILES), 4));
  const ExchangeColoring coloring = color(group_exchange_transfers(ring));
  // ASSERT stops at the first wrong colour instead of reporting thousands of failures. 6000 is
  // even, so the ring closes without a third colour.
  ASSERT_EQ(coloring.colors.size(), TILES);
  for (std::size_t i = 0; i < TILES; ++i)
    ASSERT_EQ(coloring.colors[i], i % 2) << "group " << i;
}

TEST(ExchangeGroupsTest, AllToAllNeedsOneColourPerSender) {
  std::vector<Transfer> transfers;
  for (std::uint16_t s = 0; s < 8; ++s) {
    for (std::uint16_t d = 0; d < 8; ++d) {
      if (d != s)
        transfers.push_back(transfer(s, s, d));
    }
  }
  // Every sender also receives in every other sender's group, so the 8 groups conflict pairwise
  // and need 8 colours.
  const auto groups = group_exchange_transfers(transfers);
  ASSERT_EQ(groups.size(), 8u);
  for (const PendingGroup& g : groups)
    EXPECT_EQ(g.destinations.size(), 7u);
  EXPECT_EQ(color(groups).classes.size(), 8u);
}

TEST(ExchangeGroupsTest, TieOnEveryKeyGoesToTheLaterGroup) {
  // Same source, tensor and degree; only the sizes differ, so the two groups
  // compete on creation order alone and the later one takes colour 0.
  const auto groups =
      group_exchange_transfers(std::vector<Transfer>{transfer(0, 0, 1, 64), transfer(0, 0, 2, 32)});
  EXPECT_EQ(color(groups), (ExchangeColoring{{1, 0}, {{1}, {0}}}));
}

TEST(ExchangeGroupsTest, NoGroupsNoColours) {
  // An empty input succeeds with an empty colouring rather than failing.
  EXPECT_THAT(color_exchange_groups({}, {}), HasValue(ExchangeColoring{}));
}

// The colouring exactly as defined, by brute force: all-pairs conflicts and a
// scan of every uncoloured group for the greatest key at each step.
ExchangeColoring brute_force_coloring(const std::vector<PendingGroup>& groups) {
  const std::size_t n = groups.size();
  std::vector<std::vector<std::size_t>> neighbours(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      // Every ordered pair is compared, so each neighbour list comes out in ascending index order.
      if (i != j && exchange_groups_conflict(groups[i].source, groups[i].destinations,
                                             groups[j].source, groups[j].destinations)) {
        neighbours[i].push_back(j);
      }
    }
  }
  std::vector<std::optional<std::size_t>> colors(n);
  // The set counts a colour once even when several neighbours hold it, so a ring node next to two
  // colour-0 neighbours holds 1, not 2.
  std::vector<std::set<std::size_t>> held(n);  // colours of coloured neighbours
  for (std::size_t step = 0; step < n; ++step) {
    std::optional<std::size_t> best;
    // The tuple compares lexicographically, and source and tensor are negated so that a lower
    // value gives a larger key.
    auto key = [&](std::size_t i) {
      return std::make_tuple(held[i].size(), neighbours[i].size(),
                             -static_cast<long>(groups[i].source),
                             -static_cast<long>(groups[i].tensor.value));
    };
    for (std::size_t i = 0; i < n; ++i) {
      // ">=" lets a later index with an equal key replace the earlier one, which makes a full tie
      // go to the later group.
      if (!colors[i] && (!best || key(i) >= key(*best)))
        best = i;
    }
    // Takes the smallest colour that no coloured neighbour holds.
    std::size_t c = 0;
    while (held[*best].contains(c))
      ++c;
    colors[*best] = c;
    for (std::size_t j : neighbours[*best])
      held[j].insert(c);
  }
  ExchangeColoring out;
  for (std::size_t i = 0; i < n; ++i) {
    out.colors.push_back(*colors[i]);
    // Classes grow to the highest colour used. Indices are pushed in ascending order, so each
    // class is sorted like the real colouring's.
    if (*colors[i] >= out.classes.size())
      out.classes.resize(*colors[i] + 1);
    out.classes[*colors[i]].push_back(i);
  }
  return out;
}

// Small tile and tensor ranges make every tie-break level matter.
// A few large rounds carry the index past one word of groups and past 64
// colours.
TEST(ExchangeGroupsTest, IndexedColoringMatchesBruteForce) {
  // A fixed seed keeps any failing round reproducible.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 300; ++round) {
    // Rounds 0, 100 and 200 are large; all others use 3 to 22 tiles and up to 39 transfers.
    const bool large = round % 100 == 0;
    const std::uint16_t tiles = static_cast<std::uint16_t>(large ? 160 : 3 + rng() % 20);
    std::vector<Transfer> transfers;
    const std::size_t count = large ? 400 : rng() % 40;
    std::set<std::pair<std::size_t, std::uint16_t>> delivered;
    for (std::size_t k = 0; k < count; ++k) {
      const auto source = static_cast<std::uint16_t>(rng() % tiles);
      // Large rounds gather many tensors on tile 0: a clique of > 64 colours.
      const auto destination =
          static_cast<std::uint16_t>(large && rng() % 3 == 0 ? 0 : rng() % tiles);
      const std::size_t tensor = rng() % (large ? 300 : 4);
      // No self-sends, and each tensor reaches a given tile at most once, so the inputs stay free
      // of duplicate deliveries.
      if (source == destination || !delivered.insert({tensor, destination}).second)
        continue;
      // Sizes of 4 or 8 bytes let one source and tensor split into two groups.
      transfers.push_back(
          transfer(tensor, source, destination, static_cast<std::uint32_t>(4 * (1 + rng() % 2))));
    }
    const auto groups = group_exchange_transfers(transfers);
    const auto conflicts = exchange_group_conflicts(groups);
    for (std::size_t i = 0; i < groups.size(); ++i) {
      for (std::size_t j = 0; j < groups.size(); ++j) {
        const bool expected =
            i != j && exchange_groups_conflict(groups[i].source, groups[i].destinations,
                                               groups[j].source, groups[j].destinations);
        // binary_search needs each conflict list sorted. The check fails both on a missing
        // conflict and on an extra one, including a group listed as its own neighbour.
        EXPECT_EQ(std::ranges::binary_search(conflicts[i], j), expected) << i << ", " << j;
      }
    }
    const ExchangeColoring coloring = color(groups);
    // Equality covers the colour numbers and the order inside each class, not just how many
    // colours are used.
    EXPECT_EQ(coloring, brute_force_coloring(groups)) << debug_string(groups);
    if (large) {
      EXPECT_GT(coloring.classes.size(), 64u);
    }
    // Checked apart from the reference: no two conflicting groups share a colour.
    for (std::size_t i = 0; i < groups.size(); ++i) {
      for (std::size_t j : conflicts[i])
        EXPECT_NE(coloring.colors[i], coloring.colors[j]);
    }
  }
}

}  // namespace
}  // namespace vorn
