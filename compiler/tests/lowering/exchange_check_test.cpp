// The bound the verifier puts on an exchange phase's length before it asks
// the lowering: every row the k720 encodes stays within its words plus the
// framing bound, and every phase within the bound of its slots.
#include "lowering/exchange_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "fixtures.hpp"
#include "vorn/exchange/plan.hpp"
#include "vorn/exchange/program.hpp"
#include "vorn/lowering/exchange_lowering.hpp"

namespace vorn {
namespace {

using lowering_test::cycles;
using lowering_test::k720;

// The longest of a plan's rows beyond its words.
template <class Rows>
std::uint32_t overhead(const Rows& rows, std::uint32_t words) {
  std::uint32_t longest = 0;
  for (const exchange::ExchangeRow& row : rows)
    longest = std::max(longest, cycles(row));
  return longest - words;
}

// Every sender against a spread of receivers on every row of the board, for
// the word counts where the receive rows change shape; multicasts to spreads
// of receivers the same.
TEST(ExchangeCheck, EveryK720RowStaysWithinTheFramingBound) {
  std::uint32_t worst = 0;
  for (const std::uint32_t words : {1u, 51u, 52u, 53u, 4148u}) {
    for (std::uint16_t source = 0; source < exchange::K720_TILE_COUNT; ++source) {
      for (std::uint16_t destination = source % 11; destination < exchange::K720_TILE_COUNT;
           destination += 11) {
        if (destination == source)
          continue;
        const auto plan = k720().point_to_point(source, destination, words);
        ASSERT_TRUE(plan.has_value());
        const auto source_physical = k720().physical(source);
        const auto receiver = exchange::finalize_point_receiver(plan->receiver, *source_physical);
        ASSERT_TRUE(receiver.has_value());
        worst = std::max(worst, overhead(std::vector{plan->sender, *receiver}, words));
      }
      std::vector<std::uint16_t> receivers;
      for (std::uint16_t d = static_cast<std::uint16_t>(source % 37 + 1);
           d < exchange::K720_TILE_COUNT; d = static_cast<std::uint16_t>(d + 37)) {
        if (d != source)
          receivers.push_back(d);
      }
      const auto multicast = k720().multicast(source, receivers, words, 0);
      ASSERT_TRUE(multicast.has_value());
      worst = std::max(worst, overhead(multicast->receivers, words));
      worst = std::max(worst, overhead(std::vector{multicast->sender}, words));
    }
  }
  EXPECT_LE(worst, EXCHANGE_ROW_OVERHEAD_CYCLES);
  // The bound is not loose by an order of magnitude.
  EXPECT_GT(worst, EXCHANGE_ROW_OVERHEAD_CYCLES / 4);
}

// Random fan-outs: the lowered phase never runs longer than the bound of as
// many slots as it has groups.
TEST(ExchangeCheck, PhasesStayWithinTheirBound) {
  std::mt19937 rng(524288);
  for (int round = 0; round < 60; ++round) {
    const Schedule s = lowering_test::random_fan_out(rng);
    const auto lowered = lower_exchanges(s, k720());
    ASSERT_TRUE(lowered.has_value());
    const LoweredExchangeEpoch& epoch = (*lowered)[0].epochs.at(0);
    std::uint32_t largest = 0;
    for (const LoweredExchangeGroup& g : epoch.groups)
      largest = std::max(largest, g.bytes / 4);
    EXPECT_LE(epoch.cost.estimated_cycles,
              exchange_phase_cycles_bound(epoch.groups.size(), largest));
  }
}

}  // namespace
}  // namespace vorn
