// The ONNX importer on arbitrary bytes: damaged, truncated and rewritten
// models (the seeds are small encoder layers as exporters lay them out). The
// importer must answer with a stack or an error, never crash or read out of
// bounds; the same bytes must give the same answer twice (bit for bit: a
// model may hold NaN weights, which import as they are); an accepted stack
// must be consistent: one parameter set per layer, every matrix of the shape
// its configuration names.
#include <cstdint>
#include <span>

#include <vorn/importer/onnx.hpp>

#include "fuzz_input.hpp"

namespace {

using vorn::fuzz::require;

void check_shape(const vorn::emulator::HostMatrix& m, std::size_t rows, std::size_t columns) {
  require(m.rows == rows && m.columns == columns && m.values.size() == rows * columns,
          "an imported matrix has the shape its configuration names");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto first = vorn::import_onnx(bytes);
  const auto second = vorn::import_onnx(bytes);
  require(first.has_value() == second.has_value(),
          "importing the same bytes twice gives the same answer");
  if (!first) {
    require(first.error() == second.error(), "importing the same bytes twice gives one error");
    require(!first.error().display().empty(), "an import error has a message");
    return 0;
  }
  // Compared as renderings: a NaN weight never equals itself.
  require(vorn::debug_string(*first) == vorn::debug_string(*second),
          "importing the same bytes twice gives the same stack");
  const vorn::EncoderLayerConfig& c = first->config;
  require(first->layers >= 1 && first->parameters.size() == first->layers,
          "an imported stack has one parameter set per layer");
  const std::size_t h = c.hidden;
  const std::size_t f = c.feed_forward;
  require(c.heads >= 1 && h % c.heads == 0, "heads divide the hidden width");
  for (const auto& p : first->parameters) {
    check_shape(p.qkv_weights, h, 3 * h);
    check_shape(p.projection_weights, h, h);
    check_shape(p.up_weights, h, f);
    check_shape(p.down_weights, f, h);
    check_shape(p.qkv_bias, 1, 3 * h);
    check_shape(p.projection_bias, 1, h);
    check_shape(p.up_bias, 1, f);
    check_shape(p.down_bias, 1, h);
    check_shape(p.norm1, 2, h);
    check_shape(p.norm2, 2, h);
  }
  return 0;
}
