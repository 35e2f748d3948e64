// Cost of the exchange encoder's per-group operations on the k720 board.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "vorn/exchange/instruction_set.hpp"
#include "vorn/exchange/program.hpp"
#include "vorn/exchange/topology.hpp"

namespace {

using namespace vorn::exchange;

// Times building the k720 description alone; DoNotOptimize keeps the unused result from being
// discarded.
void BM_K720Topology(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Topology::k720());
  }
}
BENCHMARK(BM_K720Topology);

void BM_PointToPoint(benchmark::State& state) {
  const Topology k720 = Topology::k720();
  std::uint16_t sender = 0;
  for (auto _ : state) {
    // The receiver is 733 tiles past the sender and wraps modulo K720_TILE_COUNT (sender 0 pairs
    // with 733), so each iteration times a different pair.
    const auto receiver = static_cast<std::uint16_t>((sender + 733) % K720_TILE_COUNT);
    benchmark::DoNotOptimize(k720.point_to_point(sender, receiver, 1000));
    sender = static_cast<std::uint16_t>((sender + 1) % K720_TILE_COUNT);
  }
}
BENCHMARK(BM_PointToPoint);

// Multicast to n receivers spread over the board.
void BM_Multicast(benchmark::State& state) {
  const Topology k720 = Topology::k720();
  const auto n = static_cast<std::uint16_t>(state.range(0));
  std::vector<std::uint16_t> receivers;
  for (std::uint16_t i = 1; i <= n; ++i) {
    // Receivers are i * (K720_TILE_COUNT - 1) / n for i from 1 to n, so the last is always tile
    // K720_TILE_COUNT - 1; for n = 1 that tile is the only receiver.
    receivers.push_back(static_cast<std::uint16_t>(i * (K720_TILE_COUNT - 1) / n));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(k720.multicast(0, receivers, 1000, 0));
  }
  state.SetComplexityN(state.range(0));
}
// Multicasts to 1, 4, 16, 64, 256 and 1024 receivers; Complexity() fits the times against the n
// set above.
BENCHMARK(BM_Multicast)->RangeMultiplier(4)->Range(1, 1024)->Complexity();

// One tile program of n roles, each offset past the previous one.
void BM_ProgramBuilder(benchmark::State& state) {
  const Topology k720 = Topology::k720();
  const ExchangeRow row = k720.point_to_point(0, 1, 100).value().sender;
  const auto roles = static_cast<int>(state.range(0));
  for (auto _ : state) {
    PlanProgramBuilder builder;
    for (int i = 0; i < roles; ++i) {
      // Each role offsets a fresh copy of the row so shifts don't accumulate, starting one cycle
      // after the builder's latest event so the roles follow one another.
      ExchangeRow shifted = row;
      benchmark::DoNotOptimize(offset_plan(shifted, builder.event_cycles + 1));
      benchmark::DoNotOptimize(builder.append_scheduled_row(shifted));
    }
    benchmark::DoNotOptimize(std::move(builder).finish(builder.event_cycles + 10));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ProgramBuilder)->RangeMultiplier(4)->Range(1, 256)->Complexity();

}  // namespace
