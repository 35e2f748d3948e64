#include "vorn/schedule/allocation_index.hpp"

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "vorn/common/numeric.hpp"

namespace vorn {
namespace {

std::unexpected<CompileError> missing_home(TensorId tensor, std::uint16_t tile) {
  return memory_error_on(
      tile, fmt::format("missing home allocation for tensor {} on tile {}", tensor.value, tile));
}

}  // namespace

std::size_t local_bytes(const Tensor& tensor, const Layout& layout) {
  const std::size_t tiles = layout.tiles.empty() ? 1 : layout.tiles.size();
  return div_ceil(tensor.bytes(), tiles);
}

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : allocations_(allocations) {
  const std::size_t n = allocations.size();
  // The records are read once: on a board-sized product the list is far
  // beyond the caches, and every further pass over it costs as much as the
  // rest of the build.
  std::vector<std::uint32_t> slot(n);
  std::vector<std::uint16_t> tile(n);
  std::size_t largest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Allocation& a = allocations[i];
    largest = std::max(largest, a.tensor.value);
    slot[i] = static_cast<std::uint32_t>(a.tensor.value);
    tile[i] = a.tile;
  }
  // Dense numbering: a slot per tensor number, unless the numbers are so
  // sparse that the slot array would dwarf the allocations, or too large
  // for a slot.
  dense_ = n == 0 || (largest < 4 * n + 4096 && largest < UINT32_MAX);
  std::size_t slots = 0;
  if (dense_) {
    slots = n == 0 ? 0 : largest + 1;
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
  // Ordered by slot, then tile, then position: one stable counting sort by
  // slot, which reads the slots and tiles in order and keeps each tensor's
  // run in position order, then a sort of each run that is not already in
  // tile order. Runs are short (a tensor's copies), and producers mostly
  // create them tile by tile. Sorting by tile first and then by slot made a
  // second pass that gathered from all over the list.
  slot_start_.assign(slots + 1, 0);
  for (std::size_t i = 0; i < n; ++i)
    ++slot_start_[slot[i] + 1];
  for (std::size_t s = 0; s < slots; ++s)
    slot_start_[s + 1] += slot_start_[s];
  std::vector<std::uint32_t> cursor(slot_start_.begin(),
                                    slot_start_.begin() + static_cast<std::ptrdiff_t>(slots));
  positions_.resize(n);
  tiles_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t k = cursor[slot[i]]++;
    positions_[k] = static_cast<std::uint32_t>(i);
    tiles_[k] = tile[i];
  }
  std::vector<std::pair<std::uint16_t, std::uint32_t>> run;
  for (std::size_t s = 0; s < slots; ++s) {
    const std::size_t first = slot_start_[s];
    const std::size_t last = slot_start_[s + 1];
    if (std::is_sorted(tiles_.begin() + static_cast<std::ptrdiff_t>(first),
                       tiles_.begin() + static_cast<std::ptrdiff_t>(last)))
      continue;
    run.clear();
    for (std::size_t k = first; k < last; ++k)
      run.emplace_back(tiles_[k], positions_[k]);
    // Positions are distinct, so the order is total.
    std::sort(run.begin(), run.end());
    for (std::size_t k = first; k < last; ++k)
      std::tie(tiles_[k], positions_[k]) = run[k - first];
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

std::size_t AllocationIndex::count(TensorId tensor) const {
  const auto s = slot_of(tensor);
  return s ? slot_start_[*s + 1] - slot_start_[*s] : 0;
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
