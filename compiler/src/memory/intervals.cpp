/*
 * Clips allocations to a lifetime and address window, merges interval lists, finds aligned gaps
 * and inserts ranges. live_interval feeds live_intervals_on_tile, which merges what it gathers.
 * find_gap walks a start-sorted list with a running cursor. insert_interval keeps that order, so
 * find_gap can run again on the same list after each insertion.
 */
#include "intervals.hpp"

#include <algorithm>
#include <limits>

#include "vorn/common/numeric.hpp"

namespace vorn::memory_detail {

// Address 0xFFFFFFF0 with size 0x20 would wrap to 0x10. The end becomes 0xFFFFFFFF instead, so
// clipping against the limit still works.
std::uint32_t saturating_end(std::uint32_t address, std::uint32_t size) {
  return checked_add(address, size).value_or(std::numeric_limits<std::uint32_t>::max());
}

std::optional<OccupiedInterval> live_interval(const Allocation& allocation, std::size_t live_from,
                                              std::size_t live_until, std::uint32_t base,
                                              std::uint32_t limit) {
  if (!lifetimes_overlap(allocation.live_from, allocation.live_until, live_from, live_until)) {
    return std::nullopt;
  }
  const std::uint32_t start = std::max(allocation.address, base);
  const std::uint32_t end = std::min(saturating_end(allocation.address, allocation.size), limit);
  // A range wholly outside the window, or of zero size, clips to empty and is dropped.
  if (start >= end)
    return std::nullopt;
  return OccupiedInterval{start, end};
}

OccupiedIntervals live_intervals_on_tile(std::span<const Allocation> allocations,
                                         std::uint16_t tile, std::size_t live_from,
                                         std::size_t live_until, std::uint32_t base,
                                         std::uint32_t limit) {
  OccupiedIntervals occupied;
  for (const Allocation& allocation : allocations) {
    if (allocation.tile != tile)
      continue;
    if (auto interval = live_interval(allocation, live_from, live_until, base, limit)) {
      occupied.push_back(*interval);
    }
  }
  merge_intervals(occupied);
  return occupied;
}

void merge_intervals(OccupiedIntervals& intervals) {
  std::ranges::sort(intervals, [](const OccupiedInterval& a, const OccupiedInterval& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < intervals.size(); ++i) {
    // The >= joins touching ranges, so [0, 16) and [16, 32) become [0, 32). Because the list is
    // sorted by start, only the last kept interval can reach the next one.
    if (kept > 0 && intervals[kept - 1].end >= intervals[i].start) {
      intervals[kept - 1].end = std::max(intervals[kept - 1].end, intervals[i].end);
    } else {
      intervals[kept++] = intervals[i];
    }
  }
  // Merging compacts in place, so only the first kept entries remain.
  intervals.resize(kept);
}

std::optional<std::uint32_t> find_gap(std::span<const OccupiedInterval> intervals,
                                      std::uint32_t base, std::uint32_t limit, std::uint32_t size,
                                      std::uint32_t alignment, MemoryPlacement placement) {
  // For a power-of-two alignment the mask clears the low bits; alignment 16 clears the low four.
  // Working in 64 bits keeps low + alignment - 1 from wrapping.
  const std::uint64_t mask = ~static_cast<std::uint64_t>(alignment - 1);
  std::optional<std::uint32_t> best;
  // Tries the free gap [low, high); returns true when the search is over.
  // Gaps come in ascending order, so `Low` stops at the first fit and `High`
  // keeps the fit of the last gap that has one.
  const auto try_gap = [&](std::uint64_t low, std::uint64_t high) {
    if (low >= high || high - low < size)
      return false;
    if (placement == MemoryPlacement::Low) {
      // Low rounds up. Low 0x105 with alignment 16 gives 0x110, and the gap is skipped when 0x110
      // + size passes high.
      const std::uint64_t candidate = (low + alignment - 1) & mask;
      if (candidate + size > high)
        return false;
      best = static_cast<std::uint32_t>(candidate);
      return true;
    }
    // High rounds the last start down. High 0x200 with size 0x30 gives 0x1D0 at alignment 16, kept
    // only if it is not below low. Returning false keeps scanning, so a later gap replaces it.
    const std::uint64_t candidate = (high - size) & mask;
    if (candidate >= low)
      best = static_cast<std::uint32_t>(candidate);
    return false;
  };
  // The cursor is the end of everything occupied so far, so a nested or
  // overlapping interval can never open a gap inside an earlier one.
  std::uint64_t cursor = base;
  for (const OccupiedInterval& interval : intervals) {
    // Once the cursor reaches the limit, no gap is left in the window.
    if (cursor >= limit)
      return best;
    if (try_gap(cursor, std::min<std::uint64_t>(interval.start, limit)))
      return best;
    cursor = std::max<std::uint64_t>(cursor, interval.end);
  }
  // This is the gap after the last interval, up to the limit.
  try_gap(cursor, limit);
  return best;
}

void insert_interval(OccupiedIntervals& intervals, OccupiedInterval interval) {
  // This relies on the list being sorted by start. The new interval lands after every smaller
  // start and before any equal one.
  const auto position = std::ranges::partition_point(
      intervals, [&](const OccupiedInterval& other) { return other.start < interval.start; });
  intervals.insert(position, interval);
}

}  // namespace vorn::memory_detail
