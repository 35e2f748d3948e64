/*
 * Appends one compute phase that applies GeLU to each 64-column C16 block and writes the result to
 * a newly allocated block of the same size on the same tile. The two public entry points both go
 * through append_gelu and differ only in how an output address is picked: one takes a single data
 * range and always uses the tanh form, the other takes several arenas and a caller-chosen
 * function. All shape, tile, arena and input-placement checks run before the AppendTransaction is
 * opened. The transaction is committed only after every block's allocation and command have been
 * added.
 */
#include "vorn/gemm/gelu_transition.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "gemm/gelu_command.hpp"
#include "planning/append.hpp"
#include "planning/arenas.hpp"
#include "vorn/memory/arena.hpp"

namespace vorn {
namespace {

// Each source block must have exactly this many columns, or the whole call is rejected.
constexpr std::uint16_t BLOCK_COLUMNS = 64;

// The transition with each output placed by `place` in one tile's
// interval list.
template <class Place>
[[nodiscard]] Result<std::vector<BlockPlacement>> append_gelu(
    Schedule& schedule, std::span<const BlockPlacement> source, std::span<const MemoryArena> arenas,
    GeluFunction function, Place place) {
  // Every arena needs a base that is a multiple of 8 and a non-empty range, matching the 8-byte
  // alignment used for the output allocations. An empty arena list fails this test.
  const bool aligned = !arenas.empty() && std::ranges::all_of(arenas, [](const MemoryArena& arena) {
    return arena.base % 8 == 0 && arena.base < arena.limit;
  });
  if (source.empty() || !aligned || std::ranges::any_of(source, [](const BlockPlacement& b) {
        return b.columns != BLOCK_COLUMNS;
      }))
    return graph_error("blocked C16-to-A16 GeLU requires 64-column blocks and aligned SRAM");
  for (const BlockPlacement& block : source) {
    if (block.rows == 0)
      return graph_error("blocked C16-to-A16 GeLU block has no rows");
    // A block on a tile index at or past tile_count would index past the end of the per-tile
    // occupied list built below.
    if (block.tile >= schedule.tile_count) {
      return graph_error(fmt::format("blocked C16-to-A16 GeLU block on tile {} beyond {} tiles",
                                     block.tile, schedule.tile_count));
    }
  }
  if (planning::any_overlaps_exchange_window(arenas))
    return memory_error("blocked C16-to-A16 GeLU arena overlaps the exchange window");
  if (planning::any_ends_past_tile_memory(arenas))
    return memory_error("blocked C16-to-A16 GeLU arena extends past the tile's memory");
  for (const BlockPlacement& block : source) {
    // Two bytes per C16 element, widened to 64 bits before multiplying; for example, 10 rows × 64
    // columns is 1280 bytes.
    VORN_TRY(planning::check_input_placement("blocked C16-to-A16 GeLU block", block.tile,
                                             block.address,
                                             std::uint64_t{block.rows} * block.columns * 2));
  }
  planning::AppendTransaction append(schedule,
                                     CompileError::memory("blocked GeLU tensor ID overflow"));
  // One tensor ID is reserved per block, so each later fresh() draws from this reservation.
  VORN_TRY(append.reserve(source.size()));

  planning::ComputeStep compute(append.next_phase(), source.size());
  // Occupancy is collected per tile, live from this phase to the end and limited to the arenas'
  // overall bounds; place gets the tile's list by reference.
  const auto [base, limit] = planning::arena_bounds({arenas});
  auto occupied = occupied_intervals_by_tile(schedule.allocations, schedule.tile_count,
                                             compute.phase(), LIVE_TO_END, base, limit);
  std::vector<BlockPlacement> output;
  output.reserve(source.size());
  for (const BlockPlacement& block : source) {
    // At most 65,535 × 64 × 2 bytes.
    const std::uint32_t bytes = std::uint32_t{block.rows} * block.columns * 2;
    VORN_ASSIGN_OR_RETURN(
        const std::uint32_t address,
        planning::on_tile(place(occupied[block.tile], bytes), block.tile, compute.phase()));
    // The output starts as a copy of the source block, so it keeps its tile, shape and row and
    // column starts; only the tensor and address are replaced.
    BlockPlacement& placed = output.emplace_back(block);
    VORN_ASSIGN_OR_RETURN(placed.tensor, append.fresh());
    placed.address = address;
    schedule.allocations.push_back(Allocation{placed.tensor, block.tile, address, bytes,
                                              compute.phase(), LIVE_TO_END,
                                              AllocationKind::home()});
    // The source tensor is read and the fresh tensor written. Erf selects the erf form, and any
    // other function selects the tanh form.
    compute.add(gemm_detail::gelu_block_command(
        block.tile, block.tensor, placed.tensor, block.rows, block.columns,
        function == GeluFunction::Erf ? kernels::GeluForm::ErfF16C16ToA16
                                      : kernels::GeluForm::F16C16ToA16,
        "blocked-gelu",
        {{"column_start", std::to_string(block.column_start)},
         {"label", "blocked GeLU"},
         {"row_start", std::to_string(block.row_start)}}));
  }
  // The commands are finished into the schedule before the transaction commits.
  compute.finish(schedule);
  append.commit();
  return output;
}

}  // namespace

Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint32_t data_base,
    std::uint32_t data_limit) {
  // The data range is wrapped as a one-element arena span so it passes the same checks as the
  // multi-arena path.
  const MemoryArena arena{data_base, data_limit};
  return append_gelu(schedule, source, std::span(&arena, 1), GeluFunction::Tanh,
                     [&](OccupiedIntervals& occupied, std::uint32_t bytes) {
                       return allocate_from_occupied(
                           occupied, bytes,
                           MemoryConstraint{data_base, data_limit, 8, MemoryPlacement::Low});
                     });
}

Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> source, std::span<const MemoryArena> arenas,
    GeluFunction function) {
  return append_gelu(
      schedule, source, arenas, function, [&](OccupiedIntervals& occupied, std::uint32_t bytes) {
        // Each block goes at the lowest fitting 8-aligned address across the caller's arenas.
        return allocate_from_occupied_arenas(occupied, bytes, arenas, 8, MemoryPlacement::Low);
      });
}

void render_debug(std::string& out, GeluFunction function) {
  out += function == GeluFunction::Erf ? "Erf" : "Tanh";
}

}  // namespace vorn
