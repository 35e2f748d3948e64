// Program images of the FP32 blocked product on the whole board: encoding the
// lowered programs (tensors included) into the file's bytes and decoding them
// back. Reports the image's bytes, its bytes per lowered step and steps per
// second; the JSON document of the same programs is the size to compare with
// (`vornc gemm --json`).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_support.hpp"
#include "vorn/emulator/image.hpp"
#include "vorn/emulator/layout.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/gemm/blocked_gemm.hpp"
#include "vorn/gemm/gemm_types.hpp"
#include "vorn/gemm/row_block.hpp"
#include "vorn/lowering/tile_programs.hpp"

namespace {

namespace em = vorn::emulator;

// The product N x N x N in FP32 on 1,472 tiles, lowered, with its three
// matrices as the image's tensors.
em::ProgramImage product_image(std::uint16_t n) {
  const auto type = vorn::GemmDataType::f32();
  const auto row_block = vorn::choose_gemm_row_block_for(n, 32, n, 64, 1472, type);
  if (!row_block)
    return {};
  auto plan = vorn::plan_blocked_gemm(
      vorn::BlockedGemmConfig{n, n, n, 64, 32, *row_block, 1472, 0xa0000, 0xe8000, type});
  if (!plan)
    return {};
  const auto topology = vorn::exchange::Topology::k720();
  auto programs = vorn::lower_tile_programs(std::move(plan->schedule), topology);
  if (!programs)
    return {};
  const auto f32 = em::ElementEncoding::f32();
  return em::ProgramImage{
      topology,
      {em::ImageTensor{"left", em::ImageTensorRole::Input, f32, plan->left, std::nullopt},
       em::ImageTensor{"right", em::ImageTensorRole::Input, f32, plan->right, std::nullopt},
       em::ImageTensor{"output", em::ImageTensorRole::Output, f32, plan->output, std::nullopt}},
      std::move(*programs)};
}

void report(benchmark::State& state, const em::ProgramImage& image, std::size_t bytes) {
  const std::size_t steps = vorn::bench::lowered_steps(image.programs);
  state.counters["lowered_steps"] = static_cast<double>(steps);
  state.counters["steps/s"] =
      benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["image_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["image_bytes/step"] = static_cast<double>(bytes) / static_cast<double>(steps);
}

void BM_EncodeProgramImage(benchmark::State& state) {
  const em::ProgramImage image = product_image(static_cast<std::uint16_t>(state.range(0)));
  if (image.programs.empty()) {
    state.SkipWithError("the product did not plan and lower");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = em::encode_image(image);
    if (!encoded) {
      state.SkipWithError(encoded.error().display().c_str());
      return;
    }
    bytes = encoded->size();
    benchmark::DoNotOptimize(encoded);
  }
  report(state, image, bytes);
}

void BM_DecodeProgramImage(benchmark::State& state) {
  const em::ProgramImage image = product_image(static_cast<std::uint16_t>(state.range(0)));
  const auto encoded = em::encode_image(image);
  if (image.programs.empty() || !encoded) {
    state.SkipWithError("the product did not plan, lower and encode");
    return;
  }
  for (auto _ : state) {
    auto decoded = em::decode_image(*encoded);
    if (!decoded) {
      state.SkipWithError(decoded.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(decoded);
  }
  report(state, image, encoded->size());
}

BENCHMARK(BM_EncodeProgramImage)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeProgramImage)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
