// Interval arithmetic shared by the region and arena allocators.
//
// Lists are sorted by start but may hold touching, overlapping or nested
// intervals, and intervals may reach outside the window searched; every helper
// treats a list as the union of its intervals within the window. Bounds are
// computed in 64 bits so no sum wraps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "vorn/memory/arena.hpp"
#include "vorn/memory/region.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn::memory_detail {

constexpr bool is_power_of_two(std::uint32_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

// One past the last byte of an allocation, saturating at the 32-bit maximum.
std::uint32_t saturating_end(std::uint32_t address, std::uint32_t size);

// The allocation's bytes clipped to [base, limit) when its lifetime overlaps
// [live_from, live_until) and the clipped range is not empty.
std::optional<OccupiedInterval> live_interval(const Allocation& allocation, std::size_t live_from,
                                              std::size_t live_until, std::uint32_t base,
                                              std::uint32_t limit);

// The merged byte ranges, clipped to [base, limit), of the allocations of
// `tile` whose lifetime overlaps [live_from, live_until).
OccupiedIntervals live_intervals_on_tile(std::span<const Allocation> allocations,
                                         std::uint16_t tile, std::size_t live_from,
                                         std::size_t live_until, std::uint32_t base,
                                         std::uint32_t limit);

// Sorts by start, then end, and joins overlapping and touching intervals.
void merge_intervals(OccupiedIntervals& intervals);

// The lowest (`Low`) or highest (`High`) address in [base, limit), a multiple
// of the power-of-two `alignment`, at which `size` bytes avoid every interval
// of the sorted list; nullopt when there is none.
std::optional<std::uint32_t> find_gap(std::span<const OccupiedInterval> intervals,
                                      std::uint32_t base, std::uint32_t limit, std::uint32_t size,
                                      std::uint32_t alignment, MemoryPlacement placement);

// Inserts before the first interval whose start is not below the new start.
void insert_interval(OccupiedIntervals& intervals, OccupiedInterval interval);

}  // namespace vorn::memory_detail
