/*
 * Checks emulated row-wise layers against double-precision host references that carry error
 * bounds. emulate_layer_norm writes random FP16-stored input and one affine pair per stage, runs
 * the tile programs, compares each stage's device output row by row with layer_norm_reference,
 * then makes that output the next stage's input. emulate_feed_forward builds the chain's two GEMM
 * plans, writes random input, weights and biases, runs the programs, and recomputes the chain in
 * double from the stored values. Each feed-forward output is bounded by the second product's own
 * error plus the first product's and GeLU's error carried through the second weights.
 */
#include "vorn/emulator/rowwise.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "error_bounds.hpp"
#include "host_loops.hpp"
#include "vorn/emulator/number_formats.hpp"

namespace vorn::emulator {
namespace {

// A float error before the final FP16 rounding, turned into the bound of the
// rounded value.
double rounded_bound(double float_error, double exact) {
  // The float error can grow by one FP16 rounding, that rounding adds a relative term on the exact
  // value, and FP16_HALF_SUBNORMAL adds an absolute floor for results in the subnormal range,
  // where a relative bound alone would fail.
  return (1.0 + FP16_ROUNDING) * float_error + FP16_ROUNDING * std::fabs(exact) +
         FP16_HALF_SUBNORMAL;
}

// Uses the same tanh form and constants as gelu_kernel_value, so the kernel differs from this
// reference only by float evaluation and rounding.
double gelu_double(double x) {
  return 0.5 * x * (1.0 + std::tanh(0.7978846 * (x + 0.044715 * x * x * x)));
}

// Only the left placements come from the caller; the right operand and output come from the
// appended GEMM, so gemm_extents and the read and write helpers see one complete plan.
BlockedGemmPlan product(std::span<const BlockPlacement> left, const AppendedBlockedGemm& gemm,
                        std::uint16_t tile_count) {
  BlockedGemmPlan plan;
  plan.schedule.tile_count = tile_count;
  plan.left.assign(left.begin(), left.end());
  plan.right = gemm.right;
  plan.output = gemm.output;
  return plan;
}

// a × b + bias in double, with Σ|a||b| + |bias| beside it.
struct DoubleProduct {
  std::vector<double> values;
  // Per output, the sum of absolute terms including |bias|. Bounds multiply this rather than
  // |value|, because cancellation can leave a value far smaller than its error.
  std::vector<double> scale;
};

// Each output sums from the bias over k in increasing order.
DoubleProduct multiply(const std::vector<double>& a, const HostMatrix& b, std::size_t rows,
                       std::span<const float> bias) {
  // b is n × columns, row-major, with n its row count, so a must hold rows × n values and bias one
  // value per output column.
  const std::size_t n = b.rows;
  const std::size_t columns = b.columns;
  DoubleProduct out{std::vector<double>(rows * columns), std::vector<double>(rows * columns)};
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < columns; ++j) {
      out.values[i * columns + j] = bias[j];
      out.scale[i * columns + j] = std::fabs(bias[j]);
    }
  }
  host_loops::for_each_term(rows, n, columns,
                            [&](std::size_t i, std::size_t k, std::size_t first, std::size_t last) {
                              // Within one call k is fixed, so a[i][k] is read once and weight row
                              // k is walked contiguously.
                              const double aik = a[i * n + k];
                              const float* w = b.values.data() + k * columns;
                              double* values = out.values.data() + i * columns;
                              double* scale = out.scale.data() + i * columns;
                              for (std::size_t j = first; j < last; ++j) {
                                values[j] += aik * w[j];
                                scale[j] += std::fabs(aik * w[j]);
                              }
                            });
  return out;
}

// The appended GEMM's bound with the bias add behind it.
double linear_bound(const GemmExtents& extents) {
  const double gemm = gemm_relative_error_bound(GemmDataType::f16(), extents.inner_dimension,
                                                extents.inner_block_dimension);
  // Relative errors compose by multiplying their (1 + e) factors: the GEMM's, then the FP32 bias
  // add, then the FP16 store. For small e1, e2 and e3 the result is about e1 + e2 + e3.
  return (1.0 + gemm) * (1.0 + FP32_ROUNDING) * (1.0 + FP16_ROUNDING) - 1.0;
}

}  // namespace

std::vector<BoundedValue> layer_norm_reference(std::span<const float> row,
                                               std::span<const float> scale,
                                               std::span<const float> shift, double epsilon) {
  const std::size_t n = row.size();
  double sum = 0;
  double largest = 0;
  for (const float x : row) {
    sum += x;
    largest = std::max(largest, std::fabs(static_cast<double>(x)));
  }
  const double mean = sum / static_cast<double>(n);
  double squares = 0;
  // Deviations come from the double mean in a second pass, the same two-pass shape the kernel uses
  // in float.
  for (const float x : row)
    squares += (x - mean) * (x - mean);
  // epsilon sits under the square root as in the kernel; with epsilon > 0 a constant row gives
  // deviation √epsilon instead of a division by zero.
  const double deviation = std::sqrt(squares / static_cast<double>(n) + epsilon);
  // The argument grows with n because the kernel's two float sums each run over n terms, plus a
  // fixed 16.
  const double g = gamma_fp32(2 * n + 16);
  std::vector<BoundedValue> out;
  out.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    const double z = (row[j] - mean) / deviation;
    const double y = z * scale[j] + shift[j];
    // Besides the output's own terms, |scale| · largest / deviation covers the error of the float
    // mean and deviation, which moves z in proportion to the row's largest magnitude.
    const double error = g * (std::fabs(z * scale[j]) + std::fabs(shift[j]) +
                              std::fabs(scale[j]) * largest / deviation);
    out.push_back(BoundedValue{y, rounded_bound(error, y)});
  }
  return out;
}

BoundedValue gelu_reference(float x) {
  const double v = x;
  const double exact = gelu_double(v);
  // Summing absolute values term by term bounds the tanh argument without relying on cancellation.
  const double inner = 0.7978846 * (std::fabs(v) + 0.044715 * std::fabs(v * v * v));
  // Errors inside the bracket are scaled by 0.5|v|, the factor the bracket multiplies;
  // gamma_fp32(2) · |exact| covers the outer multiplications.
  const double error =
      0.5 * std::fabs(v) * (gamma_fp32(8) * inner + 0x1p-21) + gamma_fp32(2) * std::fabs(exact);
  return BoundedValue{exact, rounded_bound(error, exact)};
}

BoundedValue add_f16_reference(float a, float b) {
  const double exact = static_cast<double>(a) + b;
  // The sum of two floats is exact in double; the bound is one FP16 rounding plus a 2^-23 relative
  // term, with the subnormal floor for sums near zero.
  return BoundedValue{exact, (FP16_ROUNDING + 0x1p-23) * std::fabs(exact) + FP16_HALF_SUBNORMAL};
}

void render_debug(std::string& out, const LayerNormStage& stage) {
  DebugRecord(out, "LayerNormStage").field("affine", stage.affine).field("output", stage.output);
}

void render_debug(std::string& out, const LayerNormExtents& extents) {
  DebugRecord(out, "LayerNormExtents")
      .field("rows", extents.rows)
      .field("columns", extents.columns)
      .field("stages", extents.stages);
}

EmulationResult<LayerNormEmulationReport> emulate_layer_norm(
    std::span<const LoweredTileProgram> programs, std::uint16_t tile_count,
    std::span<const RowShardPlacement> input, std::span<const LayerNormStage> stages,
    std::uint32_t epsilon_q30, std::uint64_t seed, const RunOptions& run_options) {
  const auto [rows, columns] = covered_extent(input);
  std::mt19937_64 random(seed);
  HostMatrix x = HostMatrix::random(rows, columns, random);
  // Rounding to stored FP16 values first makes the host reference start from exactly what the
  // device reads.
  std::ranges::transform(x.values, x.values.begin(), stored_f16);
  Machine machine = Machine::with_tiles(tile_count);
  VORN_TRY(write_row_shards(machine, input, x));
  std::vector<HostMatrix> pairs;
  for (const LayerNormStage& stage : stages) {
    // Each stage gets a 2 × columns matrix, row 0 the scale and row 1 the shift, as split at the
    // reference call below. All draws come from one seeded stream, so a seed fixes every value.
    pairs.push_back(HostMatrix::random(2, columns, random));
    std::ranges::transform(pairs.back().values, pairs.back().values.begin(), stored_f16);
    VORN_TRY(write_row_shards(machine, stage.affine, pairs.back()));
  }
  LayerNormEmulationReport report{{rows, columns, stages.size()}, {}, {}};
  VORN_ASSIGN_OR_RETURN(report.run, run_tile_programs(machine, programs, exchange::Topology::k720(),
                                                      PhaseObserver{}, run_options));
  // epsilon_q30 has 30 fraction bits: 1024 gives 2^-20.
  const double epsilon = std::ldexp(static_cast<double>(epsilon_q30), -30);
  for (std::size_t k = 0; k < stages.size(); ++k) {
    VORN_ASSIGN_OR_RETURN(HostMatrix y, read_row_shards(machine, stages[k].output));
    if (y.rows != rows || y.columns != columns)
      return matrix_error("output shards do not cover the input's rows and columns");
    const std::span<const float> pair = pairs[k].values;
    for (std::size_t i = 0; i < rows; ++i) {
      const auto reference =
          layer_norm_reference(std::span(x.values).subspan(i * columns, columns),
                               pair.first(columns), pair.subspan(columns), epsilon);
      for (std::size_t j = 0; j < columns; ++j)
        report.check.add(y.at(i, j), reference[j], {i, j});
    }
    // The next stage's reference starts from this stage's device output, so each stage is bounded
    // on its own and errors do not compound across stages.
    x = std::move(y);
  }
  return report;
}

void render_debug(std::string& out, const FeedForwardExtents& extents) {
  DebugRecord(out, "FeedForwardExtents")
      .field("rows", extents.rows)
      .field("hidden", extents.hidden)
      .field("feed_forward", extents.feed_forward);
}

EmulationResult<FeedForwardEmulationReport> emulate_feed_forward(
    const FeedForwardChain& chain, std::span<const LoweredTileProgram> programs,
    std::uint16_t tile_count, std::uint64_t seed, const RunOptions& run_options) {
  const GemmDataType type = GemmDataType::f16();
  const BlockedGemmPlan up = product(chain.input, chain.up, tile_count);
  const BlockedGemmPlan down = product(chain.activation, chain.down, tile_count);
  VORN_ASSIGN_OR_RETURN(const GemmExtents up_extents, gemm_extents(up));
  VORN_ASSIGN_OR_RETURN(const GemmExtents down_extents, gemm_extents(down));
  // The chain holds together only if the second product has the first's rows and its inner
  // dimension equals the first's columns.
  if (down_extents.rows != up_extents.rows || down_extents.inner_dimension != up_extents.columns)
    return matrix_error("the second product does not read the first one's output");
  const std::size_t rows = up_extents.rows;
  const std::size_t hidden = up_extents.inner_dimension;
  const std::size_t feed_forward = up_extents.columns;
  const std::size_t out_columns = down_extents.columns;

  std::mt19937_64 random(seed);
  // The draws happen in this order from one generator; reordering them changes every value a given
  // seed produces.
  const HostMatrix x = HostMatrix::random(rows, hidden, random);
  const HostMatrix w1 = HostMatrix::random(hidden, feed_forward, random);
  const HostMatrix w2 = HostMatrix::random(feed_forward, out_columns, random);
  const HostMatrix b1 = HostMatrix::random(1, feed_forward, random);
  const HostMatrix b2 = HostMatrix::random(1, out_columns, random);

  Machine machine = Machine::with_tiles(tile_count);
  VORN_TRY(write_gemm_left(machine, up, type, x));
  VORN_TRY(write_gemm_right(machine, up, type, w1));
  VORN_TRY(write_gemm_right(machine, down, type, w2));
  VORN_TRY(write_blocks(machine, chain.up_bias, ElementEncoding::f16(), b1, "bias"));
  VORN_TRY(write_blocks(machine, chain.down_bias, ElementEncoding::f16(), b2, "bias"));
  FeedForwardEmulationReport report{{rows, hidden, feed_forward}, {}, {}};
  VORN_ASSIGN_OR_RETURN(report.run, run_tile_programs(machine, programs, exchange::Topology::k720(),
                                                      PhaseObserver{}, run_options));
  VORN_ASSIGN_OR_RETURN(const HostMatrix h_device, read_gemm_output(machine, up, type));
  // A plan with only its output set is enough to read the GeLU result stored at the activation
  // placement.
  BlockedGemmPlan activation;
  activation.output = chain.activation;
  VORN_ASSIGN_OR_RETURN(const HostMatrix g_device, read_gemm_output(machine, activation, type));
  VORN_ASSIGN_OR_RETURN(const HostMatrix o_device, read_gemm_output(machine, down, type));

  // The host chain over the stored values.
  const HostMatrix xs = stored_left(x, type);
  const HostMatrix w1s = stored_right(w1, type);
  const HostMatrix w2s = stored_right(w2, type);
  std::vector<float> b1s(b1.values.size());
  std::vector<float> b2s(b2.values.size());
  std::ranges::transform(b1.values, b1s.begin(), stored_f16);
  std::ranges::transform(b2.values, b2s.begin(), stored_f16);
  // Everything stays in double: h = x·w1 + b1, g = GeLU(h) from the exact h, o = g·w2 + b2.
  const DoubleProduct h =
      multiply(std::vector<double>(xs.values.begin(), xs.values.end()), w1s, rows, b1s);
  std::vector<double> g(h.values.size());
  std::ranges::transform(h.values, g.begin(), gelu_double);
  const DoubleProduct o = multiply(g, w2s, rows, b2s);

  // Bounds: the first product's, carried through GeLU, then the second's
  // with the GeLU bound carried through the weights.
  const double up_bound = linear_bound(up_extents);
  std::vector<double> g_bound(g.size());
  for (std::size_t i = 0; i < g.size(); ++i) {
    // The first product's error, up_bound times h's scale, passes through GeLU scaled by
    // GELU_SLOPE; the device's GeLU adds its own error, bounded at the h value the device actually
    // received.
    g_bound[i] = GELU_SLOPE * up_bound * h.scale[i] + gelu_reference(h_device.values[i]).bound;
  }
  // Every output's two sums run over k in increasing order; the weights are
  // read row by row (a walk down each column missed the cache at every step).
  const double down_bound = linear_bound(down_extents);
  // carried accumulates |w2| · g_bound over k: the GeLU-stage error pushed through the second
  // weights.
  std::vector<double> carried(rows * out_columns, 0.0);
  // Σ|g||w| + |b| of the device's own GeLU values.
  std::vector<double> scale(rows * out_columns);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < out_columns; ++j)
      scale[i * out_columns + j] = std::fabs(b2s[j]);
  }
  host_loops::for_each_term(rows, feed_forward, out_columns,
                            [&](std::size_t i, std::size_t k, std::size_t first, std::size_t last) {
                              const double bound = g_bound[i * feed_forward + k];
                              // A float: |g w| is a single-precision product.
                              const float value = g_device.at(i, k);
                              const float* weights = w2s.values.data() + k * out_columns;
                              double* carried_row = carried.data() + i * out_columns;
                              double* scale_row = scale.data() + i * out_columns;
                              for (std::size_t j = first; j < last; ++j) {
                                carried_row[j] += std::fabs(weights[j]) * bound;
                                // The scale uses the device's g, since the second product's
                                // rounding acts on the values the device actually multiplied.
                                scale_row[j] += std::fabs(value * weights[j]);
                              }
                            });
  for (std::size_t at = 0; at < rows * out_columns; ++at) {
    // Each bound adds the second product's relative error on its scale to the error carried from
    // the first stage.
    report.check.add(o_device.values[at],
                     BoundedValue{o.values[at], down_bound * scale[at] + carried[at]},
                     {at / out_columns, at % out_columns});
  }
  return report;
}

}  // namespace vorn::emulator
