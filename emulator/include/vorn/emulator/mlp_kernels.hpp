// Host implementation of the GeLU the blocked MLP runs at its layer
// boundaries: "gelu_c16_to_a8", the GeLU of an FP32 accumulator block
// written as the FP32 left block of the next layer's GEMM.
//
// Both blocks hold rows × columns elements row after row, like every block
// the emulated kernels read (kernels.hpp), so the kernel is element-wise.
// The launch takes [rows, rows / 6, rows mod 6] as arguments, shape [rows,
// columns] and its one operand twice; it reads the accumulator where the
// input address points (in place on the computing tile, or a staged copy) and
// writes the output address. A launch that breaks the contract is a Kernel
// error and writes nothing.
#pragma once

#include "vorn/common/kernels.hpp"
#include "vorn/emulator/error.hpp"
#include "vorn/emulator/kernels.hpp"
#include "vorn/emulator/tile_memory.hpp"

namespace vorn::emulator {

// Runs the GeLU launch; a form the MLP does not emit on FP32 data is Kernel
// "no such kernel".
[[nodiscard]] EmulationResult<void> run_mlp_gelu(TileMemory& memory, const KernelLaunch& launch,
                                                 const kernels::Gelu& kernel);

}  // namespace vorn::emulator
