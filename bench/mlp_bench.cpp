// The blocked MLP on the 1,472 tiles of a k720 board: 512 × 2048 FP32 layers
// with fused GeLU boundaries (8 layers: 530 phases, 339,200 commands, 641,024
// transfers, 674,816 allocations), planned alone, and planned and lowered to
// per-tile programs, for 2, 4 and 8 layers so the cost per lowered step can
// be compared across sizes.
//
//   cmake --preset release && cmake --build --preset release --target mlp_bench
//   ./build/release/bench/mlp_bench
//
// `peak_rss_MiB` is the process's largest resident set so far, so the first
// benchmark (planning and lowering the largest stack comes first) measures
// what one plan plus lowering needs.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench_support.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/gemm/gemm_types.hpp"
#include "vorn/gemm/row_block.hpp"
#include "vorn/mlp/blocked_mlp.hpp"

namespace {

vorn::BlockedMlpConfig stack(std::uint16_t layers) {
  const auto row_block = vorn::choose_gemm_row_block(512, 64, 2048, 64, 1472);
  if (!row_block)
    std::abort();
  return vorn::BlockedMlpConfig{512,        2048, layers,  64,      64,
                                *row_block, 1472, 0xa0000, 0xe8000, vorn::GemmDataType::f32()};
}

// Planning plus lowering, the schedule handed over to the lowering as a
// caller that only wants the programs does.
void BM_PlanAndLowerMlp(benchmark::State& state) {
  const auto config = stack(static_cast<std::uint16_t>(state.range(0)));
  const auto topology = vorn::exchange::Topology::k720();
  std::size_t steps = 0;
  for (auto _ : state) {
    auto plan = vorn::plan_blocked_mlp(config);
    if (!plan) {
      state.SkipWithError(plan.error().display().c_str());
      return;
    }
    if (!vorn::bench::lower_and_count(state, std::move(plan->schedule), topology, steps))
      return;
  }
  state.counters["lowered_steps"] = static_cast<double>(steps);
  state.counters["steps/s"] =
      benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_MiB"] = vorn::bench::peak_rss_mib();
}

void BM_PlanMlp(benchmark::State& state) {
  const auto config = stack(static_cast<std::uint16_t>(state.range(0)));
  std::size_t phases = 0;
  std::size_t commands = 0;
  std::size_t transfers = 0;
  std::size_t allocations = 0;
  for (auto _ : state) {
    auto plan = vorn::plan_blocked_mlp(config);
    if (!plan) {
      state.SkipWithError(plan.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(plan);
    state.PauseTiming();
    phases = plan->schedule.phases.size();
    allocations = plan->schedule.allocations.size();
    commands = 0;
    transfers = 0;
    for (const auto& phase : plan->schedule.phases) {
      if (const auto* compute = phase.as_compute())
        commands += compute->commands.size();
      else
        transfers += phase.as_exchange()->transfers.size();
    }
    state.ResumeTiming();
  }
  state.counters["phases"] = static_cast<double>(phases);
  state.counters["commands"] = static_cast<double>(commands);
  state.counters["transfers"] = static_cast<double>(transfers);
  state.counters["allocations"] = static_cast<double>(allocations);
}

BENCHMARK(BM_PlanAndLowerMlp)->Arg(8)->Arg(4)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanMlp)->Arg(8)->Arg(4)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
