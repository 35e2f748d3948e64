#include "vorn/lowering/tile_programs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>

#include <fmt/format.h>

#include "fixtures.hpp"
#include "lowering/exchange_rows.hpp"
#include "vorn/lowering/exchange_lowering.hpp"
#include "vorn/schedule/verify.hpp"
#include "vorn/support/events.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn {
namespace {

using exchange::Topology;
using lowering_test::command;
using lowering_test::home;
using lowering_test::k720;
using lowering_test::one_exchange;
using lowering_test::staging;
using lowering_test::transfer;
using ::testing::ElementsAre;
using testing::FailedWith;
using ::testing::IsEmpty;

const std::vector<std::uint32_t> IDLE_ROW{0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};

// Four tiles. Phase 0 moves tensor 0 from tile 0 to tile 1; phase 1 (op 7)
// runs a command on tile 1 that reads it twice and one on tile 2 that reads
// tensor 2 from its home.
//   tile 0: t0 home  0x62000 [0, end)
//   tile 1: t0 stage 0x52000 [0, 1)   t1 home 0x62000 [1, end)
//   tile 2: t2 home  0x62000 [0, end) t3 home 0x62040 [1, end)
Schedule exchange_then_compute() {
  Schedule s = one_exchange(4, {transfer(0, 0, 1)});
  KernelCommand on1 = command(1, 1, {0, 0});
  on1.arguments = {12, 2, 0};
  on1.specialization.shape = {4, 4};
  on1.specialization.worker_count = 6;
  on1.metadata = Metadata{{"label", "sum"}};
  s.phases.push_back(Phase::compute(OpId{7}, {on1, command(2, 3, {2}, "copy_u64")}));
  s.allocations.push_back(home(1, 1, 0x62000, 64, 1));
  s.allocations.push_back(home(2, 2));
  s.allocations.push_back(home(3, 2, 0x62040, 64, 1));
  return s;
}

TEST(LowerTileProgramsTest, EveryTileGetsEveryPhase) {
  const Schedule s = exchange_then_compute();
  ASSERT_THAT(verify_schedule(s), IsEmpty());
  const auto exchanges = lower_exchanges(s, k720()).value();
  const LoweredExchangeEpoch& epoch = exchanges.at(0).epochs.at(0);
  const auto programs = lower_tile_programs(s, k720());
  ASSERT_TRUE(programs.has_value()) << debug_string(programs.error());

  const KernelCommand& on1 = s.phases[1].as_compute()->commands[0];
  const LoweredComputeCommand sum{OpId{7},       1,
                                  TensorId{1},   on1.inputs,
                                  0x62000,       {0x52000, 0x52000},
                                  on1.arguments, on1.specialization,
                                  on1.metadata};
  const KernelCommand& on2 = s.phases[1].as_compute()->commands[1];
  const LoweredComputeCommand copy{OpId{7},   1,  TensorId{3},        on2.inputs, 0x62040,
                                   {0x62000}, {}, on2.specialization, {}};
  const std::vector<LoweredTileProgram> expected{
      {0,
       {LoweredTileStep::exchange(0, 0, epoch.tile_rows.at(0)),
        LoweredTileStep::idle_compute(OpId{7}, 1)}},
      {1, {LoweredTileStep::exchange(0, 0, epoch.tile_rows.at(1)), LoweredTileStep::compute(sum)}},
      {2, {LoweredTileStep::exchange(0, 0, IDLE_ROW), LoweredTileStep::compute(copy)}},
      {3, {LoweredTileStep::exchange(0, 0, IDLE_ROW), LoweredTileStep::idle_compute(OpId{7}, 1)}},
  };
  EXPECT_EQ(*programs, expected);
}

TEST(LowerTileProgramsTest, TwoCommandsOnOneTileAreTwoSteps) {
  Schedule s;
  s.tile_count = 2;
  s.phases = {Phase::compute(OpId{0}, {command(1, 0, {}), command(1, 1, {0})}), Phase::exchange({}),
              Phase::compute(OpId{1}, {})};
  s.allocations = {home(0, 1), home(1, 1, 0x62040)};
  const auto programs = lower_tile_programs(s, k720());
  ASSERT_TRUE(programs.has_value()) << debug_string(programs.error());
  ASSERT_EQ(programs->size(), 2u);
  EXPECT_THAT((*programs)[0].steps, ElementsAre(LoweredTileStep::idle_compute(OpId{0}, 0),
                                                LoweredTileStep::idle_compute(OpId{1}, 2)));
  const auto& steps = (*programs)[1].steps;
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].as_compute()->command().output, TensorId{0});
  EXPECT_EQ(steps[1].as_compute()->command().output, TensorId{1});
  EXPECT_EQ(steps[1].as_compute()->command().input_addresses, (SmallList<std::uint32_t>{0x62000}));
  EXPECT_EQ(steps[2], LoweredTileStep::idle_compute(OpId{1}, 2));
}

// The launches of a phase are packed in one shared block, and equal kernel
// variants are interned once for the whole lowering, even when other
// variants come between them; none of it shows in equality, rendering or
// copies, which behave as if every step held its own launch.
TEST(LowerTileProgramsTest, SharedLaunchesBehaveAsValues) {
  Schedule s;
  s.tile_count = 2;
  s.phases = {Phase::compute(
                  OpId{0}, {command(1, 0, {}), command(1, 1, {0}), command(0, 2, {}, "copy_u64")}),
              Phase::compute(OpId{1}, {command(0, 3, {2}, "copy_u64"), command(1, 4, {1})})};
  s.allocations = {home(0, 1), home(1, 1, 0x62040), home(2, 0), home(3, 0, 0x62080),
                   home(4, 1, 0x62080)};
  const auto programs = lower_tile_programs(s, k720());
  ASSERT_TRUE(programs.has_value()) << debug_string(programs.error());
  const auto first = (*programs)[1].steps.at(0).as_compute()->command();
  const auto second = (*programs)[1].steps.at(1).as_compute()->command();
  const auto other = (*programs)[0].steps.at(0).as_compute()->command();
  const auto later = (*programs)[1].steps.at(2).as_compute()->command();
  const auto later_other = (*programs)[0].steps.at(1).as_compute()->command();
  EXPECT_TRUE(first.specialization.shares_with(second.specialization));
  EXPECT_FALSE(second.specialization.shares_with(other.specialization));
  EXPECT_TRUE(later.specialization.shares_with(first.specialization));
  EXPECT_TRUE(later_other.specialization.shares_with(other.specialization));
  EXPECT_EQ(other.specialization->operation, "copy_u64");
  EXPECT_EQ(later.phase, 1u);
  EXPECT_EQ(later.input_addresses, (SmallList<std::uint32_t>{0x62040}));
  EXPECT_EQ((*programs)[1].steps[0].as_compute()->block,
            (*programs)[1].steps[1].as_compute()->block);

  // A step built on its own, with its own specialization, is equal and
  // renders the same.
  LoweredComputeCommand separate = second;
  separate.specialization = SpecializationKey(*second.specialization);
  const LoweredTileStep alone = LoweredTileStep::compute(separate);
  EXPECT_EQ(alone, (*programs)[1].steps[1]);
  EXPECT_EQ(debug_string(alone), debug_string((*programs)[1].steps[1]));
  EXPECT_NE(alone, (*programs)[1].steps[0]);

  // A copy shares the launches and stays equal when the original goes.
  auto copy = std::make_unique<std::vector<LoweredTileProgram>>(*programs);
  EXPECT_EQ((*copy)[1].steps[0].as_compute()->block, (*programs)[1].steps[0].as_compute()->block);
  const std::string rendered = debug_string(*programs);
  const std::vector<LoweredTileProgram> kept = *copy;
  copy.reset();
  EXPECT_EQ(kept, *programs);
  EXPECT_EQ(debug_string(kept), rendered);
}

TEST(LowerTileProgramsTest, ReportsEachFaultWithItsVariant) {
  struct Case {
    const char* what;
    void (*corrupt)(Schedule&);
    CompileError error;
  };
  const Case cases[] = {
      {"command beyond the tiles",
       [](Schedule& s) { s.phases[1].as_compute()->commands[1].tile = 4; },
       CompileError::graph("compute command tile 4 exceeds tile count 4")},
      {"output without a home", [](Schedule& s) { s.allocations.pop_back(); },
       CompileError::memory_on(2, "missing home allocation for tensor 3 on tile 2")},
      {"output of the largest tensor number",
       [](Schedule& s) {
         s.phases[1].as_compute()->commands[1].output =
             TensorId{std::numeric_limits<std::size_t>::max()};
       },
       CompileError::memory_on(2, fmt::format("missing home allocation for tensor {} on tile 2",
                                              std::numeric_limits<std::size_t>::max()))},
      {"input neither received nor at home",
       [](Schedule& s) { s.allocations[1].live_until = 0; },  // staging gone before phase 1
       CompileError::memory_on(1, "missing home allocation for tensor 0 on tile 1")},
      {"exchange error passes through",
       [](Schedule& s) { s.phases[0].as_exchange()->transfers[0].bytes = 6; },
       CompileError::graph("tensor 0 exchange size is not whole words")},
      {"exchange role beyond the tiles",
       [](Schedule& s) {
         s.phases[0].as_exchange()->transfers.push_back(transfer(5, 0, 9));
         s.allocations.push_back(home(5, 0, 0x62100));
         s.allocations.push_back(staging(5, 9, 0));
       },
       CompileError::graph("exchange tile 9 exceeds tile count 4")},
  };
  for (const Case& c : cases) {
    Schedule s = exchange_then_compute();
    c.corrupt(s);
    EXPECT_THAT(lower_tile_programs(s, k720()), FailedWith(c.error)) << c.what;
    EXPECT_THAT(lower_schedule(s, k720()), FailedWith(c.error)) << c.what;
    EXPECT_THAT(lower_tile_programs_summarized(s, k720()), FailedWith(c.error)) << c.what;
    Schedule handed = s;
    EXPECT_THAT(lower_tile_programs_summarized(std::move(handed), k720()), FailedWith(c.error))
        << c.what;
    EXPECT_THAT(lower_tile_programs(std::move(s), k720()), FailedWith(c.error)) << c.what;
  }
}

// The exchange lowering's errors come before the programs' own faults, also
// when the program fault is in an earlier phase: the pass runs on through the
// exchange phases after it.
TEST(LowerTileProgramsTest, ExchangeErrorsComeBeforeProgramFaults) {
  Schedule s = exchange_then_compute();
  s.phases[1].as_compute()->commands[1].tile = 4;  // a fault in phase 1
  s.phases.push_back(Phase::exchange({transfer(0, 0, 2, 6)}));
  s.allocations.push_back(staging(0, 2, 2, 0x52000, 8));
  const CompileError error = CompileError::graph("tensor 0 exchange size is not whole words");
  EXPECT_THAT(lower_exchanges(s, k720()), FailedWith(error));
  EXPECT_THAT(lower_tile_programs(s, k720()), FailedWith(error));
  EXPECT_THAT(lower_schedule(s, k720()), FailedWith(error));
  EXPECT_THAT(lower_tile_programs_summarized(s, k720()), FailedWith(error));
  Schedule handed = s;
  EXPECT_THAT(lower_tile_programs_summarized(std::move(handed), k720()), FailedWith(error));
  EXPECT_THAT(lower_tile_programs(std::move(s), k720()), FailedWith(error));

  // With the later exchange sound, the program fault shows.
  Schedule sound = exchange_then_compute();
  sound.phases[1].as_compute()->commands[1].tile = 4;
  sound.phases.push_back(Phase::exchange({transfer(0, 0, 2)}));
  sound.allocations.push_back(staging(0, 2, 2));
  ASSERT_TRUE(lower_exchanges(sound, k720()).has_value());
  EXPECT_THAT(lower_tile_programs(sound, k720()),
              FailedWith(CompileError::graph("compute command tile 4 exceeds tile count 4")));
}

// An epoch's rows share one block, in tile order, and every idle step of a
// lowering shares one idle row; none of it shows in equality, rendering or
// copies, which behave as if every step held its own words.
TEST(LowerTileProgramsTest, SharedRowsBehaveAsValues) {
  Schedule s = exchange_then_compute();
  s.phases.push_back(Phase::exchange({}));
  s.phases.push_back(Phase::exchange({transfer(0, 0, 3)}));
  s.allocations.push_back(staging(0, 3, 3));
  const auto lowered = lower_tile_programs(s, k720());
  ASSERT_TRUE(lowered.has_value()) << debug_string(lowered.error());
  const std::vector<LoweredTileProgram>& programs = *lowered;
  const auto row = [&](std::uint16_t tile, std::size_t step) -> const WordRow& {
    return programs.at(tile).steps.at(step).as_exchange()->row;
  };
  // Phase 0: tile 0 sends to tile 1; tiles 2 and 3 idle.
  EXPECT_EQ(row(1, 0).data(), row(0, 0).data() + row(0, 0).size());
  EXPECT_TRUE(row(2, 0).shares_with(row(3, 0)));
  EXPECT_EQ(row(2, 0).to_vector(), IDLE_ROW);
  // Phase 3 (the empty phase 2 has no epoch): tile 0 sends to tile 3; the
  // idle steps share phase 0's idle row.
  ASSERT_EQ(programs[0].steps.size(), 3u);
  EXPECT_TRUE(row(1, 2).shares_with(row(2, 0)));
  EXPECT_FALSE(row(0, 2).shares_with(row(0, 0)));

  // A row built on its own from the same words is equal and renders the same.
  const LoweredTileStep alone = LoweredTileStep::exchange(0, 0, row(1, 0).to_vector());
  EXPECT_EQ(alone, programs[1].steps[0]);
  EXPECT_EQ(debug_string(alone), debug_string(programs[1].steps[0]));
  EXPECT_NE(alone, programs[0].steps[0]);
  EXPECT_EQ(WordRow(), WordRow(std::vector<std::uint32_t>{}));
  EXPECT_NE(WordRow(), row(0, 0));

  // A copy shares the words and stays equal when the original goes.
  auto original = std::make_unique<std::vector<LoweredTileProgram>>(programs);
  const std::vector<LoweredTileProgram> copy = *original;
  EXPECT_TRUE(copy[1].steps[0].as_exchange()->row.shares_with(row(1, 0)));
  const std::string rendered = debug_string(*original);
  original.reset();
  EXPECT_EQ(copy, programs);
  EXPECT_EQ(debug_string(copy), rendered);
}

TEST(LowerTileProgramsTest, EmitsTheProgramCount) {
  std::vector<Event> events;
  {
    const ScopedEventSink sink([&](const Event& e) {
      if (e.message == "lowered per-tile programs")
        events.push_back(e);
    });
    ASSERT_TRUE(lower_tile_programs(exchange_then_compute(), k720()).has_value());
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "vorn_compiler");
  EXPECT_EQ(events[0].level, EventLevel::Info);
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("tiles")), 4u);
}

// Rounds of an exchange that spreads existing tensors to other tiles, then a
// compute phase in which some receivers combine what they got into new
// tensors. Staging buffers live for their exchange only, so each compute phase
// reads exactly what the exchange before it delivered.
Schedule random_rounds(std::mt19937& rng) {
  constexpr std::uint16_t TILES = 24;
  Schedule s;
  s.tile_count = TILES;
  lowering_test::TileCursor cursor;
  std::vector<std::pair<std::size_t, std::uint16_t>> homes;  // (tensor, tile)
  std::size_t next_tensor = 0;
  for (std::size_t t = 0; t < 6; ++t) {
    const auto tile = static_cast<std::uint16_t>(rng() % TILES);
    s.allocations.push_back(home(next_tensor, tile, cursor.home(tile, 64)));
    homes.emplace_back(next_tensor++, tile);
  }
  const std::size_t rounds = 1 + rng() % 4;
  for (std::size_t r = 0; r < rounds; ++r) {
    const std::size_t exchange_phase = s.phases.size();
    std::vector<Transfer> transfers;
    std::set<std::pair<std::size_t, std::uint16_t>> delivered;
    const std::size_t count = rng() % 10;
    for (std::size_t k = 0; k < count; ++k) {
      const auto [tensor, source] = homes[rng() % homes.size()];
      const auto destination = static_cast<std::uint16_t>(rng() % TILES);
      if (destination == source || !delivered.insert({tensor, destination}).second)
        continue;
      transfers.push_back(transfer(tensor, source, destination));
      s.allocations.push_back(
          staging(tensor, destination, exchange_phase, cursor.window(destination, 64), 64));
    }
    s.phases.push_back(Phase::exchange(std::move(transfers)));
    std::vector<KernelCommand> commands;
    for (const auto& [tensor, tile] : delivered) {
      if (rng() % 2 == 0)
        continue;
      const std::size_t output = next_tensor++;
      s.allocations.push_back(home(output, tile, cursor.home(tile, 64), 64, exchange_phase + 1));
      commands.push_back(command(tile, output, {tensor}));
      homes.emplace_back(output, tile);
    }
    s.phases.push_back(Phase::compute(OpId{r}, std::move(commands)));
  }
  return s;
}

TEST(LowerTileProgramsTest, RandomRoundsReadWhatTheirExchangeDelivered) {
  std::mt19937 rng(424242);
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE(round);
    const Schedule s = random_rounds(rng);
    ASSERT_THAT(verify_schedule(s), IsEmpty()) << debug_string(s);
    const auto programs = lower_tile_programs(s, k720());
    ASSERT_TRUE(programs.has_value()) << debug_string(programs.error());
    EXPECT_EQ(lower_tile_programs(s, k720()), programs);
    EXPECT_EQ(lower_tile_programs(Schedule(s), k720()), programs);
    const auto exchanges = lower_exchanges(s, k720()).value();
    // The rows-only lowering is the full one without its group lists, its
    // rows listed in tile order.
    const auto rows = lower_exchange_rows(s, k720(), AllocationIndex(s.allocations));
    ASSERT_TRUE(rows.has_value()) << debug_string(rows.error());
    ASSERT_EQ(rows->size(), exchanges.size());
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
      ExchangeRowsPhase stripped{exchanges[i].phase, {}, exchanges[i].cost, 0};
      for (const LoweredExchangeEpoch& epoch : exchanges[i].epochs) {
        stripped.groups += epoch.groups.size();
        std::vector<TileExchangeRow>& epoch_rows = stripped.epochs.emplace_back();
        for (const auto& [tile, words] : epoch.tile_rows)
          epoch_rows.push_back(TileExchangeRow{tile, words});
      }
      EXPECT_EQ((*rows)[i], stripped);
    }
    // The one pass gives both, each as its own entry does.
    const auto lowered = lower_schedule(s, k720());
    ASSERT_TRUE(lowered.has_value()) << debug_string(lowered.error());
    EXPECT_EQ(lowered->exchanges, exchanges);
    EXPECT_EQ(lowered->programs, *programs);
    // The summarizing pass gives the same programs and one summary per phase.
    const auto summarized = lower_tile_programs_summarized(s, k720());
    ASSERT_TRUE(summarized.has_value()) << debug_string(summarized.error());
    EXPECT_EQ(summarized->programs, *programs);
    ASSERT_EQ(summarized->exchanges.size(), exchanges.size());
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
      std::size_t groups = 0;
      for (const LoweredExchangeEpoch& epoch : exchanges[i].epochs)
        groups += epoch.groups.size();
      EXPECT_EQ(summarized->exchanges[i],
                (LoweredExchangeSummary{exchanges[i].phase, groups, exchanges[i].cost}));
    }
    // Handed over, the schedule gives the same and is released as it goes,
    // keeping its allocations.
    Schedule handed = s;
    const auto released = lower_tile_programs_summarized(std::move(handed), k720());
    ASSERT_TRUE(released.has_value()) << debug_string(released.error());
    EXPECT_EQ(*released, *summarized);
    EXPECT_EQ(handed.allocations, s.allocations);
    ASSERT_EQ(handed.phases.size(), s.phases.size());
    for (const Phase& phase : handed.phases) {
      if (const auto* exchange = phase.as_exchange())
        EXPECT_THAT(exchange->transfers, IsEmpty());
      else
        EXPECT_THAT(phase.as_compute()->commands, IsEmpty());
    }
    std::size_t epochs = 0;
    for (const LoweredExchangePhase& p : exchanges)
      epochs += p.epochs.size();

    // Where each (tensor, tile) was delivered, by exchange phase.
    std::map<std::pair<std::size_t, std::uint16_t>, std::map<std::size_t, std::uint32_t>> staged;
    for (const Allocation& a : s.allocations) {
      if (const auto* st = a.kind.as_staging())
        staged[{a.tensor.value, a.tile}][st->phase] = a.address;
    }
    ASSERT_EQ(programs->size(), s.tile_count);
    for (const LoweredTileProgram& program : *programs) {
      std::size_t exchange_steps = 0;
      std::size_t compute_phases_seen = 0;
      std::size_t last_phase = 0;
      for (const LoweredTileStep& step : program.steps) {
        if (const auto* e = step.as_exchange()) {
          ++exchange_steps;
          EXPECT_FALSE(e->row.empty());
        } else if (const auto* c = step.as_compute()) {
          const LoweredComputeCommand cmd = c->command();
          if (cmd.phase != last_phase)
            ++compute_phases_seen;
          last_phase = cmd.phase;
          ASSERT_EQ(cmd.input_addresses.size(), 1u);
          const auto& copies = staged[{cmd.inputs[0].value, program.tile}];
          ASSERT_TRUE(copies.contains(cmd.phase - 1));
          EXPECT_EQ(cmd.input_addresses[0], copies.at(cmd.phase - 1));
        } else {
          const auto* idle = step.as_idle_compute();
          EXPECT_EQ(idle->op.value, idle->phase / 2);
          if (idle->phase != last_phase)
            ++compute_phases_seen;
          last_phase = idle->phase;
        }
      }
      EXPECT_EQ(exchange_steps, epochs);
      EXPECT_EQ(compute_phases_seen, s.phases.size() / 2);
    }
  }
}

}  // namespace
}  // namespace vorn
