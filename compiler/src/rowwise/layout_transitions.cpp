/*
 * Plans FP16 layout changes between row shards, whose bytes hold 16-column panels of their rows,
 * and rectangular blocks. One direction copies each requested A16 block out of the single row
 * shard that holds its rows. The copy runs on that shard's tile, all blocks in one compute phase,
 * and reads the source through a view tensor that aliases only the needed panels. The other
 * direction builds new row shards for a column range from C16 blocks: it checks that the blocks
 * tile the rows of every panel exactly once, sends blocks on other tiles through exchange steps,
 * and writes each block into a view of its target. Shape and coverage checks run before the
 * schedule changes, and fresh tensor IDs come from an AppendTransaction that is committed last.
 */
#include "vorn/rowwise/layout_transitions.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "planning/append.hpp"
#include "planning/arenas.hpp"
#include "planning/homes.hpp"
#include "vorn/common/kernels.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/memory/arena.hpp"

namespace vorn {
namespace {

// Width of one column panel; shard widths, block widths and block column starts must all be
// multiples of it.
constexpr std::uint32_t PANEL = 16;

CompileError shape_error() {
  return CompileError::graph(
      "layout transition requires row shards and blocks of whole 16-column panels");
}

CompileError tile_error(std::uint16_t tile, std::uint16_t tile_count) {
  return CompileError::graph(
      fmt::format("layout transition tile {} beyond {} tiles", tile, tile_count));
}

// Both directions share these arena checks: a valid policy whose resident and transient arenas
// stay outside the exchange window and inside tile memory.
[[nodiscard]] Result<void> check_memory(const MemoryPolicy& memory) {
  VORN_TRY(memory.validate());
  if (planning::any_overlaps_exchange_window(memory.resident) ||
      planning::any_overlaps_exchange_window(memory.transient))
    return memory_error("layout transition arena overlaps the exchange window");
  if (planning::any_ends_past_tile_memory(memory.resident) ||
      planning::any_ends_past_tile_memory(memory.transient))
    return memory_error("layout transition arena extends past the tile's memory");
  return {};
}

using planning::Lifetime;

// The lifetime of each shard's home; Graph "row shard tensor {t} has no home
// on tile {tile}" for a shard the schedule does not hold.
[[nodiscard]] Result<std::vector<Lifetime>> shard_lifetimes(
    const Schedule& schedule, std::span<const RowShardPlacement> shards) {
  // Pairs each shard's tensor with its tile; home_lifetimes answers in the same order, with an
  // empty entry for a home that is missing.
  std::vector<std::pair<TensorId, std::uint16_t>> homes;
  homes.reserve(shards.size());
  for (const RowShardPlacement& s : shards)
    homes.emplace_back(s.tensor, s.tile);
  const auto found = planning::home_lifetimes(schedule, homes);
  std::vector<Lifetime> out;
  out.reserve(shards.size());
  for (std::size_t i = 0; i < shards.size(); ++i) {
    if (!found[i]) {
      return graph_error(fmt::format("row shard tensor {} has no home on tile {}",
                                     shards[i].tensor.value, shards[i].tile));
    }
    out.push_back(*found[i]);
  }
  return out;
}

// Shard positions ordered by first row (ties in list order), to find the
// shard holding a range of rows.
class ShardsByRow {
 public:
  // Indices are sorted instead of shard copies, so results are positions into the original span,
  // and that span must outlive this object.
  explicit ShardsByRow(std::span<const RowShardPlacement> shards) : shards_(shards) {
    order_.resize(shards.size());
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    std::ranges::sort(order_, [&](std::size_t a, std::size_t b) {
      return shards[a].row_start != shards[b].row_start ? shards[a].row_start < shards[b].row_start
                                                        : a < b;
    });
  }

  // The shard starting last at or before `row_start` whose rows hold
  // [row_start, row_start + rows), if any.
  std::optional<std::size_t> holding(std::uint16_t row_start, std::uint16_t rows) const {
    // `after` is the first shard that starts past row_start; if it is the first in order, no shard
    // starts at or before row_start.
    const auto after = std::ranges::upper_bound(
        order_, row_start, {}, [&](std::size_t i) { return shards_[i].row_start; });
    if (after == order_.begin())
      return std::nullopt;
    // Among shards starting at the same row, the first in list order.
    const std::uint16_t start = shards_[*std::prev(after)].row_start;
    const auto first = std::ranges::lower_bound(
        order_, start, {}, [&](std::size_t i) { return shards_[i].row_start; });
    // Take shards at row 0 (32 rows) and row 32 (32 rows). Rows 40..48 resolve to the second
    // shard. Rows 30..38 find no holder, because only the shard starting at 0 is tried and 38
    // passes its end.
    for (auto it = first; it != after; ++it) {
      const RowShardPlacement& s = shards_[*it];
      // The sums are widened to 32 bits so that a range ending at row 65,535 or beyond does not
      // wrap.
      if (std::uint32_t{row_start} + rows <= std::uint32_t{s.row_start} + s.rows)
        return *it;
    }
    return std::nullopt;
  }

 private:
  std::span<const RowShardPlacement> shards_;
  std::vector<std::size_t> order_;
};

// Bytes of the panels [first_panel, first_panel + panels) of a shard.
std::uint32_t panel_offset(const RowShardPlacement& shard, std::uint32_t first_column) {
  // Rounds first_column down to its panel and multiplies by the bytes of one panel, 16 columns * 2
  // bytes * rows. With 8 rows, column 40 falls in panel 2, so the offset is 512.
  return first_column / PANEL * PANEL * 2 * shard.rows;
}

// The view of `columns` columns of `shard` from `first_column`: a home
// naming those whole panels.
Allocation view_of(const RowShardPlacement& shard, TensorId view, std::uint32_t first_column,
                   std::uint32_t columns, Lifetime lifetime) {
  // The view aliases the shard's own bytes, so it takes the caller's lifetime instead of a fresh
  // region; its size rounds columns down to whole panels.
  return Allocation{view,
                    shard.tile,
                    shard.address + panel_offset(shard, first_column),
                    columns / PANEL * PANEL * 2 * shard.rows,
                    lifetime.from,
                    lifetime.until,
                    AllocationKind::home()};
}

// The copy kernel gets the block's rows, the shard's row count and the block's row offset inside
// the shard, and the input tensor fills both operand slots. The worker key comes from the block's
// shape and the role, and the metadata records where the block sits.
KernelCommand copy_command(std::uint16_t tile, TensorId input, TensorId output,
                           const BlockPlacement& block, std::uint16_t shard_rows,
                           std::uint16_t row_offset, const kernels::KernelName& kernel,
                           std::string_view role, std::string_view label) {
  return KernelCommand{
      tile,
      output,
      {input, input},
      {block.rows, shard_rows, row_offset},
      planning::worker_key(kernel, {block.rows, block.columns}, std::string(role), 8),
      Metadata{
          {"block_column", std::to_string(block.block_column)},
          {"block_row", std::to_string(block.block_row)},
          {"column_start", std::to_string(block.column_start)},
          {"label", label},
          {"row_start", std::to_string(block.row_start)},
          {"rows", std::to_string(block.rows)},
      }};
}

// Shards of one width, whole panels, aligned, on the schedule's tiles.
[[nodiscard]] Result<void> check_shards(const Schedule& schedule,
                                        std::span<const RowShardPlacement> shards) {
  if (shards.empty())
    return std::unexpected(shape_error());
  for (const RowShardPlacement& s : shards) {
    if (s.rows == 0 || s.columns == 0 || s.columns % PANEL != 0 ||
        s.columns != shards.front().columns || s.address % 8 != 0)
      return std::unexpected(shape_error());
    if (s.tile >= schedule.tile_count)
      return std::unexpected(tile_error(s.tile, schedule.tile_count));
    // The shard's end address must fit in 32 bits.
    if (!checked_cast<std::uint32_t>(std::uint64_t{s.address} + row_shard_bytes(s)))
      return memory_error("layout transition block size overflow");
    VORN_TRY(planning::check_input_placement("row shard", s.tile, s.address, row_shard_bytes(s)));
  }
  return {};
}

[[nodiscard]] Result<void> check_block(const BlockPlacement& b) {
  // A block must be nonempty and must start and end on panel boundaries; its rows need no
  // alignment.
  if (b.rows == 0 || b.columns == 0 || b.columns % PANEL != 0 || b.column_start % PANEL != 0)
    return std::unexpected(shape_error());
  return {};
}

}  // namespace

Result<std::vector<BlockPlacement>> append_row_shards_to_a16_blocks_f16(
    Schedule& schedule, std::span<const RowShardPlacement> shards,
    std::span<const BlockPlacement> extents, const MemoryPolicy& memory) {
  // Every extent is validated and matched to its shard before any tensor ID or allocation is
  // taken.
  VORN_TRY(check_memory(memory));
  if (extents.empty())
    return std::unexpected(shape_error());
  VORN_TRY(check_shards(schedule, shards));
  const std::uint32_t shard_columns = shards.front().columns;
  const ShardsByRow by_row(shards);
  // source[i] is the position in `shards` of the shard that holds extent i.
  std::vector<std::size_t> source(extents.size());
  for (std::size_t i = 0; i < extents.size(); ++i) {
    const BlockPlacement& b = extents[i];
    VORN_TRY(check_block(b));
    const auto shard = by_row.holding(b.row_start, b.rows);
    if (!shard) {
      return graph_error(fmt::format("A16 block rows {}..{} lie in no single row shard",
                                     b.row_start, std::uint32_t{b.row_start} + b.rows));
    }
    // The rows alone pick the shard; the columns are checked only against the common width.
    if (std::uint32_t{b.column_start} + b.columns > shard_columns) {
      return graph_error(fmt::format("A16 block columns {}..{} lie past the row shards' {} columns",
                                     b.column_start, std::uint32_t{b.column_start} + b.columns,
                                     shard_columns));
    }
    source[i] = *shard;
  }
  // Each view lives exactly as long as the home of its shard.
  VORN_ASSIGN_OR_RETURN(const std::vector<Lifetime> lifetimes, shard_lifetimes(schedule, shards));

  planning::AppendTransaction append(schedule,
                                     CompileError::memory("layout transition tensor ID overflow"));
  // Each extent takes two fresh IDs: one for its view and one for its block.
  VORN_TRY(append.reserve(2 * extents.size()));
  // No exchange is needed, because every block is made on its shard's tile, so one compute phase
  // holds all the copies.
  planning::ComputeStep compute(append.next_phase(), extents.size());
  const auto [base, limit] = planning::arena_bounds({memory.transient});
  // Blocks take transient memory from the compute phase onward, packed toward the low end of the
  // arenas.
  auto occupied = occupied_intervals_by_tile(schedule.allocations, schedule.tile_count,
                                             compute.phase(), LIVE_TO_END, base, limit);
  std::vector<BlockPlacement> out;
  out.reserve(extents.size());
  for (std::size_t i = 0; i < extents.size(); ++i) {
    const RowShardPlacement& shard = shards[source[i]];
    VORN_ASSIGN_OR_RETURN(const TensorId view, append.fresh());
    schedule.allocations.push_back(
        view_of(shard, view, extents[i].column_start, extents[i].columns, lifetimes[source[i]]));
    // At most 65,535 rows of 65,535 columns, so the product fits 64 bits.
    const auto bytes =
        checked_cast<std::uint32_t>(std::uint64_t{extents[i].rows} * extents[i].columns * 2);
    if (!bytes)
      return memory_error("layout transition block size overflow");
    VORN_ASSIGN_OR_RETURN(
        const std::uint32_t address,
        planning::on_tile(allocate_from_occupied_arenas(occupied[shard.tile], *bytes,
                                                        memory.transient, 8, MemoryPlacement::Low),
                          shard.tile, compute.phase()));
    // The block keeps the caller's extent fields and gains a tensor, a tile and an address.
    BlockPlacement& block = out.emplace_back(extents[i]);
    VORN_ASSIGN_OR_RETURN(block.tensor, append.fresh());
    block.tile = shard.tile;
    block.address = address;
    schedule.allocations.push_back(Allocation{block.tensor, block.tile, address, *bytes,
                                              compute.phase(), LIVE_TO_END,
                                              AllocationKind::home()});
    // The row offset cannot underflow, because holding() returns only shards that start at or
    // before the block. For example, a block at row 40 in a shard starting at row 32 copies from
    // row 8 of that shard.
    compute.add(copy_command(shard.tile, view, block.tensor, block, shard.rows,
                             static_cast<std::uint16_t>(block.row_start - shard.row_start),
                             kernels::RowShardToA16Block{}, "row-shard-to-a16",
                             "row shard to A16 block"));
  }
  compute.finish(schedule);
  append.commit();
  return out;
}

Result<std::vector<RowShardPlacement>> append_c16_blocks_to_row_shards_f16(
    Schedule& schedule, std::span<const BlockPlacement> source,
    std::span<const RowShardPlacement> targets, std::uint16_t first_column, std::uint16_t columns,
    const MemoryPolicy& memory) {
  VORN_TRY(check_memory(memory));
  // The range [first_column, first_column + columns) must consist of whole panels, and the new
  // shards take this width whatever the targets' own widths.
  if (targets.empty() || columns == 0 || columns % PANEL != 0 || first_column % PANEL != 0)
    return std::unexpected(shape_error());
  // From the targets only tile, row_start and rows are read, since the new shards are allocated
  // fresh.
  for (const RowShardPlacement& t : targets) {
    if (t.rows == 0)
      return std::unexpected(shape_error());
    if (t.tile >= schedule.tile_count)
      return std::unexpected(tile_error(t.tile, schedule.tile_count));
  }
  const std::uint32_t column_end = std::uint32_t{first_column} + columns;
  const ShardsByRow by_row(targets);
  // The blocks of the range, each with its target.
  std::vector<std::pair<std::size_t, std::size_t>> moves;  // (block, target)
  for (std::size_t i = 0; i < source.size(); ++i) {
    const BlockPlacement& b = source[i];
    const std::uint32_t b_end = std::uint32_t{b.column_start} + b.columns;
    // Blocks wholly outside the range are skipped before any check, so the source may hold blocks
    // of other ranges; a block that straddles an edge of the range is rejected.
    if (b_end <= first_column || b.column_start >= column_end)
      continue;
    VORN_TRY(check_block(b));
    if (b.column_start < first_column || b_end > column_end)
      return std::unexpected(shape_error());
    if (b.tile >= schedule.tile_count)
      return std::unexpected(tile_error(b.tile, schedule.tile_count));
    VORN_TRY(planning::check_input_placement("C16 block", b.tile, b.address,
                                             std::uint64_t{b.rows} * b.columns * 2));
    const auto target = by_row.holding(b.row_start, b.rows);
    if (!target) {
      return graph_error(fmt::format("C16 block rows {}..{} lie in no single row shard",
                                     b.row_start, std::uint32_t{b.row_start} + b.rows));
    }
    moves.emplace_back(i, *target);
  }
  // Every panel of every target is covered by blocks whose rows tile the
  // target's rows exactly once.
  const std::size_t panels = columns / PANEL;
  // One list of row intervals per (target, panel) pair, at index target * panels + panel.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> covered(targets.size() *
                                                                            panels);
  for (const auto& [b, t] : moves) {
    const BlockPlacement& block = source[b];
    // Panel index within the range: with first_column 32, a 32-wide block at column 64 fills
    // panels 2 and 3.
    const std::size_t first_panel = (block.column_start - first_column) / PANEL;
    for (std::size_t p = 0; p < block.columns / PANEL; ++p)
      covered[t * panels + first_panel + p].emplace_back(
          block.row_start, std::uint32_t{block.row_start} + block.rows);
  }
  for (std::size_t t = 0; t < targets.size(); ++t) {
    for (std::size_t p = 0; p < panels; ++p) {
      auto& rows = covered[t * panels + p];
      // After sorting, each interval must start where the previous one ended, the first at the
      // target's first row and the last ending at its last row. For a 64-row shard from row 0,
      // [0,32) and [32,64) pass, while [0,32) and [16,64) fail because 16 is not 32. A panel with
      // no blocks leaves next at row_start and fails, because targets have rows.
      std::ranges::sort(rows);
      std::uint32_t next = targets[t].row_start;
      bool tiled = true;
      for (const auto& [start, end] : rows) {
        tiled = tiled && start == next;
        next = end;
      }
      if (!tiled || next != std::uint32_t{targets[t].row_start} + targets[t].rows) {
        return graph_error(fmt::format("C16 blocks do not cover row shard rows {}..{}",
                                       targets[t].row_start,
                                       std::uint32_t{targets[t].row_start} + targets[t].rows));
      }
    }
  }
  std::vector<std::uint32_t> bytes(source.size(), 0);
  for (const auto& [b, t] : moves) {
    const BlockPlacement& block = source[b];
    const auto size = checked_cast<std::uint32_t>(std::uint64_t{block.rows} * block.columns * 2);
    if (!size)
      return memory_error("layout transition block size overflow");
    bytes[b] = *size;
    // Each remote block goes in a single send, so it must fit one transfer; blocks on the target's
    // own tile have no such limit.
    if (block.tile != targets[t].tile && bytes[b] > MAX_TRANSFER_BYTES)
      return graph_error(fmt::format("{}-byte C16 block exceeds one exchange transfer", bytes[b]));
  }

  planning::AppendTransaction append(schedule,
                                     CompileError::memory("layout transition tensor ID overflow"));
  // One fresh ID per new shard and one per block view.
  VORN_TRY(append.reserve(targets.size() + moves.size()));
  // The new shards are live from one phase past next_phase(), which leaves next_phase() for the
  // first exchange.
  const std::size_t first_compute = append.next_phase() + 1;
  const auto [base, limit] = planning::arena_bounds({memory.transient});
  auto occupied = occupied_intervals_by_tile(schedule.allocations, schedule.tile_count,
                                             first_compute, LIVE_TO_END, base, limit);
  std::vector<RowShardPlacement> out;
  out.reserve(targets.size());
  for (const RowShardPlacement& t : targets) {
    const auto size = checked_cast<std::uint32_t>(std::uint64_t{t.rows} * columns * 2);
    if (!size)
      return memory_error("layout transition block size overflow");
    VORN_ASSIGN_OR_RETURN(
        const std::uint32_t address,
        planning::on_tile(allocate_from_occupied_arenas(occupied[t.tile], *size, memory.transient,
                                                        8, MemoryPlacement::Low),
                          t.tile, first_compute));
    VORN_ASSIGN_OR_RETURN(const TensorId tensor, append.fresh());
    schedule.allocations.push_back(Allocation{tensor, t.tile, address, *size, first_compute,
                                              LIVE_TO_END, AllocationKind::home()});
    out.push_back(RowShardPlacement{t.tile, t.row_start, t.rows, columns, tensor, address});
  }

  // The optional wrappers let a full exchange and its compute step be closed and replaced by a
  // fresh pair partway through the loop.
  auto exchange = std::make_optional<planning::ExchangeStep>(schedule, "C16 to row shard");
  auto compute = std::make_optional<planning::ComputeStep>(exchange->phase() + 1);
  for (const auto& [b, t] : moves) {
    const BlockPlacement& block = source[b];
    const RowShardPlacement& shard = out[t];
    const bool remote = block.tile != shard.tile;
    // When the target tile cannot take this block in the current exchange, both steps are closed
    // and a new exchange and compute phase follow. Every later block, local ones included, then
    // goes to the new compute step.
    if (remote && !exchange->fits(shard.tile, bytes[b])) {
      exchange->finish();
      compute->finish(schedule);
      exchange.emplace(schedule, "C16 to row shard");
      compute.emplace(exchange->phase() + 1);
    }
    if (remote)
      VORN_TRY(exchange->send(block.tile, shard.tile, block.tensor, bytes[b], compute->phase()));
    VORN_ASSIGN_OR_RETURN(const TensorId view, append.fresh());
    // The view aliases the target's panels starting at the block's column offset within the range,
    // and is live from the current compute phase.
    schedule.allocations.push_back(view_of(shard, view, block.column_start - first_column,
                                           block.columns, Lifetime{compute->phase(), LIVE_TO_END}));
    // The C16 block is the input and the view is the output, so the copy writes straight into the
    // new shard.
    compute->add(copy_command(shard.tile, block.tensor, view, block, shard.rows,
                              static_cast<std::uint16_t>(block.row_start - shard.row_start),
                              kernels::C16BlockToRowShard{}, "c16-to-row-shard",
                              "C16 block to row shard"));
  }
  // The last open pair is closed even when no block moved.
  exchange->finish();
  compute->finish(schedule);
  append.commit();
  return out;
}

}  // namespace vorn
