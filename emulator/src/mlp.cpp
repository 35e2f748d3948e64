/*
 * Runs a blocked MLP plan on emulated tiles and checks the output two ways. emulate_mlp draws a
 * seeded input and one width x width weight matrix per layer, writes them with write_blocks, runs
 * the tile programs, and reads the output blocks. In double precision, host_layer carries a
 * per-element error bound through each layer's product and GeLU. model_layer repeats the tiles'
 * float arithmetic block by block. The report compares every output element against both results.
 */
#include "vorn/emulator/mlp.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "error_bounds.hpp"
#include "host_loops.hpp"
#include "vorn/emulator/gemm.hpp"
#include "vorn/emulator/number_formats.hpp"
#include "vorn/emulator/rowwise_kernels.hpp"

namespace vorn::emulator {
namespace {

constexpr double GELU_EVALUATION = 0x1p-21;  // float evaluation, relative to |input|

// The GeLU's tanh form in double precision with the kernel's float constants.
double reference_gelu(double x) {
  // The float literals are widened to double, so the constants keep their float rounding while the
  // rest of the arithmetic is double.
  const double inner =
      static_cast<double>(0.7978846f) * (x + static_cast<double>(0.044715f) * x * x * x);
  return 0.5 * x * (1.0 + std::tanh(inner));
}

// With rows set it returns the furthest row end. Otherwise it returns the furthest column end.
std::size_t covered(std::span<const BlockPlacement> blocks, bool rows) {
  std::size_t end = 0;
  for (const BlockPlacement& b : blocks) {
    end = std::max<std::size_t>(
        end, rows ? std::size_t{b.row_start} + b.rows : std::size_t{b.column_start} + b.columns);
  }
  return end;
}

// One activation of the host MLP and the bound on each element's error.
struct Activation {
  // The host result for each element, row-major batch x width.
  std::vector<double> values;
  // An absolute error bound for the matching element of values.
  std::vector<double> bounds;
};

// One layer of the host MLP: the product with `weights` and the GeLU, with
// the propagated error bounds. Every output's three sums run over k in
// increasing order.
Activation host_layer(const Activation& x, const HostMatrix& weights, std::size_t batch,
                      std::size_t width, double product_bound, double product_absolute, bool f16) {
  // y accumulates a*w, propagated accumulates the inherited bound times |w|, and scale accumulates
  // (|a| + bound) times |w|. The relative product bound is later applied to scale.
  std::vector<double> y(batch * width, 0.0);
  std::vector<double> propagated(batch * width, 0.0);
  std::vector<double> scale(batch * width, 0.0);
  host_loops::for_each_term(batch, width, width,
                            [&](std::size_t i, std::size_t k, std::size_t first, std::size_t last) {
                              const double a = x.values[i * width + k];
                              const double b = x.bounds[i * width + k];
                              const double a_and_b = std::fabs(a) + b;
                              const float* w = weights.values.data() + k * width;
                              double* y_row = y.data() + i * width;
                              double* propagated_row = propagated.data() + i * width;
                              double* scale_row = scale.data() + i * width;
                              for (std::size_t j = first; j < last; ++j) {
                                const double magnitude = std::fabs(static_cast<double>(w[j]));
                                y_row[j] += a * w[j];
                                propagated_row[j] += b * magnitude;
                                scale_row[j] += a_and_b * magnitude;
                              }
                            });
  Activation out{std::vector<double>(batch * width), std::vector<double>(batch * width)};
  for (std::size_t at = 0; at < batch * width; ++at) {
    // Inherited error, plus the GEMM's relative bound on the magnitude sum, plus a fixed absolute
    // term. For example, with propagated 0, scale 2, bound 2^-10 and absolute 0, this gives 2^-9.
    const double product_error = propagated[at] + product_bound * scale[at] + product_absolute;
    const double input = std::fabs(y[at]) + product_error;
    // The first term carries the input error through the GeLU's slope. The second term covers
    // evaluating the GeLU in float on an input of up to this size.
    double bound = GELU_SLOPE * product_error + GELU_EVALUATION * input;
    if (f16)
      bound += FP16_ROUNDING * input * (1.0 + GELU_EVALUATION) + FP16_HALF_SUBNORMAL;
    out.values[at] = reference_gelu(y[at]);
    out.bounds[at] = bound;
  }
  return out;
}

float rounded16(float value) {
  return f16_to_float(f16_from_float(value));
}

// One layer as the tiles compute it (mlp.hpp): `x` and `weights` hold the
// values as stored; `inner_block` is the depth of one GEMM block.
std::vector<float> model_layer(const std::vector<float>& x, const HostMatrix& weights,
                               std::size_t batch, std::size_t width, std::size_t inner_block,
                               bool f16) {
  // sums holds one block's float partial products, and accumulator holds the running result across
  // blocks.
  std::vector<float> sums(batch * width, 0.0f);
  std::vector<float> accumulator(batch * width, 0.0f);
  // In FP32 the accumulator carries the float sum from block to block, so
  // one pass over every k is the same sum.
  const std::size_t depth = f16 ? inner_block : width;
  for (std::size_t first_k = 0; first_k < width; first_k += depth) {
    // The last block may be short: width 100 with inner_block 32 runs blocks of 32, 32, 32 and 4.
    const std::size_t block = std::min(depth, width - first_k);
    std::ranges::fill(sums, 0.0f);
    host_loops::for_each_term(
        batch, block, width,
        [&](std::size_t i, std::size_t k, std::size_t first, std::size_t last) {
          const float a = x[i * width + first_k + k];
          const float* w = weights.values.data() + (first_k + k) * width;
          float* row = sums.data() + i * width;
          for (std::size_t j = first; j < last; ++j)
            row[j] += a * w[j];
        });
    for (std::size_t at = 0; at < sums.size(); ++at) {
      if (!f16)
        accumulator[at] = sums[at];
      else
        accumulator[at] = rounded16(first_k == 0 ? sums[at] : accumulator[at] + sums[at]);
    }
  }
  for (float& v : accumulator)
    v = f16 ? rounded16(gelu_kernel_value(v)) : gelu_kernel_value(v);
  return accumulator;
}

}  // namespace

void render_debug(std::string& out, const MlpEmulationReport& report) {
  DebugRecord(out, "MlpEmulationReport")
      .field("extents", report.extents)
      .field("check", report.check)
      .field("model", report.model)
      .field("run", report.run);
}

void render_debug(std::string& out, const MlpExtents& extents) {
  DebugRecord(out, "MlpExtents")
      .field("batch", extents.batch)
      .field("width", extents.width)
      .field("layers", extents.layers);
}

float mlp_weight_scale(std::size_t width) {
  // half_log is floor(log2 width) / 2, and the scale is 2^(1 - half_log). Width 256 gives half_log
  // 4 and a scale of 0.125. Width 0 gives 2.
  const int half_log = width == 0 ? 0 : static_cast<int>(std::bit_width(width) - 1) / 2;
  return std::ldexp(1.0f, 1 - half_log);
}

EmulationResult<MlpEmulationReport> emulate_mlp(const BlockedMlpPlan& plan,
                                                std::span<const LoweredTileProgram> programs,
                                                const GemmDataType& type, std::uint64_t seed,
                                                const RunOptions& run_options) {
  // Rejects plans with no input blocks, no layers, or any layer without weight blocks.
  if (plan.input.empty() || plan.weights.empty() ||
      std::ranges::any_of(plan.weights, [](const auto& w) { return w.empty(); }))
    return std::unexpected(EmulationError::matrix("the MLP plan has no input or weight blocks"));
  // Batch and width both come from the input blocks' extent. Every weight matrix is then width x
  // width, so each layer's activation stays batch x width.
  const std::size_t batch = covered(plan.input, true);
  const std::size_t width = covered(plan.input, false);

  // One generator draws the input first and then each layer's weights in order, so a given seed
  // reproduces every matrix.
  std::mt19937_64 random(seed);
  const HostMatrix input = HostMatrix::random(batch, width, random);
  std::vector<HostMatrix> weights;
  weights.reserve(plan.weights.size());
  const float weight_scale = mlp_weight_scale(width);
  for (std::size_t layer = 0; layer < plan.weights.size(); ++layer) {
    HostMatrix w = HostMatrix::random(width, width, random);
    for (float& v : w.values)
      v *= weight_scale;
    weights.push_back(std::move(w));
  }

  Machine machine = Machine::with_tiles(plan.schedule.tile_count);
  const ElementEncoding activations = ElementEncoding::activations(type);
  // The labels appear in write errors: input as "left", weights as "right".
  VORN_TRY(write_blocks(machine, plan.input, activations, input, "left"));
  for (std::size_t layer = 0; layer < weights.size(); ++layer) {
    VORN_TRY(write_blocks(machine, plan.weights[layer], ElementEncoding::weights(type),
                          weights[layer], "right"));
  }
  VORN_ASSIGN_OR_RETURN(const RunSummary run,
                        run_tile_programs(machine, programs, exchange::Topology::k720(),
                                          PhaseObserver{}, run_options));
  VORN_ASSIGN_OR_RETURN(const HostMatrix output,
                        read_blocks(machine, plan.output, activations, "output"));
  // The output blocks must cover exactly the activation shape before any element is compared.
  if (output.rows != batch || output.columns != width) {
    return std::unexpected(EmulationError::matrix(
        fmt::format("output blocks cover {} x {}, the activations are {} x {}", output.rows,
                    output.columns, batch, width)));
  }

  // Every type other than F32 is checked with FP16 storage and rounding.
  const bool f16 = type.as<GemmDataType::F32>() == nullptr;
  // The depth of one GEMM block is taken from the first input block's column count.
  const std::size_t inner_block = plan.input.front().columns;
  const double product_bound = gemm_relative_error_bound(type, width, inner_block);
  // One FP16 half-subnormal term per inner block: width 256 with inner_block 64 gives 4 of them.
  // The max guards against division by zero.
  const double product_absolute =
      f16 ? FP16_HALF_SUBNORMAL * static_cast<double>(width / std::max<std::size_t>(inner_block, 1))
          : 0.0;
  const HostMatrix stored = stored_left(input, type);
  // Both host models start from the input as stored for this type, and the host bound starts at
  // zero.
  Activation x{std::vector<double>(stored.values.begin(), stored.values.end()),
               std::vector<double>(stored.values.size(), 0.0)};
  std::vector<float> model = stored.values;
  for (const HostMatrix& w : weights) {
    const HostMatrix stored_weights = stored_right(w, type);
    x = host_layer(x, stored_weights, batch, width, product_bound, product_absolute, f16);
    model = model_layer(model, stored_weights, batch, width, inner_block, f16);
  }

  MlpEmulationReport report{{batch, width, weights.size()}, {}, {}, run};
  for (std::size_t i = 0; i < output.values.size(); ++i) {
    // Output values are row-major, so element i sits at row i / columns and column i % columns.
    const OutputPosition position{i / output.columns, i % output.columns};
    report.check.add(output.values[i], BoundedValue{x.values[i], x.bounds[i]}, position);
    // The model comparison uses a bound of zero.
    report.model.add(output.values[i], BoundedValue{model[i], 0.0}, position);
  }
  return report;
}

}  // namespace vorn::emulator
