// Shorthand for the home allocations the memory tests place around.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorn/schedule/schedule.hpp"

namespace vorn::memory_test {

// A home allocation of tensor 0 on `tile`, [address, address + size), live over
// [live_from, live_until).
inline Allocation home(std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                       std::size_t live_from, std::size_t live_until) {
  return Allocation{TensorId{0},           tile, address, size, live_from, live_until,
                    AllocationKind::home()};
}

}  // namespace vorn::memory_test
