#include "vorn/schedule/allocation_index.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "vorn/common/numeric.hpp"

namespace vorn {
namespace {

std::unexpected<CompileError> missing_home(TensorId tensor, std::uint16_t tile) {
  return memory_error(
      fmt::format("missing home allocation for tensor {} on tile {}", tensor.value, tile));
}

}  // namespace

std::size_t local_bytes(const Tensor& tensor, const Layout& layout) {
  const std::size_t tiles = layout.tiles.empty() ? 1 : layout.tiles.size();
  return div_ceil(tensor.bytes(), tiles);
}

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : allocations_(allocations) {
  const std::size_t n = allocations.size();
  std::size_t largest = 0;
  for (const Allocation& a : allocations)
    largest = std::max(largest, a.tensor.value);
  // Dense numbering: a slot per tensor number, unless the numbers are so
  // sparse that the slot array would dwarf the allocations.
  dense_ = n == 0 || largest < 4 * n + 4096;
  std::vector<std::uint32_t> slot(n);
  std::size_t slots = 0;
  if (dense_) {
    slots = n == 0 ? 0 : largest + 1;
    for (std::size_t i = 0; i < n; ++i)
      slot[i] = static_cast<std::uint32_t>(allocations[i].tensor.value);
  } else {
    sparse_slots_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto [it, inserted] =
          sparse_slots_.try_emplace(allocations[i].tensor.value, static_cast<std::uint32_t>(slots));
      if (inserted)
        ++slots;
      slot[i] = it->second;
    }
  }
  // Ordered by slot, then tile, then position: a stable counting sort by
  // tile, then one by slot. Both are linear and read the allocations once, in
  // order; sorting each tensor's run by tile instead compared allocations
  // spread over the whole list, and the runs grow with the product.
  std::vector<std::uint16_t> tile(n);
  std::size_t tile_bound = 0;
  for (std::size_t i = 0; i < n; ++i) {
    tile[i] = allocations[i].tile;
    tile_bound = std::max<std::size_t>(tile_bound, std::size_t{tile[i]} + 1);
  }
  std::vector<std::uint32_t> cursor(std::max(tile_bound, slots), 0);
  for (std::size_t i = 0; i < n; ++i)
    ++cursor[tile[i]];
  std::uint32_t sum = 0;
  for (std::size_t t = 0; t < tile_bound; ++t)
    sum += std::exchange(cursor[t], sum);
  std::vector<std::uint32_t> by_tile(n);
  for (std::size_t i = 0; i < n; ++i)
    by_tile[cursor[tile[i]]++] = static_cast<std::uint32_t>(i);

  slot_start_.assign(slots + 1, 0);
  for (std::size_t i = 0; i < n; ++i)
    ++slot_start_[slot[i] + 1];
  for (std::size_t s = 0; s < slots; ++s)
    slot_start_[s + 1] += slot_start_[s];
  std::copy(slot_start_.begin(), slot_start_.begin() + static_cast<std::ptrdiff_t>(slots),
            cursor.begin());
  positions_.resize(n);
  tiles_.resize(n);
  for (const std::uint32_t i : by_tile) {
    const std::uint32_t k = cursor[slot[i]]++;
    positions_[k] = i;
    tiles_[k] = tile[i];
  }
}

std::optional<std::size_t> AllocationIndex::slot_of(TensorId tensor) const {
  if (dense_) {
    // Compared without adding one: the largest tensor number would wrap.
    if (slot_start_.empty() || tensor.value >= slot_start_.size() - 1)
      return std::nullopt;
    return tensor.value;
  }
  auto it = sparse_slots_.find(tensor.value);
  if (it == sparse_slots_.end())
    return std::nullopt;
  return it->second;
}

std::span<const std::uint32_t> AllocationIndex::positions(TensorId tensor,
                                                          std::uint16_t tile) const {
  const auto s = slot_of(tensor);
  if (!s)
    return {};
  const std::size_t first = slot_start_[*s];
  const std::size_t last = slot_start_[*s + 1];
  if (first == last)
    return {};
  // The first entry of the run not below `tile`, by halving without a branch
  // on the comparison: a board-sized product's tensors sit on hundreds of
  // tiles each, and mispredicted halvings cost more than the comparisons.
  const std::uint16_t* base = tiles_.data() + first;
  for (std::size_t n = last - first; n > 1;) {
    const std::size_t half = n / 2;
    base = base[half] < tile ? base + half : base;
    n -= half;
  }
  const std::size_t lo = static_cast<std::size_t>(base - tiles_.data()) + (*base < tile ? 1 : 0);
  // A tile holds a tensor only a few times, so its run is stepped over
  // rather than found by a second search.
  std::size_t hi = lo;
  while (hi != last && tiles_[hi] == tile)
    ++hi;
  return std::span(positions_).subspan(lo, hi - lo);
}

std::vector<const Allocation*> AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  std::vector<const Allocation*> out;
  for_each(tensor, tile, [&](const Allocation& a) { out.push_back(&a); });
  return out;
}

Result<std::uint32_t> AllocationIndex::home_address(TensorId tensor, std::uint16_t tile) const {
  for (std::uint32_t i : positions(tensor, tile)) {
    if (allocations_[i].kind.is_home())
      return allocations_[i].address;
  }
  return missing_home(tensor, tile);
}

Result<std::uint32_t> AllocationIndex::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                             std::size_t compute_phase) const {
  // One walk finds both the staging copy and the fallback home.
  const Allocation* home = nullptr;
  for (std::uint32_t i : positions(tensor, tile)) {
    const Allocation& a = allocations_[i];
    if (a.kind.as_staging() != nullptr) {
      if (a.live_from < compute_phase && compute_phase <= a.live_until)
        return a.address;
    } else if (home == nullptr && a.kind.is_home()) {
      home = &a;
    }
  }
  if (home != nullptr)
    return home->address;
  return missing_home(tensor, tile);
}

}  // namespace vorn
