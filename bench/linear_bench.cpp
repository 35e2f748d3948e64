// A fully connected layer on the 1,472 tiles of a k720 board: FP16 input
// blocks already spread over the tiles, the GEMM appended to them, the bias
// add, and the lowering of the whole schedule to per-tile programs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "vorn/exchange/topology.hpp"
#include "vorn/gemm/appended_gemm.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/memory/policy.hpp"

namespace vorn {
namespace {

constexpr std::uint16_t kTiles = 1472;

BlockedGemmConfig layer_config(std::uint16_t side) {
  return BlockedGemmConfig{side, side,   side,    64,      32,
                           45,   kTiles, 0xa0000, 0xe8000, GemmDataType::f16()};
}

struct Input {
  Schedule schedule;
  std::vector<BlockPlacement> blocks;
};

// One resident input block per left block, half the board away from it.
Input distributed_input(const BlockedGemmConfig& config) {
  Input out;
  out.schedule.tile_count = config.tile_count;
  const MemoryArena arena{config.data_base, config.data_limit};
  const auto plan =
      plan_appended_blocked_gemm_with_memory_policy(out.schedule, config, {{arena}, {arena}});
  if (!plan)
    return out;
  std::vector<std::uint32_t> cursors(config.tile_count, VORN21_ORDINARY_LOW_MEMORY_BASE);
  for (std::size_t i = 0; i < plan->left.size(); ++i) {
    BlockPlacement block = plan->left[i];
    block.tensor = TensorId{i};
    block.tile = static_cast<std::uint16_t>((block.tile + kTiles / 2) % kTiles);
    block.address = cursors[block.tile];
    const std::uint32_t size = std::uint32_t{block.rows} * block.columns * 2;
    cursors[block.tile] += size;
    out.schedule.allocations.push_back(Allocation{block.tensor, block.tile, block.address, size, 0,
                                                  LIVE_TO_END, AllocationKind::home()});
    out.blocks.push_back(block);
  }
  return out;
}

// The GEMM and its bias appended to the input's schedule; false on failure.
bool append_layer(Schedule& schedule, const Input& input, const BlockedGemmConfig& config) {
  auto gemm = append_blocked_gemm_f16_with_a16_blocks(schedule, input.blocks, config);
  return gemm && append_bias_f16_c16(schedule, gemm->output, config.data_base, config.data_limit)
                     .has_value();
}

void PlanAppendAndBias(benchmark::State& state) {
  const BlockedGemmConfig config = layer_config(static_cast<std::uint16_t>(state.range(0)));
  const Input input = distributed_input(config);
  for (auto _ : state) {
    Schedule schedule = input.schedule;
    if (!append_layer(schedule, input, config)) {
      state.SkipWithError("the append failed");
      break;
    }
    benchmark::DoNotOptimize(schedule);
  }
}
BENCHMARK(PlanAppendAndBias)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

void PlanAppendBiasAndLower(benchmark::State& state) {
  const BlockedGemmConfig config = layer_config(static_cast<std::uint16_t>(state.range(0)));
  const Input input = distributed_input(config);
  const auto topology = exchange::Topology::k720();
  for (auto _ : state) {
    Schedule schedule = input.schedule;
    if (!append_layer(schedule, input, config)) {
      state.SkipWithError("the append failed");
      break;
    }
    auto programs = lower_tile_programs(std::move(schedule), topology);
    benchmark::DoNotOptimize(programs);
  }
}
BENCHMARK(PlanAppendBiasAndLower)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn
