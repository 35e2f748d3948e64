/*
 * Checks the k720 board's logical-to-physical tile numbering and the Topology that holds such a
 * table. The numbering is tested three ways: on listed tiles, by sorting to show the 1472 entries
 * are a permutation of 0 to 1471, and by rebuilding each logical number from the bit fields of its
 * physical identifier. Topology::create keeps any nonempty table of distinct values as given, and
 * physical() reports out-of-range logical tiles as a tile error carrying the number asked for.
 */
#include "vorn/exchange/topology.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "vorn/testing/matchers.hpp"

namespace vorn::exchange {
namespace {

using ::testing::ElementsAre;
using vorn::testing::FailedWith;
using vorn::testing::HasValue;

TEST(K720Numbering, MapsListedTiles) {
  struct Case {
    std::uint16_t logical;
    std::uint16_t physical;
  };
  // Logical tiles go in lane pairs down one block: 0 and 1 map to physical 0 and 2, and 44 and 45
  // reach row 22 at 1408 and 1410. Then 46 to 91 walk the odd-parity block back up from 1409 to
  // row 0, ending at 1 and 3.
  const Case cases[] = {
      {0, 0},     {1, 2},  {2, 64}, {3, 66}, {44, 1408}, {45, 1410}, {46, 1409},
      {47, 1411}, {90, 1}, {91, 3}, {92, 4}, {93, 6},    {1470, 61}, {1471, 63},
  };
  const Topology k720 = Topology::k720();
  for (const auto& c : cases) {
    EXPECT_EQ(k720_logical_to_physical(c.logical), c.physical) << "logical " << c.logical;
    EXPECT_THAT(k720.physical(c.logical), HasValue(c.physical)) << "logical " << c.logical;
  }
}

TEST(K720Numbering, IsABijectionOfTheBoard) {
  std::vector<std::uint16_t> table = Topology::k720().logical_to_physical;
  ASSERT_EQ(table.size(), 1472u);
  std::sort(table.begin(), table.end());
  std::vector<std::uint16_t> expected(1472);
  std::iota(expected.begin(), expected.end(), std::uint16_t{0});
  EXPECT_EQ(table, expected);
}

// Inverts the numbering from the bit fields of a physical identifier (row in
// bits 6-10, block pair in 2-5, lane in 1, block parity in 0) and checks that
// the forward map sends each such tile back to its identifier.
TEST(K720Numbering, AgreesWithFieldDecoding) {
  // 23 rows of 64 identifiers give the board's 1472 tiles.
  for (std::uint32_t p = 0; p < 1472; ++p) {
    const std::uint32_t row = p >> 6;
    const std::uint32_t block = ((p >> 2) & 15) * 2 + (p & 1);
    const std::uint32_t lane = (p >> 1) & 1;
    // Odd blocks run their rows in reverse. For p = 1, row 0, block 1 and lane 0 give pair_row 22
    // and logical (23 + 22) * 2 = 90, the listed case.
    const std::uint32_t pair_row = block % 2 == 1 ? 22 - row : row;
    const auto logical = static_cast<std::uint16_t>((block * 23 + pair_row) * 2 + lane);
    EXPECT_EQ(k720_logical_to_physical(logical), p) << "logical " << logical;
  }
}

TEST(Topology, K720LooksUpWithinItsTable) {
  const Topology k720 = Topology::k720();
  EXPECT_EQ(k720.tile_count(), 1472u);
  EXPECT_THAT(k720.physical(1471), HasValue(std::uint16_t{63}));
  // Out-of-range lookups report the logical number asked for, up to 65535.
  EXPECT_THAT(k720.physical(1472), FailedWith(ExchangeError::tile(1472)));
  EXPECT_THAT(k720.physical(65535), FailedWith(ExchangeError::tile(65535)));
  EXPECT_EQ(ExchangeError::tile(1472).display(), "logical tile 1472 is out of range");
}

TEST(Topology, CreateStoresTableUnchanged) {
  // Values need not be below the table size; 65535 is kept as long as it appears once.
  auto topology = Topology::create({7, 3, 65535, 0});
  ASSERT_TRUE(topology.has_value());
  EXPECT_THAT(topology->logical_to_physical, ElementsAre(7, 3, 65535, 0));
  EXPECT_EQ(topology->tile_count(), 4u);
  EXPECT_THAT(topology->physical(2), HasValue(std::uint16_t{65535}));
  EXPECT_THAT(topology->physical(4), FailedWith(ExchangeError::tile(4)));
  EXPECT_THAT(Topology::create(Topology::k720().logical_to_physical), HasValue(Topology::k720()));
}

TEST(Topology, CreateRejectsEmptyAndRepeatedTables) {
  // An empty table is reported as a tile error for tile 0, and any repeated value as a duplicate,
  // wherever it occurs.
  EXPECT_THAT(Topology::create({}), FailedWith(ExchangeError::tile(0)));
  EXPECT_THAT(Topology::create({5, 5}), FailedWith(ExchangeError::duplicate_tile()));
  EXPECT_THAT(Topology::create({0, 1, 2, 65535, 3, 65535}),
              FailedWith(ExchangeError::duplicate_tile()));
}

TEST(Topology, RendersWithFieldNames) {
  auto topology = Topology::create({2, 0});
  ASSERT_TRUE(topology.has_value());
  EXPECT_EQ(debug_string(*topology), "Topology { logical_to_physical: [2, 0] }");
}

}  // namespace
}  // namespace vorn::exchange
