// Blocked multi-head attention on the 1,472 tiles of a k720 board: planning
// alone, and planning with the lowering to per-tile programs. Sizes: sequence
// 2048 at widths 1024 and 2048 (16 heads), and the encoder-sized examples.
// Counters: phases, tasks, lowered steps (with steps per second, to compare
// with the GEMM's time per step), and the largest per-tile peak of packed
// bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>

#include "bench_support.hpp"
#include "vorn/attention/flash_attention.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/lowering/tile_programs.hpp"

namespace vorn {

namespace {

constexpr std::uint16_t kTiles = 1472;

// Arguments: batch, query rows (0 = sequence), sequence, hidden, heads,
// query block (0 = automatic), key block (0 = automatic).
FlashAttentionConfig attention_config(const benchmark::State& state) {
  auto arg = [&](int i) { return static_cast<std::uint16_t>(state.range(i)); };
  return FlashAttentionConfig{arg(0), arg(1), arg(2), arg(3),  arg(4),
                              arg(5), arg(6), kTiles, 0xa0000, 0xe8000};
}

void count_plan(benchmark::State& state, const FlashAttentionPlan& plan) {
  std::uint32_t peak = 0;
  for (const auto& [tile, bytes] : plan.schedule.peak_sram)
    peak = std::max(peak, bytes);
  state.counters["phases"] = static_cast<double>(plan.schedule.phases.size());
  state.counters["tasks"] = static_cast<double>(plan.tasks.size());
  state.counters["key_blocks"] = static_cast<double>(plan.key_values.size());
  state.counters["peak_bytes"] = static_cast<double>(peak);
}

void Plan(benchmark::State& state) {
  const FlashAttentionConfig config = attention_config(state);
  for (auto _ : state) {
    auto plan = plan_flash_attention(config);
    if (!plan) {
      state.SkipWithError(plan.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(plan);
    state.PauseTiming();
    count_plan(state, *plan);
    state.ResumeTiming();
  }
}

void PlanAndLower(benchmark::State& state) {
  const FlashAttentionConfig config = attention_config(state);
  const auto topology = exchange::Topology::k720();
  std::size_t steps = 0;
  for (auto _ : state) {
    auto plan = plan_flash_attention(config);
    if (!plan) {
      state.SkipWithError(plan.error().display().c_str());
      return;
    }
    state.PauseTiming();
    count_plan(state, *plan);
    state.ResumeTiming();
    if (!vorn::bench::lower_and_count(state, std::move(plan->schedule), topology, steps))
      return;
  }
  state.counters["lowered_steps"] = static_cast<double>(steps);
  state.counters["steps/s"] =
      benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsIterationInvariantRate);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"batch", "queries", "sequence", "hidden", "heads", "qblock", "kblock"});
  b->Args({1, 0, 2048, 1024, 16, 0, 0});    // 23-row query blocks, 1,440 tasks
  b->Args({1, 0, 2048, 2048, 16, 0, 0});    // head dimension 128: 64-row key blocks
  b->Args({8, 0, 256, 1024, 16, 0, 0});     // 24-row query blocks, 1,408 tasks
  b->Args({1, 0, 1024, 1152, 16, 0, 0});    // 12-row query blocks, 96-row key blocks
  b->Args({1, 12, 729, 1152, 16, 12, 13});  // one task per head, striped key blocks
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(Plan)->Apply(sizes);
BENCHMARK(PlanAndLower)->Apply(sizes);

}  // namespace
}  // namespace vorn
