/*
 * Checks that exchange programs lowered from schedules, when decoded and run on the emulated
 * machine, put each transfer's source bytes into every destination's staging buffer, and that they
 * decode to the lowering's groups with the schedule's addresses. Each test builds a Schedule from
 * the fixtures, lowers it, fills the home buffers with random bytes through fill_homes, runs the
 * tile programs and compares read_bytes at each destination with the recorded homes. The
 * malformed-program tests take one known-good lowered epoch and corrupt a copy of it per case,
 * expecting an exchange, memory or program error whose message names the tile, phase and epoch.
 */
#include "vorn/emulator/exchange_decode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "fixtures.hpp"
#include "vorn/emulator/run.hpp"
#include "vorn/exchange/instruction_set.hpp"
#include "vorn/lowering/exchange_lowering.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/schedule/allocation_index.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn::emulator {
namespace {

using test::fill_homes;
using test::home;
using test::k720;
using test::lower;
using test::one_exchange;
using test::read_bytes;
using test::staging;
using test::transfer;
using vorn::testing::FailedWith;
using vorn::testing::Succeeded;

// Every tile's exchange program for (phase, epoch), as the tile programs hold
// them.
std::vector<TileExchangeProgram> exchange_programs(const std::vector<LoweredTileProgram>& programs,
                                                   std::size_t phase, std::size_t epoch) {
  // Entries follow the order of the lowered programs and then of their steps, and the tests index
  // the result by position, so base[0] is tile 0's row and base[1] is tile 1's.
  std::vector<TileExchangeProgram> out;
  for (const auto& program : programs) {
    for (const auto& step : program.steps) {
      const auto* exchange = step.as_exchange();
      if (exchange && exchange->phase == phase && exchange->epoch == epoch) {
        // The row becomes a plain word vector, the form that decode_exchange_epoch takes and that
        // the tests edit in place.
        out.push_back(TileExchangeProgram{program.tile, exchange->row.to_vector()});
      }
    }
  }
  return out;
}

// Random fan-out over tiles of the whole board, with word counts at every
// boundary of the encoder's row shapes: every destination's staging buffer
// ends up holding its source's bytes, and the transmissions decoded from the
// tile programs are exactly the lowering's groups with the schedule's
// addresses.
TEST(ExchangeDecode, RandomFanOutDeliversEverySourceToEveryDestination) {
  constexpr std::uint32_t WORDS[] = {1,  2,  15, 16,  17,  51,   52,  53,
                                     63, 64, 65, 127, 256, 1000, 4148};
  // trial % 4 cycles through these counts, so each of the 24 trials' counts is used six times;
  // 1472 is the topology's tile count, as the off-board case at the end shows.
  constexpr std::uint16_t TILES[] = {2, 17, 96, 1472};
  std::mt19937_64 random(2024);
  for (int trial = 0; trial < 24; ++trial) {
    const std::uint16_t tile_count = TILES[trial % std::size(TILES)];
    std::vector<Transfer> transfers;
    std::map<std::uint16_t, std::uint32_t> window_use;
    // Each tensor index t is also the tensor id passed to transfer, so every source tile holds a
    // distinct tensor.
    const std::size_t tensors = 1 + random() % 24;
    for (std::size_t t = 0; t < tensors; ++t) {
      const auto source = static_cast<std::uint16_t>(random() % tile_count);
      const std::uint32_t bytes = 4 * WORDS[random() % std::size(WORDS)];
      // Capped at tile_count - 1 so the loop below can always find enough distinct tiles other
      // than the source; with 2 tiles the fan-out is always 1.
      const std::size_t fan_out = std::min<std::size_t>(1 + random() % 4, tile_count - 1u);
      std::vector<std::uint16_t> destinations;
      while (destinations.size() < fan_out) {
        const auto d = static_cast<std::uint16_t>(random() % tile_count);
        if (d != source && std::ranges::find(destinations, d) == destinations.end()) {
          destinations.push_back(d);
        }
      }
      for (std::uint16_t d : destinations) {
        // A transfer is dropped when it would overflow the destination's window budget, so a
        // tensor may reach fewer destinations than fan_out, or none; the map starts each
        // destination at 0.
        if (window_use[d] + bytes <= VORN21_EXCHANGE_WINDOW_LIMIT - VORN21_EXCHANGE_WINDOW_BASE) {
          window_use[d] += bytes;
          transfers.push_back(transfer(t, source, d, bytes));
        }
      }
    }
    // Shuffling hands the lowering the transfers in arbitrary order rather than grouped by tensor.
    std::ranges::shuffle(transfers, random);
    const Schedule schedule = one_exchange(tile_count, transfers);
    const auto programs = lower(schedule);
    ASSERT_EQ(programs.size(), tile_count);

    Machine machine = Machine::with_tiles(tile_count);
    // homes maps (tensor, source tile) to the bytes written into that home buffer, the reference
    // for every destination.
    const auto homes = fill_homes(machine, schedule, random);
    auto summary = run_tile_programs(machine, programs, k720());
    ASSERT_THAT(summary, Succeeded());
    AllocationIndex index(schedule.allocations);
    std::uint64_t words = 0;
    for (const Transfer& t : transfers) {
      // The destination's staging address comes from the allocation index, not from the transfer,
      // so a wrong staging placement in the lowering would show up as a byte mismatch.
      const std::uint32_t at = index.at(t.tensor, t.destination_tile).front()->address;
      EXPECT_EQ(read_bytes(machine, t.destination_tile, at, t.bytes),
                homes.at({t.tensor.value, t.source_tile}))
          << debug_string(t);
      words += t.bytes / 4;
    }
    // Each destination's copy counts on its own: a 16-word tensor sent to three tiles adds 48.
    EXPECT_EQ(summary->words_delivered, words);

    // The decoded transmissions against the lowering's groups, matched by
    // sender and source address.
    const auto lowered = lower_exchanges(schedule, k720()).value();
    // Only phase 0, epoch 0 is compared; the equality with summary->transmissions below means the
    // run made no transmissions beyond that epoch's groups.
    const auto& groups = lowered.at(0).epochs.at(0).groups;
    auto decoded = decode_exchange_epoch(0, 0, exchange_programs(programs, 0, 0), k720());
    ASSERT_THAT(decoded, Succeeded());
    ASSERT_EQ(decoded->size(), groups.size());
    EXPECT_EQ(summary->transmissions, groups.size());
    for (const auto& group : groups) {
      // send_cycle starts at 0 and is taken from the match below, since the test does not predict
      // cycles; receptions follow the group's destination order, so equality also requires the
      // decoder to list them in that order.
      DecodedTransmission expected{group.source_tile,
                                   0,
                                   index.home_address(group.tensor, group.source_tile).value(),
                                   group.bytes / 4,
                                   {}};
      for (std::uint16_t d : group.destination_tiles) {
        expected.receptions.push_back({d, index.at(group.tensor, d).front()->address});
      }
      // A transmission is identified by its sender and source address; the remaining fields are
      // then compared as a whole.
      const auto match = std::ranges::find_if(*decoded, [&](const DecodedTransmission& t) {
        return t.source_tile == expected.source_tile && t.source_address == expected.source_address;
      });
      ASSERT_NE(match, decoded->end()) << debug_string(group);
      expected.send_cycle = match->send_cycle;
      EXPECT_EQ(*match, expected);
    }
  }
}

// Tile 1 has no home of tensor 0: it forwards to tile 2 the copy it receives
// from tile 0 earlier in the same phase.
TEST(ExchangeDecode, RelayForwardsWhatArrivedEarlierInThePhase) {
  Schedule s;
  s.tile_count = 3;
  // The 1→2 transfer is listed first, yet the decoded order puts tile 0's send first, since tile 1
  // can only forward after it has received.
  s.phases.push_back(Phase::exchange({transfer(0, 1, 2, 256), transfer(0, 0, 1, 256)}));
  s.allocations = {home(0, 0, 0x62000, 256), staging(0, 1, 0, 0x50100, 256),
                   staging(0, 2, 0, 0x50400, 256)};
  Machine machine = Machine::with_tiles(3);
  std::mt19937_64 random(3);
  const auto homes = fill_homes(machine, s, random);
  const auto programs = lower(s);
  auto decoded = decode_exchange_epoch(0, 0, exchange_programs(programs, 0, 0), k720());
  ASSERT_THAT(decoded, Succeeded());
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0].source_tile, 0);
  EXPECT_EQ((*decoded)[1].source_tile, 1);
  // Tile 1 sends from its staging buffer at 0x50100, the address it received into, because it has
  // no home of tensor 0.
  EXPECT_EQ((*decoded)[1].source_address, 0x50100u);
  ASSERT_THAT(run_tile_programs(machine, programs, k720()), Succeeded());
  // Tile 2 ends up with tile 0's home bytes, which shows that the relay forwarded the received
  // copy.
  EXPECT_EQ(read_bytes(machine, 2, 0x50400, 256), homes.at({0, 0}));
}

// A staging buffer live over two phases is the source of the next exchange.
TEST(ExchangeDecode, LiveStagingFeedsTheNextExchange) {
  Schedule s;
  s.tile_count = 3;
  s.phases = {Phase::exchange({transfer(0, 0, 1, 64)}), Phase::exchange({transfer(0, 1, 2, 64)})};
  Allocation first = staging(0, 1, 0, 0x50040, 64);
  // live_until = 2 keeps tile 1's staging buffer allocated through the second phase, so the bytes
  // received in phase 0 are still there to send in phase 1.
  first.live_until = 2;
  s.allocations = {home(0, 0, 0x62000, 64), first, staging(0, 2, 1, 0x50080, 64)};
  Machine machine = Machine::with_tiles(3);
  std::mt19937_64 random(4);
  const auto homes = fill_homes(machine, s, random);
  auto summary = run_tile_programs(machine, lower(s), k720());
  ASSERT_THAT(summary, Succeeded());
  // Two exchange phases with one epoch each give 2.
  EXPECT_EQ(summary->exchange_epochs, 2u);
  EXPECT_EQ(read_bytes(machine, 2, 0x50080, 64), homes.at({0, 0}));
}

// ---- Malformed programs ------------------------------------------------------

std::size_t first_of(const std::vector<std::uint32_t>& row, exchange::InstructionClass word_class) {
  // Returns row.size() when no word of the class is present, which the ASSERT on pic below would
  // catch.
  const auto at = std::ranges::find_if(
      row, [&](std::uint32_t w) { return exchange::instruction_class(w) == word_class; });
  return static_cast<std::size_t>(at - row.begin());
}

// One transfer of 16 words from tile 0 to tile 1, whose rows are
//   tile 0: entry, delay(139), send(15, 1, 0x62000 / 4), delay(29), return
//   tile 1: entry, xpic(112, source 0), xpic(15, 1600), pic(35, window 0), delay(20), return
// and one corruption of them per case.
TEST(ExchangeDecode, MalformedProgramsAreErrorsNamingTilePhaseAndEpoch) {
  // 64 bytes is 16 words; the four-tile board gives the rows listed above, checked by the asserts
  // that follow.
  const auto programs = lower(one_exchange(4, {transfer(0, 0, 1, 64)}));
  const auto base = exchange_programs(programs, 0, 0);
  const std::vector<std::uint32_t>& sender = base[0].words;
  const std::vector<std::uint32_t>& receiver = base[1].words;
  ASSERT_EQ(sender.size(), 5u);
  ASSERT_EQ(receiver.size(), 6u);
  ASSERT_EQ(sender[1], exchange::delay(139));
  const std::size_t pic = first_of(receiver, exchange::InstructionClass::Pic);
  ASSERT_EQ(pic, 3u);
  // Clearing the receive bits leaves a PIC word with no receive address, used by the case that
  // expects that error.
  const std::uint32_t unpatched_pic = receiver[pic] & ~exchange::PIC_RECEIVE_BITS;
  // The idle row replaces the whole receiver, so tile 0's send has no listener.
  const std::vector<std::uint32_t> idle(exchange::IDLE_EXCHANGE_ROW.begin(),
                                        exchange::IDLE_EXCHANGE_ROW.end());

  struct Case {
    std::function<void(std::vector<std::uint32_t>& sender, std::vector<std::uint32_t>& receiver)>
        corrupt;
    std::string message;
  };
  // Every expected message carries the tile, phase 0 and epoch 0 prefix; the tile is the one whose
  // program the decoder blames, which for a role mismatch is the receiver.
  const auto at = [](std::size_t tile, std::string what) {
    return fmt::format("tile {} phase 0 epoch 0 exchange: {}", tile, what);
  };
  // Worked cases: delay(21) instead of 20 stretches the capture to 16 + 1 = 17 words; delay(140)
  // instead of 139 moves tile 0's send from cycle 140 to 141, which the receive role does not
  // expect; duplicating or removing words inside the role breaks its fixed shape of XPIC, XPIC
  // continuation, PIC and closing delay.
  const std::vector<Case> cases = {
      {[](auto&, auto& r) { r.pop_back(); }, at(1, "program has no return word")},
      {[](auto& s, auto&) { s[0] = 0; },
       at(0, "program starts with 0x00000000, not the entry word")},
      {[](auto&, auto& r) { r.insert(r.begin() + 1, 0x12345678); },
       at(1, "word 1 (0x12345678) is not an exchange instruction")},
      {[](auto& s, auto&) { s.push_back(1); },
       at(0, "word 5 (0x00000001) follows the return word")},
      {[&](auto&, auto& r) { r[pic] = unpatched_pic; },
       at(1, fmt::format("receive role from word 1 has a PIC delay (0x{:08x}) without a receive "
                         "address",
                         unpatched_pic))},
      {[](auto&, auto& r) { r[4] = exchange::delay(20 + 1); },
       at(1, "receive role from word 1 captures 17 words but tile 0 sends 16")},
      {[](auto& s, auto&) { s[1] = exchange::delay(140); },
       at(1, "receive role from word 1 expects tile 0 to send at cycle 140, and it does not")},
      {[](auto&, auto& r) { r[1] = exchange::XPIC_SOURCE.replace(r[1], 2000); },
       at(1,
          "receive role from word 1 names physical tile 2000, which the topology does not have")},
      {[](auto&, auto& r) { r[1] = exchange::XPIC_SOURCE.replace(r[1], 2); },
       at(1, "receive role from word 1 names its own tile")},
      {[](auto& s, auto&) { s[2] = exchange::SEND_DIRECTION.replace(s[2], 2); },
       at(1,
          "receive role from word 1 listens to tile 0, whose send at word 2 does not travel in "
          "direction 1")},
      {[](auto& s, auto&) { s[2] = exchange::SEND_DIRECTION.replace(s[2], 0); },
       at(0, "word 2 sends in direction 0, not 1, 2 or 3")},
      {[&](auto&, auto& r) { r = idle; }, at(0, "send at word 2 (cycle 140) reaches no receiver")},
      {[](auto& s, auto&) { s.insert(s.begin() + 1, exchange::send_off(0, 1, 0)); },
       at(0, "word 1 continues a send that does not precede it")},
      {[](auto& s, auto&) { s.insert(s.begin() + 3, exchange::send_off(0, 1, 5)); },
       at(0, "word 3 continues a send with operand 5, which the emulator does not model")},
      {[&](auto& s, auto&) { s.insert(s.begin() + 1, receiver[pic]); },
       at(0, "word 1 is a PIC delay outside a receive role")},
      {[](auto& s, auto&) {
         // An XPIC continuation word placed in the sender's row, where no receive role is open.
         s.insert(s.begin() + 1, exchange::delay_xpic(0, 0, exchange::XPIC_CONTINUATION_SOURCE));
       },
       at(0, "word 1 is an XPIC continuation outside a receive role")},
      {[&](auto&, auto& r) { r.insert(r.begin() + pic, r[pic]); },
       at(1, "receive role from word 1 has two PIC delays")},
      {[&](auto&, auto& r) { r.insert(r.begin() + 2, r[2]); },
       at(1, "receive role from word 1 has two XPIC continuations")},
      {[&](auto&, auto& r) { r.erase(r.begin() + pic); },
       at(1, "receive role from word 1 has no PIC delay")},
      {[](auto&, auto& r) { r.erase(r.begin() + 4); },
       at(1, "receive role from word 1 ends without its closing delay")},
      {[](auto&, auto& r) { r.insert(r.begin() + 3, r[1]); },
       at(1, "receive role from word 1 ends without its closing delay")},
      {[](auto& s, auto& r) { r.insert(r.begin() + 2, s[2]); },
       at(1, "word 2 sends inside the receive role from word 1")},
  };
  // Each case starts from a fresh copy of base, so the corruptions never add up across cases.
  for (const auto& c : cases) {
    auto programs_copy = base;
    c.corrupt(programs_copy[0].words, programs_copy[1].words);
    EXPECT_THAT(decode_exchange_epoch(0, 0, programs_copy, k720()),
                FailedWith(EmulationError::exchange(c.message)))
        << c.message;
  }
}

// Receive and send addresses are checked against the exchange window and the tile SRAM at run
// time, and tile ids against the machine and the topology.
TEST(ExchangeDecode, AccessesOutsideSramOrWindowAreMemoryErrors) {
  // A receive buffer that runs past the end of the exchange window: the
  // window word fits the PIC field, the 64 bytes do not fit the window. The
  // lowering refuses such a buffer, so the program is patched by hand.
  Schedule past_window = one_exchange(2, {transfer(0, 0, 1, 64)});
  // 0x57F00 + 64 = 0x57F40 stays inside the window, so the lowering accepts it; the patch below
  // then moves the receive to 0x57FF0, and 0x57FF0 + 64 = 0x58030 passes the window end at
  // 0x58000.
  past_window.allocations[1].address = 0x57F00;
  auto past_window_programs = lower(past_window);
  ASSERT_EQ(past_window_programs.size(), 2u);
  bool patched = false;
  for (auto& step : past_window_programs[1].steps) {
    // get_if gives mutable access to the step's exchange alternative so its row can be replaced.
    auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step.value);
    if (exchange == nullptr)
      continue;
    std::vector<std::uint32_t> words = exchange->row.to_vector();
    for (std::uint32_t& word : words) {
      // Only the first PIC word found across all of tile 1's exchange steps is patched.
      if (exchange::instruction_class(word) == exchange::InstructionClass::Pic && !patched) {
        word = exchange::PIC_WINDOW_WORD.replace(word, exchange::receive_window_word(0x57FF0));
        patched = true;
      }
    }
    exchange->row = std::move(words);
  }
  ASSERT_TRUE(patched);
  Machine machine = Machine::with_tiles(2);
  EXPECT_THAT(run_tile_programs(machine, past_window_programs, k720()),
              FailedWith(EmulationError::memory("tile 1 phase 0 epoch 0 exchange: 64-byte receive "
                                                "at 0x57ff0 leaves the exchange window [0x50000, "
                                                "0x58000)")));
  // A source at the top of SRAM: the word operand encodes it, the bytes
  // after it do not exist.
  Schedule past_sram = one_exchange(2, {transfer(0, 0, 1, 64)});
  // 0xE7FF0 + 64 = 0xE8030, past the 0xE8000-byte SRAM, though the address itself is encodable.
  past_sram.allocations[0].address = 0xE7FF0;
  EXPECT_THAT(run_tile_programs(machine, lower(past_sram), k720()),
              FailedWith(EmulationError::memory("tile 0 phase 0 epoch 0 exchange: 64-byte send "
                                                "from 0xe7ff0 leaves the 0xe8000-byte tile SRAM")));
  // A program for a tile beyond the machine or the topology.
  const std::vector<TileExchangeProgram> beyond{{2, {}}};
  // The machine built above has 2 tiles, so tile 2 fails the machine check in run_exchange_epoch.
  EXPECT_THAT(
      run_exchange_epoch(machine, 0, 0, beyond, k720()),
      FailedWith(EmulationError::program("tile 2 phase 0 epoch 0: the machine has 2 tiles")));
  const std::vector<TileExchangeProgram> off_board{{1472, {}}};
  // Tile ids run from 0 to 1471, so 1472 fails the topology check in decode_exchange_epoch, with
  // no machine involved.
  EXPECT_THAT(decode_exchange_epoch(0, 0, off_board, k720()),
              FailedWith(EmulationError::program(
                  "tile 1472 phase 0 epoch 0: the topology has 1472 tiles")));
}

}  // namespace
}  // namespace vorn::emulator
