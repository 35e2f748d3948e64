// Invariants of the exchange lowering over random schedules that pass the
// schedule verifier.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "fixtures.hpp"
#include "vorn/exchange/program.hpp"
#include "vorn/lowering/exchange_lowering.hpp"
#include "vorn/schedule/allocation_index.hpp"
#include "vorn/schedule/verify.hpp"

namespace vorn {
namespace {

using exchange::EXCHANGE_ROW_ENTRY;
using exchange::EXCHANGE_ROW_RETURN;
using exchange::instruction_advance;
using exchange::plan_event_cycles;
using exchange::Topology;
using lowering_test::cycles;
using lowering_test::home;
using lowering_test::k720;
using lowering_test::send_cycle;
using lowering_test::send_operand;
using lowering_test::transfer;
using ::testing::IsEmpty;

// Receive-window word of a row's first PIC delay.
std::uint32_t window_word(std::span<const std::uint32_t> row) {
  // Scans the row for the first Pic-class word. UINT32_MAX stands for a row without one.
  for (std::uint32_t w : row) {
    if (exchange::instruction_class(w) == exchange::InstructionClass::Pic)
      return exchange::PIC_WINDOW_WORD.decode(w);
  }
  return UINT32_MAX;
}

// Expects a verified schedule whose only phase is an exchange that lowers to one epoch. Lowering
// twice and comparing the results checks that lowering is deterministic.
void check_one_phase(const Schedule& s) {
  ASSERT_THAT(verify_schedule(s), IsEmpty()) << debug_string(s);
  const auto lowered = lower_exchanges(s, k720());
  ASSERT_TRUE(lowered.has_value()) << debug_string(lowered.error()) << debug_string(s);
  EXPECT_EQ(lower_exchanges(s, k720()), lowered);
  ASSERT_EQ(lowered->size(), 1u);
  const LoweredExchangePhase& phase = (*lowered)[0];
  ASSERT_EQ(phase.epochs.size(), 1u);
  const LoweredExchangeEpoch& epoch = phase.epochs[0];
  // With one epoch, the phase cost must equal that epoch's cost.
  EXPECT_EQ(phase.cost, epoch.cost);
  EXPECT_EQ(epoch.cost.launches, 1u);

  const auto& transfers = s.phases[0].as_exchange()->transfers;
  const AllocationIndex index(s.allocations);
  // Each transfer adds exactly one destination tile to some group, so the summed destination
  // counts must equal the transfer count.
  std::size_t destinations = 0;
  std::uint64_t payload = 0;
  // Every tile that sends or receives. Compared below with the tiles given rows, so no uninvolved
  // tile gets a row and no participant lacks one.
  std::set<std::uint16_t> roles;
  for (const LoweredExchangeGroup& g : epoch.groups) {
    destinations += g.destination_tiles.size();
    // Payload counts each group's words once, however many receivers the group has.
    payload += g.bytes / 4;
    roles.insert(g.source_tile);
    roles.insert(g.destination_tiles.begin(), g.destination_tiles.end());
    EXPECT_EQ(g.addressing, ExchangeAddressing::Absolute);
    ASSERT_EQ(g.receivers.size(), g.destination_tiles.size());
    // The sender's operand must be the tensor's home address on its source tile, in words.
    EXPECT_EQ(send_operand(g.sender), index.home_address(g.tensor, g.source_tile).value() / 4);
    for (std::size_t i = 0; i < g.receivers.size(); ++i) {
      const std::uint32_t staging =
          index.compute_input_address(g.tensor, g.destination_tiles[i], 1).value();
      EXPECT_EQ(window_word(g.receivers[i]), (staging - 0x50000) / 4);
    }
  }
  EXPECT_EQ(destinations, transfers.size());
  EXPECT_EQ(epoch.cost.payload_words, payload);

  std::set<std::uint16_t> tiles;
  std::uint32_t longest = 0;
  // Each composed row is framed by exactly one entry word at the front and one return word at the
  // back.
  for (const auto& [tile, row] : epoch.tile_rows) {
    tiles.insert(tile);
    EXPECT_EQ(std::ranges::count(row, EXCHANGE_ROW_ENTRY), 1);
    EXPECT_EQ(std::ranges::count(row, EXCHANGE_ROW_RETURN), 1);
    EXPECT_EQ(row.front(), EXCHANGE_ROW_ENTRY);
    EXPECT_EQ(row.back(), EXCHANGE_ROW_RETURN);
    longest = std::max(longest, cycles(row));
  }
  EXPECT_EQ(tiles, roles);
  // The estimated cycles of an epoch are those of its longest composed row.
  EXPECT_EQ(longest, epoch.cost.estimated_cycles);
}

TEST(ExchangeLoweringPropertiesTest, RandomFanOuts) {
  std::mt19937 rng(5150);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    check_one_phase(lowering_test::random_fan_out(rng));
  }
}

TEST(ExchangeLoweringPropertiesTest, RandomSingleTransfers) {
  std::mt19937 rng(1729);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    check_one_phase(lowering_test::random_singles(rng));
  }
}

// Random relay chains: each tensor starts at its home and hops from tile to
// tile within one phase. The verifier accepts exactly the phases that can be
// ordered (the colouring may put relays in classes that wait on each other),
// and in those every forward starts sending only after the copy it forwards
// has fully arrived.
TEST(ExchangeLoweringPropertiesTest, RelaysSendOnlyWhatHasArrived) {
  std::mt19937 rng(31337);
  int lowered_count = 0;
  int refused_count = 0;
  for (int round = 0; round < 300; ++round) {
    Schedule s;
    s.tile_count = 12;
    lowering_test::TileCursor cursor;
    std::vector<Transfer> transfers;
    const std::size_t tensors = 1 + rng() % 5;
    for (std::size_t t = 0; t < tensors; ++t) {
      const std::size_t hops = 1 + rng() % 3;
      const std::vector<std::uint16_t> chain = lowering_test::random_chain(rng, hops, 12);
      const std::uint32_t bytes = 4 * (1 + static_cast<std::uint32_t>(rng() % 80));
      // The tensor's home lives on the chain's first tile. Each hop then adds a transfer and a
      // staging buffer on the tile it reaches.
      s.allocations.push_back(home(t, chain[0], cursor.home(chain[0], bytes), bytes));
      for (std::size_t h = 0; h < hops; ++h) {
        transfers.push_back(transfer(t, chain[h], chain[h + 1], bytes));
        s.allocations.push_back(
            lowering_test::staging(t, chain[h + 1], 0, cursor.window(chain[h + 1], bytes), bytes));
      }
    }
    // Shuffling keeps the lowering from relying on the order in which transfers are listed.
    std::ranges::shuffle(transfers, rng);
    s.phases.push_back(Phase::exchange(std::move(transfers)));
    const auto violations = verify_schedule(s);
    const auto lowered = lower_exchanges(s, k720());
    if (!lowered) {
      // The only allowed refusal is the cycle error. The verifier must report it as its single
      // UnencodableExchange violation, with the lowering's message inside, so the two always
      // agree.
      ASSERT_THAT(lowered.error().as<CompileError::Graph>()->message,
                  ::testing::HasSubstr("staging dependencies contain a cycle"));
      ASSERT_THAT(violations, ::testing::ElementsAre(::testing::Field(
                                  &ScheduleViolation::kind, ViolationKind::UnencodableExchange)));
      EXPECT_THAT(violations[0].message, ::testing::HasSubstr(lowered.error().display()));
      ++refused_count;
      continue;
    }
    ASSERT_THAT(violations, IsEmpty());
    ++lowered_count;
    const LoweredExchangeEpoch& epoch = (*lowered)[0].epochs.at(0);
    // When each (tensor, tile) copy arrives: the end of its receiver row.
    std::map<std::pair<std::size_t, std::uint16_t>, std::uint32_t> arrival;
    for (const LoweredExchangeGroup& g : epoch.groups) {
      // Groups are read in epoch order. When an earlier group delivered this group's source copy,
      // the send must start after that delivery ends.
      const auto from = arrival.find({g.tensor.value, g.source_tile});
      if (from != arrival.end()) {
        EXPECT_GT(send_cycle(g.sender), from->second) << debug_string(epoch.groups);
      }
      for (std::size_t i = 0; i < g.receivers.size(); ++i)
        arrival[{g.tensor.value, g.destination_tiles[i]}] = cycles(g.receivers[i]);
    }
    // Every tile's row is padded to the same length, namely the epoch's estimated cycles.
    for (const auto& [tile, row] : epoch.tile_rows)
      EXPECT_EQ(cycles(row), epoch.cost.estimated_cycles);
  }
  // Both counters must be reached, so the random chains exercise both the lowering path and the
  // refusal path.
  EXPECT_GT(lowered_count, 100);
  EXPECT_GT(refused_count, 0);
}

}  // namespace
}  // namespace vorn
