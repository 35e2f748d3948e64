// Placement of many blocks against a snapshot of occupied byte intervals.
//
// Planners that place hundreds of blocks take one snapshot per lifetime window
// (`occupied_intervals_by_tile`) and then place block after block in the gaps
// of one tile's interval list, inserting each new block so the next sees it.
// A placement reads only that one list, never the schedule. Interval lists are
// kept sorted by start; after insertions they may hold touching, overlapping or
// nested entries, and every function here treats such a list as the union of
// its intervals. Intervals outside the requested window or arena are ignored,
// so a block always lies inside it and inside a single arena. A failed call
// leaves the caller's list as it was; a successful one inserts one interval.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vorn/common/error.hpp"
#include "vorn/memory/region.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

// The occupied byte range [start, end) of one tile.
struct OccupiedInterval {
  std::uint32_t start = 0;  // first occupied byte
  std::uint32_t end = 0;    // one past the last occupied byte

  bool operator==(const OccupiedInterval&) const = default;
};

void render_debug(std::string& out, const OccupiedInterval& interval);

// One tile's occupied intervals, sorted by start.
using OccupiedIntervals = std::vector<OccupiedInterval>;

// For tiles 0 .. tile_count - 1, the merged byte ranges, clipped to
// [base, limit), of the allocations whose lifetime overlaps
// [live_from, live_until). An allocation on a tile at or above tile_count
// belongs to no list of the result and is skipped: it cannot constrain a
// placement made through this snapshot, which has no list for its tile.
std::vector<OccupiedIntervals> occupied_intervals_by_tile(std::span<const Allocation> allocations,
                                                          std::uint16_t tile_count,
                                                          std::size_t live_from,
                                                          std::size_t live_until,
                                                          std::uint32_t base, std::uint32_t limit);

// Sorts every list by start (then end) and joins overlapping and touching
// intervals, so no two intervals of a list overlap or touch.
void merge_occupied_intervals(std::vector<OccupiedIntervals>& occupied);

// The lowest or highest address in the constraint's window, aligned to its
// power-of-two alignment (absolute, not relative to base), at which `size`
// bytes avoid every interval of `occupied`; the block is then inserted into
// `occupied`, keeping it sorted by start.
[[nodiscard]] Result<std::uint32_t> allocate_from_occupied(OccupiedIntervals& occupied,
                                                           std::uint32_t size,
                                                           const MemoryConstraint& constraint);

// `allocate_from_occupied` in the first arena of `arenas`, in the caller's
// order, that has room; the block lies wholly inside that arena even when
// arenas are adjacent or overlap.
[[nodiscard]] Result<std::uint32_t> allocate_from_occupied_arenas(
    OccupiedIntervals& occupied, std::uint32_t size, std::span<const MemoryArena> arenas,
    std::uint32_t alignment, MemoryPlacement placement);

// One placement of `size` bytes on `tile` in `arenas` beside the allocations of
// that tile whose lifetime overlaps [live_from, live_until). Records nothing;
// the caller appends the allocation.
[[nodiscard]] Result<std::uint32_t> find_free_region_in_arenas(
    std::span<const Allocation> allocations, std::uint16_t tile, std::uint32_t size,
    std::size_t live_from, std::size_t live_until, std::span<const MemoryArena> arenas,
    std::uint32_t alignment, MemoryPlacement placement);

}  // namespace vorn
