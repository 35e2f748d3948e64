/*
 * Applies the GeLU in place to one float block and writes the result to the launch's output
 * address, after the launch passes the shared kernel_contract checks.
 */
#include "vorn/emulator/mlp_kernels.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kernel_contract.hpp"
#include "vorn/emulator/rowwise_kernels.hpp"

namespace vorn::emulator {

EmulationResult<void> run_mlp_gelu(TileMemory& memory, const KernelLaunch& launch,
                                   const kernels::Gelu& kernel) {
  using namespace kernel_contract;
  if (kernel.form != kernels::GeluForm::C16ToA8)
    return kernel_error("no such kernel");
  VORN_TRY(check_counts(launch, 2, 3, 2));
  VORN_TRY(check_single_operand(launch));
  VORN_TRY(check_worker_split(launch));
  // block_bytes returns an empty value on overflow, and that shape is reported instead of read.
  const auto bytes = block_bytes(launch.shape[0], launch.shape[1], sizeof(float));
  if (!bytes) {
    return kernel_error(
        fmt::format("shape [{}] overflows the byte count", fmt::join(launch.shape, ", ")));
  }
  VORN_ASSIGN_OR_RETURN(auto block, read_buffer(memory, launch.input_addresses[0], *bytes));
  // Each 4-byte float is copied out, transformed, and copied back, so the output keeps the input's
  // layout.
  for (std::size_t at = 0; at < block.size(); at += sizeof(float)) {
    float value = 0;
    std::memcpy(&value, block.data() + at, sizeof(float));
    value = gelu_kernel_value(value);
    std::memcpy(block.data() + at, &value, sizeof(float));
  }
  return memory.write(launch.output_address, block);
}

}  // namespace vorn::emulator
