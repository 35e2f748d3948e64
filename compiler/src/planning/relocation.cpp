/*
 * Places moved buffers into bytes a parent schedule leaves free. Per tile it builds `current`, the
 * bytes held from the parent's last phase on, and, only when some buffer is resident, `all`, the
 * bytes held at any phase; fixed allocations go into both. Each buffer draws from its own list and
 * is then recorded in the other.
 */
#include "planning/relocation.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <vector>

#include <fmt/format.h>

#include "planning/arenas.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/memory/arena.hpp"

namespace vorn::planning {
namespace {

constexpr std::uint32_t MAX_U32 = std::numeric_limits<std::uint32_t>::max();

// Inserts by start so the list stays ordered by start; it does not merge with neighbours.
void insert_sorted(OccupiedIntervals& list, OccupiedInterval interval) {
  const auto at = std::ranges::lower_bound(list, interval.start, {}, &OccupiedInterval::start);
  list.insert(at, interval);
}

}  // namespace

Result<void> relocate_buffers(const Schedule& parent, std::span<MovedBuffer> buffers,
                              const RelocationArenas& arenas, std::span<const Allocation> fixed,
                              const RelocationFailure& failed) {
  // Both snapshots and every fixed range are clipped to the smallest base and largest limit of
  // both arena lists.
  const auto [base, limit] = arena_bounds({arenas.resident, arenas.transient});
  const bool any_resident = std::ranges::any_of(buffers, &MovedBuffer::resident);
  // Bytes the parent holds from its end on, and (for resident buffers) at
  // any phase.
  auto current = occupied_intervals_by_tile(parent.allocations, parent.tile_count,
                                            parent.phases.size(), LIVE_TO_END, base, limit);
  std::vector<OccupiedIntervals> all;
  if (any_resident)
    all = occupied_intervals_by_tile(parent.allocations, parent.tile_count, 0, LIVE_TO_END, base,
                                     limit);
  for (const Allocation& a : fixed) {
    if (a.tile >= parent.tile_count)
      continue;
    // A fixed allocation is clipped to [base, limit); an end past 32 bits clamps to MAX_U32, and
    // one left empty after clipping is skipped.
    const std::uint32_t start = std::max(a.address, base);
    const std::uint32_t end = std::min(checked_add(a.address, a.size).value_or(MAX_U32), limit);
    if (start >= end)
      continue;
    current[a.tile].push_back({start, end});
    if (any_resident)
      all[a.tile].push_back({start, end});
  }
  merge_occupied_intervals(current);
  if (any_resident)
    merge_occupied_intervals(all);

  // Largest first, equal sizes in list order: a sort with the position as
  // the tie-break (std::stable_sort's temporary buffer is deprecated under
  // clang).
  std::vector<std::size_t> order(buffers.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::sort(order, [&buffers](std::size_t a, std::size_t b) {
    if (buffers[a].size != buffers[b].size)
      return buffers[a].size > buffers[b].size;
    return a < b;
  });
  for (const std::size_t i : order) {
    MovedBuffer& buffer = buffers[i];
    if (buffer.tile >= parent.tile_count) {
      return std::unexpected(
          failed(buffer, CompileError::graph(fmt::format("moved buffer on tile {} beyond {} tiles",
                                                         buffer.tile, parent.tile_count))));
    }
    // A resident buffer must avoid everything the parent ever holds, so it draws from `all`; a
    // transient one only avoids what the parent holds from its end on.
    auto& own = buffer.resident ? all[buffer.tile] : current[buffer.tile];
    const auto address = allocate_from_occupied_arenas(
        own, buffer.size, buffer.resident ? arenas.resident : arenas.transient, arenas.alignment,
        buffer.resident ? MemoryPlacement::High : MemoryPlacement::Low);
    if (!address)
      return std::unexpected(failed(buffer, address.error()));
    // allocate_from_occupied_arenas checked that the block ends in 32 bits.
    if (any_resident) {
      // Recording the block in the other list keeps later buffers of the other kind clear of it;
      // with no resident buffer only `current` exists.
      auto& other = buffer.resident ? current[buffer.tile] : all[buffer.tile];
      insert_sorted(other, {*address, *address + buffer.size});
    }
    buffer.address = *address;
  }
  return {};
}

}  // namespace vorn::planning
