// The planning toolkit's checks of the SRAM ranges a caller hands a planner:
// arenas to place data in and the placements of the data it reads.
//
// Every appending planner refuses an arena that shares a byte with the
// exchange window, where staged copies land whatever else the tile holds, and
// an arena or data range that ends past the tile's memory, where nothing can
// be held or sent from; the bounds of a list of arenas give the window of one
// interval snapshot. The same two rules hold for the buffers a planner reads:
// an input in the exchange window is overwritten by the copies the planner
// stages there while the input is still live, and one past the tile's memory
// does not exist. `check_input_placement` words the refusal of an input once
// for every planner: Memory "{what} on tile {tile} at 0x{address} overlaps
// the exchange window" or "… extends past the tile's memory", with the tile.
// Pure functions; linear in the arenas.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "vorn/common/error.hpp"
#include "vorn/common/machine.hpp"
#include "vorn/memory/region.hpp"

namespace vorn::planning {

// Whether [address, address + bytes) shares a byte with the exchange window.
constexpr bool overlaps_exchange_window(std::uint64_t address, std::uint64_t bytes) {
  return bytes > 0 && address < VORN21_EXCHANGE_WINDOW_LIMIT &&
         VORN21_EXCHANGE_WINDOW_BASE < address + bytes;
}

// Whether the arena shares a byte with the exchange window.
constexpr bool overlaps_exchange_window(const MemoryArena& arena) {
  return arena.base < VORN21_EXCHANGE_WINDOW_LIMIT && VORN21_EXCHANGE_WINDOW_BASE < arena.limit;
}

inline bool any_overlaps_exchange_window(std::span<const MemoryArena> arenas) {
  return std::ranges::any_of(
      arenas, [](const MemoryArena& arena) { return overlaps_exchange_window(arena); });
}

// Whether a range ending at `end` (exclusive) runs past the tile's memory.
constexpr bool ends_past_tile_memory(std::uint64_t end) {
  return end > VORN21_ORDINARY_HIGH_MEMORY_LIMIT;
}

inline bool any_ends_past_tile_memory(std::span<const MemoryArena> arenas) {
  return std::ranges::any_of(
      arenas, [](const MemoryArena& arena) { return ends_past_tile_memory(arena.limit); });
}

// Refuses a buffer a planner reads, `bytes` at `address` on `tile`, when it
// overlaps the exchange window or ends past the tile's memory; `what` names
// it ("GEMM input block", "layer norm input shard", ...).
[[nodiscard]] Result<void> check_input_placement(std::string_view what, std::uint16_t tile,
                                                 std::uint32_t address, std::uint64_t bytes);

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
