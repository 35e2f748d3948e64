// Compiling and lowering the default transformer-encoder layer for k720, and
// the host reference of the layer on `vornc encoder --checksum`'s input, from
// the default layer up to sequence 4096, width 1024, feed-forward 4096 and
// 16 heads (about 86 billion multiply-adds).
//
//   cmake --preset release && cmake --build --preset release --target encoder_bench
//   ./build/release/bench/encoder_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include <vorn/compiler.hpp>

namespace {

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
