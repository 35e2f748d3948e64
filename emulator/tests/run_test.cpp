/*
 * Checks that run_tile_programs executes lowered tile programs phase by phase, whatever order the
 * programs arrive in. It also checks that it reports one progress event per phase and rejects step
 * sequences that cannot run. Kernel and memory failures must carry their tile, phase and kernel,
 * and every host thread count must give the same machine, summary and error. Most tests lower the
 * small exchange_then_copy schedule, sometimes alter the schedule or the lowered programs, and
 * compare the RunSummary or the EmulationError.
 */
#include "vorn/emulator/run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "vorn/emulator/encoder.hpp"
#include "vorn/emulator/number_formats.hpp"
#include "vorn/support/events.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn::emulator {
namespace {

using test::fill_homes;
using test::home;
using test::k720;
using test::lower;
using test::one_exchange;
using test::read_bytes;
using test::transfer;
using vorn::testing::FailedWith;
using vorn::testing::HasValue;
using vorn::testing::Succeeded;

// Both inputs name the same tensor. For units 8 the arguments are {8, 1, 2}: units, units / 6 and
// units % 6. The kernel is looked up by the specialization's operation, "copy_u64", which the
// failure test renames.
KernelCommand copy_command(std::uint16_t tile, std::size_t output, std::size_t input,
                           std::uint32_t units) {
  KernelCommand c;
  c.tile = tile;
  c.output = TensorId{output};
  c.inputs = {TensorId{input}, TensorId{input}};
  c.arguments = {units, units / 6, units % 6};
  c.specialization = SpecializationKey{"copy_u64", {units}, 6, "copy", 8};
  return c;
}

// Phase 0 moves tensor 0 (64 bytes) from tile 0 to tile 1; phase 1 copies it
// on tile 1 from the staging buffer into tensor 1's home; tiles 0 and 2 idle.
//   tile 0: t0 home  0x62000 [0, end)
//   tile 1: t0 stage 0x50000 [0, 1)   t1 home 0x62000 [1, end)
Schedule exchange_then_copy() {
  Schedule s = one_exchange(3, {transfer(0, 0, 1, 64)});
  // Eight units on tile 1, from tensor 0's staging copy into tensor 1. The failing-address test
  // shows that this kernel writes 64 bytes.
  s.phases.push_back(Phase::compute(OpId{1}, {copy_command(1, 1, 0, 8)}));
  // This is the last allocation, so the memory-failure test moves exactly this home through
  // allocations.back().
  s.allocations.push_back(home(1, 1, 0x62000, 64, 1));
  return s;
}

TEST(RunTilePrograms, RunsExchangesAndKernelsInPhaseOrder) {
  const Schedule s = exchange_then_copy();
  Machine machine = Machine::with_tiles(3);
  std::mt19937_64 random(9);
  const std::vector<std::uint8_t> data = test::random_bytes(random, 64);
  // Only tile 0's home of tensor 0 is seeded; tile 1 can obtain the bytes only through the
  // exchange.
  ASSERT_THAT(machine.write(0, 0x62000, data), Succeeded());
  // The programs may come in any order; tiles run in tile order.
  auto programs = lower(s);
  // Reversed programs must give the same result, because the run orders tiles itself.
  std::ranges::reverse(programs);
  // 16 words delivered is the 64 transferred bytes at 4 bytes per exchange word.
  EXPECT_THAT(run_tile_programs(machine, programs, k720()),
              HasValue(RunSummary{.phases = 2,
                                  .exchange_epochs = 1,
                                  .transmissions = 1,
                                  .words_delivered = 16,
                                  .kernel_launches = 1}));
  // The bytes reach tensor 1's home only if the exchange ran before the copy.
  EXPECT_EQ(read_bytes(machine, 1, 0x62000, 64), data);
  // Tile 2 has no role, so its memory still reads as the poison byte.
  EXPECT_EQ(read_bytes(machine, 2, 0x62000, 1)[0], UNWRITTEN_BYTE);
}

// Progress: one "phase run" event per phase, each against the same end.
TEST(RunTilePrograms, ReportsEveryPhaseAgainstTheLastOne) {
  const Schedule s = exchange_then_copy();
  Machine machine = Machine::with_tiles(3);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  {
    // Only the emulator's "phase run" events are recorded; their "phase" and "phases" fields hold
    // std::uint64_t. The sink's scope ends before seen is checked.
    const ScopedEventSink sink([&](const Event& event) {
      if (event.target != "vorn_emulator" || event.message != "phase run")
        return;
      seen.emplace_back(std::get<std::uint64_t>(*event.field("phase")),
                        std::get<std::uint64_t>(*event.field("phases")));
    });
    ASSERT_THAT(run_tile_programs(machine, lower(s), k720()), Succeeded());
  }
  // Phases are numbered from 0, and each event carries the total of 2.
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2}, {1, 2}}));
}

TEST(RunTilePrograms, KernelFailuresNameTilePhaseAndKernel) {
  Schedule unknown = exchange_then_copy();
  // An operation name with no registered kernel fails as a kernel error on tile 1, phase 1.
  unknown.phases[1].as_compute()->commands[0].specialization.operation = "copy_u32";
  Machine machine = Machine::with_tiles(3);
  EXPECT_THAT(
      run_tile_programs(machine, lower(unknown), k720()),
      FailedWith(EmulationError::kernel("tile 1 phase 1 kernel \"copy_u32\": no such kernel")));

  Schedule outside = exchange_then_copy();
  // Moving tensor 1's home to 0xE7FF8 makes the 64-byte write end at 0xE8038, past the
  // 0xE8000-byte SRAM. The error is of memory kind but still carries the tile, phase and kernel
  // prefix.
  outside.allocations.back().address = 0xE7FF8;
  EXPECT_THAT(run_tile_programs(machine, lower(outside), k720()),
              FailedWith(EmulationError::memory("tile 1 phase 1 kernel \"copy_u64\": 64-byte write "
                                                "at 0xe7ff8 leaves the 0xe8000-byte tile SRAM")));
}

TEST(RunTilePrograms, StepSequencesThatCannotRunAreProgramErrors) {
  // The programs are lowered once, and each case alters its own copy.
  const auto programs = lower(exchange_then_copy());
  Machine machine = Machine::with_tiles(3);
  struct Case {
    std::function<void(std::vector<LoweredTileProgram>&)> change;
    std::string message;
  };
  // Two programs for one tile and a tile number equal to the tile count are rejected. Phases going
  // backwards are reported at the step where they go back, and so is an epoch that repeats within
  // a phase. A phase whose steps mix exchange and compute across tiles is rejected too. The
  // program at index i is tile i's.
  const std::vector<Case> cases = {
      {[](auto& p) { p[2].tile = 1; }, "two programs for tile 1"},
      {[](auto& p) { p[2].tile = 3; }, "program for tile 3, beyond the machine's 3 tiles"},
      {[](auto& p) {
         // Rebuilt rather than reversed in place: GCC 12 at -O3 misreads the
         // swaps of variant steps as uninitialised reads.
         p[1].steps = std::vector(p[1].steps.rbegin(), p[1].steps.rend());
       },
       "tile 1 step 1: phase 0 after phase 1"},
      {[](auto& p) { p[1].steps.push_back(p[1].steps[0]); },
       "tile 1 step 2: phase 0 after phase 1"},
      {[](auto& p) { p[0].steps.insert(p[0].steps.begin() + 1, p[0].steps[0]); },
       "tile 0 step 1: epoch 0 of phase 0 after epoch 0"},
      {[](auto& p) { p[2].steps[1] = LoweredTileStep::idle_compute(OpId{1}, 0); },
       "phase 0 has exchange steps and compute steps (tile 2)"},
  };
  for (const auto& c : cases) {
    // A copy per case, so each failure comes from one change alone.
    auto changed = programs;
    c.change(changed);
    EXPECT_THAT(run_tile_programs(machine, changed, k720()),
                FailedWith(EmulationError::program(c.message)))
        << c.message;
  }
}

// An empty program list runs nothing and returns an all-zero summary.
TEST(RunTilePrograms, NoProgramsRunNothing) {
  Machine machine = Machine::with_tiles(2);
  EXPECT_THAT(run_tile_programs(machine, {}, k720()), HasValue(RunSummary{}));
}

}  // namespace
}  // namespace vorn::emulator

namespace vorn::emulator {
namespace {

// A compute phase's tiles run on several host threads; the machine, the
// summary and the error are the same for every thread count.
TEST(RunTilePrograms, EveryThreadCountGivesTheSameMachine) {
  // The default encoder layer gives a large schedule with many compute phases.
  const auto plan = plan_encoder_layer(EncoderLayerConfig{});
  ASSERT_TRUE(plan.has_value());
  const auto programs = lower(plan->schedule);
  std::mt19937_64 random(4);
  const EncoderParameters parameters = EncoderParameters::random(plan->config, random);
  const HostMatrix input = HostMatrix::random(plan->config.sequence, plan->config.hidden, random);
  // Each run gets a fresh machine with the same parameters and input, so only the thread count
  // differs.
  const auto run = [&](std::size_t threads) {
    Machine machine = Machine::with_tiles(plan->schedule.tile_count);
    EXPECT_THAT(write_encoder(machine, *plan, std::span(&parameters, 1), input), Succeeded());
    auto summary =
        run_tile_programs(machine, programs, k720(), PhaseObserver{}, RunOptions{threads});
    EXPECT_TRUE(summary.has_value());
    // value_or still allows a comparison when a run fails; the EXPECT above reports that failure.
    return std::pair{std::move(machine), summary.value_or(RunSummary{})};
  };
  const auto one = run(1);
  // More than 100 launches make sure the phases give the threads real work to share.
  EXPECT_GT(one.second.kernel_launches, 100u);
  for (const std::size_t threads : {2, 3, 8, 0})
    EXPECT_TRUE(run(threads) == one) << threads << " threads";

  // Two failing launches of one phase on different tiles: the first tile's
  // error, whichever thread reaches it first.
  Schedule broken = plan->schedule;
  // The phase must have at least 8 commands whose first and last run on different tiles. The last
  // and the middle command then get the two bad names.
  const auto phase = std::ranges::find_if(broken.phases, [](const Phase& p) {
    const auto* compute = p.as_compute();
    return compute != nullptr && compute->commands.size() >= 8 &&
           compute->commands.front().tile != compute->commands.back().tile;
  });
  ASSERT_NE(phase, broken.phases.end());
  auto& commands = phase->as_compute()->commands;
  commands.back().specialization.operation = "no_such_kernel_b";
  commands[commands.size() / 2].specialization.operation = "no_such_kernel_a";
  // The expected error is from the lower of the two tiles, for every thread count below.
  const std::uint16_t first_tile =
      std::min(commands.back().tile, commands[commands.size() / 2].tile);
  const auto broken_programs = lower(broken);
  for (const std::size_t threads : {1, 2, 5}) {
    Machine machine = Machine::with_tiles(broken.tile_count);
    const auto failed =
        run_tile_programs(machine, broken_programs, k720(), PhaseObserver{}, RunOptions{threads});
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error().display(),
                ::testing::HasSubstr(fmt::format("tile {} phase", first_tile)))
        << threads << " threads";
  }
}

}  // namespace
}  // namespace vorn::emulator
