// Helpers shared by the operations that append phases to an existing
// schedule: fresh tensor numbers, per-tile cursors in the exchange window,
// the arena check every appender makes, and the undo of a partial append.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vorn/common/error.hpp"
#include "vorn/memory/policy.hpp"
#include "vorn/memory/region.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn::appending {

// Whether the arena shares a byte with the exchange window, where staged
// copies land whatever else the tile holds.
constexpr bool overlaps_exchange_window(const MemoryArena& arena) {
  return arena.base < VORN21_EXCHANGE_WINDOW_LIMIT && VORN21_EXCHANGE_WINDOW_BASE < arena.limit;
}

inline bool any_overlaps_exchange_window(std::span<const MemoryArena> arenas) {
  return std::ranges::any_of(arenas, overlaps_exchange_window);
}

// One past the largest tensor number the schedule allocates (0 without
// allocations, so the first fresh number is 1 as well for an empty
// schedule); nullopt when that number does not exist.
std::optional<std::size_t> next_tensor_number(const Schedule& schedule);

// Takes `bytes` at a per-tile cursor in the exchange window and advances the
// cursor to the next 32-byte step past them. Fails with Memory `overflow`
// when the sum leaves 32 bits and with Memory `exhausted` when the window
// cannot hold the bytes; the cursor is then unchanged.
[[nodiscard]] Result<std::uint32_t> stage(std::uint32_t& cursor, std::uint32_t bytes,
                                          std::string_view overflow, std::string_view exhausted);

// Undoes a partial append: the schedule's phase and allocation lists back to
// the given sizes.
void truncate(Schedule& schedule, std::size_t phases, std::size_t allocations);

}  // namespace vorn::appending
