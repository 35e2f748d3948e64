// Cost of lowering exchange phases on the k720 board.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "vorn/common/ids.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/lowering/exchange_lowering.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/schedule/schedule.hpp"

namespace {

using namespace vorn;

constexpr std::uint16_t TILES = exchange::K720_TILE_COUNT;

// One exchange phase of `bytes`-sized transfers, tensor i from source[i] to
// destination[i]: a home of the tensor on its source and a staging buffer of
// the phase on its destination.
Schedule one_phase(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& pairs,
                   std::uint32_t bytes) {
  Schedule s;
  s.tile_count = TILES;
  std::vector<Transfer> transfers;
  std::vector<std::uint32_t> window(TILES, 0x50000);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto [source, destination] = pairs[i];
    transfers.push_back(Transfer{source, destination, TensorId{i}, bytes});
    s.allocations.push_back(
        Allocation{TensorId{i}, source, 0x62000, bytes, 0, LIVE_TO_END, AllocationKind::home()});
    s.allocations.push_back(Allocation{TensorId{i}, destination, window[destination], bytes, 0, 1,
                                       AllocationKind::exchange_staging(0)});
    window[destination] += 16;
  }
  s.phases.push_back(Phase::exchange(std::move(transfers)));
  return s;
}

// Times `lower` (lower_exchanges or lower_tile_programs) on `s`.
template <class Lower>
void run(benchmark::State& state, const Schedule& s, Lower lower) {
  const exchange::Topology k720 = exchange::Topology::k720();
  for (auto _ : state) {
    auto lowered = lower(s, k720);
    if (!lowered) {
      state.SkipWithError(lowered.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(lowered);
  }
  state.counters["transfers"] = static_cast<double>(s.phases[0].as_exchange()->transfers.size());
}

void run(benchmark::State& state, const Schedule& s) {
  run(state, s,
      [](const Schedule& sch, const exchange::Topology& t) { return lower_exchanges(sch, t); });
}

// Every tile sends one word to its neighbour, i -> i + 1 around the board.
Schedule ring() {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs;
  for (std::uint16_t i = 0; i < TILES; ++i)
    pairs.emplace_back(i, static_cast<std::uint16_t>((i + 1) % TILES));
  return one_phase(pairs, 4);
}

// 736 disjoint one-word transfers 2i -> 2i + 1: no conflicts, one slot.
void BM_LowerDisjointPairs(benchmark::State& state) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs;
  for (std::uint16_t i = 0; i < TILES / 2; ++i)
    pairs.emplace_back(static_cast<std::uint16_t>(2 * i), static_cast<std::uint16_t>(2 * i + 1));
  run(state, one_phase(pairs, 4));
}
BENCHMARK(BM_LowerDisjointPairs)->Unit(benchmark::kMillisecond);

// A ring of 1,472 conflicting groups: two slots.
void BM_LowerRing(benchmark::State& state) {
  run(state, ring());
}
BENCHMARK(BM_LowerRing)->Unit(benchmark::kMillisecond);

// Tiles 1 .. n each send one word to tile 0: n groups that all conflict, the
// colouring's worst case (n colours, one slot per group).
void BM_LowerGather(benchmark::State& state) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs;
  const auto senders = static_cast<std::uint16_t>(state.range(0));
  for (std::uint16_t i = 1; i <= senders; ++i)
    pairs.emplace_back(i, 0);
  run(state, one_phase(pairs, 4));
}
BENCHMARK(BM_LowerGather)->Arg(64)->Arg(256)->Arg(1471)->Unit(benchmark::kMillisecond);

// The ring lowered into per-tile programs.
void BM_LowerRingTilePrograms(benchmark::State& state) {
  run(state, ring(),
      [](const Schedule& sch, const exchange::Topology& t) { return lower_tile_programs(sch, t); });
}
BENCHMARK(BM_LowerRingTilePrograms)->Unit(benchmark::kMillisecond);

}  // namespace
