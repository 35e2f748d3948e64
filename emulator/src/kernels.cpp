/*
 * Emulates device kernels on a tile's memory. `run_kernel` parses the operation name, sends
 * attention kernels to their own family and dispatches the rest by kernel variant, either to
 * runners here or to other families' functions. Each runner here checks its launch contract, reads
 * its inputs into byte vectors, computes in float and writes the output with one final write, so
 * nothing is written unless every check and read has passed. The f32 and f16 GEMM blocks share the
 * byte checks and the product loop, but they round differently.
 */
#include "vorn/emulator/kernels.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "attention_kernels.hpp"
#include "kernel_contract.hpp"
#include "vorn/common/kernels.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/emulator/mlp_kernels.hpp"
#include "vorn/emulator/number_formats.hpp"
#include "vorn/emulator/rowwise_kernels.hpp"
#include "vorn/support/overloaded.hpp"

namespace vorn::emulator {
namespace {

using kernel_contract::block_bytes;
using kernel_contract::check_counts;
using kernel_contract::check_single_operand;
using kernel_contract::check_worker_split;
using kernel_contract::kernel_error;
using kernel_contract::read_buffer;
using kernel_contract::WORKERS;

// Buffers are reinterpreted element by element with memcpy, which matches
// the device's byte order only on a little-endian host.
static_assert(std::endian::native == std::endian::little);

// Byte sizes of the left (rows × inner), right (inner × columns) and accumulator (rows × columns)
// blocks.
struct GemmBytes {
  std::size_t left = 0;
  std::size_t right = 0;
  std::size_t accumulator = 0;
};

// With shape 2 × 3 × 4 and 2-byte elements, the sizes are 12, 24 and 16 bytes. Nullopt results if
// any product overflows.
std::optional<GemmBytes> gemm_bytes(const GemmShape& shape, std::size_t element_bytes) {
  auto left = block_bytes(shape.rows, shape.inner, element_bytes);
  auto right = block_bytes(shape.inner, shape.columns, element_bytes);
  auto accumulator = block_bytes(shape.rows, shape.columns, element_bytes);
  if (!left || !right || !accumulator) {
    return std::nullopt;
  }
  return GemmBytes{*left, *right, *accumulator};
}

[[nodiscard]] EmulationResult<void> check_block(std::string_view kernel, std::string_view block,
                                                std::size_t have, std::size_t need) {
  if (have != need) {
    return kernel_error(
        fmt::format("{}: {} block of {} bytes, the shape needs {}", kernel, block, have, need));
  }
  return {};
}

// Each buffer must have exactly the size the shape implies; a larger buffer fails too. The block
// functions are public, so they make this check themselves.
[[nodiscard]] EmulationResult<void> check_gemm_buffers(std::string_view kernel, std::size_t left,
                                                       std::size_t right, std::size_t accumulator,
                                                       const GemmShape& shape,
                                                       std::size_t element_bytes) {
  auto bytes = gemm_bytes(shape, element_bytes);
  if (!bytes) {
    return kernel_error(fmt::format("{}: shape {} x {} x {} overflows the byte count", kernel,
                                    shape.rows, shape.inner, shape.columns));
  }
  VORN_TRY(check_block(kernel, "left", left, bytes->left));
  VORN_TRY(check_block(kernel, "right", right, bytes->right));
  VORN_TRY(check_block(kernel, "accumulator", accumulator, bytes->accumulator));
  return {};
}

// Copies whole floats only, ignoring a trailing partial one. This relies on the little-endian
// assertion above.
std::vector<float> floats_of(std::span<const std::uint8_t> bytes) {
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// Converts each 2-byte FP16 pattern to float through `f16_to_float`, ignoring a trailing odd byte.
std::vector<float> widened_f16(std::span<const std::uint8_t> bytes) {
  std::vector<float> values(bytes.size() / sizeof(std::uint16_t));
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint16_t bits = 0;
    std::memcpy(&bits, bytes.data() + i * sizeof(bits), sizeof(bits));
    values[i] = f16_to_float(bits);
  }
  return values;
}

// sums[i × columns + j] = Σ_k left[i][k] × right[k][j], the inner index in
// increasing order, each sum starting from its value in `sums`.
void accumulate_products(const std::vector<float>& left, const std::vector<float>& right,
                         std::vector<float>& sums, const GemmShape& shape) {
  // No bounds checks are made here; callers size the vectors with `check_gemm_buffers`. The i, k,
  // j loop order walks both `right` and `sums` row by row. For a 1 × 2 by 2 × 1 product, sums[0]
  // receives l0 × r0 and then l1 × r1.
  for (std::size_t i = 0; i < shape.rows; ++i) {
    float* row = sums.data() + i * shape.columns;
    for (std::size_t k = 0; k < shape.inner; ++k) {
      const float a = left[i * shape.inner + k];
      const float* b = right.data() + k * shape.columns;
      for (std::size_t j = 0; j < shape.columns; ++j) {
        row[j] += a * b[j];
      }
    }
  }
}

// Takes two inputs, no arguments and a 3-entry shape read as rows, inner and columns. Element size
// is 4 bytes for F32 and 2 otherwise. Left and right are read at their exact sizes before any
// computation.
[[nodiscard]] EmulationResult<void> run_gemm(TileMemory& memory, const KernelLaunch& launch,
                                             const kernels::Gemm& kernel) {
  VORN_TRY(check_counts(launch, 2, 0, 3));
  const GemmShape shape{launch.shape[0], launch.shape[1], launch.shape[2]};
  const bool f32 = kernel.element == kernels::GemmElement::F32;
  const bool accumulate = kernel.phase == kernels::GemmPhase::Accumulate;
  const std::size_t element_bytes = f32 ? 4 : 2;
  auto bytes = gemm_bytes(shape, element_bytes);
  if (!bytes) {
    return kernel_error(
        fmt::format("shape [{}] overflows the byte count", fmt::join(launch.shape, ", ")));
  }
  VORN_ASSIGN_OR_RETURN(auto left, read_buffer(memory, launch.input_addresses[0], bytes->left));
  VORN_ASSIGN_OR_RETURN(auto right, read_buffer(memory, launch.input_addresses[1], bytes->right));
  // An init kernel never reads its accumulator; a write outside the SRAM
  // fails below before it stores anything.
  std::vector<std::uint8_t> accumulator(bytes->accumulator);
  // Only an accumulate-phase kernel loads the current output. An init-phase kernel starts from a
  // zero-sized-correctly buffer that the block function overwrites.
  if (accumulate) {
    VORN_TRY(memory.read(launch.output_address, accumulator));
  }
  if (f32) {
    VORN_TRY(gemm_f32_block(left, right, accumulator, shape, accumulate));
  } else {
    VORN_TRY(gemm_f16_block(left, right, accumulator, shape, accumulate));
  }
  return memory.write(launch.output_address, accumulator);
}

// The two inputs must be one address holding one F8 code per weight. Argument 0 must equal rows ×
// columns, and argument 1 is the scale. The output is twice the input's size, one FP16 value per
// code.
[[nodiscard]] EmulationResult<void> run_expand(TileMemory& memory, const KernelLaunch& launch) {
  VORN_TRY(check_counts(launch, 2, 2, 2));
  VORN_TRY(check_single_operand(launch));
  auto weights = checked_mul(launch.shape[0], launch.shape[1]);
  if (!weights || *weights != launch.arguments[0]) {
    return kernel_error(fmt::format("argument {} is not the weight count of shape [{}]",
                                    launch.arguments[0], fmt::join(launch.shape, ", ")));
  }
  if (launch.arguments[1] > 0xFF) {
    return kernel_error(fmt::format("scale argument {} does not fit 8 bits", launch.arguments[1]));
  }
  // The scale's byte is read as a signed value: 0x7F is 127, 0x80 is -128 and 0xFF is -1.
  const auto scale = static_cast<std::int8_t>(static_cast<std::uint8_t>(launch.arguments[1]));
  VORN_ASSIGN_OR_RETURN(auto codes, read_buffer(memory, launch.input_addresses[0], *weights));
  std::vector<std::uint8_t> expanded(codes.size() * sizeof(std::uint16_t));
  VORN_TRY(expand_f8_block(codes, expanded, scale));
  return memory.write(launch.output_address, expanded);
}

// Adds the FP16 bias row to every row of an FP16 block in place: each sum
// in float, rounded once to FP16.
[[nodiscard]] EmulationResult<void> run_add_bias(TileMemory& memory, const KernelLaunch& launch) {
  // Takes two inputs, three arguments and a 2-entry shape. The worker split names the rows as the
  // units. Input 0 is the block and must also be the output, and input 1 is the bias row.
  VORN_TRY(check_counts(launch, 2, 3, 2));
  VORN_TRY(check_worker_split(launch));
  if (launch.input_addresses[0] != launch.output_address) {
    return kernel_error(fmt::format("adds in place but reads its block at 0x{:x} and writes 0x{:x}",
                                    launch.input_addresses[0], launch.output_address));
  }
  const std::size_t rows = launch.shape[0];
  const std::size_t columns = launch.shape[1];
  const auto bytes = block_bytes(rows, columns, sizeof(std::uint16_t));
  if (!bytes) {
    return kernel_error(
        fmt::format("shape [{}] overflows the byte count", fmt::join(launch.shape, ", ")));
  }
  VORN_ASSIGN_OR_RETURN(auto block, read_buffer(memory, launch.output_address, *bytes));
  VORN_ASSIGN_OR_RETURN(
      auto bias, read_buffer(memory, launch.input_addresses[1], columns * sizeof(std::uint16_t)));
  const std::vector<float> values = widened_f16(block);
  const std::vector<float> row = widened_f16(bias);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // i % columns picks the bias column. With 4 columns, element 9 lies in row 2, column 1 and
    // gets bias[1].
    const std::uint16_t sum = f16_from_float(values[i] + row[i % columns]);
    std::memcpy(block.data() + i * sizeof(sum), &sum, sizeof(sum));
  }
  return memory.write(launch.output_address, block);
}

// Copies `units` 8-byte words from the single operand to the output. The count is widened before
// multiplying, so a 32-bit unit count cannot overflow. All words are read before any are written.
[[nodiscard]] EmulationResult<void> run_copy(TileMemory& memory, const KernelLaunch& launch) {
  VORN_TRY(check_counts(launch, 2, 3, 1));
  VORN_TRY(check_single_operand(launch));
  VORN_TRY(check_worker_split(launch));
  const std::uint32_t units = launch.arguments[0];
  VORN_ASSIGN_OR_RETURN(auto words,
                        read_buffer(memory, launch.input_addresses[0], std::size_t{units} * 8));
  return memory.write(launch.output_address, words);
}

}  // namespace

void render_debug(std::string& out, const GemmShape& shape) {
  DebugRecord(out, "GemmShape")
      .field("rows", shape.rows)
      .field("inner", shape.inner)
      .field("columns", shape.columns);
}

// With `accumulate`, the float sums start from the stored accumulator. Otherwise they start from
// zero. Each product is added to a running float, and the finished floats are copied back over the
// accumulator.
EmulationResult<void> gemm_f32_block(std::span<const std::uint8_t> left,
                                     std::span<const std::uint8_t> right,
                                     std::span<std::uint8_t> accumulator, const GemmShape& shape,
                                     bool accumulate) {
  VORN_TRY(check_gemm_buffers(kernels::gemm_family_name(kernels::GemmElement::F32), left.size(),
                              right.size(), accumulator.size(), shape, sizeof(float)));
  std::vector<float> sums =
      accumulate ? floats_of(accumulator) : std::vector<float>(shape.rows * shape.columns, 0.0f);
  accumulate_products(floats_of(left), floats_of(right), sums, shape);
  std::memcpy(accumulator.data(), sums.data(), accumulator.size());
  return {};
}

// Unlike the f32 path, the products are summed from zero in float, the previous FP16 value is
// added once afterwards, and each result is rounded to FP16 once. For example, a previous value of
// 1.0 and products summing to 0.5 store the FP16 value for 1.5.
EmulationResult<void> gemm_f16_block(std::span<const std::uint8_t> left,
                                     std::span<const std::uint8_t> right,
                                     std::span<std::uint8_t> accumulator, const GemmShape& shape,
                                     bool accumulate) {
  VORN_TRY(check_gemm_buffers(kernels::gemm_family_name(kernels::GemmElement::F16), left.size(),
                              right.size(), accumulator.size(), shape, sizeof(std::uint16_t)));
  std::vector<float> sums(shape.rows * shape.columns, 0.0f);
  accumulate_products(widened_f16(left), widened_f16(right), sums, shape);
  const std::vector<float> previous =
      accumulate ? widened_f16(accumulator) : std::vector<float>(sums.size(), 0.0f);
  for (std::size_t i = 0; i < sums.size(); ++i) {
    const std::uint16_t bits = f16_from_float(accumulate ? previous[i] + sums[i] : sums[i]);
    std::memcpy(accumulator.data() + i * sizeof(bits), &bits, sizeof(bits));
  }
  return {};
}

// The output must hold exactly two bytes per weight. Each code is converted independently with the
// same scale.
EmulationResult<void> expand_f8_block(std::span<const std::uint8_t> weights,
                                      std::span<std::uint8_t> expanded, std::int8_t scale) {
  if (expanded.size() != weights.size() * sizeof(std::uint16_t)) {
    return kernel_error(fmt::format("{}: {}-byte output for {} weights",
                                    kernels::format_kernel_name(kernels::ExpandF8ToF16{}),
                                    expanded.size(), weights.size()));
  }
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const std::uint16_t bits = expand_f8_to_f16(weights[i], scale);
    std::memcpy(expanded.data() + i * sizeof(bits), &bits, sizeof(bits));
  }
  return {};
}

void render_debug(std::string& out, const KernelLaunch& launch) {
  DebugRecord(out, "KernelLaunch")
      .field("operation", launch.operation)
      .field("shape", launch.shape)
      .field("arguments", launch.arguments)
      .field("input_addresses", launch.input_addresses)
      .field("output_address", launch.output_address)
      .field("alignment", launch.alignment);
}

// An unparsable name and any parsed kernel without a runner here both fail as "no such kernel".
// Attention kernels are routed before the variant dispatch. For GELU, the two C16-to-A16 forms run
// here and every other form goes to `run_mlp_gelu`.
EmulationResult<void> run_kernel(TileMemory& memory, const KernelLaunch& launch) {
  auto name = kernels::parse_kernel_name(launch.operation);
  if (!name) {
    return kernel_error("no such kernel");
  }
  if (is_attention_kernel(*name)) {
    return run_attention_kernel(memory, launch, *name);
  }
  return std::visit(
      Overloaded{
          [&](const kernels::Gemm& gemm) { return run_gemm(memory, launch, gemm); },
          [&](const kernels::ExpandF8ToF16&) { return run_expand(memory, launch); },
          [&](const kernels::CopyU64&) { return run_copy(memory, launch); },
          [&](const kernels::AddBiasF16C16&) { return run_add_bias(memory, launch); },
          [&](const kernels::LayerNormAffineF16&) {
            return run_layer_norm_affine_f16(memory, launch);
          },
          [&](const kernels::AddF16&) { return run_add_f16(memory, launch); },
          [&](const kernels::RowShardToA16Block&) {
            return run_row_shard_to_a16_block_f16(memory, launch);
          },
          [&](const kernels::C16BlockToRowShard&) {
            return run_c16_block_to_row_shard_f16(memory, launch);
          },
          [&](const kernels::Gelu& gelu) -> EmulationResult<void> {
            if (gelu.form == kernels::GeluForm::F16C16ToA16)
              return run_gelu_f16_c16_to_a16(memory, launch);
            if (gelu.form == kernels::GeluForm::ErfF16C16ToA16)
              return run_gelu_erf_f16_c16_to_a16(memory, launch);
            return run_mlp_gelu(memory, launch, gelu);
          },
          // Kernels the device library provides but the emulator does not run.
          [](const auto&) -> EmulationResult<void> { return kernel_error("no such kernel"); },
      },
      name->value);
}

}  // namespace vorn::emulator
