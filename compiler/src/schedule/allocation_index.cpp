#include "vorn/schedule/allocation_index.hpp"

#include <fmt/format.h>

#include "vorn/common/numeric.hpp"

namespace vorn {

std::size_t local_bytes(const Tensor& tensor, const Layout& layout) {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(tensor.elements(), dtype_size(tensor.dtype), &bytes)) {
    bytes = SIZE_MAX;
  }
  const std::size_t tiles = layout.tiles.empty() ? 1 : layout.tiles.size();
  return div_ceil(bytes, tiles);
}

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : allocations_(allocations) {
  by_location_.reserve(allocations.size());
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    const Allocation& a = allocations[i];
    by_location_[TensorTile{a.tensor, a.tile}].push_back(static_cast<std::uint32_t>(i));
  }
}

std::vector<const Allocation*> AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  std::vector<const Allocation*> out;
  for_each(tensor, tile, [&](const Allocation& a) { out.push_back(&a); });
  return out;
}

Result<std::uint32_t> AllocationIndex::home_address(TensorId tensor, std::uint16_t tile) const {
  auto it = by_location_.find(TensorTile{tensor, tile});
  if (it != by_location_.end()) {
    for (std::uint32_t i : it->second) {
      if (allocations_[i].kind.is_home())
        return allocations_[i].address;
    }
  }
  return memory_error(
      fmt::format("missing home allocation for tensor {} on tile {}", tensor.value, tile));
}

Result<std::uint32_t> AllocationIndex::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                             std::size_t compute_phase) const {
  auto it = by_location_.find(TensorTile{tensor, tile});
  if (it != by_location_.end()) {
    for (std::uint32_t i : it->second) {
      const Allocation& a = allocations_[i];
      if (a.kind.as_staging() != nullptr && a.live_from < compute_phase &&
          compute_phase <= a.live_until) {
        return a.address;
      }
    }
  }
  return home_address(tensor, tile);
}

}  // namespace vorn
