#include "vorn/memory/region.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "intervals.hpp"
#include "vorn/common/numeric.hpp"

namespace vorn {

using memory_detail::find_gap;
using memory_detail::is_power_of_two;
using memory_detail::live_intervals_on_tile;

void render_debug(std::string& out, MemoryPlacement placement) {
  out += placement == MemoryPlacement::Low ? "Low" : "High";
}

void render_debug(std::string& out, const MemoryConstraint& c) {
  DebugRecord(out, "MemoryConstraint")
      .field("base", c.base)
      .field("limit", c.limit)
      .field("alignment", c.alignment)
      .field("placement", c.placement);
}

void render_debug(std::string& out, const MemoryArena& a) {
  DebugRecord(out, "MemoryArena").field("base", a.base).field("limit", a.limit);
}

namespace {

// A live neighbour's byte range, wide so that no end wraps.
struct Span64 {
  std::uint64_t start;
  std::uint64_t end;
};

std::uint64_t round_up(std::uint64_t value, std::uint32_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// First fit in one arena. `live` is sorted by start; a block at `candidate`
// conflicts with a neighbour when each range starts before the other ends.
// The neighbours that start before the block's end are a growing prefix of
// `live`; when the largest end among them lies above the candidate, every
// position up to that end conflicts with its owner, so the search jumps past
// it. The result is the lowest fitting address whatever the order of the
// tile's list; nullopt when the arena has no room.
[[nodiscard]] Result<std::optional<std::uint32_t>> first_fit(std::span<const Span64> live,
                                                             const MemoryArena& arena,
                                                             std::uint32_t size,
                                                             std::uint32_t alignment) {
  std::uint64_t candidate = round_up(arena.base, alignment);
  std::size_t prefix = 0;
  std::uint64_t prefix_end = 0;
  while (candidate < arena.limit) {
    const auto end = checked_add(static_cast<std::uint32_t>(candidate), size);
    if (!end)
      return memory_error("address overflow");
    if (*end > arena.limit)
      return std::nullopt;
    while (prefix < live.size() && live[prefix].start < *end) {
      prefix_end = std::max(prefix_end, live[prefix].end);
      ++prefix;
    }
    if (prefix_end <= candidate)
      return static_cast<std::uint32_t>(candidate);
    candidate = round_up(prefix_end, alignment);
  }
  return std::nullopt;
}

}  // namespace

Result<void> allocate_region(std::vector<Allocation>& allocations, AllocationsByTile& by_tile,
                             TensorId tensor, std::uint16_t tile, std::uint32_t size,
                             std::size_t live_from, std::size_t live_until, std::uint32_t alignment,
                             AllocationKind kind, std::span<const MemoryArena> arenas,
                             std::string_view label) {
  // Rounding to a zero alignment has no answer; refuse before touching the map.
  if (alignment == 0)
    return memory_error("allocation alignment is zero");
  std::vector<Allocation>& on_tile = by_tile[tile];

  std::vector<Span64> live;
  for (const Allocation& other : on_tile) {
    if (lifetimes_overlap(other.live_from, other.live_until, live_from, live_until)) {
      live.push_back({other.address, std::uint64_t{other.address} + other.size});
    }
  }
  std::ranges::sort(live, [](const Span64& a, const Span64& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });

  for (const MemoryArena& arena : arenas) {
    VORN_ASSIGN_OR_RETURN(const auto address, first_fit(live, arena, size, alignment));
    if (!address)
      continue;
    Allocation allocation{tensor, tile, *address, size, live_from, live_until, kind};
    on_tile.push_back(allocation);
    allocations.push_back(std::move(allocation));
    return {};
  }
  return memory_error_on(
      tile, fmt::format("tile {} has no arena for {} bytes allocating {}", tile, size, label),
      live_from);
}

Result<std::uint32_t> find_free_region(std::span<const Allocation> allocations, std::uint16_t tile,
                                       std::uint32_t size, std::size_t live_from,
                                       std::size_t live_until, const MemoryConstraint& constraint) {
  const auto [base, limit, alignment, placement] = constraint;
  if (size == 0 || live_from >= live_until || !is_power_of_two(alignment) || base >= limit ||
      limit - base < size) {
    return memory_error("invalid allocation constraint");
  }

  const OccupiedIntervals occupied =
      live_intervals_on_tile(allocations, tile, live_from, live_until, base, limit);

  if (auto address = find_gap(occupied, base, limit, size, alignment, placement))
    return *address;

  // The merged intervals lie inside the window and neither overlap nor touch,
  // so the gaps are exactly the bytes between them.
  std::uint32_t live_bytes = 0;
  std::uint32_t largest_gap = 0;
  std::uint32_t cursor = base;
  for (const OccupiedInterval& interval : occupied) {
    live_bytes += interval.end - interval.start;
    largest_gap = std::max(largest_gap, interval.start - cursor);
    cursor = interval.end;
  }
  largest_gap = std::max(largest_gap, limit - cursor);
  return memory_error_on(tile,
                         fmt::format("no {}-byte region for tile {} in {:#x}..{:#x}: {} live "
                                     "bytes, {}-byte largest gap",
                                     size, tile, base, limit, live_bytes, largest_gap),
                         live_from);
}

}  // namespace vorn
