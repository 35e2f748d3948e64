// Where a schedule's data lives: lookups by (tensor, tile) for the lowering.
//
// The index borrows a schedule's allocation list and must not outlive it; it
// is rebuilt whenever the allocations change. Lookups are hash lookups: no
// query ever scans the allocation list. Each pair's list keeps the schedule's
// allocation order, so "first" always means first created.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "vorn/common/error.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

// Bytes of one tile's share of `tensor` under `layout`: the tensor's bytes
// divided by the layout's tile count, rounded up. A layout without tiles
// counts as one tile.
std::size_t local_bytes(const Tensor& tensor, const Layout& layout);

struct TensorTile {
  TensorId tensor;     // the data
  std::uint16_t tile;  // the tile holding it
  bool operator==(const TensorTile&) const = default;
};

struct TensorTileHash {
  std::size_t operator()(const TensorTile& key) const noexcept {
    return std::hash<std::size_t>{}(key.tensor.value * 0x10001u + key.tile);
  }
};

class AllocationIndex {
 public:
  // Indexes `allocations`, which must outlive the index.
  explicit AllocationIndex(std::span<const Allocation> allocations);

  // The allocations of (tensor, tile) in schedule order; empty when none.
  std::vector<const Allocation*> at(TensorId tensor, std::uint16_t tile) const;

  // Address of the first Home allocation of (tensor, tile); Memory error
  // "missing home allocation for tensor {tensor} on tile {tile}" when none.
  Result<std::uint32_t> home_address(TensorId tensor, std::uint16_t tile) const;

  // The address the compute phase at `compute_phase` reads `tensor` from on
  // `tile`: the first staging buffer with live_from < compute_phase <=
  // live_until, else the home.
  Result<std::uint32_t> compute_input_address(TensorId tensor, std::uint16_t tile,
                                              std::size_t compute_phase) const;

  // Visits the allocations of (tensor, tile) without copying the list.
  template <class F>
  void for_each(TensorId tensor, std::uint16_t tile, F&& visit) const {
    auto it = by_location_.find(TensorTile{tensor, tile});
    if (it == by_location_.end())
      return;
    for (std::uint32_t i : it->second)
      visit(allocations_[i]);
  }

 private:
  std::span<const Allocation> allocations_;
  // (tensor, tile) -> positions in the allocation list, ascending.
  std::unordered_map<TensorTile, std::vector<std::uint32_t>, TensorTileHash> by_location_;
};

}  // namespace vorn
