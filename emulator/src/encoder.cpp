#include "vorn/emulator/encoder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "attention_kernels.hpp"
#include "error_bounds.hpp"
#include "vorn/common/kernels.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/emulator/gemm.hpp"
#include "vorn/emulator/kernels.hpp"
#include "vorn/emulator/number_formats.hpp"
#include "vorn/emulator/rowwise_kernels.hpp"
#include "vorn/emulator/run.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/rowwise/layer_norm.hpp"

namespace vorn::emulator {
namespace {

constexpr std::size_t BLOCK = 64;  // the encoder's GEMM inner and column blocks
// Check 3 admits this many standard deviations of the chain's error, and a
// relative allowance for the terms of second order in the unit roundoff.
constexpr double SIGMAS = 6.0;
constexpr double SECOND_ORDER = 0x1p-20;

HostMatrix filled(std::size_t rows, std::size_t columns, float value) {
  return HostMatrix{rows, columns, std::vector<float>(rows * columns, value)};
}

// Rows of `m` from `first`, `count` of them.
HostMatrix row_range(const HostMatrix& m, std::size_t first, std::size_t count) {
  HostMatrix out{count, m.columns, {}};
  out.values.assign(m.values.begin() + static_cast<std::ptrdiff_t>(first * m.columns),
                    m.values.begin() + static_cast<std::ptrdiff_t>((first + count) * m.columns));
  return out;
}

// Columns [first, first + count) of `m`.
HostMatrix column_range(const HostMatrix& m, std::size_t first, std::size_t count) {
  HostMatrix out{m.rows, count, std::vector<float>(m.rows * count)};
  for (std::size_t i = 0; i < m.rows; ++i) {
    for (std::size_t j = 0; j < count; ++j)
      out.values[i * count + j] = m.at(i, first + j);
  }
  return out;
}

HostMatrix random_matrix(std::size_t rows, std::size_t columns, double center, double spread,
                         std::mt19937_64& generator) {
  HostMatrix m = HostMatrix::random(rows, columns, generator);
  for (float& v : m.values)
    v = static_cast<float>(center + spread * v);
  return m;
}

[[nodiscard]] EmulationResult<void> check_shape(const HostMatrix& m, std::string_view name,
                                                std::size_t rows, std::size_t columns) {
  if (m.rows != rows || m.columns != columns || m.values.size() != rows * columns)
    return matrix_error(fmt::format("{} is {} x {}, the layer needs {} x {}", name, m.rows,
                                    m.columns, rows, columns));
  return {};
}

[[nodiscard]] EmulationResult<void> check_parameters(const EncoderLayerConfig& c,
                                                     const EncoderParameters& p) {
  const std::size_t h = c.hidden;
  const std::size_t f = c.feed_forward;
  VORN_TRY(check_shape(p.qkv_weights, "qkv_weights", h, 3 * h));
  VORN_TRY(check_shape(p.projection_weights, "projection_weights", h, h));
  VORN_TRY(check_shape(p.up_weights, "up_weights", h, f));
  VORN_TRY(check_shape(p.down_weights, "down_weights", f, h));
  VORN_TRY(check_shape(p.qkv_bias, "qkv_bias", 1, 3 * h));
  VORN_TRY(check_shape(p.projection_bias, "projection_bias", 1, h));
  VORN_TRY(check_shape(p.up_bias, "up_bias", 1, f));
  VORN_TRY(check_shape(p.down_bias, "down_bias", 1, h));
  VORN_TRY(check_shape(p.norm1, "norm1", 2, h));
  VORN_TRY(check_shape(p.norm2, "norm2", 2, h));
  return {};
}

// The parameters as the tiles store them: weights in the layer's weight
// type, the rest in FP16.
EncoderParameters stored_parameters(const EncoderLayerConfig& c, const EncoderParameters& p) {
  const ElementEncoding weights = ElementEncoding::weights(c.weight_type);
  const ElementEncoding f16 = ElementEncoding::f16();
  return EncoderParameters{
      stored_values(p.qkv_weights, weights), stored_values(p.projection_weights, weights),
      stored_values(p.up_weights, weights),  stored_values(p.down_weights, weights),
      stored_values(p.qkv_bias, f16),        stored_values(p.projection_bias, f16),
      stored_values(p.up_bias, f16),         stored_values(p.down_bias, f16),
      stored_values(p.norm1, f16),           stored_values(p.norm2, f16)};
}

// ---- The bit-exact model -------------------------------------------------------

std::vector<float> f16_values(std::span<const std::uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint16_t bits = 0;
    std::memcpy(&bits, &bytes[2 * i], 2);
    out[i] = f16_to_float(bits);
  }
  return out;
}

// x (FP16 values) × w (stored weights) as the GEMM kernels compute it: per
// 64-deep inner block a float sum, added to the FP16 accumulator and rounded;
// then the bias, as the bias add computes it.
[[nodiscard]] EmulationResult<HostMatrix> gemm_model(const HostMatrix& x, const HostMatrix& w,
                                                     const HostMatrix* bias) {
  const std::size_t rows = x.rows;
  const std::size_t columns = w.columns;
  std::vector<std::uint8_t> accumulator(rows * columns * 2, 0);
  for (std::size_t k = 0; k < x.columns; k += BLOCK) {
    const HostMatrix left = column_range(x, k, BLOCK);
    const HostMatrix right = row_range(w, k, BLOCK);
    VORN_TRY(gemm_f16_block(f16_bytes(left.values), f16_bytes(right.values), accumulator,
                            GemmShape{rows, BLOCK, columns}, k > 0));
  }
  HostMatrix out{rows, columns, f16_values(accumulator)};
  if (bias != nullptr) {
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t j = 0; j < columns; ++j)
        out.values[i * columns + j] = stored_f16(out.values[i * columns + j] + bias->values[j]);
    }
  }
  return out;
}

HostMatrix add_model(const HostMatrix& a, const HostMatrix& b) {
  HostMatrix out = a;
  for (std::size_t i = 0; i < out.values.size(); ++i)
    out.values[i] = stored_f16(a.values[i] + b.values[i]);
  return out;
}

HostMatrix gelu_model(const HostMatrix& x, GeluFunction function) {
  HostMatrix out = x;
  for (float& v : out.values)
    v = stored_f16(function == GeluFunction::Erf ? gelu_erf_kernel_value(v) : gelu_kernel_value(v));
  return out;
}

// Runs one kernel on a scratch tile.
[[nodiscard]] EmulationResult<void> launch(TileMemory& scratch, const kernels::KernelName& kernel,
                                           SmallList<std::size_t> shape,
                                           SmallList<std::uint32_t> arguments, std::uint32_t first,
                                           std::uint32_t second, std::uint32_t output) {
  return run_kernel(scratch, KernelLaunch{kernels::format_kernel_name(kernel),
                                          std::move(shape),
                                          std::move(arguments),
                                          {first, second},
                                          output,
                                          8});
}

// The layer norm of x with `pair` (scale row, shift row, stored), row block
// by row block through the kernel itself.
[[nodiscard]] EmulationResult<HostMatrix> layer_norm_model(const HostMatrix& x,
                                                           const HostMatrix& pair,
                                                           std::uint32_t q30,
                                                           std::span<const RowShardPlacement> cut) {
  // A row block is at most 32 KiB (its heads gather in one window), a pair
  // at most 128 KiB.
  constexpr std::uint32_t PAIR = 0x0;
  constexpr std::uint32_t INPUT = 0x20000;
  constexpr std::uint32_t OUTPUT = 0x40000;
  HostMatrix out = x;
  TileMemory scratch;
  VORN_TRY(scratch.write(PAIR, f16_bytes(pair.values)));
  for (const RowShardPlacement& shard : cut) {
    const HostMatrix rows = row_range(x, shard.row_start, shard.rows);
    std::vector<float> panels(rows.values.size());
    for (std::size_t i = 0; i < rows.rows; ++i) {
      for (std::size_t j = 0; j < rows.columns; ++j)
        panels[row_shard_element(i, j, rows.rows, rows.columns)] = rows.at(i, j);
    }
    VORN_TRY(scratch.write(INPUT, f16_bytes(panels)));
    VORN_TRY(launch(scratch, kernels::LayerNormAffineF16{}, {shard.rows, x.columns},
                    {shard.rows, static_cast<std::uint32_t>(x.columns), q30}, INPUT, PAIR, OUTPUT));
    std::vector<std::uint8_t> bytes(panels.size() * 2);
    VORN_TRY(scratch.read(OUTPUT, bytes));
    const std::vector<float> normalised = f16_values(bytes);
    for (std::size_t i = 0; i < rows.rows; ++i) {
      for (std::size_t j = 0; j < rows.columns; ++j)
        out.values[(shard.row_start + i) * x.columns + j] =
            normalised[row_shard_element(i, j, rows.rows, rows.columns)];
    }
  }
  return out;
}

kernels::MergeRole merge_role(std::size_t block, std::size_t blocks) {
  if (blocks == 1)
    return kernels::MergeRole::Single;
  if (block == 0)
    return kernels::MergeRole::Initial;
  return block + 1 == blocks ? kernels::MergeRole::Final : kernels::MergeRole::Middle;
}

// Multi-head attention of Q, K and V (FP16 values, heads side by side) as
// the attention kernels compute it: per head and query block of the cut, the
// key blocks of the cut in order, each scored, weighted, applied and merged.
[[nodiscard]] EmulationResult<HostMatrix> attention_model(const HostMatrix& q, const HostMatrix& k,
                                                          const HostMatrix& v, std::size_t heads,
                                                          std::span<const RowShardPlacement> cut) {
  const std::size_t d = q.columns / heads;
  const std::size_t pd = (d + 15) / 16 * 16;
  std::uint16_t tallest = 0;
  for (const RowShardPlacement& s : cut)
    tallest = std::max(tallest, s.rows);
  const std::size_t kbc = (tallest + 15) / 16 * 16;  // key block columns
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  // Scratch buffers, far enough apart for the largest blocks: a query block
  // is at most 32 KiB (a row block of one head), a key or value block one
  // transfer, the accumulator twice the query block plus its row state.
  constexpr std::uint32_t QUERY = 0x0;
  constexpr std::uint32_t KEY = 0x20000;
  constexpr std::uint32_t VALUE = 0x30000;
  constexpr std::uint32_t ACCUMULATOR = 0x40000;
  constexpr std::uint32_t SCORES = 0x60000;
  constexpr std::uint32_t WEIGHTS = 0x80000;
  constexpr std::uint32_t OUTPUT = 0xa0000;
  HostMatrix out = filled(q.rows, q.columns, 0.0f);
  TileMemory scratch;
  for (std::size_t h = 0; h < heads; ++h) {
    for (const RowShardPlacement& query : cut) {
      const std::size_t rows = query.rows;
      std::vector<float> packed(rows * pd, 0.0f);
      for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t c = 0; c < d; ++c)
          packed[i * pd + c] = q.at(query.row_start + i, h * d + c) * scale;
      }
      VORN_TRY(scratch.write(QUERY, f16_bytes(packed)));
      const auto size = [&](const RowShardPlacement& s) {
        return s.rows == tallest ? kernels::SizeClass::Large : kernels::SizeClass::Small;
      };
      for (std::size_t b = 0; b < cut.size(); ++b) {
        const RowShardPlacement& block = cut[b];
        std::vector<float> keys(kbc * pd, 0.0f);
        std::vector<float> values(kbc * pd, 0.0f);
        for (std::size_t t = 0; t < block.rows; ++t) {
          for (std::size_t c = 0; c < d; ++c) {
            keys[t * pd + c] = k.at(block.row_start + t, h * d + c);
            values[t * pd + c] = v.at(block.row_start + t, h * d + c);
          }
        }
        VORN_TRY(scratch.write(KEY, f16_bytes(keys)));
        VORN_TRY(scratch.write(VALUE, f16_bytes(values)));
        VORN_TRY(launch(scratch, kernels::AttentionQkInit{size(query)}, {rows, pd, kbc}, {}, QUERY,
                        KEY, SCORES));
        VORN_TRY(launch(scratch, kernels::AttentionSoftmax{size(query), size(block)},
                        {rows, block.rows}, {}, SCORES, SCORES, WEIGHTS));
        VORN_TRY(launch(scratch, kernels::AttentionPvInit{size(query)}, {rows, kbc, pd}, {},
                        WEIGHTS, VALUE, SCORES));
        VORN_TRY(launch(scratch, kernels::AttentionMerge{size(query), merge_role(b, cut.size())},
                        {rows, d}, {}, SCORES, WEIGHTS, ACCUMULATOR));
      }
      VORN_TRY(launch(scratch, kernels::AttentionF32ToF16{}, {rows, d},
                      {static_cast<std::uint32_t>((rows * d + 1) / 2)}, ACCUMULATOR, QUERY,
                      OUTPUT));
      std::vector<std::uint8_t> bytes(rows * d * 2);
      VORN_TRY(scratch.read(OUTPUT, bytes));
      const std::vector<float> head = f16_values(bytes);
      for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t c = 0; c < d; ++c)
          out.values[(query.row_start + i) * q.columns + h * d + c] = head[i * d + c];
      }
    }
  }
  return out;
}

// ---- Exact steps ---------------------------------------------------------------

// A step's exact values (double precision), with two figures per value:
// `bound`, the largest error the step's own FP16 arithmetic may make on
// exact inputs (check 2), and `variance`, the variance of the FP16 chain's
// error at that value (check 3) given the inputs' variances and the errors
// the step actually made.
struct Values {
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::vector<double> value;
  std::vector<double> bound;
  std::vector<double> variance;

  static Values of(std::size_t r, std::size_t c) {
    const std::vector<double> zeros(r * c, 0.0);
    return Values{r, c, zeros, zeros, zeros};
  }
  static Values exact(const HostMatrix& m) {
    Values out = of(m.rows, m.columns);
    for (std::size_t i = 0; i < m.values.size(); ++i)
      out.value[i] = m.values[i];
    return out;
  }
  double v(std::size_t i, std::size_t j) const { return value[i * columns + j]; }
  double var(std::size_t i, std::size_t j) const { return variance[i * columns + j]; }
};

Values columns_of(const Values& m, std::size_t first, std::size_t count) {
  Values out = Values::of(m.rows, count);
  for (std::size_t i = 0; i < m.rows; ++i) {
    for (std::size_t j = 0; j < count; ++j) {
      out.value[i * count + j] = m.v(i, first + j);
      out.variance[i * count + j] = m.var(i, first + j);
    }
  }
  return out;
}

// Which of `count` lines (columns or rows) are copies of one another: the
// line's group, groups numbered from 0 in order of first appearance, and
// how many there are. Lines are copies when `same_line` holds for them; a
// copy holds the same exact values with the same error variances, so it was
// computed the same way and carries the same error. The deterministic
// weights repeat every 101 columns and the fixed input every 19 elements,
// so such copies are common, and their errors add coherently: counting them
// as independent underestimates how far they carry.
struct LineGroups {
  std::vector<std::size_t> group;  // per line
  std::size_t count = 0;           // groups
};

template <class Key>
LineGroups line_groups(std::size_t count, Key&& key) {
  LineGroups out;
  out.group.resize(count);
  std::map<std::vector<double>, std::size_t> seen;
  for (std::size_t line = 0; line < count; ++line) {
    const auto [at, inserted] = seen.try_emplace(key(line), out.count);
    out.group[line] = at->second;
    if (inserted)
      ++out.count;
  }
  return out;
}

// Columns of `m` that are copies of one another.
LineGroups column_groups(const Values& m) {
  return line_groups(m.columns, [&](std::size_t column) {
    std::vector<double> key(2 * m.rows);
    for (std::size_t i = 0; i < m.rows; ++i) {
      key[i] = m.v(i, column);
      key[m.rows + i] = m.var(i, column);
    }
    return key;
  });
}

// Rows of `m` whose `width` columns from `first` are copies of one another.
LineGroups row_groups(const Values& m, std::size_t first, std::size_t width) {
  return line_groups(m.rows, [&](std::size_t row) {
    std::vector<double> key(2 * width);
    for (std::size_t j = 0; j < width; ++j) {
      key[j] = m.v(row, first + j);
      key[width + j] = m.var(row, first + j);
    }
    return key;
  });
}

// A value rounded once to FP16 after a float computation with error `error`.
double rounded(double error, double exact) {
  return (1.0 + FP16_ROUNDING) * error + FP16_ROUNDING * std::fabs(exact) + FP16_HALF_SUBNORMAL;
}

// The errors a step actually made, one per output value; none when only the
// step's own bound is wanted.
using OwnErrors = const std::vector<double>*;

double own_variance(OwnErrors own, std::size_t i) {
  return own != nullptr ? (*own)[i] * (*own)[i] : 0.0;
}

// The layer norm of x with the given scale and shift and the ones the tiles
// store, epsilon as given and as the kernel receives it. An input error Δ
// moves output j by (g_j / s)(Δ_j − mean(Δ) − z_j mean(z Δ)).
Values layer_norm_step(const Values& x, const HostMatrix& pair, const HostMatrix& stored_pair,
                       double epsilon, double kernel_epsilon, OwnErrors own) {
  const std::size_t n = x.columns;
  const double count = static_cast<double>(n);
  Values out = Values::of(x.rows, n);
  const double g = gamma_fp32(2 * n + 16);
  for (std::size_t i = 0; i < x.rows; ++i) {
    double sum = 0;
    double largest = 0;
    for (std::size_t j = 0; j < n; ++j) {
      sum += x.v(i, j);
      largest = std::max(largest, std::fabs(x.v(i, j)));
    }
    const double mean = sum / count;
    double squares = 0;
    for (std::size_t j = 0; j < n; ++j)
      squares += (x.v(i, j) - mean) * (x.v(i, j) - mean);
    const double s = std::sqrt(squares / count + epsilon);
    double v0 = 0;  // Σ var_k, Σ z_k var_k, Σ z_k² var_k
    double v1 = 0;
    double v2 = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const double z = (x.v(i, k) - mean) / s;
      v0 += x.var(i, k);
      v1 += z * x.var(i, k);
      v2 += z * z * x.var(i, k);
    }
    for (std::size_t j = 0; j < n; ++j) {
      const double z = (x.v(i, j) - mean) / s;
      const double scale = pair.at(0, j);
      const double shift = pair.at(1, j);
      const double y = z * scale + shift;
      const double parameters = std::fabs(z) * std::fabs(scale - stored_pair.at(0, j)) +
                                std::fabs(shift - stored_pair.at(1, j));
      const double shifted_epsilon =
          0.5 * std::fabs(scale * z) * std::fabs(epsilon - kernel_epsilon) / (s * s);
      const double kernel =
          g * (std::fabs(z * scale) + std::fabs(shift) + std::fabs(scale) * largest / s);
      // Σ_k (δ_jk − (1 + z_j z_k) / n)² var_k
      const double carried = x.var(i, j) * (1.0 - 2.0 * (1.0 + z * z) / count) +
                             (v0 + 2.0 * z * v1 + z * z * v2) / (count * count);
      const std::size_t at = i * n + j;
      out.value[at] = y;
      out.bound[at] = parameters + shifted_epsilon + rounded(kernel, y);
      out.variance[at] = scale * scale / (s * s) * std::max(carried, 0.0) + own_variance(own, at);
    }
  }
  return out;
}

// x × w (+ bias): w and the bias as given and as the tiles store them.
Values gemm_step(const Values& x, const HostMatrix& w, const HostMatrix& stored_w,
                 const HostMatrix* bias, const HostMatrix* stored_bias, const GemmDataType& type,
                 OwnErrors own) {
  const std::size_t rows = x.rows;
  const std::size_t inner = x.columns;
  const std::size_t columns = w.columns;
  const double relative = gemm_relative_error_bound(type, inner, BLOCK);
  const double blocks = static_cast<double>(inner / BLOCK);
  Values out = Values::of(rows, columns);
  std::vector<double> scale(columns);
  std::vector<double> quantised(columns);
  // Copies of one input column carry one error: their terms add as
  // (Σ |w| σ)² per group, which is Σ w² σ² when every group is one column.
  const LineGroups copies = column_groups(x);
  const bool all_distinct = copies.count == inner;
  std::vector<double> coherent(all_distinct ? 0 : copies.count * columns);
  for (std::size_t i = 0; i < rows; ++i) {
    std::fill(scale.begin(), scale.end(), 0.0);
    std::fill(quantised.begin(), quantised.end(), 0.0);
    std::fill(coherent.begin(), coherent.end(), 0.0);
    double* value = &out.value[i * columns];
    double* variance = &out.variance[i * columns];
    for (std::size_t k = 0; k < inner; ++k) {
      const double a = x.v(i, k);
      const double var = x.var(i, k);
      const double deviation = std::sqrt(var);
      const float* given = &w.values[k * columns];
      const float* kept = &stored_w.values[k * columns];
      double* group = all_distinct ? nullptr : &coherent[copies.group[k] * columns];
      for (std::size_t j = 0; j < columns; ++j) {
        value[j] += a * given[j];
        scale[j] += std::fabs(a * kept[j]);
        quantised[j] += std::fabs(a * (given[j] - kept[j]));
        if (group == nullptr)
          variance[j] += double{given[j]} * given[j] * var;
        else
          group[j] += std::fabs(double{given[j]}) * deviation;
      }
    }
    for (std::size_t g = 0; g < (all_distinct ? 0 : copies.count); ++g) {
      for (std::size_t j = 0; j < columns; ++j)
        variance[j] += coherent[g * columns + j] * coherent[g * columns + j];
    }
    for (std::size_t j = 0; j < columns; ++j) {
      double bound = quantised[j] + relative * scale[j] + blocks * FP16_HALF_SUBNORMAL;
      if (bias != nullptr) {
        // The bias add: one float sum of the stored values, rounded to FP16.
        value[j] += bias->values[j];
        bound += std::fabs(bias->values[j] - stored_bias->values[j]);
        bound = rounded(bound + FP32_ROUNDING * std::fabs(value[j]), value[j]);
      }
      out.bound[i * columns + j] = bound;
      variance[j] += own_variance(own, i * columns + j);
    }
  }
  return out;
}

Values add_step(const Values& a, const Values& b, OwnErrors own) {
  Values out = a;
  for (std::size_t i = 0; i < out.value.size(); ++i) {
    out.value[i] = a.value[i] + b.value[i];
    out.bound[i] = rounded(FP32_ROUNDING * std::fabs(out.value[i]), out.value[i]);
    out.variance[i] = a.variance[i] + b.variance[i] + own_variance(own, i);
  }
  return out;
}

constexpr double GELU_A = 0.7978846;
constexpr double GELU_B = 0.044715;

constexpr double FRAC_1_SQRT2 = 0.70710678118654752440;
constexpr double FRAC_1_SQRT_2PI = 0.39894228040143267794;

double gelu_exact(double x, GeluFunction function) {
  if (function == GeluFunction::Erf)
    return 0.5 * x * (1.0 + std::erf(x * FRAC_1_SQRT2));
  return 0.5 * x * (1.0 + std::tanh(GELU_A * (x + GELU_B * x * x * x)));
}

double gelu_slope(double x, GeluFunction function) {
  if (function == GeluFunction::Erf)
    return 0.5 * (1.0 + std::erf(x * FRAC_1_SQRT2)) + x * FRAC_1_SQRT_2PI * std::exp(-0.5 * x * x);
  const double t = std::tanh(GELU_A * (x + GELU_B * x * x * x));
  return 0.5 * (1.0 + t) + 0.5 * x * (1.0 - t * t) * GELU_A * (1.0 + 3.0 * GELU_B * x * x);
}

// The float kernel's error before its FP16 rounding. The tanh form: the
// inner polynomial's roundings and tanhf's; the erf form: the argument's
// rounding (x · 0.70710678 differs from x / √2 by 2^-25 relative, and is
// rounded once) through erf's slope, erff's own error of a few units in the
// last place, then the add and the two products.
double gelu_kernel_error(double v, double y, GeluFunction function) {
  if (function == GeluFunction::Erf) {
    const double argument = std::fabs(v) * FRAC_1_SQRT2;
    const double erf_slope = 2.0 * FRAC_1_SQRT_2PI * FRAC_1_SQRT2 * 2.0 *
                             std::exp(-argument * argument);  // 2/√π e^{-a²}
    return 0.5 * std::fabs(v) * (erf_slope * argument * gamma_fp32(2) + 0x1p-21) +
           gamma_fp32(3) * std::fabs(y);
  }
  const double inner = GELU_A * (std::fabs(v) + GELU_B * std::fabs(v * v * v));
  return 0.5 * std::fabs(v) * (gamma_fp32(8) * inner + 0x1p-21) + gamma_fp32(2) * std::fabs(y);
}

Values gelu_step(const Values& x, GeluFunction function, OwnErrors own) {
  Values out = x;
  for (std::size_t i = 0; i < out.value.size(); ++i) {
    const double v = x.value[i];
    const double y = gelu_exact(v, function);
    const double kernel = gelu_kernel_error(v, y, function);
    const double slope = gelu_slope(v, function);
    out.value[i] = y;
    out.bound[i] = rounded(kernel, y);
    out.variance[i] = slope * slope * x.variance[i] + own_variance(own, i);
  }
  return out;
}

// softmax(Q Kᵀ / √d) V per head, exact; `key_blocks` blocks of at most
// `key_rows` rows. An error Δs_t of score t moves output c by
// Σ_t p_t Δs_t (v_tc − o_c), an error of value t by p_t Δv_tc.
Values attention_step(const Values& q, const Values& k, const Values& v, std::size_t heads,
                      std::size_t key_blocks, std::size_t key_rows, OwnErrors own) {
  const std::size_t rows = q.rows;
  const std::size_t keys = k.rows;
  const std::size_t width = q.columns;
  const std::size_t d = width / heads;
  const std::size_t pd = (d + 15) / 16 * 16;
  const double c = 1.0 / std::sqrt(static_cast<double>(d));
  Values out = Values::of(rows, width);
  std::vector<double> s(keys);
  std::vector<double> s_bound(keys);
  std::vector<double> p(keys);
  std::vector<double> query(d);
  std::vector<double> along(d);
  for (std::size_t h = 0; h < heads; ++h) {
    const std::size_t o = h * d;
    // Copies of one key or value row carry one error: their terms add as
    // (Σ |factor| σ)² per group (column_groups above).
    const LineGroups key_copies = row_groups(k, o, d);
    const LineGroups value_copies = row_groups(v, o, d);
    std::vector<double> key_coherent(key_copies.count * d);
    std::vector<double> value_coherent(value_copies.count);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t j = 0; j < d; ++j)
        query[j] = c * q.v(r, o + j);
      double top = -std::numeric_limits<double>::infinity();
      double largest_score = 0;
      for (std::size_t t = 0; t < keys; ++t) {
        double sum = 0;
        double reach = 0;
        double passed = 0;
        for (std::size_t j = 0; j < d; ++j) {
          // The packed query's float scaling and FP16 rounding.
          const double qb =
              (FP16_ROUNDING + 2 * FP32_ROUNDING) * std::fabs(query[j]) + FP16_HALF_SUBNORMAL;
          const double kj = k.v(t, o + j);
          sum += query[j] * kj;
          reach += (std::fabs(query[j]) + qb) * std::fabs(kj);
          passed += qb * std::fabs(kj);
        }
        s[t] = sum;
        s_bound[t] =
            passed + gamma_fp32(pd) * reach + FP16_ROUNDING * std::fabs(sum) + FP16_HALF_SUBNORMAL;
        top = std::max(top, sum);
        largest_score = std::max(largest_score, std::fabs(sum));
      }
      double total = 0;
      for (std::size_t t = 0; t < keys; ++t) {
        p[t] = std::exp(s[t] - top);
        total += p[t];
      }
      double mean_score_bound = 0;
      for (std::size_t t = 0; t < keys; ++t) {
        p[t] /= total;
        mean_score_bound += p[t] * s_bound[t];
      }
      // The float arithmetic of the exponentials and sums, the weights'
      // products and sums, the FP32 merges and their states.
      const double float_relative = FP32_ROUNDING *
                                    static_cast<double>(key_rows + 16 + 8 * key_blocks) *
                                    (1.0 + largest_score);
      for (std::size_t col = 0; col < d; ++col) {
        double value = 0;
        for (std::size_t t = 0; t < keys; ++t)
          value += p[t] * v.v(t, o + col);
        double weights = 0;
        double magnitude = 0;
        double variance = 0;
        std::fill(along.begin(), along.end(), 0.0);
        std::fill(key_coherent.begin(), key_coherent.end(), 0.0);
        std::fill(value_coherent.begin(), value_coherent.end(), 0.0);
        for (std::size_t t = 0; t < keys; ++t) {
          const double lever = p[t] * (v.v(t, o + col) - value);
          weights += (s_bound[t] + mean_score_bound) * std::fabs(lever);
          magnitude += p[t] * std::fabs(v.v(t, o + col));
          // The key's errors, each element on its own, and the value's.
          double* key_group = &key_coherent[key_copies.group[t] * d];
          for (std::size_t j = 0; j < d; ++j) {
            along[j] += lever * k.v(t, o + j);
            key_group[j] += std::fabs(lever) * std::sqrt(k.var(t, o + j));
          }
          value_coherent[value_copies.group[t]] += p[t] * std::sqrt(v.var(t, o + col));
        }
        for (std::size_t g = 0; g < key_copies.count; ++g) {
          for (std::size_t j = 0; j < d; ++j) {
            const double sum = key_coherent[g * d + j];
            variance += query[j] * query[j] * sum * sum;
          }
        }
        for (const double sum : value_coherent)
          variance += sum * sum;
        // The query's errors move every score of the row together.
        for (std::size_t j = 0; j < d; ++j)
          variance += along[j] * along[j] * c * c * q.var(r, o + j);
        const std::size_t at = r * width + o + col;
        out.value[at] = value;
        out.bound[at] = weights + (2 * FP16_ROUNDING + float_relative) * magnitude +
                        static_cast<double>(key_blocks) * FP16_HALF_SUBNORMAL +
                        FP16_ROUNDING * std::fabs(value) + FP16_HALF_SUBNORMAL;
        out.variance[at] = variance + own_variance(own, at);
      }
    }
  }
  return out;
}

double epsilon_of(std::uint32_t bits) {
  return static_cast<double>(std::bit_cast<float>(bits));
}

double kernel_epsilon_of(std::uint32_t bits) {
  return static_cast<double>(epsilon_q30(bits)) * 0x1p-30;
}

// ---- The steps of a layer --------------------------------------------------------

// What a step computes.
enum class Op : std::uint8_t { Norm1, Norm2, Qkv, Attention, Projection, Add, Up, Gelu, Down };

// One step: its operation and operands, indices into the layer's values
// (value 0 is the layer's input, value i + 1 the output of step i).
struct Step {
  Op op;
  std::size_t a = 0;
  std::size_t b = 0;
};

// The layer's steps for its norm placement; the output is the last value.
std::vector<Step> layer_steps(const EncoderLayerConfig& config) {
  if (config.norm == NormPlacement::Pre) {
    return {{Op::Norm1, 0}, {Op::Qkv, 1}, {Op::Attention, 2}, {Op::Projection, 3}, {Op::Add, 4, 0},
            {Op::Norm2, 5}, {Op::Up, 6},  {Op::Gelu, 7},      {Op::Down, 8},       {Op::Add, 9, 5}};
  }
  return {{Op::Qkv, 0}, {Op::Attention, 1}, {Op::Projection, 2}, {Op::Add, 3, 0}, {Op::Norm1, 4},
          {Op::Up, 5},  {Op::Gelu, 6},      {Op::Down, 7},       {Op::Add, 8, 5}, {Op::Norm2, 9}};
}

// How a layer's steps are computed exactly, with their bounds and their
// errors' variances.
struct ExactLayer {
  const EncoderLayerConfig& config;
  const EncoderParameters& given;   // the exact computation's parameters
  const EncoderParameters& stored;  // the parameters as the tiles hold them
  std::size_t key_blocks = 0;
  std::size_t key_rows = 0;

  Values step(const Step& step, const Values& a, const Values& b, OwnErrors own) const {
    const double epsilon = epsilon_of(config.epsilon_bits);
    const double kernel_epsilon = kernel_epsilon_of(config.epsilon_bits);
    const auto gemm = [&](const HostMatrix& w, const HostMatrix& kept, const HostMatrix& bias,
                          const HostMatrix& kept_bias) {
      return config.biases ? gemm_step(a, w, kept, &bias, &kept_bias, config.weight_type, own)
                           : gemm_step(a, w, kept, nullptr, nullptr, config.weight_type, own);
    };
    const std::size_t h = config.hidden;
    switch (step.op) {
      case Op::Norm1:
        return layer_norm_step(a, given.norm1, stored.norm1, epsilon, kernel_epsilon, own);
      case Op::Norm2:
        return layer_norm_step(a, given.norm2, stored.norm2, epsilon, kernel_epsilon, own);
      case Op::Qkv:
        return gemm(given.qkv_weights, stored.qkv_weights, given.qkv_bias, stored.qkv_bias);
      case Op::Attention:
        return attention_step(columns_of(a, 0, h), columns_of(a, h, h), columns_of(a, 2 * h, h),
                              config.heads, key_blocks, key_rows, own);
      case Op::Projection:
        return gemm(given.projection_weights, stored.projection_weights, given.projection_bias,
                    stored.projection_bias);
      case Op::Add:
        return add_step(a, b, own);
      case Op::Up:
        return gemm(given.up_weights, stored.up_weights, given.up_bias, stored.up_bias);
      case Op::Gelu:
        return gelu_step(a, config.gelu, own);
      case Op::Down:
        return gemm(given.down_weights, stored.down_weights, given.down_bias, stored.down_bias);
    }
    return a;
  }
};

}  // namespace

// ---- Parameters ----------------------------------------------------------------

EncoderParameters EncoderParameters::reference(const EncoderLayerConfig& config,
                                               const EncoderWeights& weights) {
  const std::size_t h = config.hidden;
  const std::size_t f = config.feed_forward;
  EncoderParameters p;
  p.qkv_weights = filled(h, 3 * h, 0.0f);
  for (std::size_t r = 0; r < h; ++r) {
    for (std::size_t c = 0; c < h; ++c) {
      p.qkv_weights.values[r * 3 * h + c] = weights.wq[r * h + c];
      p.qkv_weights.values[r * 3 * h + h + c] = weights.wk[r * h + c];
      p.qkv_weights.values[r * 3 * h + 2 * h + c] = weights.wv[r * h + c];
    }
  }
  p.projection_weights = HostMatrix{h, h, weights.wo};
  p.up_weights = HostMatrix{h, f, weights.w1};
  p.down_weights = HostMatrix{f, h, weights.w2};
  p.qkv_bias = filled(1, 3 * h, 0.0f);
  p.projection_bias = filled(1, h, 0.0f);
  p.up_bias = filled(1, f, 0.0f);
  p.down_bias = filled(1, h, 0.0f);
  p.norm1 = filled(2, h, 0.0f);
  std::fill(p.norm1.values.begin(), p.norm1.values.begin() + static_cast<std::ptrdiff_t>(h), 1.0f);
  p.norm2 = p.norm1;
  return p;
}

EncoderParameters EncoderParameters::random(const EncoderLayerConfig& config,
                                            std::mt19937_64& generator) {
  const std::size_t h = config.hidden;
  const std::size_t f = config.feed_forward;
  const auto weights = [&](std::size_t rows, std::size_t columns) {
    return random_matrix(rows, columns, 0.0, 1.0 / std::sqrt(static_cast<double>(rows)), generator);
  };
  const auto norm = [&] {
    HostMatrix pair = random_matrix(2, h, 0.0, 0.125, generator);
    for (std::size_t j = 0; j < h; ++j)
      pair.values[j] = 1.0f + 2.0f * pair.values[j];
    return pair;
  };
  EncoderParameters p;
  p.qkv_weights = weights(h, 3 * h);
  p.projection_weights = weights(h, h);
  p.up_weights = weights(h, f);
  p.down_weights = weights(f, h);
  p.qkv_bias = random_matrix(1, 3 * h, 0.0, 0.125, generator);
  p.projection_bias = random_matrix(1, h, 0.0, 0.125, generator);
  p.up_bias = random_matrix(1, f, 0.0, 0.125, generator);
  p.down_bias = random_matrix(1, h, 0.0, 0.125, generator);
  p.norm1 = norm();
  p.norm2 = norm();
  return p;
}

void render_debug(std::string& out, const EncoderParameters& p) {
  DebugRecord(out, "EncoderParameters")
      .field("qkv_weights", p.qkv_weights)
      .field("projection_weights", p.projection_weights)
      .field("up_weights", p.up_weights)
      .field("down_weights", p.down_weights)
      .field("qkv_bias", p.qkv_bias)
      .field("projection_bias", p.projection_bias)
      .field("up_bias", p.up_bias)
      .field("down_bias", p.down_bias)
      .field("norm1", p.norm1)
      .field("norm2", p.norm2);
}

void render_debug(std::string& out, const EncoderExtents& e) {
  DebugRecord(out, "EncoderExtents")
      .field("sequence", e.sequence)
      .field("hidden", e.hidden)
      .field("heads", e.heads)
      .field("feed_forward", e.feed_forward)
      .field("layers", e.layers);
}

void render_debug(std::string& out, const EncoderEmulation& e) {
  DebugRecord(out, "EncoderEmulation")
      .field("output", e.output)
      .field("model", e.model)
      .field("steps", e.steps)
      .field("reference", e.reference);
}

EmulationResult<void> write_encoder(Machine& machine, const EncoderPlan& plan,
                                    std::span<const EncoderParameters> parameters,
                                    const HostMatrix& input) {
  if (parameters.size() != plan.layers.size())
    return matrix_error(fmt::format("the plan has {} layers but {} parameter sets were given",
                                    plan.layers.size(), parameters.size()));
  const EncoderLayerConfig& c = plan.config;
  const ElementEncoding weights = ElementEncoding::weights(c.weight_type);
  const ElementEncoding f16 = ElementEncoding::f16();
  VORN_TRY(write_row_shards(machine, plan.input, input));
  for (std::size_t n = 0; n < plan.layers.size(); ++n) {
    const EncoderLayerBuffers& layer = plan.layers[n];
    const EncoderParameters& p = parameters[n];
    VORN_TRY(check_parameters(c, p));
    const std::pair<const EncoderLinear*, std::pair<const HostMatrix*, const HostMatrix*>>
        linears[] = {{&layer.qkv, {&p.qkv_weights, &p.qkv_bias}},
                     {&layer.projection, {&p.projection_weights, &p.projection_bias}},
                     {&layer.up, {&p.up_weights, &p.up_bias}},
                     {&layer.down, {&p.down_weights, &p.down_bias}}};
    for (const auto& [linear, values] : linears) {
      VORN_TRY(write_blocks(machine, linear->weights, weights, *values.first, "weight"));
      if (!linear->bias.empty())
        VORN_TRY(write_blocks(machine, linear->bias, f16, *values.second, "bias"));
    }
    VORN_TRY(write_row_shards(machine, layer.norm1, p.norm1));
    VORN_TRY(write_row_shards(machine, layer.norm2, p.norm2));
  }
  return {};
}

namespace {

// The key blocks of a layer: its row blocks.
[[nodiscard]] EmulationResult<std::vector<RowShardPlacement>> layer_cut(
    const EncoderLayerConfig& config) {
  auto cut = encoder_row_cut(config);
  if (!cut)
    return std::unexpected(EmulationError::lowering(std::move(cut).error()));
  return *cut;
}

ExactLayer exact_layer(const EncoderLayerConfig& config, const EncoderParameters& given,
                       const EncoderParameters& stored, std::span<const RowShardPlacement> cut) {
  std::size_t key_rows = 0;
  for (const RowShardPlacement& s : cut)
    key_rows = std::max<std::size_t>(key_rows, s.rows);
  return ExactLayer{config, given, stored, cut.size(), key_rows};
}

// The error each step of `trace` made: |its value − the exact step of its
// own inputs with `given` parameters|.
std::vector<std::vector<double>> step_errors(const EncoderLayerConfig& config,
                                             const ExactLayer& exact,
                                             const std::vector<HostMatrix>& trace) {
  const std::vector<Step> steps = layer_steps(config);
  std::vector<std::vector<double>> out;
  out.reserve(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Values step = exact.step(steps[i], Values::exact(trace[steps[i].a]),
                                   Values::exact(trace[steps[i].b]), nullptr);
    std::vector<double> errors(step.value.size());
    for (std::size_t j = 0; j < errors.size(); ++j)
      errors[j] = std::fabs(static_cast<double>(trace[i + 1].values[j]) - step.value[j]);
    out.push_back(std::move(errors));
  }
  return out;
}

}  // namespace

EmulationResult<std::vector<HostMatrix>> encoder_layer_trace(const EncoderLayerConfig& config,
                                                             const EncoderParameters& parameters,
                                                             const HostMatrix& input) {
  VORN_TRY(check_parameters(config, parameters));
  VORN_TRY(check_shape(input, "input", config.sequence, config.hidden));
  VORN_ASSIGN_OR_RETURN(const auto cut, layer_cut(config));
  const EncoderParameters p = stored_parameters(config, parameters);
  const std::uint32_t q30 = epsilon_q30(config.epsilon_bits);
  const std::size_t h = config.hidden;
  const auto bias = [&](const HostMatrix& b) { return config.biases ? &b : nullptr; };
  std::vector<HostMatrix> trace{stored_values(input, ElementEncoding::f16())};
  for (const Step& step : layer_steps(config)) {
    const HostMatrix& a = trace[step.a];
    const auto compute = [&]() -> EmulationResult<HostMatrix> {
      switch (step.op) {
        case Op::Norm1:
          return layer_norm_model(a, p.norm1, q30, cut);
        case Op::Norm2:
          return layer_norm_model(a, p.norm2, q30, cut);
        case Op::Qkv:
          return gemm_model(a, p.qkv_weights, bias(p.qkv_bias));
        case Op::Attention:
          return attention_model(column_range(a, 0, h), column_range(a, h, h),
                                 column_range(a, 2 * h, h), config.heads, cut);
        case Op::Projection:
          return gemm_model(a, p.projection_weights, bias(p.projection_bias));
        case Op::Add:
          return add_model(a, trace[step.b]);
        case Op::Up:
          return gemm_model(a, p.up_weights, bias(p.up_bias));
        case Op::Gelu:
          return gelu_model(a, config.gelu);
        case Op::Down:
          return gemm_model(a, p.down_weights, bias(p.down_bias));
      }
      return a;
    };
    VORN_ASSIGN_OR_RETURN(HostMatrix next, compute());
    trace.push_back(std::move(next));
  }
  return trace;
}

EmulationResult<HostMatrix> encoder_layer_model(const EncoderLayerConfig& config,
                                                const EncoderParameters& parameters,
                                                const HostMatrix& input) {
  VORN_ASSIGN_OR_RETURN(std::vector<HostMatrix> trace,
                        encoder_layer_trace(config, parameters, input));
  return std::move(trace.back());
}

EmulationResult<BoundedErrors> check_encoder_steps(const EncoderLayerConfig& config,
                                                   const EncoderParameters& parameters,
                                                   const std::vector<HostMatrix>& trace) {
  VORN_TRY(check_parameters(config, parameters));
  const std::vector<Step> steps = layer_steps(config);
  if (trace.size() != steps.size() + 1)
    return matrix_error(fmt::format("the trace holds {} values, the layer makes {}", trace.size(),
                                    steps.size() + 1));
  VORN_ASSIGN_OR_RETURN(const auto cut, layer_cut(config));
  const EncoderParameters stored = stored_parameters(config, parameters);
  const ExactLayer exact = exact_layer(config, stored, stored, cut);
  BoundedErrors out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Values step = exact.step(steps[i], Values::exact(trace[steps[i].a]),
                                   Values::exact(trace[steps[i].b]), nullptr);
    const std::size_t columns = trace[i + 1].columns;
    for (std::size_t j = 0; j < step.value.size(); ++j)
      out.add(trace[i + 1].values[j], BoundedValue{step.value[j], step.bound[j]},
              OutputPosition{j / columns, j % columns});
  }
  return out;
}

EmulationResult<std::vector<BoundedValue>> encoder_layer_bounds(
    const EncoderLayerConfig& config, const EncoderParameters& parameters,
    std::span<const BoundedValue> input, const std::vector<HostMatrix>& trace) {
  VORN_TRY(check_parameters(config, parameters));
  if (input.size() != std::size_t{config.sequence} * config.hidden)
    return matrix_error(fmt::format("input holds {} values, the layer needs {} x {}", input.size(),
                                    config.sequence, config.hidden));
  const std::vector<Step> steps = layer_steps(config);
  if (trace.size() != steps.size() + 1)
    return matrix_error(fmt::format("the trace holds {} values, the layer makes {}", trace.size(),
                                    steps.size() + 1));
  VORN_ASSIGN_OR_RETURN(const auto cut, layer_cut(config));
  const EncoderParameters stored = stored_parameters(config, parameters);
  const ExactLayer exact = exact_layer(config, parameters, stored, cut);
  const auto errors = step_errors(config, exact, trace);
  std::vector<Values> values;
  values.reserve(steps.size() + 1);
  Values first = Values::of(config.sequence, config.hidden);
  for (std::size_t i = 0; i < input.size(); ++i) {
    first.value[i] = input[i].exact;
    first.variance[i] = input[i].bound * input[i].bound;
  }
  values.push_back(std::move(first));
  for (std::size_t i = 0; i < steps.size(); ++i)
    values.push_back(exact.step(steps[i], values[steps[i].a], values[steps[i].b], &errors[i]));
  const Values& last = values.back();
  std::vector<BoundedValue> out(last.value.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = BoundedValue{last.value[i], SIGMAS * std::sqrt(last.variance[i]) +
                                             SECOND_ORDER * std::fabs(last.value[i])};
  }
  return out;
}

EmulationResult<EncoderEmulation> emulate_encoder(const EncoderPlan& plan,
                                                  std::span<const LoweredTileProgram> programs,
                                                  std::span<const EncoderParameters> parameters,
                                                  const HostMatrix& input,
                                                  const std::optional<HostMatrix>& reference,
                                                  const RunOptions& run_options) {
  const EncoderLayerConfig& config = plan.config;
  if (reference)
    VORN_TRY(check_shape(*reference, "reference", config.sequence, config.hidden));
  Machine machine = Machine::with_tiles(plan.schedule.tile_count);
  VORN_TRY(write_encoder(machine, plan, parameters, input));
  // Every layer's output, read when the layer has ended: later layers reuse
  // its bytes.
  std::vector<HostMatrix> outputs(plan.layers.size());
  std::size_t next = 0;
  const auto observe = [&](std::size_t phase, const Machine& state) -> EmulationResult<void> {
    while (next < plan.layers.size() && plan.layers[next].end_phase <= phase + 1) {
      VORN_ASSIGN_OR_RETURN(outputs[next], read_row_shards(state, plan.layers[next].output));
      ++next;
    }
    return {};
  };
  VORN_ASSIGN_OR_RETURN(
      const RunSummary run,
      run_tile_programs(machine, programs, exchange::Topology::k720(), observe, run_options));
  if (next != plan.layers.size())
    return std::unexpected(
        EmulationError::program(fmt::format("the programs end before layer {} does", next)));

  EncoderEmulation out;
  out.model.extents = EncoderExtents{config.sequence, config.hidden, config.heads,
                                     config.feed_forward, plan.layers.size()};
  out.model.run = run;
  // encoder_reference computes one pre-norm layer without biases, with
  // plain norms and the tanh GeLU.
  const EncoderParameters& p = parameters.front();
  const auto is = [](std::span<const float> values, float v) {
    return std::ranges::all_of(values, [v](float x) { return x == v; });
  };
  const std::span<const float> norm1(p.norm1.values);
  const bool plain = is(norm1.first(config.hidden), 1.0f) &&
                     is(norm1.subspan(config.hidden), 0.0f) && p.norm1 == p.norm2;
  const bool encoder_reference_layer = !reference && plan.layers.size() == 1 &&
                                       config.norm == NormPlacement::Pre && !config.biases &&
                                       plain && config.gelu == GeluFunction::Tanh;
  const bool bound_output = reference || encoder_reference_layer;
  // The bound of check 3 is carried through every layer: each layer starts
  // from the exact values of the one before, with its σ (bound / SIGMAS) as
  // the input's error; the first from the input's rounding to FP16.
  std::vector<BoundedValue> bounded(input.values.size());
  for (std::size_t i = 0; i < bounded.size(); ++i) {
    const double x = input.values[i];
    bounded[i] = BoundedValue{x, std::fabs(x - stored_f16(input.values[i]))};
  }
  for (std::size_t n = 0; n < plan.layers.size(); ++n) {
    const HostMatrix& layer_input = n == 0 ? input : outputs[n - 1];
    VORN_ASSIGN_OR_RETURN(std::vector<HostMatrix> trace,
                          encoder_layer_trace(config, parameters[n], layer_input));
    for (std::size_t i = 0; i < trace.back().values.size(); ++i)
      out.model.check.add(outputs[n].values[i], BoundedValue{trace.back().values[i], 0.0},
                          OutputPosition{i / config.hidden, i % config.hidden});
    VORN_ASSIGN_OR_RETURN(const BoundedErrors steps,
                          check_encoder_steps(config, parameters[n], trace));
    out.steps.merge(steps);
    if (bound_output) {
      if (n > 0) {
        for (BoundedValue& b : bounded)
          b.bound /= SIGMAS;
      }
      VORN_ASSIGN_OR_RETURN(bounded, encoder_layer_bounds(config, parameters[n], bounded, trace));
    }
  }
  if (reference) {
    // The reference's own error, FP32 along the same chain: about 2^-13 of
    // the FP16 chain's, and a few units of FP32's last place of the row's
    // largest value from its transcendental functions.
    BoundedErrors check;
    const std::size_t h = config.hidden;
    for (std::size_t r = 0; r < config.sequence; ++r) {
      double largest = 0;
      for (std::size_t c = 0; c < h; ++c)
        largest = std::max(largest, std::fabs(double{reference->values[r * h + c]}));
      for (std::size_t c = 0; c < h; ++c) {
        const std::size_t i = r * h + c;
        const double allowance = 0x1p-12 * bounded[i].bound + 0x1p-20 * largest;
        check.add(outputs.back().values[i],
                  BoundedValue{reference->values[i], bounded[i].bound + allowance},
                  OutputPosition{r, c});
      }
    }
    out.reference = check;
  } else if (encoder_reference_layer) {
    const std::size_t h = config.hidden;
    EncoderWeights weights;
    weights.wq = column_range(p.qkv_weights, 0, h).values;
    weights.wk = column_range(p.qkv_weights, h, h).values;
    weights.wv = column_range(p.qkv_weights, 2 * h, h).values;
    weights.wo = p.projection_weights.values;
    weights.w1 = p.up_weights.values;
    weights.w2 = p.down_weights.values;
    const EncoderConfig reference_config{config.sequence, config.hidden, config.heads,
                                         config.feed_forward};
    auto computed = encoder_reference(reference_config, input.values, weights);
    if (!computed)
      return std::unexpected(EmulationError::lowering(std::move(computed).error()));
    BoundedErrors check;
    for (std::size_t i = 0; i < bounded.size(); ++i) {
      const double ref = (*computed)[i];
      check.add(outputs[0].values[i],
                BoundedValue{ref, bounded[i].bound + std::fabs(bounded[i].exact - ref)},
                OutputPosition{i / config.hidden, i % config.hidden});
    }
    out.reference = check;
  }
  out.output = std::move(outputs.back());
  return out;
}

}  // namespace vorn::emulator
