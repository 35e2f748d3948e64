// Host implementations of the device kernels the blocked GEMM planner emits,
// on raw byte buffers and on a tile's SRAM.
//
// Element order is the emulator's own choice: a left block of r × k elements,
// a right block of k × c elements and an accumulator of r × c elements are all
// stored row after row (row-major), little-endian; an expanded FP8 block keeps
// the order of the block it expands. Arithmetic:
//   - "gemm_f32_*": products and sums in float, each output element summed
//     over the inner index in increasing order, starting from 0 ("init") or
//     from the accumulator's value ("accumulate");
//   - "gemm_f16_*": FP16 operands widened to float (their products are exact),
//     summed in float over the inner index in increasing order, then added to
//     the accumulator's value in float ("accumulate") and rounded once to FP16;
//   - "expand_f8_f143_to_f16": each FP8 weight with the launch's scale, as in
//     `expand_f8_to_f16`;
//   - "copy_u64": a byte copy of the given number of 64-bit words;
//   - "add_bias_f16_c16": in place, every FP16 element of a rows × columns
//     block plus the FP16 bias of its column, summed in float and rounded
//     once to FP16; the block is its first input and its output.
// A launch is checked against its kernel's contract before anything is read:
// its operand count, shape, arguments and buffer alignment; a violation is a
// Kernel error and leaves the memory as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vorn/common/small_list.hpp"
#include "vorn/emulator/error.hpp"
#include "vorn/emulator/tile_memory.hpp"

namespace vorn::emulator {

// Dimensions of one GEMM block product: left rows × inner, right inner ×
// columns, accumulator rows × columns.
struct GemmShape {
  std::size_t rows = 0;     // rows of the left block and the accumulator
  std::size_t inner = 0;    // columns of the left block, rows of the right block
  std::size_t columns = 0;  // columns of the right block and the accumulator

  bool operator==(const GemmShape&) const = default;
};

void render_debug(std::string& out, const GemmShape& shape);

// FP32 block product into `accumulator` (overwritten when `accumulate` is
// false). Every span must hold exactly the bytes its block needs; otherwise a
// Kernel error "gemm_f32: {left|right|accumulator} block of {n} bytes, the
// shape needs {m}" and nothing is written.
[[nodiscard]] EmulationResult<void> gemm_f32_block(std::span<const std::uint8_t> left,
                                                   std::span<const std::uint8_t> right,
                                                   std::span<std::uint8_t> accumulator,
                                                   const GemmShape& shape, bool accumulate);

// FP16 block product with float sums and one rounding per output element;
// fails as `gemm_f32_block` does, naming "gemm_f16".
[[nodiscard]] EmulationResult<void> gemm_f16_block(std::span<const std::uint8_t> left,
                                                   std::span<const std::uint8_t> right,
                                                   std::span<std::uint8_t> accumulator,
                                                   const GemmShape& shape, bool accumulate);

// FP8 codes to FP16 weights with `scale`; `expanded` must hold exactly two
// bytes per code, else Kernel "expand_f8_f143_to_f16: {n}-byte output for {m}
// weights".
[[nodiscard]] EmulationResult<void> expand_f8_block(std::span<const std::uint8_t> weights,
                                                    std::span<std::uint8_t> expanded,
                                                    std::int8_t scale);

// One kernel launch as a tile runs it: the kernel and its buffers' addresses.
struct KernelLaunch {
  std::string operation;                     // kernel name, such as "copy_u64"
  SmallList<std::size_t> shape;              // the launch's shape
  SmallList<std::uint32_t> arguments;        // scalar arguments
  SmallList<std::uint32_t> input_addresses;  // one per input, in operand order
  std::uint32_t output_address = 0;          // where the output is written
  std::uint32_t alignment = 1;               // byte alignment the kernel may assume

  bool operator==(const KernelLaunch&) const = default;
};

void render_debug(std::string& out, const KernelLaunch& launch);

// Runs `launch` on `memory`, dispatching on its operation parsed as a
// `kernels::KernelName`. Fails with Kernel "no such kernel" for an operation
// that is not a kernel name or names a kernel the emulator does not run (it
// runs the blocked GEMM's three families, the bias add, the MLP's FP32 GeLU
// of mlp_kernels.hpp, the row-wise kernels of rowwise_kernels.hpp and the
// attention kernels, whose buffers only the attention emulation fills), a
// Kernel error naming the
// broken part of the contract, or the Memory error of an access outside the
// SRAM; messages carry no tile or phase, which the caller prefixes.
[[nodiscard]] EmulationResult<void> run_kernel(TileMemory& memory, const KernelLaunch& launch);

}  // namespace vorn::emulator
