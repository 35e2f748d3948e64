// First-fit placement of one block of bytes on one tile against the
// allocations already made there.
//
// Two allocations of one tile may share bytes only when their lifetimes (the
// half-open phase ranges [live_from, live_until)) do not overlap. Placement is
// by address: `Low` takes the lowest aligned address that fits, `High` the
// highest; arenas are tried in the caller's order and a block never spans two
// of them. Address sums are done wide or checked, so no result wraps. A failed
// call appends nothing (`allocate_region` may leave an empty list for the tile
// in its map).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/common/error.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

enum class MemoryPlacement : std::uint8_t {
  Low,   // the lowest aligned address that fits
  High,  // the highest aligned address that fits
};

void render_debug(std::string& out, MemoryPlacement placement);

// A bounded window for one placement.
struct MemoryConstraint {
  std::uint32_t base = 0;       // first byte of the window
  std::uint32_t limit = 0;      // one past the last byte of the window
  std::uint32_t alignment = 1;  // the address is a multiple of it; a power of two
  MemoryPlacement placement = MemoryPlacement::Low;  // lowest or highest fit

  bool operator==(const MemoryConstraint&) const = default;
};

void render_debug(std::string& out, const MemoryConstraint& constraint);

// A plain address window [base, limit); valid when base < limit.
struct MemoryArena {
  std::uint32_t base = 0;   // first byte
  std::uint32_t limit = 0;  // one past the last byte

  bool operator==(const MemoryArena&) const = default;
};

void render_debug(std::string& out, const MemoryArena& arena);

// Per tile, copies of the allocations `allocate_region` made on it, in creation
// order. The caller creates it empty and hands the same map to every call for
// one schedule.
using AllocationsByTile = std::map<std::uint16_t, std::vector<Allocation>>;

// Places `size` bytes for `tensor` on `tile` at the lowest address, aligned to
// `alignment` (any non-zero value), of the first arena that has room beside
// every allocation of the tile whose lifetime overlaps [live_from, live_until).
// On success appends the new allocation to `allocations` and a copy to the
// tile's list in `by_tile`; scans only that tile's list. `label` names the data
// in the exhaustion message.
[[nodiscard]] Result<void> allocate_region(std::vector<Allocation>& allocations,
                                           AllocationsByTile& by_tile, TensorId tensor,
                                           std::uint16_t tile, std::uint32_t size,
                                           std::size_t live_from, std::size_t live_until,
                                           std::uint32_t alignment, AllocationKind kind,
                                           std::span<const MemoryArena> arenas,
                                           std::string_view label);

// The lowest (`Low`) or highest (`High`) address inside the constraint's window
// at which `size` bytes fit beside every allocation of `tile` in `allocations`
// whose lifetime overlaps [live_from, live_until). Records nothing. Scans the
// whole list, so planners that place many blocks use the interval snapshot of
// arena.hpp instead.
[[nodiscard]] Result<std::uint32_t> find_free_region(std::span<const Allocation> allocations,
                                                     std::uint16_t tile, std::uint32_t size,
                                                     std::size_t live_from, std::size_t live_until,
                                                     const MemoryConstraint& constraint);

}  // namespace vorn
