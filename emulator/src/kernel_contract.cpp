/*
 * Shared launch checks for the emulated kernels. Each check returns success or, at the first
 * broken rule, a Kernel error whose message names that rule, and `block_bytes` guards size
 * products with `checked_mul`. Kernels call `check_counts` first, because `check_single_operand`
 * and `check_worker_split` index `input_addresses[0..1]` and `arguments[0..2]` without bounds
 * checks and rely on the counts it has verified.
 */
#include "kernel_contract.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorn/common/numeric.hpp"

namespace vorn::emulator::kernel_contract {

std::unexpected<EmulationError> kernel_error(std::string message) {
  return std::unexpected(EmulationError::kernel(std::move(message)));
}

// Two checked multiplications; an overflow in either gives nullopt. For example, 3 rows × 4
// columns × 2 bytes is 24.
std::optional<std::size_t> block_bytes(std::size_t rows, std::size_t columns,
                                       std::size_t element_bytes) {
  auto elements = checked_mul(rows, columns);
  if (!elements) {
    return std::nullopt;
  }
  return checked_mul(*elements, element_bytes);
}

// Checks run in a fixed order: counts, then non-zero extents, then alignment. Alignment 0 is
// rejected before any remainder is taken, which avoids a division by zero. With alignment 16, an
// input at 0x48 (72) fails because 72 % 16 is 8.
EmulationResult<void> check_counts(const KernelLaunch& launch, std::size_t inputs,
                                   std::size_t arguments, std::size_t dimensions) {
  if (launch.input_addresses.size() != inputs) {
    return kernel_error(
        fmt::format("expects {} inputs, the launch has {}", inputs, launch.input_addresses.size()));
  }
  if (launch.arguments.size() != arguments) {
    return kernel_error(
        fmt::format("expects {} arguments, the launch has {}", arguments, launch.arguments.size()));
  }
  if (launch.shape.size() != dimensions) {
    return kernel_error(fmt::format("expects a shape of {} dimensions, the launch has [{}]",
                                    dimensions, fmt::join(launch.shape, ", ")));
  }
  for (std::size_t extent : launch.shape) {
    if (extent == 0) {
      return kernel_error(
          fmt::format("shape [{}] has a zero dimension", fmt::join(launch.shape, ", ")));
    }
  }
  if (launch.alignment == 0) {
    return kernel_error("alignment 0 is not a byte alignment");
  }
  for (std::size_t i = 0; i < launch.input_addresses.size(); ++i) {
    if (launch.input_addresses[i] % launch.alignment != 0) {
      return kernel_error(fmt::format("input {} at 0x{:x} is not aligned to {} bytes", i,
                                      launch.input_addresses[i], launch.alignment));
    }
  }
  if (launch.output_address % launch.alignment != 0) {
    return kernel_error(fmt::format("output at 0x{:x} is not aligned to {} bytes",
                                    launch.output_address, launch.alignment));
  }
  return {};
}

EmulationResult<void> check_single_operand(const KernelLaunch& launch) {
  // Needs at least two inputs, as an earlier `check_counts` ensures.
  if (launch.input_addresses[0] != launch.input_addresses[1]) {
    return kernel_error(fmt::format("reads one operand but its inputs are at 0x{:x} and 0x{:x}",
                                    launch.input_addresses[0], launch.input_addresses[1]));
  }
  return {};
}

// Reads exactly `size` bytes at `address`, and a failed memory read propagates as this call's
// error.
EmulationResult<std::vector<std::uint8_t>> read_buffer(const TileMemory& memory,
                                                       std::uint32_t address, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  VORN_TRY(memory.read(address, bytes));
  return bytes;
}

// With WORKERS written as w, a launch over 14 units must carry the arguments [14, 14 / w, 14 % w]
// and have 14 as its first shape entry. Needs three arguments and at least one shape entry, both
// of which `check_counts` establishes.
EmulationResult<void> check_worker_split(const KernelLaunch& launch) {
  const std::uint32_t units = launch.arguments[0];
  if (launch.arguments[1] != units / WORKERS || launch.arguments[2] != units % WORKERS) {
    return kernel_error(fmt::format("arguments [{}] do not split {} units over {} workers",
                                    fmt::join(launch.arguments, ", "), units, WORKERS));
  }
  if (launch.shape[0] != units) {
    return kernel_error(fmt::format("shape [{}] does not match the {} units of its arguments",
                                    fmt::join(launch.shape, ", "), units));
  }
  return {};
}

}  // namespace vorn::emulator::kernel_contract
