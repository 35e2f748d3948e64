/*
 * Host implementations of tile kernels for row-wise work: layer norm with an affine step, GeLU in
 * tanh and erf forms, an in-place FP16 add, and copies between a row shard's 16-column panel view
 * and a dense block. Each kernel first validates the launch through check_launch and its own
 * argument checks, returning kernel_error before any memory is read. Values are read as
 * little-endian FP16, computed in float, and written back as FP16, while the shard copies move raw
 * two-byte patterns.
 */
#include "vorn/emulator/rowwise_kernels.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kernel_contract.hpp"
#include "vorn/emulator/layout.hpp"
#include "vorn/emulator/number_formats.hpp"

namespace vorn::emulator {
namespace {

using kernel_contract::kernel_error;
using kernel_contract::WORKERS;

// In Q30 units 0x100000 is 2^20 × 2^-30 = 2^-10, the top of the epsilon range the layer-norm
// kernel accepts.
constexpr std::uint32_t EPSILON_Q30_LIMIT = 0x100000;

// Operand counts, a two-dimensional shape without zeros, and every address
// aligned as the launch promises.
[[nodiscard]] EmulationResult<void> check_launch(const KernelLaunch& launch) {
  if (launch.input_addresses.size() != 2) {
    return kernel_error(
        fmt::format("expects 2 inputs, the launch has {}", launch.input_addresses.size()));
  }
  if (launch.arguments.size() != 3) {
    return kernel_error(
        fmt::format("expects 3 arguments, the launch has {}", launch.arguments.size()));
  }
  // Each dimension must lie in 1 ..= 0xFFFF.
  if (launch.shape.size() != 2 || launch.shape[0] == 0 || launch.shape[1] == 0 ||
      launch.shape[0] > 0xFFFF || launch.shape[1] > 0xFFFF) {
    return kernel_error(fmt::format("expects a shape of two 16-bit dimensions, the launch has [{}]",
                                    fmt::join(launch.shape, ", ")));
  }
  // Rejected before the modulo below, which would otherwise divide by zero.
  if (launch.alignment == 0)
    return kernel_error("alignment 0 is not a byte alignment");
  for (const std::uint32_t address :
       {launch.input_addresses[0], launch.input_addresses[1], launch.output_address}) {
    if (address % launch.alignment != 0) {
      return kernel_error(
          fmt::format("buffer at 0x{:x} is not aligned to {} bytes", address, launch.alignment));
    }
  }
  return {};
}

[[nodiscard]] EmulationResult<void> check_worker_split(const KernelLaunch& launch,
                                                       std::uint64_t units) {
  // The arguments must be exactly the unit count, its quotient by WORKERS and its remainder; any
  // other triple is rejected with all three shown.
  const std::uint32_t first = launch.arguments[0];
  if (first != units || launch.arguments[1] != first / WORKERS ||
      launch.arguments[2] != first % WORKERS) {
    return kernel_error(fmt::format(
        "arguments [{}] do not split the {} units of shape [{}] over {} "
        "workers",
        fmt::join(launch.arguments, ", "), units, fmt::join(launch.shape, ", "), WORKERS));
  }
  return {};
}

[[nodiscard]] EmulationResult<std::vector<float>> read_f16(const TileMemory& memory,
                                                           std::uint32_t address,
                                                           std::size_t count) {
  std::vector<std::uint8_t> bytes(count * 2);
  VORN_TRY(memory.read(address, bytes));
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    // FP16 values are stored low byte first; f16_to_float's table makes each read an exact
    // widening.
    values[i] = f16_to_float(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  }
  return values;
}

[[nodiscard]] EmulationResult<void> write_f16(TileMemory& memory, std::uint32_t address,
                                              const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(values.size() * 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint16_t bits = f16_from_float(values[i]);
    // Low byte first, the order read_f16 expects; each float is rounded to FP16 once.
    bytes[2 * i] = static_cast<std::uint8_t>(bits);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
  }
  return memory.write(address, bytes);
}

}  // namespace

float gelu_kernel_value(float x) {
  // The float evaluation order is fixed, the cube as (x·x)·x, following the formula gelu_double
  // evaluates in double for the reference.
  const float cube = (x * x) * x;
  return (0.5f * x) * (1.0f + tanhf(0.7978846f * (x + 0.044715f * cube)));
}

EmulationResult<void> run_layer_norm_affine_f16(TileMemory& memory, const KernelLaunch& launch) {
  VORN_TRY(check_launch(launch));
  const std::size_t rows = launch.shape[0];
  const std::size_t columns = launch.shape[1];
  // Arguments are rows, columns and epsilon_q30; the columns must fill whole 16-column panels.
  if (launch.arguments[0] != rows || launch.arguments[1] != columns || columns % 16 != 0) {
    return kernel_error(fmt::format("arguments [{}] do not match shape [{}] of 16-column panels",
                                    fmt::join(launch.arguments, ", "),
                                    fmt::join(launch.shape, ", ")));
  }
  const std::uint32_t q30 = launch.arguments[2];
  // q30 must lie in 1 ..= 0xFFFFF, so epsilon is positive and below 2^-10.
  if (q30 == 0 || q30 >= EPSILON_Q30_LIMIT)
    return kernel_error(fmt::format("epsilon {} x 2^-30 is outside (0, 2^-10)", q30));
  VORN_ASSIGN_OR_RETURN(const std::vector<float> x,
                        read_f16(memory, launch.input_addresses[0], rows * columns));
  VORN_ASSIGN_OR_RETURN(const std::vector<float> affine,
                        read_f16(memory, launch.input_addresses[1], 2 * columns));
  // q30 is below 2^20, so it converts to float exactly and the power-of-two scale keeps it exact.
  const float epsilon = static_cast<float>(q30) * 0x1p-30f;
  const auto n = static_cast<float>(columns);
  std::vector<float> y(rows * columns);
  for (std::size_t i = 0; i < rows; ++i) {
    float sum = 0.0f;
    for (std::size_t j = 0; j < columns; ++j)
      sum += x[row_shard_element(i, j, rows, columns)];
    const float mean = sum / n;
    float squares = 0.0f;
    for (std::size_t j = 0; j < columns; ++j) {
      const float d = x[row_shard_element(i, j, rows, columns)] - mean;
      squares += d * d;
    }
    const float deviation = std::sqrt(squares / n + epsilon);
    for (std::size_t j = 0; j < columns; ++j) {
      const std::size_t at = row_shard_element(i, j, rows, columns);
      y[at] = (x[at] - mean) / deviation * affine[j] + affine[columns + j];
    }
  }
  return write_f16(memory, launch.output_address, y);
}

float gelu_erf_kernel_value(float x) {
  return (0.5f * x) * (1.0f + erff(x * 0.70710678f));
}

namespace {

template <class Gelu>
EmulationResult<void> run_gelu_block(TileMemory& memory, const KernelLaunch& launch, Gelu gelu) {
  VORN_TRY(check_launch(launch));
  // Both inputs must name one buffer: the single operand arrives twice.
  if (launch.input_addresses[0] != launch.input_addresses[1]) {
    return kernel_error(fmt::format("reads one operand but its inputs are at 0x{:x} and 0x{:x}",
                                    launch.input_addresses[0], launch.input_addresses[1]));
  }
  // Units for the worker split are the rows, shape[0].
  VORN_TRY(check_worker_split(launch, launch.shape[0]));
  VORN_ASSIGN_OR_RETURN(std::vector<float> values, read_f16(memory, launch.input_addresses[0],
                                                            launch.shape[0] * launch.shape[1]));
  for (float& v : values)
    v = gelu(v);
  return write_f16(memory, launch.output_address, values);
}

}  // namespace

EmulationResult<void> run_gelu_f16_c16_to_a16(TileMemory& memory, const KernelLaunch& launch) {
  return run_gelu_block(memory, launch, gelu_kernel_value);
}

EmulationResult<void> run_gelu_erf_f16_c16_to_a16(TileMemory& memory, const KernelLaunch& launch) {
  return run_gelu_block(memory, launch, gelu_erf_kernel_value);
}

EmulationResult<void> run_add_f16(TileMemory& memory, const KernelLaunch& launch) {
  VORN_TRY(check_launch(launch));
  // The sum accumulates in place, so the first input must be the output buffer.
  if (launch.input_addresses[0] != launch.output_address) {
    return kernel_error(
        fmt::format("adds in place but reads its destination at 0x{:x} and writes "
                    "0x{:x}",
                    launch.input_addresses[0], launch.output_address));
  }
  const std::size_t values = launch.shape[0] * launch.shape[1];
  // Units are FP16 pairs: a [3, 5] block has 15 values and is rejected, while [3, 4] has 12 values
  // and 6 units.
  if (values % 2 != 0) {
    return kernel_error(
        fmt::format("shape [{}] is not whole FP16 pairs", fmt::join(launch.shape, ", ")));
  }
  VORN_TRY(check_worker_split(launch, values / 2));
  VORN_ASSIGN_OR_RETURN(std::vector<float> sum,
                        read_f16(memory, launch.input_addresses[0], values));
  VORN_ASSIGN_OR_RETURN(const std::vector<float> source,
                        read_f16(memory, launch.input_addresses[1], values));
  for (std::size_t i = 0; i < values; ++i)
    sum[i] += source[i];
  return write_f16(memory, launch.output_address, sum);
}

namespace {

// Where a block of a row shard lies in the view of its panels.
struct ShardFrame {
  std::size_t rows = 0;        // block rows
  std::size_t columns = 0;     // block columns, whole panels
  std::size_t shard_rows = 0;  // rows of the shard, the height of a panel
  std::size_t row_offset = 0;  // the shard row of block row 0
  // The whole view: every panel of the block's columns at full shard height.
  std::size_t view_values() const { return columns * shard_rows; }
  std::size_t view_element(std::size_t i, std::size_t j) const {
    // Panels of 16 columns lie one after another, each holding 16 values per shard row. With
    // shard_rows 8 and row_offset 2, element (1, 18) lies in panel 1 at 128, shard row 3 adds 48,
    // and column 2 inside the panel gives 178.
    return (j / 16) * 16 * shard_rows + 16 * (row_offset + i) + j % 16;
  }
};

[[nodiscard]] EmulationResult<ShardFrame> shard_frame(const KernelLaunch& launch) {
  VORN_TRY(check_launch(launch));
  if (launch.input_addresses[0] != launch.input_addresses[1])
    return kernel_error("a single-operand kernel receives its operand twice");
  // Arguments are the block's rows, shard_rows and row_offset; the first must repeat the shape's
  // row count.
  const ShardFrame frame{launch.shape[0], launch.shape[1], launch.arguments[1],
                         launch.arguments[2]};
  // The block must lie inside the shard: with shard_rows 8, a 3-row block may start at offsets 0
  // to 5.
  if (launch.arguments[0] != frame.rows || frame.columns % 16 != 0 ||
      frame.row_offset + frame.rows > frame.shard_rows) {
    return kernel_error(
        fmt::format("arguments [{}] do not frame a block of shape [{}] in a row "
                    "shard of 16-column panels",
                    fmt::join(launch.arguments, ", "), fmt::join(launch.shape, ", ")));
  }
  return frame;
}

[[nodiscard]] EmulationResult<std::vector<std::uint8_t>> read_bytes(const TileMemory& memory,
                                                                    std::uint32_t address,
                                                                    std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  VORN_TRY(memory.read(address, bytes));
  return bytes;
}

}  // namespace

EmulationResult<void> run_row_shard_to_a16_block_f16(TileMemory& memory,
                                                     const KernelLaunch& launch) {
  VORN_ASSIGN_OR_RETURN(const ShardFrame frame, shard_frame(launch));
  // The whole view is read, since view_element indexes from its start.
  VORN_ASSIGN_OR_RETURN(const auto view,
                        read_bytes(memory, launch.input_addresses[0], frame.view_values() * 2));
  std::vector<std::uint8_t> block(frame.rows * frame.columns * 2);
  for (std::size_t i = 0; i < frame.rows; ++i) {
    for (std::size_t j = 0; j < frame.columns; ++j)
      std::memcpy(&block[(i * frame.columns + j) * 2], &view[frame.view_element(i, j) * 2], 2);
  }
  return memory.write(launch.output_address, block);
}

EmulationResult<void> run_c16_block_to_row_shard_f16(TileMemory& memory,
                                                     const KernelLaunch& launch) {
  VORN_ASSIGN_OR_RETURN(const ShardFrame frame, shard_frame(launch));
  VORN_ASSIGN_OR_RETURN(const auto block, read_bytes(memory, launch.input_addresses[0],
                                                     frame.rows * frame.columns * 2));
  // The rest of the view belongs to other blocks: read it and write it back
  // unchanged, so a failed write leaves everything as it was.
  VORN_ASSIGN_OR_RETURN(auto view,
                        read_bytes(memory, launch.output_address, frame.view_values() * 2));
  for (std::size_t i = 0; i < frame.rows; ++i) {
    for (std::size_t j = 0; j < frame.columns; ++j)
      std::memcpy(&view[frame.view_element(i, j) * 2], &block[(i * frame.columns + j) * 2], 2);
  }
  return memory.write(launch.output_address, view);
}

}  // namespace vorn::emulator
