// The transformer encoder for k720: the default layer compiled from its graph
// and lowered; encoder layers planned from the operator planners (the base
// size: sequence 128, hidden 768, 12 heads, feed-forward 3072, biases, on
// 1,472 tiles), planned alone and planned and lowered, as one layer and as
// stacks of 2, 4 and 12, so the cost per lowered step can be compared across
// depths; and the host reference on `vornc encoder --checksum`'s input, from
// the default layer up to sequence 4096, width 1024, feed-forward 4096 and
// 16 heads (about 86 billion multiply-adds).
//
//   cmake --preset release && cmake --build --preset release --target encoder_bench
//   ./build/release/bench/encoder_bench
//
// Counters: `lowered_steps` (every tile's steps), `steps_per_s`,
// `peak_sram_bytes` (the largest of the plan's per-tile peaks) and
// `peak_rss_MiB` (the process's largest resident set so far; the 12-layer
// stack comes first, so it measures one plan plus lowering of it).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include <vorn/compile/compile.hpp>
#include <vorn/compile/options.hpp>
#include <vorn/encoder/encoder_layer.hpp>
#include <vorn/exchange/topology.hpp>
#include <vorn/graph/encoder.hpp>
#include <vorn/lowering/tile_programs.hpp>

#include "bench_support.hpp"

namespace {

vorn::EncoderLayerConfig base() {
  vorn::EncoderLayerConfig c;
  c.sequence = 128;
  c.hidden = 768;
  c.heads = 12;
  c.feed_forward = 3072;
  c.tile_count = 1472;
  c.biases = true;
  return c;
}

void BM_PlanAndLowerEncoderStack(benchmark::State& state) {
  const auto layers = static_cast<std::uint16_t>(state.range(0));
  const auto topology = vorn::exchange::Topology::k720();
  std::size_t steps = 0;
  std::uint32_t peak = 0;
  for (auto _ : state) {
    auto plan = vorn::plan_encoder_stack(base(), layers);
    if (!plan) {
      state.SkipWithError(plan.error().display().c_str());
      return;
    }
    state.PauseTiming();
    peak = 0;
    for (const auto& [tile, bytes] : plan->peak_sram)
      peak = std::max(peak, bytes);
    state.ResumeTiming();
    if (!vorn::bench::lower_and_count(state, std::move(plan->schedule), topology, steps))
      return;
  }
  state.counters["lowered_steps"] = static_cast<double>(steps);
  state.counters["steps_per_s"] =
      benchmark::Counter(static_cast<double>(steps) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["peak_sram_bytes"] = peak;
  state.counters["peak_rss_MiB"] = vorn::bench::peak_rss_mib();
}
BENCHMARK(BM_PlanAndLowerEncoderStack)
    ->Arg(12)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_PlanEncoderStack(benchmark::State& state) {
  const auto layers = static_cast<std::uint16_t>(state.range(0));
  for (auto _ : state) {
    auto plan = vorn::plan_encoder_stack(base(), layers);
    if (!plan) {
      state.SkipWithError(plan.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PlanEncoderStack)->Arg(1)->Arg(12)->Unit(benchmark::kMillisecond);

void BM_CompileEncoder(benchmark::State& state) {
  const auto graph = *vorn::encoder_graph(vorn::EncoderConfig{});
  for (auto _ : state) {
    auto schedule = vorn::compile(graph, vorn::CompilerOptions{});
    benchmark::DoNotOptimize(schedule);
  }
}
BENCHMARK(BM_CompileEncoder)->Unit(benchmark::kMicrosecond);

void BM_CompileAndLowerEncoder(benchmark::State& state) {
  const auto graph = *vorn::encoder_graph(vorn::EncoderConfig{});
  const auto topology = vorn::exchange::Topology::k720();
  for (auto _ : state) {
    auto schedule = vorn::compile(graph, vorn::CompilerOptions{});
    auto programs = vorn::lower_tile_programs(*schedule, topology);
    benchmark::DoNotOptimize(programs);
  }
}
BENCHMARK(BM_CompileAndLowerEncoder)->Unit(benchmark::kMicrosecond);

// Arguments: sequence, hidden, feed-forward, heads.
void BM_EncoderReference(benchmark::State& state) {
  const vorn::EncoderConfig config{
      static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)),
      static_cast<std::size_t>(state.range(3)), static_cast<std::size_t>(state.range(2))};
  std::vector<float> input(config.sequence * config.hidden);
  for (std::size_t i = 0; i < input.size(); ++i)
    input[i] = (static_cast<float>(i % 19) - 9.0f) / 16.0f;
  const auto weights = vorn::EncoderWeights::deterministic(config);
  for (auto _ : state) {
    auto output = vorn::encoder_reference(config, input, weights);
    if (!output)
      std::abort();
    benchmark::DoNotOptimize(output);
  }
  // Multiply-adds: the four projections, scores and context, the two
  // feed-forward products.
  const double s = static_cast<double>(config.sequence);
  const double h = static_cast<double>(config.hidden);
  const double f = static_cast<double>(config.feed_forward);
  state.counters["multiply_adds/s"] = benchmark::Counter(
      4 * s * h * h + 2 * s * s * h + 2 * s * h * f, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EncoderReference)
    ->Args({32, 64, 256, 4})
    ->Args({1024, 512, 2048, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EncoderReference)
    ->Args({4096, 1024, 4096, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
