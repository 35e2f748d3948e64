// The ONNX importer on BERT-base-sized encoders (sequence 128, hidden 768,
// 12 heads, feed-forward 3072, post-norm with biases and the erf GeLU, as
// exported): decoding the model and recognising its layers, per depth.
// Reports the model's bytes per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <vorn/importer/onnx.hpp>

#include "onnx_builder.hpp"

namespace {

std::vector<std::uint8_t> base_model(std::uint16_t layers) {
  vorn::testing::OnnxBuild b;
  b.sequence = 128;
  b.hidden = 768;
  b.heads = 12;
  b.feed_forward = 3072;
  b.layers = layers;
  b.post_norm = true;
  return vorn::testing::OnnxModelBuilder(b).bytes();
}

void BM_ImportOnnxEncoder(benchmark::State& state) {
  const auto bytes = base_model(static_cast<std::uint16_t>(state.range(0)));
  for (auto _ : state) {
    auto imported = vorn::import_onnx(bytes);
    if (!imported) {
      state.SkipWithError(imported.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(imported->parameters.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["model_MB"] = static_cast<double>(bytes.size()) / 1e6;
}
BENCHMARK(BM_ImportOnnxEncoder)->Arg(1)->Arg(12)->Unit(benchmark::kMillisecond);

}  // namespace
