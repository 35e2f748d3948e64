// Planning time of the row-wise operators at board size: the layer norm of
// 729 × 1152 over 1,472 tiles (one row per shard, the pair sent to 1,471
// tiles), a residual add of two such shardings, one shifted by a tile so every
// source is staged, the GeLU transition after a blocked FP16 GEMM, and the
// whole feed-forward chain.
//
//   cmake --preset release && cmake --build --preset release --target rowwise_bench
//   ./build/release/bench/rowwise_bench
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdlib>
#include <vector>

#include "vorn/common/ids.hpp"
#include "vorn/gemm/blocked_gemm.hpp"
#include "vorn/gemm/gelu_transition.hpp"
#include "vorn/gemm/gemm_types.hpp"
#include "vorn/gemm/row_block.hpp"
#include "vorn/mlp/feed_forward.hpp"
#include "vorn/rowwise/layer_norm.hpp"
#include "vorn/rowwise/residual_add.hpp"
#include "vorn/rowwise/row_shards.hpp"
#include "vorn/schedule/schedule.hpp"

namespace {

constexpr std::uint16_t TILES = 1472;

vorn::AffineLayerNormConfig norm_config(std::uint16_t rows, std::uint16_t row_block) {
  return vorn::AffineLayerNormConfig{
      rows, 1152, row_block, TILES, 0xa0000, 0xe8000, std::bit_cast<std::uint32_t>(1e-5f)};
}

void BM_PlanLayerNorm(benchmark::State& state) {
  const auto config = norm_config(729, static_cast<std::uint16_t>(state.range(0)));
  std::size_t transfers = 0;
  for (auto _ : state) {
    auto plan = vorn::plan_affine_layer_norm_f16(config);
    if (!plan) {
      state.SkipWithError(plan.error().display().c_str());
      return;
    }
    transfers = plan->schedule.phases[0].as_exchange()->transfers.size();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["transfers"] = static_cast<double>(transfers);
}
BENCHMARK(BM_PlanLayerNorm)->Arg(1)->Arg(12)->Unit(benchmark::kMicrosecond);

void BM_ResidualAdd(benchmark::State& state) {
  auto plan = vorn::plan_affine_layer_norm_f16(norm_config(729, 1));
  if (!plan)
    std::abort();
  std::vector<vorn::RowShardPlacement> source = plan->input;
  for (auto& shard : source)
    shard.tile = static_cast<std::uint16_t>((shard.tile + 1) % TILES);
  // The shifted copies only need to exist as homes for the add to stage them.
  for (const auto& shard : source) {
    plan->schedule.allocations.push_back(
        vorn::Allocation{vorn::TensorId{shard.tensor.value + 10000}, shard.tile, 0xc0000,
                         static_cast<std::uint32_t>(vorn::row_shard_bytes(shard)), 0,
                         vorn::LIVE_TO_END, vorn::AllocationKind::home()});
  }
  for (auto& shard : source)
    shard.tensor.value += 10000;
  for (auto _ : state) {
    vorn::Schedule schedule = plan->schedule;
    auto result = vorn::append_add_f16_row_shards_in_place(schedule, plan->output, source);
    if (!result) {
      state.SkipWithError(result.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(schedule);
  }
}
BENCHMARK(BM_ResidualAdd)->Unit(benchmark::kMicrosecond);

void BM_GeluAfterGemm(benchmark::State& state) {
  const auto row_block =
      vorn::choose_gemm_row_block_for(1024, 64, 4096, 64, TILES, vorn::GemmDataType::f16());
  if (!row_block)
    std::abort();
  auto plan = vorn::plan_blocked_gemm(vorn::BlockedGemmConfig{
      1024, 1024, 4096, 64, 64, *row_block, TILES, 0xa0000, 0xe8000, vorn::GemmDataType::f16()});
  if (!plan)
    std::abort();
  for (auto _ : state) {
    vorn::Schedule schedule = plan->schedule;
    auto result = vorn::append_c16_to_a16_blocks_gelu_f16(schedule, plan->output, 0xa0000, 0xe8000);
    if (!result) {
      state.SkipWithError(result.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(schedule);
  }
  state.counters["blocks"] = static_cast<double>(plan->output.size());
}
BENCHMARK(BM_GeluAfterGemm)->Unit(benchmark::kMillisecond);

void BM_PlanFeedForward(benchmark::State& state) {
  const vorn::FeedForwardConfig config{
      static_cast<std::uint16_t>(state.range(0)), 1024, 4096, TILES, 0xa0000, 0xe8000};
  std::size_t phases = 0;
  for (auto _ : state) {
    auto plan = vorn::plan_feed_forward_f16(config);
    if (!plan) {
      state.SkipWithError(plan.error().display().c_str());
      return;
    }
    phases = plan->schedule.phases.size();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["phases"] = static_cast<double>(phases);
}
BENCHMARK(BM_PlanFeedForward)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace
