// The planning toolkit's checks of the SRAM ranges a caller hands a planner.
//
// Every appending planner refuses an arena that shares a byte with the
// exchange window, where staged copies land whatever else the tile holds; the
// bounds of a list of arenas give the window of one interval snapshot.
// Pure functions; linear in the arenas.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>

#include "vorn/common/machine.hpp"
#include "vorn/memory/region.hpp"

namespace vorn::planning {

// Whether the arena shares a byte with the exchange window.
constexpr bool overlaps_exchange_window(const MemoryArena& arena) {
  return arena.base < VORN21_EXCHANGE_WINDOW_LIMIT && VORN21_EXCHANGE_WINDOW_BASE < arena.limit;
}

inline bool any_overlaps_exchange_window(std::span<const MemoryArena> arenas) {
  return std::ranges::any_of(arenas, overlaps_exchange_window);
}

// The smallest base and largest limit of the arenas of every list; (0, 0)
// when they are all empty.
inline std::pair<std::uint32_t, std::uint32_t> arena_bounds(
    std::initializer_list<std::span<const MemoryArena>> lists) {
  std::optional<std::uint32_t> base;
  std::uint32_t limit = 0;
  for (std::span<const MemoryArena> list : lists) {
    for (const MemoryArena& arena : list) {
      base = std::min(base.value_or(arena.base), arena.base);
      limit = std::max(limit, arena.limit);
    }
  }
  return {base.value_or(0), limit};
}

}  // namespace vorn::planning
