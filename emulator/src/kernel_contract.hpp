// Internal to the emulator: the checks every emulated kernel makes of its
// launch before it reads anything, shared by the kernel families' files.
// Every failure is a Kernel error naming the broken part of the contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn/common/machine.hpp"
#include "vorn/emulator/error.hpp"
#include "vorn/emulator/kernels.hpp"
#include "vorn/emulator/tile_memory.hpp"

namespace vorn::emulator::kernel_contract {

// Worker threads a launch divides its units over.
inline constexpr std::size_t WORKERS = VORN21_WORKERS;

std::unexpected<EmulationError> kernel_error(std::string message);

// Bytes of a rows × columns block of `element_bytes`-byte elements, or
// nullopt beyond the machine word.
std::optional<std::size_t> block_bytes(std::size_t rows, std::size_t columns,
                                       std::size_t element_bytes);

// The launch's operand, argument and shape counts, non-zero extents, and
// buffers aligned to its alignment.
[[nodiscard]] EmulationResult<void> check_counts(const KernelLaunch& launch, std::size_t inputs,
                                                 std::size_t arguments, std::size_t dimensions);

// A kernel with one operand receives it twice; both must name the same bytes.
[[nodiscard]] EmulationResult<void> check_single_operand(const KernelLaunch& launch);

// Kernels that divide units over the workers take [units, units / 6,
// units mod 6] and name the units as the first shape entry.
[[nodiscard]] EmulationResult<void> check_worker_split(const KernelLaunch& launch);

[[nodiscard]] EmulationResult<std::vector<std::uint8_t>> read_buffer(const TileMemory& memory,
                                                                     std::uint32_t address,
                                                                     std::size_t size);

}  // namespace vorn::emulator::kernel_contract
