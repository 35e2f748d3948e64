#include "vorn/emulator/gemm.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "vorn/common/numeric.hpp"
#include "vorn/emulator/number_formats.hpp"
#include "vorn/lowering/tile_programs.hpp"

namespace vorn::emulator {
namespace {

std::unexpected<EmulationError> matrix_error(std::string message) {
  return std::unexpected(EmulationError::matrix(std::move(message)));
}

// Bytes of one stored element.
std::size_t element_bytes(const GemmDataType& type, bool weight) {
  return weight ? type.weight_element_bytes() : type.element_bytes();
}

// One element in the type's encoding, appended little-endian.
void encode(std::vector<std::uint8_t>& out, float value, const GemmDataType& type, bool weight) {
  if (type.as<GemmDataType::F32>()) {
    std::uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    out.insert(out.end(), bytes, bytes + 4);
  } else if (weight && type.expands_weights()) {
    out.push_back(f8_from_float(std::ldexp(value, -type.weight_scale())));
  } else {
    const std::uint16_t bits = f16_from_float(value);
    out.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    out.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
}

// A stored output element: FP32, or FP16 for both FP16 types.
float decode_output(const std::uint8_t* bytes, const GemmDataType& type) {
  if (type.as<GemmDataType::F32>()) {
    float value = 0;
    std::memcpy(&value, bytes, 4);
    return value;
  }
  return f16_to_float(static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)));
}

std::size_t covered_rows(const std::vector<BlockPlacement>& blocks) {
  std::size_t end = 0;
  for (const auto& b : blocks) {
    end = std::max<std::size_t>(end, std::size_t{b.row_start} + b.rows);
  }
  return end;
}

std::size_t covered_columns(const std::vector<BlockPlacement>& blocks) {
  std::size_t end = 0;
  for (const auto& b : blocks) {
    end = std::max<std::size_t>(end, std::size_t{b.column_start} + b.columns);
  }
  return end;
}

[[nodiscard]] EmulationResult<void> write_blocks(Machine& machine,
                                                 const std::vector<BlockPlacement>& blocks,
                                                 const GemmDataType& type, const HostMatrix& matrix,
                                                 std::string_view name, bool weight) {
  const std::size_t rows = covered_rows(blocks);
  const std::size_t columns = covered_columns(blocks);
  const auto elements = checked_mul(matrix.rows, matrix.columns);
  if (!elements) {
    return matrix_error(fmt::format("{} matrix of {} x {} values overflows the element count", name,
                                    matrix.rows, matrix.columns));
  }
  if (matrix.values.size() != *elements) {
    return matrix_error(fmt::format("{} matrix holds {} values for {} x {}", name,
                                    matrix.values.size(), matrix.rows, matrix.columns));
  }
  if (matrix.rows != rows || matrix.columns != columns) {
    return matrix_error(fmt::format("{} matrix is {} x {}, the plan's blocks cover {} x {}", name,
                                    matrix.rows, matrix.columns, rows, columns));
  }
  std::vector<std::uint8_t> bytes;
  for (const auto& block : blocks) {
    bytes.clear();
    bytes.reserve(std::size_t{block.rows} * block.columns * element_bytes(type, weight));
    for (std::size_t r = 0; r < block.rows; ++r) {
      for (std::size_t c = 0; c < block.columns; ++c) {
        encode(bytes, matrix.at(block.row_start + r, block.column_start + c), type, weight);
      }
    }
    if (auto written = machine.write(block.tile, block.address, bytes); !written) {
      return std::unexpected(EmulationError::memory(
          fmt::format("{} block ({}, {}): {}", name, block.block_row, block.block_column,
                      written.error().as<EmulationError::Memory>()->message)));
    }
  }
  return {};
}

HostMatrix map_values(const HostMatrix& matrix, auto&& stored) {
  HostMatrix out = matrix;
  for (float& v : out.values) {
    v = stored(v);
  }
  return out;
}

// γ_m = m·u / (1 − m·u) for the float unit roundoff u = 2^-24.
double gamma_float(std::size_t m) {
  const double mu = static_cast<double>(m) * 0x1p-24;
  return mu / (1.0 - mu);
}

}  // namespace

HostMatrix HostMatrix::random(std::size_t rows, std::size_t columns, std::mt19937_64& generator) {
  HostMatrix m{rows, columns, std::vector<float>(rows * columns)};
  for (float& v : m.values) {
    // The top 24 bits of a 64-bit draw: an exact multiple of 2^-23 in [-1, 1).
    v = static_cast<float>(generator() >> 40) * 0x1p-23f - 1.0f;
  }
  return m;
}

void render_debug(std::string& out, const HostMatrix& matrix) {
  DebugRecord(out, "HostMatrix")
      .field("rows", matrix.rows)
      .field("columns", matrix.columns)
      .field("values", matrix.values);
}

void render_debug(std::string& out, const GemmExtents& extents) {
  DebugRecord(out, "GemmExtents")
      .field("rows", extents.rows)
      .field("inner_dimension", extents.inner_dimension)
      .field("columns", extents.columns)
      .field("inner_block_dimension", extents.inner_block_dimension);
}

EmulationResult<GemmExtents> gemm_extents(const BlockedGemmPlan& plan) {
  if (plan.left.empty()) {
    return matrix_error("the plan has no left blocks");
  }
  if (plan.right.empty()) {
    return matrix_error("the plan has no right blocks");
  }
  return GemmExtents{covered_rows(plan.left), covered_columns(plan.left),
                     covered_columns(plan.right), plan.left.front().columns};
}

EmulationResult<void> write_gemm_left(Machine& machine, const BlockedGemmPlan& plan,
                                      const GemmDataType& type, const HostMatrix& left) {
  return write_blocks(machine, plan.left, type, left, "left", false);
}

EmulationResult<void> write_gemm_right(Machine& machine, const BlockedGemmPlan& plan,
                                       const GemmDataType& type, const HostMatrix& right) {
  return write_blocks(machine, plan.right, type, right, "right", true);
}

EmulationResult<HostMatrix> read_gemm_output(const Machine& machine, const BlockedGemmPlan& plan,
                                             const GemmDataType& type) {
  const std::size_t rows = covered_rows(plan.output);
  const std::size_t columns = covered_columns(plan.output);
  HostMatrix out{rows, columns, std::vector<float>(rows * columns, 0.0f)};
  const std::size_t bytes_per = type.element_bytes();
  std::vector<std::uint8_t> bytes;
  for (const auto& block : plan.output) {
    bytes.resize(std::size_t{block.rows} * block.columns * bytes_per);
    if (auto read = machine.read(block.tile, block.address, bytes); !read) {
      return std::unexpected(EmulationError::memory(
          fmt::format("output block ({}, {}): {}", block.block_row, block.block_column,
                      read.error().as<EmulationError::Memory>()->message)));
    }
    for (std::size_t r = 0; r < block.rows; ++r) {
      for (std::size_t c = 0; c < block.columns; ++c) {
        out.values[(block.row_start + r) * columns + block.column_start + c] =
            decode_output(bytes.data() + (r * block.columns + c) * bytes_per, type);
      }
    }
  }
  return out;
}

HostMatrix stored_left(const HostMatrix& left, const GemmDataType& type) {
  if (type.as<GemmDataType::F32>()) {
    return left;
  }
  return map_values(left, [](float v) { return f16_to_float(f16_from_float(v)); });
}

HostMatrix stored_right(const HostMatrix& right, const GemmDataType& type) {
  if (!type.expands_weights()) {
    return stored_left(right, type);
  }
  const std::int8_t scale = type.weight_scale();
  return map_values(right, [scale](float v) {
    return f16_to_float(expand_f8_to_f16(f8_from_float(std::ldexp(v, -scale)), scale));
  });
}

double gemm_relative_error_bound(const GemmDataType& type, std::size_t inner_dimension,
                                 std::size_t inner_block_dimension) {
  if (type.as<GemmDataType::F32>()) {
    return gamma_float(inner_dimension);
  }
  const std::size_t blocks =
      inner_block_dimension == 0 ? inner_dimension : inner_dimension / inner_block_dimension;
  return (1.0 + gamma_float(inner_dimension + blocks)) *
             std::pow(1.0 + 0x1p-11, static_cast<double>(blocks)) -
         1.0;
}

void render_debug(std::string& out, const GemmEmulationReport& report) {
  DebugRecord(out, "GemmEmulationReport")
      .field("extents", report.extents)
      .field("max_absolute_error", report.max_absolute_error)
      .field("max_relative_error", report.max_relative_error)
      .field("relative_error_bound", report.relative_error_bound)
      .field("non_finite_outputs", report.non_finite_outputs)
      .field("run", report.run);
}

namespace {

// A machine holding a plan's operands, ready to run its programs.
struct LoadedGemm {
  Machine machine;
  GemmExtents extents;
};

[[nodiscard]] EmulationResult<LoadedGemm> load_gemm(const BlockedGemmPlan& plan,
                                                    const GemmDataType& type,
                                                    const HostMatrix& left,
                                                    const HostMatrix& right) {
  VORN_ASSIGN_OR_RETURN(GemmExtents extents, gemm_extents(plan));
  LoadedGemm loaded{Machine::with_tiles(plan.schedule.tile_count), extents};
  VORN_TRY(write_gemm_left(loaded.machine, plan, type, left));
  VORN_TRY(write_gemm_right(loaded.machine, plan, type, right));
  return loaded;
}

// Runs `programs` on the loaded machine and compares the output with the
// double-precision product of the stored values.
[[nodiscard]] EmulationResult<GemmEmulationReport> run_and_compare(
    LoadedGemm& loaded, const BlockedGemmPlan& plan, std::span<const LoweredTileProgram> programs,
    const GemmDataType& type, const HostMatrix& left, const HostMatrix& right,
    const exchange::Topology& topology, std::span<const float> bias = {}) {
  Machine& machine = loaded.machine;
  const GemmExtents& extents = loaded.extents;
  VORN_ASSIGN_OR_RETURN(const RunSummary run, run_tile_programs(machine, programs, topology));
  VORN_ASSIGN_OR_RETURN(const HostMatrix output, read_gemm_output(machine, plan, type));
  if (output.rows != extents.rows || output.columns != extents.columns) {
    return matrix_error(fmt::format("output blocks cover {} x {}, the product is {} x {}",
                                    output.rows, output.columns, extents.rows, extents.columns));
  }

  // The reference in double precision over the stored values: products of
  // FP32 or FP16 values are exact in double, and n ≤ 65535 sums lose far less
  // than the float and FP16 bounds the report is compared with.
  const HostMatrix a = stored_left(left, type);
  const HostMatrix b = stored_right(right, type);
  const std::size_t n = extents.inner_dimension;
  const std::size_t columns = extents.columns;
  GemmEmulationReport report;
  report.extents = extents;
  report.relative_error_bound = gemm_relative_error_bound(type, n, extents.inner_block_dimension);
  if (!bias.empty()) {
    // The bias add: one float sum and one FP16 rounding more.
    report.relative_error_bound =
        (1.0 + report.relative_error_bound) * (1.0 + 0x1p-24) * (1.0 + 0x1p-11) - 1.0;
  }
  report.run = run;
  std::vector<double> exact(columns);
  std::vector<double> scale(columns);
  for (std::size_t i = 0; i < extents.rows; ++i) {
    for (std::size_t j = 0; j < columns; ++j) {
      exact[j] = bias.empty() ? 0.0 : bias[j];
      scale[j] = std::fabs(exact[j]);
    }
    for (std::size_t k = 0; k < n; ++k) {
      const double aik = a.values[i * n + k];
      const float* bk = b.values.data() + k * columns;
      for (std::size_t j = 0; j < columns; ++j) {
        const double product = aik * bk[j];
        exact[j] += product;
        scale[j] += std::fabs(product);
      }
    }
    for (std::size_t j = 0; j < columns; ++j) {
      const float value = output.values[i * columns + j];
      if (!std::isfinite(value)) {
        ++report.non_finite_outputs;
        report.max_absolute_error = std::numeric_limits<double>::infinity();
        report.max_relative_error = std::numeric_limits<double>::infinity();
        continue;
      }
      const double error = std::fabs(value - exact[j]);
      report.max_absolute_error = std::max(report.max_absolute_error, error);
      const double relative = error == 0.0   ? 0.0
                              : scale[j] > 0 ? error / scale[j]
                                             : std::numeric_limits<double>::infinity();
      report.max_relative_error = std::max(report.max_relative_error, relative);
    }
  }
  return report;
}

// The operands `emulate_gemm` draws from `seed`: left first, then right.
struct RandomOperands {
  HostMatrix left;
  HostMatrix right;
};

[[nodiscard]] EmulationResult<RandomOperands> random_operands(const BlockedGemmPlan& plan,
                                                              std::uint64_t seed) {
  VORN_ASSIGN_OR_RETURN(const GemmExtents extents, gemm_extents(plan));
  std::mt19937_64 random(seed);
  RandomOperands out;
  out.left = HostMatrix::random(extents.rows, extents.inner_dimension, random);
  out.right = HostMatrix::random(extents.inner_dimension, extents.columns, random);
  return out;
}

}  // namespace

EmulationResult<GemmEmulationReport> emulate_gemm(const BlockedGemmPlan& plan,
                                                  const GemmDataType& type, const HostMatrix& left,
                                                  const HostMatrix& right,
                                                  const exchange::Topology& topology) {
  VORN_ASSIGN_OR_RETURN(LoadedGemm loaded, load_gemm(plan, type, left, right));
  auto programs = lower_tile_programs(plan.schedule, topology);
  if (!programs) {
    return std::unexpected(EmulationError::lowering(std::move(programs).error()));
  }
  return run_and_compare(loaded, plan, *programs, type, left, right, topology);
}

EmulationResult<GemmEmulationReport> emulate_gemm(const BlockedGemmPlan& plan,
                                                  const GemmDataType& type, std::uint64_t seed) {
  VORN_ASSIGN_OR_RETURN(const RandomOperands operands, random_operands(plan, seed));
  return emulate_gemm(plan, type, operands.left, operands.right, exchange::Topology::k720());
}

EmulationResult<GemmEmulationReport> emulate_gemm(const BlockedGemmPlan& plan,
                                                  std::span<const LoweredTileProgram> programs,
                                                  const GemmDataType& type, std::uint64_t seed) {
  VORN_ASSIGN_OR_RETURN(const RandomOperands operands, random_operands(plan, seed));
  VORN_ASSIGN_OR_RETURN(LoadedGemm loaded, load_gemm(plan, type, operands.left, operands.right));
  return run_and_compare(loaded, plan, programs, type, operands.left, operands.right,
                         exchange::Topology::k720());
}

void render_debug(std::string& out, const LinearLayer& layer) {
  DebugRecord(out, "LinearLayer")
      .field("input", layer.input)
      .field("gemm", layer.gemm)
      .field("bias", layer.bias);
}

[[nodiscard]] EmulationResult<GemmEmulationReport> emulate_linear(
    const LinearLayer& layer, std::span<const LoweredTileProgram> programs,
    std::uint16_t tile_count, const GemmDataType& type, std::uint64_t seed) {
  // The product's blocks as a plan: the input blocks are its left operand.
  BlockedGemmPlan plan;
  plan.schedule.tile_count = tile_count;
  plan.left = layer.input;
  plan.right = layer.gemm.right;
  plan.output = layer.gemm.output;
  VORN_ASSIGN_OR_RETURN(const RandomOperands operands, random_operands(plan, seed));
  VORN_ASSIGN_OR_RETURN(LoadedGemm loaded, load_gemm(plan, type, operands.left, operands.right));
  std::vector<float> bias;
  if (!layer.bias.empty()) {
    std::mt19937_64 random(seed ^ 0x9e3779b97f4a7c15u);
    const HostMatrix row = HostMatrix::random(1, loaded.extents.columns, random);
    std::vector<std::uint8_t> bytes;
    for (const BlockPlacement& block : layer.bias) {
      bytes.clear();
      for (std::size_t c = 0; c < block.columns; ++c) {
        const std::uint16_t bits = f16_from_float(row.at(0, block.column_start + c));
        bytes.push_back(static_cast<std::uint8_t>(bits));
        bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
      }
      VORN_TRY(loaded.machine.write(block.tile, block.address, bytes));
    }
    for (float v : row.values)
      bias.push_back(f16_to_float(f16_from_float(v)));
  }
  return run_and_compare(loaded, plan, programs, type, operands.left, operands.right,
                         exchange::Topology::k720(), bias);
}

}  // namespace vorn::emulator
