#include "vorn/common/numeric.hpp"

#include <cstdlib>

namespace vorn {

std::optional<std::uint32_t> checked_align_u32(std::uint32_t value, std::uint32_t alignment) {
  if (alignment == 0)
    return std::nullopt;
  const std::uint64_t rounded =
      (static_cast<std::uint64_t>(value) + alignment - 1) / alignment * alignment;
  if (rounded > UINT32_MAX)
    return std::nullopt;
  return static_cast<std::uint32_t>(rounded);
}

std::uint32_t align_u32(std::uint32_t value, std::uint32_t alignment) {
  const auto rounded = checked_align_u32(value, alignment);
  // Callers guard their inputs; reaching this is a library bug, and a wrapped
  // address would silently corrupt tile memory.
  if (!rounded)
    std::abort();
  return *rounded;
}

}  // namespace vorn
