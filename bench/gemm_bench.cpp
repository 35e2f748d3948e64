// Planning time of the board-sized blocked GEMMs: the FP32 square products of
// side 2048 and 4096 and the FP16 product of side 4096 on 1,472 tiles, each
// with the row block the planner's cost model chooses.
//
//   cmake --preset release && cmake --build --preset release --target gemm_bench
//   ./build/release/bench/gemm_bench
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "vorn/compiler.hpp"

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

// Planning plus lowering to per-tile programs for k720: the whole road from a
// configuration to device-facing output. `consume` hands the schedule to the
// lowering, as a caller that only wants the programs does; otherwise every
// launch copies its command.
void plan_and_lower(benchmark::State& state, vorn::GemmDataType type, bool consume) {
  const auto config = square(static_cast<std::uint16_t>(state.range(0)), type);
  const auto topology = vorn::exchange::Topology::k720();
  std::size_t steps = 0;
  for (auto _ : state) {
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
    steps = 0;
    for (const auto& program : *programs)
      steps += program.steps.size();
    benchmark::DoNotOptimize(programs);
  }
  state.counters["lowered_steps"] = static_cast<double>(steps);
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
