/*
 * Turns scheduled allocations into per-tile lists of occupied byte ranges and carves new blocks
 * out of those lists. occupied_intervals_by_tile and find_free_region_in_arenas keep the
 * allocations whose lifetimes overlap a query span, clip them to an address window and merge them.
 * allocate_from_occupied and allocate_from_occupied_arenas search such a list with find_gap and
 * insert the chosen block. A later call on the same list therefore sees that block. After
 * insertion the list stays sorted by start but may hold touching ranges, which the interval
 * helpers accept.
 */
#include "vorn/memory/arena.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "intervals.hpp"
#include "vorn/common/numeric.hpp"

namespace vorn {

using memory_detail::find_gap;
using memory_detail::insert_interval;
using memory_detail::is_power_of_two;
using memory_detail::live_interval;
using memory_detail::live_intervals_on_tile;
using memory_detail::merge_intervals;

void render_debug(std::string& out, const OccupiedInterval& interval) {
  DebugRecord(out, "OccupiedInterval").field("start", interval.start).field("end", interval.end);
}

// Allocations on a tile at or beyond tile_count are dropped. Each tile's list comes back sorted
// and merged, so it can go straight to allocate_from_occupied.
std::vector<OccupiedIntervals> occupied_intervals_by_tile(std::span<const Allocation> allocations,
                                                          std::uint16_t tile_count,
                                                          std::size_t live_from,
                                                          std::size_t live_until,
                                                          std::uint32_t base, std::uint32_t limit) {
  std::vector<OccupiedIntervals> occupied(tile_count);
  for (const Allocation& allocation : allocations) {
    if (allocation.tile >= tile_count)
      continue;
    if (auto interval = live_interval(allocation, live_from, live_until, base, limit)) {
      occupied[allocation.tile].push_back(*interval);
    }
  }
  merge_occupied_intervals(occupied);
  return occupied;
}

void merge_occupied_intervals(std::vector<OccupiedIntervals>& occupied) {
  for (OccupiedIntervals& intervals : occupied)
    merge_intervals(intervals);
}

Result<std::uint32_t> allocate_from_occupied(OccupiedIntervals& occupied, std::uint32_t size,
                                             const MemoryConstraint& constraint) {
  // Rounding assumes a power of two; any other value would give an address
  // that is not a multiple of the alignment.
  if (!is_power_of_two(constraint.alignment)) {
    return memory_error("invalid allocation constraint");
  }
  // The constraint's window bounds the search. If the list is full or the size is larger than the
  // window, find_gap gives nullopt and the list is left unchanged.
  const auto address = find_gap(occupied, constraint.base, constraint.limit, size,
                                constraint.alignment, constraint.placement);
  if (!address)
    return memory_error(fmt::format("no {}-byte region in SRAM arena", size));
  // The gap lies inside the window, so the end fits in 32 bits.
  insert_interval(occupied, {*address, *address + size});
  return *address;
}

// Arenas are tried in the given order, so the first arena with any room wins. A zero size, an
// empty span, a non-power-of-two alignment or any arena whose base is not below its limit rejects
// the call before any search.
Result<std::uint32_t> allocate_from_occupied_arenas(OccupiedIntervals& occupied, std::uint32_t size,
                                                    std::span<const MemoryArena> arenas,
                                                    std::uint32_t alignment,
                                                    MemoryPlacement placement) {
  const bool invalid_arena = std::ranges::any_of(
      arenas, [](const MemoryArena& arena) { return arena.base >= arena.limit; });
  if (size == 0 || arenas.empty() || !is_power_of_two(alignment) || invalid_arena) {
    return memory_error("invalid SRAM arena allocation");
  }
  for (const MemoryArena& arena : arenas) {
    // Searching with the arena as the window ignores what lies outside it,
    // exactly as a copy of the list clipped to the arena would.
    const auto address = find_gap(occupied, arena.base, arena.limit, size, alignment, placement);
    if (!address)
      continue;
    // The end goes through checked_add, so a sum past 32 bits returns an error instead of
    // recording a wrapped interval.
    const auto end = checked_add(*address, size);
    if (!end)
      return memory_error("SRAM arena allocation overflow");
    // Insertion keeps the start order that find_gap needs, so a further allocation from the same
    // list avoids this block.
    insert_interval(occupied, {*address, *end});
    return *address;
  }
  return memory_error(fmt::format("no arena can hold a {}-byte SRAM allocation", size));
}

Result<std::uint32_t> find_free_region_in_arenas(std::span<const Allocation> allocations,
                                                 std::uint16_t tile, std::uint32_t size,
                                                 std::size_t live_from, std::size_t live_until,
                                                 std::span<const MemoryArena> arenas,
                                                 std::uint32_t alignment,
                                                 MemoryPlacement placement) {
  // This must come first, because std::ranges::min and max need a non-empty range.
  if (arenas.empty())
    return memory_error("allocation requires an SRAM arena");
  // Intervals are clipped to the hull of all arenas. For example, arenas [0x100, 0x200) and
  // [0x800, 0x900) give [0x100, 0x900). Each arena's search then reads only its own part.
  const std::uint32_t base = std::ranges::min(arenas, {}, &MemoryArena::base).base;
  const std::uint32_t limit = std::ranges::max(arenas, {}, &MemoryArena::limit).limit;

  OccupiedIntervals occupied =
      live_intervals_on_tile(allocations, tile, live_from, live_until, base, limit);
  return allocate_from_occupied_arenas(occupied, size, arenas, alignment, placement);
}

}  // namespace vorn
