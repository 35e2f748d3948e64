// Emulating the FP32 1024 × 1024 × 1024 blocked product on the 1,472 tiles of
// the k720 board, with the row block the planner's cost model chooses:
//   - BM_EmulateTilePrograms/T: running the lowered tile programs alone
//     (exchange decoding and copies, host kernels) on T host threads, on a
//     fresh machine loaded with the operands each iteration;
//   - BM_EmulateEncoderLayer/T: the same for the planned encoder layer of
//     sequence 128, hidden 768, 12 heads, feed-forward 3072 with biases on
//     1,472 tiles;
//   - BM_EmulateGemmChecked: the whole check `vornc gemm --emulate` runs:
//     random operands, lowering, emulation and the double-precision reference.
//
//   cmake --preset release && cmake --build --preset release --target emulator_bench
//   ./build/release/bench/emulator_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "vorn/emulator/encoder.hpp"
#include "vorn/emulator/gemm.hpp"
#include "vorn/emulator/layout.hpp"
#include "vorn/emulator/run.hpp"
#include "vorn/emulator/tile_memory.hpp"
#include "vorn/encoder/encoder_layer.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/gemm/blocked_gemm.hpp"
#include "vorn/gemm/gemm_types.hpp"
#include "vorn/gemm/row_block.hpp"
#include "vorn/graph/encoder.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/schedule/schedule.hpp"

namespace {

namespace emu = vorn::emulator;

constexpr std::uint16_t SIDE = 1024;

vorn::BlockedGemmPlan square_plan() {
  const auto row_block = vorn::choose_gemm_row_block(SIDE, 32, SIDE, 64, 1472);
  if (!row_block)
    std::abort();
  auto plan = vorn::plan_blocked_gemm(vorn::BlockedGemmConfig{
      SIDE, SIDE, SIDE, 64, 32, *row_block, 1472, 0xa0000, 0xe8000, vorn::GemmDataType::f32()});
  if (!plan)
    std::abort();
  return std::move(plan).value();
}

// Times running `programs` on a fresh machine that `load` fills, each
// iteration, on state.range(0) host threads; the last run's summary.
template <class Load>
emu::RunSummary time_runs(benchmark::State& state, const vorn::Schedule& schedule,
                          std::span<const vorn::LoweredTileProgram> programs, Load load) {
  const auto topology = vorn::exchange::Topology::k720();
  const emu::RunOptions options{static_cast<std::size_t>(state.range(0))};
  emu::RunSummary summary;
  for (auto _ : state) {
    state.PauseTiming();
    auto machine = emu::Machine::with_tiles(schedule.tile_count);
    if (!load(machine))
      std::abort();
    state.ResumeTiming();
    auto run = emu::run_tile_programs(machine, programs, topology, emu::PhaseObserver{}, options);
    if (!run) {
      state.SkipWithError(run.error().display().c_str());
      break;
    }
    summary = *run;
    benchmark::DoNotOptimize(machine);
  }
  state.counters["phases"] = static_cast<double>(summary.phases);
  state.counters["launches"] = static_cast<double>(summary.kernel_launches);
  return summary;
}

void BM_EmulateTilePrograms(benchmark::State& state) {
  const auto plan = square_plan();
  const auto programs = vorn::lower_tile_programs(plan.schedule, vorn::exchange::Topology::k720());
  if (!programs)
    std::abort();
  std::mt19937_64 random(1);
  const auto left = emu::HostMatrix::random(SIDE, SIDE, random);
  const auto right = emu::HostMatrix::random(SIDE, SIDE, random);
  const auto summary = time_runs(state, plan.schedule, *programs, [&](emu::Machine& machine) {
    return emu::write_gemm_left(machine, plan, vorn::GemmDataType::f32(), left) &&
           emu::write_gemm_right(machine, plan, vorn::GemmDataType::f32(), right);
  });
  state.counters["transmissions"] = static_cast<double>(summary.transmissions);
  state.counters["MAC/s"] = benchmark::Counter(static_cast<double>(SIDE) * SIDE * SIDE,
                                               benchmark::Counter::kIsIterationInvariantRate);
}

void BM_EmulateEncoderLayer(benchmark::State& state) {
  vorn::EncoderLayerConfig config =
      vorn::EncoderLayerConfig::of(vorn::EncoderConfig{128, 768, 12, 3072}, 1472);
  config.biases = true;
  const auto plan = vorn::plan_encoder_layer(config);
  if (!plan)
    std::abort();
  const auto programs = vorn::lower_tile_programs(plan->schedule, vorn::exchange::Topology::k720());
  if (!programs)
    std::abort();
  std::mt19937_64 random(1);
  const auto parameters = emu::EncoderParameters::random(plan->config, random);
  const auto input = emu::HostMatrix::random(config.sequence, config.hidden, random);
  time_runs(state, plan->schedule, *programs, [&](emu::Machine& machine) {
    return emu::write_encoder(machine, *plan, std::span(&parameters, 1), input).has_value();
  });
}

void BM_EmulateGemmChecked(benchmark::State& state) {
  const auto plan = square_plan();
  emu::GemmEmulationReport report;
  for (auto _ : state) {
    auto checked = emu::emulate_gemm(plan, vorn::GemmDataType::f32(), 1);
    if (!checked) {
      state.SkipWithError(checked.error().display().c_str());
      return;
    }
    report = *checked;
  }
  state.counters["error_bound_ratio"] = report.check.max_bound_ratio;
  state.counters["largest_bound"] = report.check.max_bound;
}

BENCHMARK(BM_EmulateTilePrograms)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmulateEncoderLayer)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmulateGemmChecked)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
