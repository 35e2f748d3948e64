/*
 * Tests the lookup index built over a schedule's allocation list, plus two helpers from the
 * transfers header: a tensor's byte share per tile and the rule check on one phase's transfers.
 * For each tensor and tile, the index gives the home address, the address a compute phase reads,
 * and every allocation in list order. Pairs with no home are reported as a memory error naming the
 * tensor and tile. Each index is built over a vector that stays alive for the whole test, because
 * at() hands back pointers into it.
 */
#include "vorn/schedule/allocation_index.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "vorn/schedule/transfers.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn {
namespace {

using testing::FailedWith;
using testing::HasValue;
using testing::Succeeded;

constexpr TensorId kT{5};

// One exchange phase (index 0) moves tensor 5 from tile 1 to tile 2:
//   tile 1: home     0x58000  [0, end)
//   tile 2: staging  0x50000  [0, 1)   phase 0
//   tile 2: staging  0x50100  [2, 4)   phase 2 (a later exchange)
std::vector<Allocation> hand_made() {
  // Returns a new vector on each call, so each index below points into its own copy. Tile 2 holds
  // only staging buffers for tensor 5, so any tile-2 query that no staging window serves ends in
  // the missing-home error.
  return {
      Allocation{kT, 1, 0x58000, 64, 0, LIVE_TO_END, AllocationKind::home()},
      Allocation{kT, 2, 0x50000, 64, 0, 1, AllocationKind::exchange_staging(0)},
      Allocation{kT, 2, 0x50100, 64, 2, 4, AllocationKind::exchange_staging(2)},
  };
}

TEST(AllocationIndexTest, HomeAndComputeInputAddresses) {
  const auto allocations = hand_made();
  const AllocationIndex index(allocations);
  EXPECT_THAT(index.home_address(kT, 1), HasValue(0x58000u));
  // A tile with only a home serves every compute phase from it: phase 7 lies past every staging
  // window and still reads 0x58000.
  EXPECT_THAT(index.compute_input_address(kT, 1, 7), HasValue(0x58000u));
  // Staging of phase 0 serves the compute phase right after it only.
  EXPECT_THAT(index.compute_input_address(kT, 2, 1), HasValue(0x50000u));
  // live_from < q <= live_until: phase 3 and 4 read the second buffer, 2 does not.
  EXPECT_THAT(index.compute_input_address(kT, 2, 3), HasValue(0x50100u));
  EXPECT_THAT(index.compute_input_address(kT, 2, 4), HasValue(0x50100u));
  // Phase 2 misses the second window because 2 is not after its start 2, and phase 0 misses the
  // first because 0 is not after 0. Both then fall back to a home on tile 2, find none, and fail
  // with the same error as home_address.
  const CompileError no_home =
      CompileError::memory_on(2, "missing home allocation for tensor 5 on tile 2", std::nullopt);
  EXPECT_THAT(index.compute_input_address(kT, 2, 2), FailedWith(no_home));
  EXPECT_THAT(index.compute_input_address(kT, 2, 0), FailedWith(no_home));
  EXPECT_THAT(index.home_address(kT, 2), FailedWith(no_home));
}

TEST(AllocationIndexTest, AtKeepsScheduleOrderAndIsEmptyForUnknownPairs) {
  const auto allocations = hand_made();
  const AllocationIndex index(allocations);
  // at() returns the addresses of the original elements in list order, so an index must not
  // outlive the vector it was built from.
  EXPECT_THAT(index.at(kT, 2), ::testing::ElementsAre(&allocations[1], &allocations[2]));
  // An unknown tile and an unknown tensor both give an empty list, not an error.
  EXPECT_TRUE(index.at(kT, 3).empty());
  EXPECT_TRUE(index.at(TensorId{6}, 1).empty());
}

TEST(AllocationIndexTest, FirstHomeWins) {
  // home_address skips the staging buffer listed first. Of the two homes on tile 0, the earlier
  // entry wins even though the two lifetimes differ.
  const std::vector<Allocation> allocations{
      Allocation{kT, 0, 0x50000, 16, 0, 1, AllocationKind::exchange_staging(0)},
      Allocation{kT, 0, 0x60000, 16, 0, 3, AllocationKind::home()},
      Allocation{kT, 0, 0x70000, 16, 3, 9, AllocationKind::home()},
  };
  EXPECT_THAT(AllocationIndex(allocations).home_address(kT, 0), HasValue(0x60000u));
}

TEST(AllocationIndexTest, LargestTensorNumberIsMissingNotOutOfBounds) {
  // Dense (small numbers) and sparse (one far number) indexes alike.
  constexpr TensorId largest{std::numeric_limits<std::size_t>::max()};
  auto sparse = hand_made();
  sparse.push_back(Allocation{TensorId{1u << 30}, 1, 0x60000, 8, 0, 1, AllocationKind::home()});
  for (const auto& allocations : {hand_made(), sparse, std::vector<Allocation>{}}) {
    const AllocationIndex index(allocations);
    // The message prints the full number, so the expected text is built with the same fmt call.
    const CompileError no_home = CompileError::memory_on(
        1, fmt::format("missing home allocation for tensor {} on tile 1", largest.value));
    EXPECT_THAT(index.home_address(largest, 1), FailedWith(no_home));
    EXPECT_THAT(index.compute_input_address(largest, 1, 1), FailedWith(no_home));
    EXPECT_TRUE(index.at(largest, 1).empty());
  }
}

// Compares at() with a linear scan of the list. The fixed seed makes every round repeatable.
TEST(AllocationIndexTest, RandomListsAgreeWithAScanInScheduleOrder) {
  // Tensors met in any tile order, on few or many tiles, with dense numbers
  // and with numbers so sparse that the index maps them.
  std::mt19937 rng(20261213);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const std::size_t tensors = 1 + rng() % 12;
    // Even rounds draw 1 to 4 tiles, odd rounds 1 to 300.
    const std::uint16_t tiles = static_cast<std::uint16_t>(1 + rng() % (round % 2 == 0 ? 4 : 300));
    // Every third round multiplies each tensor number by 2^20.
    const std::size_t stride = round % 3 == 0 ? std::size_t{1} << 20 : 1;
    // The list holds 0 to 199 entries, so an empty list can occur.
    std::vector<Allocation> allocations(rng() % 200);
    for (std::size_t i = 0; i < allocations.size(); ++i) {
      allocations[i] = Allocation{TensorId{stride * (rng() % tensors)},
                                  static_cast<std::uint16_t>(rng() % tiles),
                                  static_cast<std::uint32_t>(16 * i),
                                  16,
                                  0,
                                  1,
                                  AllocationKind::home()};
    }
    const AllocationIndex index(allocations);
    // The inclusive bounds also query one tensor number and one tile past those drawn, which must
    // come back empty.
    for (std::size_t t = 0; t <= tensors; ++t) {
      for (std::uint16_t tile = 0; tile <= tiles; ++tile) {
        std::vector<const Allocation*> expected;
        for (const Allocation& a : allocations) {
          if (a.tensor == TensorId{stride * t} && a.tile == tile)
            expected.push_back(&a);
        }
        EXPECT_EQ(index.at(TensorId{stride * t}, tile), expected) << t << " " << tile;
      }
    }
  }
}

TEST(LocalBytesTest, RoundsUpPerTile) {
  Tensor t{TensorId{0}, "t", DType::F32, {10}};
  Layout one{TensorId{0}, {0}};
  Layout three{TensorId{0}, {0, 1, 2}};
  // 10 F32 elements make 40 bytes. Over three tiles each gets ceil(40/3) = 14, so rounding is done
  // on bytes; rounding to whole elements would give 16.
  EXPECT_EQ(local_bytes(t, one), 40u);
  EXPECT_EQ(local_bytes(t, three), 14u);
  t.shape = {32, 64};
  // 32 * 64 * 4 = 8192 bytes over 8 tiles divides exactly into 1024.
  EXPECT_EQ(local_bytes(t, Layout{TensorId{0}, {0, 1, 2, 3, 4, 5, 6, 7}}), 1024u);
}

TEST(ValidateTransfersTest, Rules) {
  struct Case {
    const char* what;
    std::vector<Transfer> transfers;
    const char* error;  // nullptr: valid
  };
  // The zero-byte and self-send cases show each transfer as source tile, destination tile, tensor
  // and byte count. In the last case, the duplicate pair comes before the tile-3 self-send, and
  // its message is the one reported.
  const Case cases[] = {
      {"one tensor to two tiles", {{1, 2, TensorId{5}, 4}, {1, 3, TensorId{5}, 4}}, nullptr},
      {"two tensors to one tile", {{1, 2, TensorId{5}, 4}, {1, 2, TensorId{6}, 4}}, nullptr},
      {"empty phase", {}, nullptr},
      {"two sends of one tensor to one tile",
       {{1, 2, TensorId{5}, 4}, {3, 2, TensorId{5}, 4}},
       "multiple sends target one tensor region in an epoch"},
      {"zero bytes", {{1, 2, TensorId{5}, 0}}, "invalid exchange transfer"},
      {"to itself", {{2, 2, TensorId{5}, 4}}, "invalid exchange transfer"},
      {"first broken rule wins",
       {{1, 2, TensorId{5}, 4}, {1, 2, TensorId{5}, 4}, {3, 3, TensorId{1}, 4}},
       "multiple sends target one tensor region in an epoch"},
  };
  for (const auto& c : cases) {
    if (c.error == nullptr) {
      EXPECT_THAT(validate_transfers(c.transfers), Succeeded()) << c.what;
    } else {
      // Every rejection is a graph error that carries the case's message.
      EXPECT_THAT(validate_transfers(c.transfers), FailedWith(CompileError::graph(c.error)))
          << c.what;
    }
  }
}

}  // namespace
}  // namespace vorn
