// Compiling and lowering the default transformer-encoder layer for k720.
#include <benchmark/benchmark.h>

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

}  // namespace
