// Host implementations of the row-wise device kernels: the affine layer
// norm, the GeLU between two GEMMs, the FP16 add, and the copies between row
// shards and GEMM blocks.
//
// Layouts (the emulator's own choice, shared with the GEMM kernels):
//   - a row shard of r rows and c columns is stored as c / 16 consecutive
//     panels of 16 columns, each panel r × 16 FP16 values row after row, so
//     value (i, j) is element (j / 16) × 16r + 16i + j mod 16 (layout.hpp's
//     `row_shard_element`; the layer norm takes whole panels only);
//   - C16 and A16 blocks are stored row after row (kernels.hpp), so the GeLU
//     transition keeps every element where it is.
// Arithmetic, all in float with FP16 values widened exactly:
//   - "layer_norm_affine_f16" (inputs: the shard, then the scale row with the
//     shift row directly behind it; arguments [rows, columns, epsilon_q30]):
//     per row, mean = (Σ x_j) / n and variance = (Σ (x_j − mean)²) / n, both
//     summed in column order, n = columns; epsilon = epsilon_q30 × 2^-30;
//     y_j = (x_j − mean) / sqrt(variance + epsilon) × scale_j + shift_j, each
//     operation rounded to float, then y_j rounded once to FP16;
//   - "gelu_f16_c16_to_a16" (the block twice; arguments [rows, rows / 6,
//     rows mod 6], shape [rows, columns]): gelu(x) = (0.5x)(1 + tanhf(
//     0.7978846 (x + 0.044715 ((x·x)·x)))) in float, as the encoder's float
//     reference computes it, rounded once to FP16;
//   - "gelu_erf_f16_c16_to_a16" (the same operands): gelu(x) = (0.5x)(1 +
//     erff(x · 0.70710678)) in float, the exact GeLU that models exported
//     from PyTorch or BERT compute, rounded once to FP16;
//   - "add_f16" (inputs: the destination, then the source; output the
//     destination; arguments [units, units / 6, units mod 6] with units =
//     rows × columns / 2 FP16 pairs): every x + y in float rounded once to
//     FP16, in place;
//   - "row_shard_to_a16_block_f16" and "c16_block_to_row_shard_f16" (shape
//     [rows, columns], columns whole panels; arguments [rows, shard rows,
//     row offset]): copies between a row-major block and a view of a row
//     shard that starts at the block's first panel, block value (i, j) being
//     view element (j / 16) × 16 × shard rows + 16 (row offset + i) + j mod 16.
//     The first reads the view (named twice) and writes the whole block; the
//     second reads the block (named twice) and writes only its own elements
//     of the view. Values are copied unchanged.
// A launch is checked against its kernel's contract before anything is read
// (operand counts, shape, arguments, alignment, in-place addresses); a
// violation is a Kernel error and the memory is left as it was.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorn/emulator/error.hpp"
#include "vorn/emulator/kernels.hpp"
#include "vorn/emulator/tile_memory.hpp"

namespace vorn::emulator {

// The GeLU the device computes on one value, in float, for both GeLU
// kernels (FP32 and FP16 blocks): gelu(x) = (0.5 x)(1 + tanh(0.7978846
// (x + 0.044715 x³))), every step in float, x³ as (x · x) · x.
float gelu_kernel_value(float x);
// The error-function form: (0.5 x)(1 + erff(x · 0.70710678)) in float.
float gelu_erf_kernel_value(float x);

// The kernels, on a tile's SRAM; failures as described above.
[[nodiscard]] EmulationResult<void> run_layer_norm_affine_f16(TileMemory& memory,
                                                              const KernelLaunch& launch);
[[nodiscard]] EmulationResult<void> run_gelu_f16_c16_to_a16(TileMemory& memory,
                                                            const KernelLaunch& launch);
[[nodiscard]] EmulationResult<void> run_gelu_erf_f16_c16_to_a16(TileMemory& memory,
                                                                const KernelLaunch& launch);
[[nodiscard]] EmulationResult<void> run_add_f16(TileMemory& memory, const KernelLaunch& launch);
[[nodiscard]] EmulationResult<void> run_row_shard_to_a16_block_f16(TileMemory& memory,
                                                                   const KernelLaunch& launch);
[[nodiscard]] EmulationResult<void> run_c16_block_to_row_shard_f16(TileMemory& memory,
                                                                   const KernelLaunch& launch);

}  // namespace vorn::emulator
