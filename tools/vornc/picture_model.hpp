// What the pictures draw, derived from a schedule and its lowering: where a
// tile sits on the board, what each allocation is, how full each tile gets,
// which bytes a tile holds at a phase, and the slots of an exchange phase.
//
// All functions are pure and deterministic. Costs: `allocation_roles` sorts
// each tile's homes by address (n log n, plus the nested homes it scans),
// `tile_loads` sorts each tile's lifetime edges (n log n), the rest are
// linear in what they read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <vorn/lowering/exchange_lowering.hpp>
#include <vorn/schedule/schedule.hpp>

namespace vornc {

// The k720 board's physical grid: physical identifier = row * 64 + column,
// 23 rows of 64 tiles. Logical tiles come in pairs that sit two columns
// apart; 23 pairs fill a block of rows, and blocks snake up and down the
// board, two blocks per group of four columns.
inline constexpr std::uint16_t BOARD_COLUMNS = 64;
inline constexpr std::uint16_t BOARD_ROWS = 23;

struct BoardPosition {
  std::uint16_t row = 0;     // 0 at the top
  std::uint16_t column = 0;  // 0 at the left
  bool operator==(const BoardPosition&) const = default;
};

// Where logical tile `tile` (below 1472) sits.
BoardPosition board_position(std::uint16_t tile);

// What an allocation is to the pictures: a home, an exchange staging buffer,
// or an alias — a home lying wholly inside another live home of its tile.
enum class AllocationRole : std::uint8_t { Home, Staging, Alias };

std::string_view role_name(AllocationRole role);

// One role per allocation of `schedule`, in allocation order.
std::vector<AllocationRole> allocation_roles(const vorn::Schedule& schedule);

// A phase's end for drawing: `live_until` clipped to the schedule's length.
std::size_t drawn_end(const vorn::Schedule& schedule, const vorn::Allocation& allocation);

struct TileLoad {
  std::uint64_t peak_bytes = 0;  // most bytes live at once (aliases not counted twice)
  std::size_t peak_phase = 0;    // the first phase where the peak is reached
};

// One entry per tile 0 .. tile_count - 1.
std::vector<TileLoad> tile_loads(const vorn::Schedule& schedule,
                                 const std::vector<AllocationRole>& roles);

// The tile with the highest peak, the lowest such tile on a tie; 0 when the
// schedule has no tiles.
std::uint16_t busiest_tile(const std::vector<TileLoad>& loads);

// A named SRAM region of a tile.
struct NamedRegion {
  std::string_view name;
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
};

// The exchange window, ordinary low, interleaved and ordinary high memory,
// in address order.
std::array<NamedRegion, 4> named_regions();

// The allocations of `tile` live at `phase`, in allocation order (indices
// into `schedule.allocations`).
std::vector<std::size_t> live_at(const vorn::Schedule& schedule, std::uint16_t tile,
                                 std::size_t phase);

// One slot of an exchange phase: its groups run together from `start` to
// `end` cycles into the phase.
struct ExchangeSlot {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::vector<std::size_t> groups;  // indices into the epoch's groups
};

// The slots of a lowered exchange phase, in order: a group shifted into a
// later slot starts with the shift's delay before its sender's own timing,
// and every group ends when the last of its rows does.
std::vector<ExchangeSlot> exchange_slots(const vorn::LoweredExchangePhase& phase);

}  // namespace vornc
