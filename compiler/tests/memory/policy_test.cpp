// Vorn21 memory regions and policies.
#include "vorn/memory/policy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn/testing/matchers.hpp"

namespace vorn {
namespace {

using ::testing::ElementsAre;
using vorn::testing::FailedWith;
using vorn::testing::HasValue;
using vorn::testing::Succeeded;

const Vorn21MemoryRegion LOW = Vorn21MemoryRegion::ordinary_low();
const Vorn21MemoryRegion INTERLEAVED = Vorn21MemoryRegion::interleaved();
const Vorn21MemoryRegion HIGH = Vorn21MemoryRegion::ordinary_high();

TEST(Vorn21MemoryRegion, ArenasFollowTheTileMap) {
  // The low arena runs from the given low base up to 0x80000, where the interleaved arena starts.
  // The interleaved arena is [0x80000, 0x88000) here, and the high arena runs from 0x88000 up to
  // the data limit, 0xe0000 in this call.
  EXPECT_EQ(LOW.arena(0x68000, 0xe0000), (MemoryArena{0x68000, 0x80000}));
  EXPECT_EQ(INTERLEAVED.arena(0x68000, 0xe0000), (MemoryArena{0x80000, 0x88000}));
  EXPECT_EQ(HIGH.arena(0x68000, 0xe0000), (MemoryArena{0x88000, 0xe0000}));
  EXPECT_EQ(debug_string(std::vector{LOW, INTERLEAVED, HIGH}),
            "[OrdinaryLow, Interleaved, OrdinaryHigh]");
}

TEST(Vorn21MemoryRegion, UniqueRegions) {
  // Any order of distinct regions passes, including a single region. The empty list is rejected,
  // and so is any repeat, whether adjacent or not.
  EXPECT_TRUE(unique_vorn21_regions(std::vector{HIGH, LOW, INTERLEAVED}));
  EXPECT_TRUE(unique_vorn21_regions(std::vector{INTERLEAVED}));
  EXPECT_FALSE(unique_vorn21_regions(std::vector<Vorn21MemoryRegion>{}));
  EXPECT_FALSE(unique_vorn21_regions(std::vector{HIGH, HIGH}));
  EXPECT_FALSE(unique_vorn21_regions(std::vector{LOW, INTERLEAVED, LOW}));
}

TEST(MemoryPolicyVorn21, BuildsArenasInTheCallersOrder) {
  const std::vector order{HIGH, LOW, INTERLEAVED};
  // The resident arenas come out in the order HIGH, LOW, INTERLEAVED, not in address order. The
  // data limit 0xe8000 becomes the high arena's limit.
  const auto policy = MemoryPolicy::vorn21(0x68000, 0xe8000, order, std::vector{INTERLEAVED});
  const MemoryPolicy expected{{{0x88000, 0xe8000}, {0x68000, 0x80000}, {0x80000, 0x88000}},
                              {{0x80000, 0x88000}}};
  EXPECT_THAT(policy, HasValue(expected));
  // debug_string prints bounds in decimal: 0x80000 is 524288 and 0x88000 is 557056.
  EXPECT_EQ(debug_string(expected.transient), "[MemoryArena { base: 524288, limit: 557056 }]");
  // One list may serve as both the resident and the transient order.
  EXPECT_THAT(MemoryPolicy::vorn21(0x68000, 0xe8000, order, order), Succeeded());
}

TEST(MemoryPolicyVorn21, RejectsBoundsAndOrders) {
  struct Case {
    std::string name;
    std::uint32_t ordinary_low_base, data_limit;
    std::vector<Vorn21MemoryRegion> resident, transient;
  };
  const std::vector all{HIGH, LOW, INTERLEAVED};
  // A low base of 0x80000 leaves the low arena empty, and a data limit of 0x88000 or below leaves
  // the high arena empty or reversed. A data limit of 0xe8010 is rejected while 0xe8000 is
  // accepted above.
  const Case cases[] = {
      {"repeated resident region", 0x68000, 0xe8000, {HIGH, HIGH}, all},
      {"repeated transient region", 0x68000, 0xe8000, all, {LOW, LOW}},
      {"empty resident order", 0x68000, 0xe8000, {}, all},
      {"empty transient order", 0x68000, 0xe8000, all, {}},
      {"low base at the interleaved region", 0x80000, 0xe8000, all, all},
      {"data limit at the interleaved limit", 0x68000, 0x88000, all, all},
      {"data limit below the interleaved limit", 0x68000, 0x84000, all, all},
      {"data limit past the tile", 0x68000, 0xe8010, all, all},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(MemoryPolicy::vorn21(c.ordinary_low_base, c.data_limit, c.resident, c.transient),
                FailedWith(CompileError::memory("invalid allocatable VORN21 SRAM bounds")))
        << c.name;
  }
  // The smallest bounds that still succeed: 16 low bytes [0x7fff0, 0x80000) and 16 high bytes
  // [0x88000, 0x88010).
  EXPECT_THAT(MemoryPolicy::vorn21(0x7fff0, 0x88010, all, all), Succeeded());
}

TEST(MemoryPolicyValidate, NeedsTwoNonEmptyListsOfValidArenas) {
  const MemoryArena ok{0x58000, 0x80000};
  // The four cases are an empty transient list, an empty resident list, an arena with base equal
  // to limit, and a reversed arena.
  const MemoryPolicy cases[] = {
      {{ok}, {}},
      {{}, {ok}},
      {{ok, {0x90000, 0x90000}}, {ok}},
      {{ok}, {{0x91000, 0x90000}}},
  };
  for (const MemoryPolicy& policy : cases) {
    EXPECT_THAT(policy.validate(), FailedWith(CompileError::memory("invalid tile-memory policy")))
        << debug_string(policy);
  }
  // Overlapping arenas, within and across the lists, are fine.
  EXPECT_THAT((MemoryPolicy{{ok, ok}, {{0x60000, 0x90000}}}).validate(), Succeeded());
}

}  // namespace
}  // namespace vorn
