/*
 * Tests lower_exchanges on the k720 topology with exact expected rows for small schedules. Each
 * exchange phase lowers to epochs of groups. A group holds a sender row and one receiver row per
 * destination, with addresses patched from the schedule's allocations, and an epoch merges its
 * groups into one row per tile plus a cost. The cases cover slot order after colouring, fan-out,
 * relays, staging kept across phases, emitted events, the topology size check and the error raised
 * for each kind of bad input. The helpers unwrap their results so that test bodies compare plain
 * values.
 */
#include "vorn/lowering/exchange_lowering.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <set>

#include <fmt/format.h>

#include "fixtures.hpp"
#include "vorn/exchange/plan.hpp"
#include "vorn/exchange/program.hpp"
#include "vorn/schedule/verify.hpp"
#include "vorn/support/events.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn {
namespace {

using exchange::delay;
using exchange::delay_pic;
using exchange::delay_xpic;
using exchange::EXCHANGE_ROW_ENTRY;
using exchange::EXCHANGE_ROW_RETURN;
using exchange::ExchangeError;
using exchange::ExchangeRow;
using exchange::instruction_advance;
using exchange::plan_event_cycles;
using exchange::Topology;
using lowering_test::command;
using lowering_test::cycles;
using lowering_test::home;
using lowering_test::k720;
using lowering_test::one_exchange;
using lowering_test::send_cycle;
using lowering_test::send_operand;
using lowering_test::staging;
using lowering_test::transfer;
using ::testing::ElementsAre;
using testing::FailedWith;
using ::testing::IsEmpty;

// Unwraps the encoded send so that expected rows can be written as plain words.
std::uint32_t send(std::uint32_t n, std::uint32_t dir, std::uint32_t op) {
  return exchange::encode_send(n, dir, op).value();
}

// A failure is reported with its error, and the empty result then makes the size assertions fail.
std::vector<LoweredExchangePhase> lower(const Schedule& s) {
  auto lowered = lower_exchanges(s, k720());
  EXPECT_TRUE(lowered.has_value()) << debug_string(lowered.error());
  return lowered.value_or(std::vector<LoweredExchangePhase>{});
}

TEST(LowerExchangesTest, SingleTransferIsPointToPointWithPatchedAddresses) {
  const auto phases = lower(one_exchange(2, {transfer(0, 0, 1)}));
  ASSERT_EQ(phases.size(), 1u);
  ASSERT_EQ(phases[0].epochs.size(), 1u);
  const LoweredExchangeEpoch& epoch = phases[0].epochs[0];
  // Group rows have a fixed width and are padded with zero words.
  const ExchangeRow sender{
      EXCHANGE_ROW_ENTRY, delay(139), send(15, 1, 0x62000 / 4), EXCHANGE_ROW_RETURN, 0, 0, 0, 0, 0};
  const ExchangeRow receiver{EXCHANGE_ROW_ENTRY,
                             delay_xpic(112, 0, 0),
                             delay_xpic(15, 0, exchange::XPIC_CONTINUATION_SOURCE),
                             delay_pic(35, 0, exchange::PIC_RECEIVE_BITS | 0x800),
                             delay(20),
                             EXCHANGE_ROW_RETURN,
                             0,
                             0,
                             0};
  EXPECT_THAT(epoch.groups,
              ElementsAre(LoweredExchangeGroup{
                  0, {1}, TensorId{0}, 64, ExchangeAddressing::Absolute, sender, {receiver}}));
  // In the composed rows, tile 0's sender gets an extra delay(29) before its return. Tile 1's row
  // is the receiver row cut after its return, dropping the zero padding.
  const std::map<std::uint16_t, std::vector<std::uint32_t>> rows{
      {0,
       {EXCHANGE_ROW_ENTRY, delay(139), send(15, 1, 0x62000 / 4), delay(29), EXCHANGE_ROW_RETURN}},
      {1, {receiver.begin(), receiver.begin() + 6}}};
  EXPECT_EQ(epoch.tile_rows, rows);
  // One launch, 186 estimated cycles, and 16 payload words (64 bytes / 4).
  EXPECT_EQ(epoch.cost, (ExchangeCost{1, 186, 16}));
  EXPECT_EQ(phases[0].cost, epoch.cost);
  EXPECT_EQ(phases[0].phase, 0u);
}

// 0 -> 1, 2 -> 3 and 1 -> 2: [1 -> 2] runs first, point to point, and ends at
// cycle 188; the other two follow as one-receiver multicasts from cycle 189.
TEST(LowerExchangesTest, LaterSlotsAreOffsetMulticasts) {
  const auto phases =
      lower(one_exchange(4, {transfer(0, 0, 1), transfer(1, 2, 3), transfer(2, 1, 2)}));
  ASSERT_EQ(phases.size(), 1u);
  ASSERT_EQ(phases[0].epochs.size(), 1u);
  const LoweredExchangeEpoch& epoch = phases[0].epochs[0];
  ASSERT_EQ(epoch.groups.size(), 3u);
  // Group order follows the colouring: the relay group from source 1 takes colour 0 and runs
  // first.
  EXPECT_EQ(epoch.groups[0].source_tile, 1);
  EXPECT_EQ(epoch.groups[1].source_tile, 0);
  EXPECT_EQ(epoch.groups[2].source_tile, 2);
  // Rebuilding the row from point_to_point and patching its address shows that the first slot is
  // an unchanged point-to-point sender.
  ExchangeRow point = k720().point_to_point(1, 2, 16).value().sender;
  ASSERT_TRUE(exchange::patch_sender_address(point, 0x62000).has_value());
  EXPECT_EQ(epoch.groups[0].sender, point);
  EXPECT_EQ(std::max(cycles(epoch.groups[0].sender), cycles(epoch.groups[0].receivers[0])), 188u);
  for (std::size_t g = 1; g < 3; ++g) {
    // Word 1, just after the entry word, delays each later-slot row past the end of the first
    // slot.
    EXPECT_EQ(epoch.groups[g].sender[1], delay(188)) << g;
    EXPECT_EQ(epoch.groups[g].receivers[0][1], delay(188)) << g;
  }
  // 48 payload words: three 64-byte transfers of 16 words each.
  EXPECT_EQ(epoch.cost, (ExchangeCost{1, 265, 48}));
  ASSERT_EQ(epoch.tile_rows.size(), 4u);
  for (const auto& [tile, row] : epoch.tile_rows) {
    EXPECT_EQ(std::ranges::count(row, EXCHANGE_ROW_ENTRY), 1) << tile;
    EXPECT_EQ(std::ranges::count(row, EXCHANGE_ROW_RETURN), 1) << tile;
    EXPECT_EQ(cycles(row), 265u) << tile;
  }
  // Tile 1 sends in the first slot and receives in the second.
  const std::vector<std::uint32_t>& tile1 = epoch.tile_rows.at(1);
  EXPECT_LT(send_cycle(tile1), 189u);
  EXPECT_TRUE(std::ranges::any_of(tile1, [](std::uint32_t w) { return (w >> 26) == 0x18; }));
}

TEST(LowerExchangesTest, FanOutIsOneAbsoluteGroup) {
  // Both 64-byte transfers of tensor 0 from tile 0 merge into one group. The payload is 16 words
  // for that group plus 32 for the 128-byte group, so a fan-out's words count once.
  const auto phases =
      lower(one_exchange(5, {transfer(0, 0, 1), transfer(0, 0, 2), transfer(1, 3, 4, 128)}));
  ASSERT_EQ(phases.size(), 1u);
  ASSERT_EQ(phases[0].epochs.size(), 1u);
  const LoweredExchangeEpoch& epoch = phases[0].epochs[0];
  ASSERT_EQ(epoch.groups.size(), 2u);
  EXPECT_EQ(epoch.groups[0].destination_tiles, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(epoch.groups[0].addressing, ExchangeAddressing::Absolute);
  EXPECT_EQ(epoch.groups[0].receivers.size(), 2u);
  EXPECT_EQ(epoch.cost.launches, 1u);
  EXPECT_EQ(epoch.cost.payload_words, 48u);
  std::vector<std::uint16_t> tiles;
  for (const auto& [tile, row] : epoch.tile_rows)
    tiles.push_back(tile);
  EXPECT_THAT(tiles, ElementsAre(0, 1, 2, 3, 4));
  // Tile 15 has no composed row, so row_for returns these fixed words. For a tile that has a row,
  // it returns that row.
  EXPECT_THAT(epoch.row_for(15), ElementsAre(0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(epoch.row_for(3), epoch.tile_rows.at(3));
}

// Tile 3 sends its home copy to tile 1; tile 1 forwards it back to tile 3
// from the buffer this phase fills.
Schedule relay() {
  Schedule s;
  s.tile_count = 4;
  s.phases.push_back(Phase::exchange({transfer(0, 3, 1), transfer(0, 1, 3)}));
  // The home is on tile 3, with staging buffers on tiles 1 and 3 at the addresses the checks below
  // expect.
  s.allocations = {home(0, 3), staging(0, 1, 0, 0x50100), staging(0, 3, 0, 0x50200)};
  return s;
}

TEST(LowerExchangesTest, RelayForwardsAfterItsDataArrived) {
  ASSERT_THAT(verify_schedule(relay()), IsEmpty());
  const auto phases = lower(relay());
  ASSERT_EQ(phases.size(), 1u);
  ASSERT_EQ(phases[0].epochs.size(), 1u);
  const LoweredExchangeEpoch& epoch = phases[0].epochs[0];
  EXPECT_EQ(epoch.cost.launches, 1u);
  ASSERT_EQ(epoch.groups.size(), 2u);
  EXPECT_EQ(epoch.groups[0].source_tile, 3);
  EXPECT_EQ(epoch.groups[1].source_tile, 1);
  // The relay reads the buffer the first slot filled, after the fill ends.
  EXPECT_EQ(send_operand(epoch.groups[1].sender), 0x50100u / 4);
  EXPECT_GT(send_cycle(epoch.groups[1].sender), cycles(epoch.groups[0].receivers[0]));
  const std::vector<std::uint32_t>& tile1 = epoch.tile_rows.at(1);
  EXPECT_EQ(std::ranges::count(tile1, EXCHANGE_ROW_ENTRY), 1);
  EXPECT_EQ(std::ranges::count(tile1, EXCHANGE_ROW_RETURN), 1);
  // A relay row may be shorter than the epoch but never longer.
  EXPECT_LE(cycles(tile1), epoch.cost.estimated_cycles);
}

// Exchange phase 0 leaves tensor 0 on tile 1 in a buffer live over [0, 2);
// exchange phase 1 sends it on from there to tile 2.
TEST(LowerExchangesTest, LiveStagingFeedsTheNextExchange) {
  Schedule s;
  s.tile_count = 3;
  s.phases = {Phase::exchange({transfer(0, 0, 1)}), Phase::exchange({transfer(0, 1, 2)})};
  // Tile 1's buffer stays live across both phases, so phase 1 can send from it.
  s.allocations = {home(0, 0), staging(0, 1, 0, 0x50040, 64, 0, 2), staging(0, 2, 1)};
  ASSERT_THAT(verify_schedule(s), IsEmpty());
  const auto phases = lower(s);
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_EQ(phases[1].phase, 1u);
  ASSERT_EQ(phases[0].epochs.size(), 1u);
  ASSERT_EQ(phases[1].epochs.size(), 1u);
  const LoweredExchangeEpoch& second = phases[1].epochs[0];
  EXPECT_TRUE(second.tile_rows.contains(1));
  EXPECT_EQ(send_operand(second.groups[0].sender), 0x50040u / 4);
}

// Only exchange phases produce output. An empty exchange still appears, keeping its phase index,
// but with no epochs and a zero cost.
TEST(LowerExchangesTest, PhasesWithoutGroupsHaveNoEpochAndNoCost) {
  Schedule s;
  s.tile_count = 2;
  s.phases = {Phase::compute(OpId{0}, {}), Phase::exchange({}),
              Phase::exchange({transfer(0, 0, 1)})};
  s.allocations = {home(0, 0), staging(0, 1, 2)};
  const auto phases = lower(s);
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_EQ(phases[0], (LoweredExchangePhase{1, {}, {}}));
  EXPECT_EQ(phases[1].phase, 2u);
  EXPECT_EQ(phases[1].epochs.size(), 1u);
}

// 736 disjoint tile pairs share no tile, so all groups fit into one slot and one launch, with one
// word each.
TEST(LowerExchangesTest, EveryOtherTileSendsOneWord) {
  std::vector<Transfer> transfers;
  for (std::uint16_t i = 0; i < 736; ++i)
    transfers.push_back(
        transfer(i, static_cast<std::uint16_t>(2 * i), static_cast<std::uint16_t>(2 * i + 1), 4));
  const auto phases = lower(one_exchange(1472, std::move(transfers)));
  ASSERT_EQ(phases.size(), 1u);
  ASSERT_EQ(phases[0].epochs.size(), 1u);
  EXPECT_EQ(phases[0].epochs[0].groups.size(), 736u);
  EXPECT_EQ(phases[0].cost.payload_words, 736u);
  EXPECT_EQ(phases[0].cost.launches, 1u);
}

TEST(LowerExchangesTest, EmitsRowsProgramsAndSummaryEvents) {
  std::vector<Event> events;
  {
    // The sink's scope ends before the events are inspected.
    const ScopedEventSink sink([&](const Event& e) { events.push_back(e); });
    lower(one_exchange(4, {transfer(0, 0, 1), transfer(1, 2, 3), transfer(2, 1, 2)}));
  }
  // Only events with the compiler's target are kept.
  std::erase_if(events, [](const Event& e) { return e.target != "vorn_compiler"; });
  ASSERT_EQ(events.size(), 5u);
  // One debug event per group, in slot order (sources 1, 0, 2, as in
  // LaterSlotsAreOffsetMulticasts), then the composed event, then the summary.
  const std::uint64_t sources[] = {1, 0, 2};
  for (std::size_t i = 0; i < 3; ++i) {
    const Event& e = events[i];
    EXPECT_EQ(e.message, "lowered multicast rows");
    EXPECT_EQ(e.level, EventLevel::Debug);
    EXPECT_EQ(std::get<std::uint64_t>(*e.field("source")), sources[i]);
    for (const char* name : {"destinations", "destination_addresses", "sender", "receivers"})
      EXPECT_TRUE(std::holds_alternative<std::string>(*e.field(name))) << name;
  }
  EXPECT_EQ(std::get<std::string>(*events[0].field("destinations")), "[2]");
  EXPECT_EQ(std::get<std::string>(*events[0].field("destination_addresses")),
            fmt::format("[{}]", 0x52000));
  const Event& composed = events[3];
  EXPECT_EQ(composed.message, "composed exchange programs");
  EXPECT_EQ(composed.level, EventLevel::Debug);
  // The horizon matches the 265 estimated cycles of the same schedule in
  // LaterSlotsAreOffsetMulticasts.
  EXPECT_EQ(std::get<std::uint64_t>(*composed.field("horizon")), 265u);
  EXPECT_TRUE(std::holds_alternative<std::string>(*composed.field("tile_rows")));
  const Event& summary = events[4];
  EXPECT_EQ(summary.message, "lowered exchange schedule");
  EXPECT_EQ(summary.level, EventLevel::Info);
  EXPECT_EQ(std::get<std::uint64_t>(*summary.field("phases")), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*summary.field("launches")), 1u);
}

TEST(LowerExchangesTest, TopologyTooSmallFailsBeforeAnyPhase) {
  // One entry is dropped from the k720 table, so the topology has one tile fewer than the 1472 the
  // schedule uses.
  std::vector<std::uint16_t> table = Topology::k720().logical_to_physical;
  table.pop_back();
  const Topology small = Topology::create(table).value();
  // The transfer to itself would raise a different error. Getting the size error shows the size
  // check runs before any phase is lowered.
  Schedule s = one_exchange(1472, {transfer(0, 0, 0)});  // would fail on its own
  EXPECT_THAT(lower_exchanges(s, small),
              FailedWith(CompileError::graph("exchange topology has too few tiles")));
  s.phases.clear();
  s.tile_count = 1471;
  // With 1471 tiles and no phases, the size check passes and the result is empty.
  EXPECT_THAT(lower_exchanges(s, small), ::testing::Optional(IsEmpty()));
}

TEST(LowerExchangesTest, ReportsEachFaultWithItsVariant) {
  struct Case {
    const char* what;
    Schedule schedule;
    CompileError error;
  };
  // Takes the schedule by value, so each case edits its own copy.
  auto without = [](Schedule s, std::size_t allocation) {
    s.allocations.erase(s.allocations.begin() + static_cast<std::ptrdiff_t>(allocation));
    return s;
  };
  auto with_address = [](Schedule s, std::size_t allocation, std::uint32_t address) {
    s.allocations[allocation].address = address;
    return s;
  };
  // Tensor 0 has no home, and tiles 1 and 2 each forward it to the other, so neither copy has a
  // source.
  Schedule cycle;
  cycle.tile_count = 3;
  cycle.phases = {Phase::compute(OpId{0}, {}),
                  Phase::exchange({transfer(0, 1, 2), transfer(0, 2, 1)})};
  cycle.allocations = {staging(0, 1, 1), staging(0, 2, 1)};
  const Schedule one = one_exchange(4, {transfer(3, 0, 1)});  // home, then staging
  // A transfer of the largest tensor number beside a densely indexed tensor.
  constexpr std::size_t largest = std::numeric_limits<std::size_t>::max();
  Schedule far = one;
  far.phases[0].as_exchange()->transfers.push_back(transfer(largest, 0, 2));
  // The second "whole words" case removes the staging buffer and still expects the size error, so
  // sizes are checked before allocations. 4149 words is rejected, while the check tests encode
  // 4148.
  const Case cases[] = {
      {"transfer to itself", one_exchange(4, {transfer(0, 2, 2)}),
       CompileError::graph("invalid exchange transfer")},
      {"empty transfer", one_exchange(4, {transfer(0, 1, 2, 0)}),
       CompileError::graph("invalid exchange transfer")},
      {"two sends to one region", one_exchange(4, {transfer(0, 0, 2), transfer(0, 1, 2)}),
       CompileError::graph("multiple sends target one tensor region in an epoch")},
      {"part of a word", one_exchange(4, {transfer(3, 0, 1, 6)}),
       CompileError::graph("tensor 3 exchange size is not whole words")},
      {"size checked before addresses", without(one_exchange(4, {transfer(3, 0, 1, 6)}), 1),
       CompileError::graph("tensor 3 exchange size is not whole words")},
      {"no staging buffer", without(one, 1),
       CompileError::memory_on(1, "missing staging allocation for tensor 3 on tile 1")},
      {"cycle", cycle,
       CompileError::graph("exchange phase 1 staging dependencies contain a cycle or missing "
                           "source: tensor 0 on tile 1, tensor 0 on tile 2")},
      {"too many words", one_exchange(4, {transfer(3, 0, 1, 4 * 4149)}),
       ExchangeError::count(4149)},
      {"receive buffer outside the window", with_address(one, 1, 0x58000),
       ExchangeError::address(0x58000)},
      {"receive running past the window end", with_address(one, 1, 0x57FF0),
       ExchangeError::address(0x57FF0)},
      {"source beyond the send operand", with_address(one, 0, 0x100000),
       ExchangeError::address(0x100000)},
      {"largest tensor number", far,
       CompileError::graph(fmt::format("exchange phase 0 staging dependencies contain a cycle or "
                                       "missing source: tensor {} on tile 0",
                                       largest))},
      {"receiver beyond the board", one_exchange(1472, {transfer(3, 0, 1490)}),
       ExchangeError::tile(1490)},
  };
  for (const Case& c : cases) {
    // Each case must fail with exactly its own error; a different error or variant fails the case.
    EXPECT_THAT(lower_exchanges(c.schedule, k720()), FailedWith(c.error)) << c.what;
  }
}

}  // namespace
}  // namespace vorn
