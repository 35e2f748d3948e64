/*
 * Appends one compute phase that runs GeLU over each 64-column source block into a new home.
 * Inputs are checked first, then a per-tile snapshot of the bytes held from the new phase on
 * inside [data_base, data_limit) is taken; each block gets the lowest 8-aligned fit, a fresh
 * tensor number, a home and one kernel command. Homes and the phase are appended only after every
 * block fits, so a failure leaves the schedule untouched.
 */
#include "vorn/rowwise/gelu_transition.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "schedule/appending.hpp"
#include "vorn/common/kernels.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/memory/arena.hpp"

namespace vorn {
namespace {

constexpr std::uint8_t WORKERS = 6;
constexpr std::uint16_t BLOCK_COLUMNS = 64;

// Rows are split over six workers as rows / 6 each with rows % 6 left over; for example 100 rows
// gives 16 each and 4 extra.
KernelCommand gelu_command(const BlockPlacement& source, TensorId output) {
  const std::uint32_t rows = source.rows;
  return KernelCommand{source.tile,
                       output,
                       {source.tensor, source.tensor},
                       {rows, rows / WORKERS, rows % WORKERS},
                       {kernels::format_kernel_name(kernels::Gelu{kernels::GeluForm::F16C16ToA16}),
                        {source.rows, source.columns},
                        WORKERS,
                        "blocked-gelu",
                        8},
                       {{"column_start", std::to_string(source.column_start)},
                        {"label", "blocked GeLU"},
                        {"row_start", std::to_string(source.row_start)}}};
}

}  // namespace

Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint32_t data_base,
    std::uint32_t data_limit) {
  if (source.empty() || data_base % 8 != 0 || data_base >= data_limit ||
      std::ranges::any_of(source,
                          [](const BlockPlacement& b) { return b.columns != BLOCK_COLUMNS; }))
    return graph_error("blocked C16-to-A16 GeLU requires 64-column blocks and aligned SRAM");
  for (const BlockPlacement& block : source) {
    if (block.rows == 0)
      return graph_error("blocked C16-to-A16 GeLU block has no rows");
    if (block.tile >= schedule.tile_count) {
      return graph_error(fmt::format("blocked C16-to-A16 GeLU block on tile {} beyond {} tiles",
                                     block.tile, schedule.tile_count));
    }
  }
  const MemoryArena arena{data_base, data_limit};
  if (appending::overlaps_exchange_window(arena))
    return memory_error("blocked C16-to-A16 GeLU arena overlaps the exchange window");
  const auto next = appending::next_tensor_number(schedule);
  // Checking next + block count ensures every number handed out in the loop fits in a size_t.
  if (!next || !checked_add(*next, source.size()))
    return memory_error("blocked GeLU tensor ID overflow");

  const std::size_t phase = schedule.phases.size();
  std::size_t next_tensor = *next;
  // Bytes held from the new phase to the end, clipped to the arena; allocations that ended before
  // it leave their bytes free.
  auto occupied = occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, phase,
                                             LIVE_TO_END, data_base, data_limit);
  std::vector<BlockPlacement> output;
  std::vector<Allocation> homes;
  std::vector<KernelCommand> commands;
  output.reserve(source.size());
  homes.reserve(source.size());
  commands.reserve(source.size());
  for (const BlockPlacement& block : source) {
    // At most 65,535 × 64 × 2 bytes.
    const std::uint32_t bytes = std::uint32_t{block.rows} * block.columns * 2;
    // A failure returns the allocator's error before anything is appended.
    VORN_ASSIGN_OR_RETURN(
        const std::uint32_t address,
        allocate_from_occupied(occupied[block.tile], bytes,
                               MemoryConstraint{data_base, data_limit, 8, MemoryPlacement::Low}));
    BlockPlacement placed = block;
    placed.tensor = TensorId{next_tensor++};
    placed.address = address;
    // The home starts at the new phase and lives to LIVE_TO_END, staying resident for the rest of
    // the schedule.
    homes.push_back(Allocation{placed.tensor, block.tile, address, bytes, phase, LIVE_TO_END,
                               AllocationKind::home()});
    commands.push_back(gelu_command(block, placed.tensor));
    output.push_back(placed);
  }
  schedule.allocations.insert(schedule.allocations.end(), homes.begin(), homes.end());
  schedule.phases.push_back(Phase::compute(OpId{phase}, std::move(commands)));
  return output;
}

}  // namespace vorn
