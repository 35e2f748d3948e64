// Where a schedule's data lives: lookups by (tensor, tile) for the lowering.
//
// The index borrows a schedule's allocation list and must not outlive it; it
// is rebuilt whenever the allocations change. Building reads the allocation
// list once and sorts its positions by tensor, then tile, in linear time (plus
// a sort of each tensor's short run that producers did not create in tile
// order). A lookup indexes the tensor's run and halves it by tile (planner
// schedules index hundreds of thousands of pairs): no query ever scans the
// allocation list. Each pair's list keeps the schedule's allocation order, so
// "first" always means first created.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "vorn/common/error.hpp"
#include "vorn/graph/graph.hpp"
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
    return absl::HashOf(key.tensor.value, key.tile);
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
  [[nodiscard]] Result<std::uint32_t> home_address(TensorId tensor, std::uint16_t tile) const;

  // The address the compute phase at `compute_phase` reads `tensor` from on
  // `tile`: the first staging buffer with live_from < compute_phase <=
  // live_until, else the home.
  [[nodiscard]] Result<std::uint32_t> compute_input_address(TensorId tensor, std::uint16_t tile,
                                                            std::size_t compute_phase) const;

  // Visits the allocations of (tensor, tile) without copying the list.
  template <class F>
  void for_each(TensorId tensor, std::uint16_t tile, F&& visit) const {
    for (std::uint32_t i : positions(tensor, tile))
      visit(allocations_[i]);
  }

  // The number of allocations of `tensor` on all tiles.
  std::size_t count(TensorId tensor) const;

  // Visits every allocation of `tensor` as visit(tile, allocation), by tile
  // and within a tile in schedule order: one pass over the tensor's entries,
  // for callers that want many of its tiles.
  template <class F>
  void for_each_of_tensor(TensorId tensor, F&& visit) const {
    const auto s = slot_of(tensor);
    if (!s)
      return;
    for (std::size_t k = slot_start_[*s]; k != slot_start_[*s + 1]; ++k)
      visit(tiles_[k], allocations_[positions_[k]]);
  }

 private:
  // Positions in the allocation list of (tensor, tile), ascending.
  std::span<const std::uint32_t> positions(TensorId tensor, std::uint16_t tile) const;
  // The tensor's run in `tiles_` / `positions_`, or nullopt.
  std::optional<std::size_t> slot_of(TensorId tensor) const;

  std::span<const Allocation> allocations_;
  // Every allocation's tile and position, grouped by tensor and within a
  // tensor sorted by tile, then position. Tensor slot s owns entries
  // [slot_start_[s], slot_start_[s + 1]). Lookups index the slot and binary
  // search the tile: planner schedules index hundreds of thousands of pairs,
  // and a flat layout keeps both the build and the lookups cache friendly.
  std::vector<std::uint16_t> tiles_;
  std::vector<std::uint32_t> positions_;
  std::vector<std::uint32_t> slot_start_;
  // Tensor numbers are dense in every producer, so the slot is the number
  // itself; a schedule with sparse numbers maps them through this table.
  bool dense_ = true;
  absl::flat_hash_map<std::size_t, std::uint32_t> sparse_slots_;
};

}  // namespace vorn
