// Planning time of the board-sized blocked GEMMs: the FP32 square products of
// side 2048 and 4096 and the FP16 product of side 4096 on 1,472 tiles, each
// with the row block the planner's cost model chooses.
//
//   cmake --preset release && cmake --build --preset release --target gemm_bench
//   ./build/release/bench/gemm_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "bench_support.hpp"
#include "vorn/emulator/image.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/gemm/blocked_gemm.hpp"
#include "vorn/gemm/gemm_types.hpp"
#include "vorn/gemm/row_block.hpp"
#include "vorn/lowering/launch_block_bytes.hpp"
#include "vorn/lowering/tile_programs.hpp"

namespace {

vorn::BlockedGemmConfig square(std::uint16_t side, vorn::GemmDataType type) {
  const auto row_block = vorn::choose_gemm_row_block_for(side, 32, side, 64, 1472, type);
  if (!row_block)
    std::abort();
  return vorn::BlockedGemmConfig{side,       side, side,    64,      32,
                                 *row_block, 1472, 0xa0000, 0xe8000, type};
}

void plan(benchmark::State& state, vorn::GemmDataType type) {
  const auto config = square(static_cast<std::uint16_t>(state.range(0)), type);
  std::size_t commands = 0;
  std::size_t allocations = 0;
  for (auto _ : state) {
    auto result = vorn::plan_blocked_gemm(config);
    if (!result) {
      state.SkipWithError(result.error().display().c_str());
      return;
    }
    commands = 0;
    for (const auto& phase : result->schedule.phases) {
      if (const auto* compute = phase.as_compute())
        commands += compute->commands.size();
    }
    allocations = result->schedule.allocations.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["commands"] = static_cast<double>(commands);
  state.counters["allocations"] = static_cast<double>(allocations);
}

void BM_PlanBlockedGemmF32(benchmark::State& state) {
  plan(state, vorn::GemmDataType::f32());
}
void BM_PlanBlockedGemmF16(benchmark::State& state) {
  plan(state, vorn::GemmDataType::f16());
}

BENCHMARK(BM_PlanBlockedGemmF32)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanBlockedGemmF16)->Arg(4096)->Unit(benchmark::kMillisecond);

// The bytes the programs hold: their step arrays, exchange words and launch
// blocks. Kernel variants and annotation maps are shared with the schedule,
// so they are not counted; rows that share their words (the idle row) and
// blocks that steps share count once.
std::size_t program_bytes(const std::vector<vorn::LoweredTileProgram>& programs) {
  std::size_t bytes = programs.size() * sizeof(vorn::LoweredTileProgram);
  std::unordered_set<const void*> shared;
  for (const auto& program : programs) {
    bytes += program.steps.size() * sizeof(vorn::LoweredTileStep);
    for (const auto& step : program.steps) {
      if (const auto* exchange = step.as_exchange()) {
        if (shared.insert(exchange->row.data()).second)
          bytes += exchange->row.size() * sizeof(std::uint32_t);
      } else if (const auto* compute = step.as_compute()) {
        if (shared.insert(compute->block.get()).second)
          bytes += vorn::launch_block_bytes(*compute);
      }
    }
  }
  return bytes;
}

// Seconds to copy `bytes` into fresh memory, the best of three: the floor of
// any lowering that writes its programs once.
double memcpy_seconds(std::size_t bytes) {
  const std::vector<char> source(bytes, 1);
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto target = std::make_unique_for_overwrite<char[]>(bytes);
    std::memcpy(target.get(), source.data(), bytes);
    benchmark::DoNotOptimize(target.get());
    benchmark::ClobberMemory();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = run == 0 ? took.count() : std::min(best, took.count());
  }
  return best;
}

// Planning plus lowering to per-tile programs for k720: the whole road from a
// configuration to device-facing output. `consume` hands the schedule to the
// lowering, as a caller that only wants the programs does; otherwise every
// launch copies its command. Reports lowered steps per second, the programs'
// bytes per step, and the time of one `memcpy` of the programs' bytes as the
// floor with the ratio of an iteration's time to it; and the bytes per step
// of the programs' image file (untimed).
void plan_and_lower(benchmark::State& state, vorn::GemmDataType type, bool consume) {
  const auto config = square(static_cast<std::uint16_t>(state.range(0)), type);
  const auto topology = vorn::exchange::Topology::k720();
  std::size_t steps = 0;
  std::size_t bytes = 0;
  std::size_t image_bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto plan = vorn::plan_blocked_gemm(config);
    if (!plan) {
      state.SkipWithError(plan.error().display().c_str());
      return;
    }
    auto programs = consume ? vorn::lower_tile_programs(std::move(plan->schedule), topology)
                            : vorn::lower_tile_programs(plan->schedule, topology);
    if (!programs) {
      state.SkipWithError(programs.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(programs);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    steps = vorn::bench::lowered_steps(*programs);
    bytes = program_bytes(*programs);
    if (image_bytes == 0) {
      const auto image = vorn::emulator::encode_image(topology, {}, *programs);
      image_bytes = image ? image->size() : 0;
    }
    state.ResumeTiming();
  }
  const double floor = memcpy_seconds(bytes);
  const double per_iteration = seconds / static_cast<double>(state.iterations());
  state.counters["lowered_steps"] = static_cast<double>(steps);
  state.counters["steps/s"] =
      benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes/step"] = static_cast<double>(bytes) / static_cast<double>(steps);
  state.counters["memcpy_ms"] = floor * 1e3;
  state.counters["x_memcpy"] = per_iteration / floor;
  state.counters["image_bytes/step"] =
      static_cast<double>(image_bytes) / static_cast<double>(steps);
}

void BM_PlanAndLowerBlockedGemmF32(benchmark::State& state) {
  plan_and_lower(state, vorn::GemmDataType::f32(), false);
}
void BM_PlanAndLowerBlockedGemmF16(benchmark::State& state) {
  plan_and_lower(state, vorn::GemmDataType::f16(), false);
}
void BM_PlanAndConsumeBlockedGemmF32(benchmark::State& state) {
  plan_and_lower(state, vorn::GemmDataType::f32(), true);
}
void BM_PlanAndConsumeBlockedGemmF16(benchmark::State& state) {
  plan_and_lower(state, vorn::GemmDataType::f16(), true);
}

BENCHMARK(BM_PlanAndLowerBlockedGemmF32)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanAndLowerBlockedGemmF16)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanAndConsumeBlockedGemmF32)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanAndConsumeBlockedGemmF16)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
