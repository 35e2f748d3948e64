/*
 * Emulates the tile kernels of blocked attention on one tile's SRAM, with run_attention_kernel
 * choosing the kernel from the name's variant. Each kernel validates its launch, reads operands
 * from tile memory, computes in float and writes its result back. Their buffers chain: run_softmax
 * writes per-row state followed by FP16 weights, which run_pv reads from one input. run_merge
 * folds a block into an FP32 running result stored as states followed by values, and run_finalise
 * converts that result to FP16. run_pack and run_unpack move one head between a panelled row shard
 * and a zero-padded row-major head buffer.
 */
#include "attention_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "error_bounds.hpp"
#include "kernel_contract.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/emulator/layout.hpp"
#include "vorn/emulator/number_formats.hpp"
#include "vorn/support/overloaded.hpp"

namespace vorn::emulator {
namespace {

// Bytes per row of state: a 4-byte float then a 4-byte count, matching RowState.
constexpr std::size_t STATE_BYTES = 8;

std::unexpected<EmulationError> fail(std::string message) {
  return std::unexpected(EmulationError::kernel(std::move(message)));
}

// Rounds up to a multiple of 16: 40 becomes 48, and 48 stays 48.
std::size_t padded(std::size_t dimension) {
  return (dimension + 15) / 16 * 16;
}

// The operand and argument counts, a shape of non-zero extents no larger
// than the SRAM, and aligned buffers.
[[nodiscard]] EmulationResult<void> check_launch(const KernelLaunch& launch, std::size_t arguments,
                                                 std::size_t dimensions) {
  // Every kernel here takes exactly two input addresses; the single-operand kernels also pass
  // check_single_operand.
  if (launch.input_addresses.size() != 2)
    return fail(fmt::format("expects 2 inputs, the launch has {}", launch.input_addresses.size()));
  if (launch.arguments.size() != arguments)
    return fail(
        fmt::format("expects {} arguments, the launch has {}", arguments, launch.arguments.size()));
  if (launch.shape.size() != dimensions)
    return fail(fmt::format("expects a shape of {} dimensions, the launch has [{}]", dimensions,
                            fmt::join(launch.shape, ", ")));
  for (std::size_t extent : launch.shape) {
    // Zero extents are refused, so later code may read element 0 of a per-row list, as run_pv
    // does.
    if (extent == 0 || extent > TILE_SRAM_BYTES)
      return fail(fmt::format("shape [{}] has an extent of 0 or beyond the tile's SRAM",
                              fmt::join(launch.shape, ", ")));
  }
  // Checked before the modulo tests below, which would otherwise divide by zero.
  if (launch.alignment == 0)
    return fail("alignment 0 is not a byte alignment");
  for (std::uint32_t address : launch.input_addresses) {
    if (address % launch.alignment != 0)
      return fail(
          fmt::format("input at 0x{:x} is not aligned to {} bytes", address, launch.alignment));
  }
  if (launch.output_address % launch.alignment != 0)
    return fail(fmt::format("output at 0x{:x} is not aligned to {} bytes", launch.output_address,
                            launch.alignment));
  return {};
}

using kernel_contract::check_single_operand;

// `count` elements of `element_bytes` from `address`, refusing counts no tile
// could hold before anything is allocated.
[[nodiscard]] EmulationResult<std::vector<std::uint8_t>> read_bytes(const TileMemory& memory,
                                                                    std::uint64_t address,
                                                                    std::uint64_t count,
                                                                    std::uint64_t element_bytes) {
  const std::uint64_t bytes = count * element_bytes;
  // The sum is formed in 64 bits, and testing count on its own also refuses counts whose byte
  // product would wrap around.
  if (count > TILE_SRAM_BYTES || address + bytes > TILE_SRAM_BYTES)
    return std::unexpected(EmulationError::memory(
        fmt::format("{}-byte read at 0x{:x} leaves the tile SRAM", bytes, address)));
  std::vector<std::uint8_t> out(bytes);
  VORN_TRY(memory.read(static_cast<std::uint32_t>(address), out));
  return out;
}

// Refuses an output of `count` elements no tile could hold before it is
// allocated.
[[nodiscard]] EmulationResult<void> check_output(std::uint64_t count, std::uint64_t element_bytes) {
  // Compared by division, so the byte count is never formed and cannot overflow.
  if (count > TILE_SRAM_BYTES / element_bytes)
    return fail(fmt::format("an output of {} elements does not fit the tile SRAM", count));
  return {};
}

[[nodiscard]] EmulationResult<std::vector<float>> read_f16(const TileMemory& memory,
                                                           std::uint64_t address,
                                                           std::uint64_t count) {
  VORN_ASSIGN_OR_RETURN(const auto bytes, read_bytes(memory, address, count, 2));
  std::vector<float> values(count);
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = f16_to_float(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  return values;
}

[[nodiscard]] EmulationResult<std::vector<float>> read_f32(const TileMemory& memory,
                                                           std::uint64_t address,
                                                           std::uint64_t count) {
  VORN_ASSIGN_OR_RETURN(const auto bytes, read_bytes(memory, address, count, 4));
  std::vector<float> values(count);
  // The raw bytes are copied, so values are taken in host byte order; the guard keeps memcpy away
  // from an empty buffer.
  if (!bytes.empty())
    std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

// Row state: one FP32 value and one u32 per row, as stored.
struct RowState {
  // The row's log-sum-exp: run_softmax writes the maximum score plus the log of the summed
  // exponentials, and run_merge updates it as blocks fold in.
  float value = 0;
  // run_softmax stores the block's key count for run_pv to check; run_merge writes 0.
  std::uint32_t count = 0;
};

[[nodiscard]] EmulationResult<std::vector<RowState>> read_state(const TileMemory& memory,
                                                                std::uint32_t address,
                                                                std::size_t rows) {
  VORN_ASSIGN_OR_RETURN(const auto bytes, read_bytes(memory, address, rows, STATE_BYTES));
  std::vector<RowState> states(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    std::memcpy(&states[i].value, bytes.data() + i * STATE_BYTES, 4);
    std::memcpy(&states[i].count, bytes.data() + i * STATE_BYTES + 4, 4);
  }
  return states;
}

// Layout: all states first, 8 bytes each, then the FP32 values; run_merge and run_finalise read
// with these offsets, and run_pv reads its weights at the same offset after the states.
std::vector<std::uint8_t> state_and_f32(const std::vector<RowState>& states,
                                        const std::vector<float>& values) {
  std::vector<std::uint8_t> out(states.size() * STATE_BYTES + values.size() * 4);
  for (std::size_t i = 0; i < states.size(); ++i) {
    std::memcpy(out.data() + i * STATE_BYTES, &states[i].value, 4);
    std::memcpy(out.data() + i * STATE_BYTES + 4, &states[i].count, 4);
  }
  // memcpy may not be handed the null data() of an empty vector.
  if (!values.empty())
    std::memcpy(out.data() + states.size() * STATE_BYTES, values.data(), values.size() * 4);
  return out;
}

// ---- Blocked attention --------------------------------------------------------

[[nodiscard]] EmulationResult<void> run_qk(TileMemory& memory, const KernelLaunch& launch) {
  // Shape is [rows, width, columns]: query is rows x width and key is columns x width, both
  // row-major FP16.
  VORN_TRY(check_launch(launch, 0, 3));
  const std::size_t rows = launch.shape[0];
  const std::size_t width = launch.shape[1];
  const std::size_t columns = launch.shape[2];
  VORN_ASSIGN_OR_RETURN(const auto query,
                        read_f16(memory, launch.input_addresses[0], rows * width));
  VORN_ASSIGN_OR_RETURN(const auto key,
                        read_f16(memory, launch.input_addresses[1], columns * width));
  VORN_TRY(check_output(rows * columns, 2));
  std::vector<float> scores(rows * columns);
  // Scores are stored key-major as scores[j * rows + i], the order run_softmax and run_pv index
  // by. No 1/sqrt scaling happens here, because the query arrives prescaled from run_pack or
  // write_attention_operands.
  for (std::size_t j = 0; j < columns; ++j) {
    for (std::size_t i = 0; i < rows; ++i) {
      float sum = 0;
      for (std::size_t c = 0; c < width; ++c)
        sum += query[i * width + c] * key[j * width + c];
      scores[j * rows + i] = sum;
    }
  }
  return memory.write(launch.output_address, f16_bytes(scores));
}

[[nodiscard]] EmulationResult<void> run_softmax(TileMemory& memory, const KernelLaunch& launch) {
  // Shape is [rows, keys]; the scores are read in run_qk's key-major order.
  VORN_TRY(check_launch(launch, 0, 2));
  VORN_TRY(check_single_operand(launch));
  const std::size_t rows = launch.shape[0];
  const std::size_t keys = launch.shape[1];
  VORN_ASSIGN_OR_RETURN(const auto scores,
                        read_f16(memory, launch.input_addresses[0], rows * keys));
  std::vector<RowState> states(rows);
  std::vector<float> weights(rows * keys);
  for (std::size_t i = 0; i < rows; ++i) {
    // Subtracting the row maximum keeps every exp at most 1. Example: two scores of 0 give weights
    // of 0.5 each and a state value of log 2, about 0.693.
    float maximum = -std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j < keys; ++j)
      maximum = std::max(maximum, scores[j * rows + i]);
    float sum = 0;
    for (std::size_t j = 0; j < keys; ++j)
      sum += std::exp(scores[j * rows + i] - maximum);
    for (std::size_t j = 0; j < keys; ++j)
      weights[j * rows + i] = std::exp(scores[j * rows + i] - maximum) / sum;
    // The maximum plus the log of the sum equals the log of the row's summed raw exponentials,
    // which run_merge uses to weigh blocks against each other.
    states[i] = RowState{maximum + std::log(sum), static_cast<std::uint32_t>(keys)};
  }
  // States come first, then the weights as FP16 (not FP32), still in key-major order.
  std::vector<std::uint8_t> out = state_and_f32(states, {});
  const std::vector<std::uint8_t> values = f16_bytes(weights);
  out.insert(out.end(), values.begin(), values.end());
  return memory.write(launch.output_address, out);
}

[[nodiscard]] EmulationResult<void> run_pv(TileMemory& memory, const KernelLaunch& launch) {
  VORN_TRY(check_launch(launch, 0, 3));
  const std::size_t rows = launch.shape[0];
  const std::size_t columns = launch.shape[1];
  const std::size_t width = launch.shape[2];
  // The states sit at the start of the softmax buffer; check_launch guarantees at least one row,
  // so states[0] exists.
  VORN_ASSIGN_OR_RETURN(const auto states, read_state(memory, launch.input_addresses[0], rows));
  const std::uint32_t keys = states[0].count;
  // Every row must report the same non-zero key count, no larger than the block's columns, because
  // the weight and value reads are sized by it.
  for (const RowState& state : states) {
    if (state.count != keys || keys == 0 || keys > columns)
      return fail(
          fmt::format("weights hold {} key rows, the block has {} columns", state.count, columns));
  }
  VORN_ASSIGN_OR_RETURN(
      const auto weights,
      read_f16(memory, std::uint64_t{launch.input_addresses[0]} + rows * STATE_BYTES, rows * keys));
  VORN_ASSIGN_OR_RETURN(const auto values,
                        read_f16(memory, launch.input_addresses[1], std::size_t{keys} * width));
  VORN_TRY(check_output(rows * width, 2));
  std::vector<float> out(rows * width, 0.0f);
  // Accumulates in float; the output is rows x width, row-major FP16.
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < keys; ++j) {
      const float w = weights[j * rows + i];
      for (std::size_t c = 0; c < width; ++c)
        out[i * width + c] += w * values[j * width + c];
    }
  }
  return memory.write(launch.output_address, f16_bytes(out));
}

// Shape is [rows, dimension]; the block is read at the padded width and only its first dimension
// columns are used. Single and Initial start the running result from this block. Any other role
// reads the previous result from the output address itself and folds the block in, so it depends
// on an earlier call having written that buffer.
[[nodiscard]] EmulationResult<void> run_merge(TileMemory& memory, const KernelLaunch& launch,
                                              kernels::MergeRole role) {
  VORN_TRY(check_launch(launch, 0, 2));
  const std::size_t rows = launch.shape[0];
  const std::size_t dimension = launch.shape[1];
  const std::size_t width = padded(dimension);
  VORN_ASSIGN_OR_RETURN(const auto block,
                        read_f16(memory, launch.input_addresses[0], rows * width));
  VORN_ASSIGN_OR_RETURN(const auto block_states,
                        read_state(memory, launch.input_addresses[1], rows));
  std::vector<RowState> states(rows);
  std::vector<float> values(rows * dimension);
  const bool first = role == kernels::MergeRole::Single || role == kernels::MergeRole::Initial;
  if (first) {
    for (std::size_t i = 0; i < rows; ++i) {
      states[i].value = block_states[i].value;
      for (std::size_t c = 0; c < dimension; ++c)
        values[i * dimension + c] = block[i * width + c];
    }
  } else {
    VORN_ASSIGN_OR_RETURN(states, read_state(memory, launch.output_address, rows));
    VORN_ASSIGN_OR_RETURN(
        values, read_f32(memory, std::uint64_t{launch.output_address} + rows * STATE_BYTES,
                         rows * dimension));
    for (std::size_t i = 0; i < rows; ++i) {
      const float running = states[i].value;
      const float incoming = block_states[i].value;
      // Each side is weighted by its summed exponentials relative to the larger state, so the
      // result is a weighted average. Example: equal states give a = b = 1, which averages the
      // values and raises the state by log 2.
      const float top = std::max(running, incoming);
      const float a = std::exp(running - top);
      const float b = std::exp(incoming - top);
      for (std::size_t c = 0; c < dimension; ++c) {
        float& v = values[i * dimension + c];
        v = (v * a + block[i * width + c] * b) / (a + b);
      }
      states[i].value = top + std::log(a + b);
    }
  }
  for (RowState& state : states)
    state.count = 0;
  // The running result stays FP32 beside its states, the layout run_finalise reads.
  return memory.write(launch.output_address, state_and_f32(states, values));
}

[[nodiscard]] EmulationResult<void> run_finalise(TileMemory& memory, const KernelLaunch& launch) {
  VORN_TRY(check_launch(launch, 1, 2));
  const std::size_t rows = launch.shape[0];
  const std::size_t dimension = launch.shape[1];
  // arguments[0] must be half the value count rounded up: rows 3 and dimension 5 give 15 values,
  // so 8.
  if (launch.arguments[0] != (rows * dimension + 1) / 2)
    return fail(fmt::format("argument {} is not half the values of shape [{}]", launch.arguments[0],
                            fmt::join(launch.shape, ", ")));
  // Skips the state rows and converts the FP32 values to FP16; the output carries no states.
  VORN_ASSIGN_OR_RETURN(
      const auto values,
      read_f32(memory, std::uint64_t{launch.input_addresses[0]} + rows * STATE_BYTES,
               rows * dimension));
  return memory.write(launch.output_address, f16_bytes(values));
}

// ---- Packing heads ------------------------------------------------------------

[[nodiscard]] EmulationResult<void> run_pack(TileMemory& memory, const KernelLaunch& launch,
                                             kernels::AttentionOperand operand) {
  // Arguments are [rows, source_columns, offset]; the offset must be below 16 and the head must
  // end inside the source columns.
  VORN_TRY(check_launch(launch, 3, 2));
  VORN_TRY(check_single_operand(launch));
  const std::size_t rows = launch.shape[0];
  const std::size_t dimension = launch.shape[1];
  const std::size_t source_columns = launch.arguments[1];
  const std::size_t offset = launch.arguments[2];
  if (launch.arguments[0] != rows || offset >= 16 || offset + dimension > source_columns)
    return fail(fmt::format("arguments [{}] do not frame {} rows of {} columns in panels",
                            fmt::join(launch.arguments, ", "), rows, dimension));
  // Reads the whole shard of rows * source_columns FP16 values and picks elements through
  // row_shard_element.
  VORN_ASSIGN_OR_RETURN(const auto panels,
                        read_f16(memory, launch.input_addresses[0], rows * source_columns));
  const std::size_t width = padded(dimension);
  VORN_TRY(check_output(rows * width, 2));
  // Only queries are scaled by 1/sqrt(dimension), matching the host path in
  // write_attention_operands, so run_qk needs no scaling.
  const float scale = operand == kernels::AttentionOperand::Query
                          ? 1.0f / std::sqrt(static_cast<float>(dimension))
                          : 1.0f;
  // Columns past dimension stay zero up to the padded width.
  std::vector<float> out(rows * width, 0.0f);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t k = 0; k < dimension; ++k)
      out[i * width + k] = panels[row_shard_element(i, offset + k, rows, source_columns)] * scale;
  }
  return memory.write(launch.output_address, f16_bytes(out));
}

[[nodiscard]] EmulationResult<void> run_unpack(TileMemory& memory, const KernelLaunch& launch) {
  VORN_TRY(check_launch(launch, 3, 2));
  VORN_TRY(check_single_operand(launch));
  const std::size_t rows = launch.shape[0];
  const std::size_t dimension = launch.shape[1];
  // Arguments are [rows, first, columns]: the head's dimension columns go at column first of a
  // rows x columns shard.
  const std::size_t first = launch.arguments[1];
  const std::size_t columns = launch.arguments[2];
  if (launch.arguments[0] != rows || first + dimension > columns)
    return fail(fmt::format("arguments [{}] do not place {} rows of {} columns in a row shard",
                            fmt::join(launch.arguments, ", "), rows, dimension));
  VORN_ASSIGN_OR_RETURN(const auto head,
                        read_bytes(memory, launch.input_addresses[0], rows * dimension, 2));
  // Only the panels the head touches are read and written back.
  const std::size_t begin = first / 16 * 16 * rows;
  const std::size_t end = std::min((first + dimension - 1) / 16 * 16 + 16, columns) * rows;
  const std::uint64_t base = std::uint64_t{launch.output_address} + begin * 2;
  // Read-modify-write: the other columns in those panels keep their bytes, so heads that share a
  // panel are not overwritten.
  VORN_ASSIGN_OR_RETURN(auto shard, read_bytes(memory, base, end - begin, 2));
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t k = 0; k < dimension; ++k) {
      const std::size_t at = (row_shard_element(i, first + k, rows, columns) - begin) * 2;
      // The bytes are copied raw, so the head's FP16 values reach the shard unchanged.
      shard[at] = head[(i * dimension + k) * 2];
      shard[at + 1] = head[(i * dimension + k) * 2 + 1];
    }
  }
  return memory.write(static_cast<std::uint32_t>(base), shard);
}

}  // namespace

// Returns true for exactly the seven kernels run_attention_kernel dispatches, and false for any
// other name.
bool is_attention_kernel(const kernels::KernelName& name) {
  return std::visit(Overloaded{
                        [](const kernels::AttentionQkInit&) { return true; },
                        [](const kernels::AttentionSoftmax&) { return true; },
                        [](const kernels::AttentionPvInit&) { return true; },
                        [](const kernels::AttentionMerge&) { return true; },
                        [](const kernels::AttentionF32ToF16&) { return true; },
                        [](const kernels::AttentionPack&) { return true; },
                        [](const kernels::AttentionUnpackHead&) { return true; },
                        [](const auto&) { return false; },
                    },
                    name.value);
}

EmulationResult<void> run_attention_kernel(TileMemory& memory, const KernelLaunch& launch,
                                           const kernels::KernelName& name) {
  // Dispatches on the name's variant; kernels with a role or an operand pass it on, and any other
  // name fails as a kernel error.
  return std::visit(
      Overloaded{
          [&](const kernels::AttentionQkInit&) { return run_qk(memory, launch); },
          [&](const kernels::AttentionSoftmax&) { return run_softmax(memory, launch); },
          [&](const kernels::AttentionPvInit&) { return run_pv(memory, launch); },
          [&](const kernels::AttentionMerge& k) { return run_merge(memory, launch, k.role); },
          [&](const kernels::AttentionF32ToF16&) { return run_finalise(memory, launch); },
          [&](const kernels::AttentionPack& k) { return run_pack(memory, launch, k.operand); },
          [&](const kernels::AttentionUnpackHead&) { return run_unpack(memory, launch); },
          [](const auto&) -> EmulationResult<void> { return fail("no such kernel"); },
      },
      name.value);
}

}  // namespace vorn::emulator
