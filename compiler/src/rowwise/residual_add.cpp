/*
 * Plans an in-place f16 add of row-sharded source shards into destination shards. Each destination
 * shard is paired with a source shard that covers the same row range. A source on another tile is
 * sent through one exchange phase, and the compute phase right after it reads the staged copy; a
 * source on the same tile is read where it is. The transaction is committed only after every shard
 * has passed its checks, and the result is the destination placements, unchanged.
 */
#include "vorn/rowwise/residual_add.hpp"

#include <map>
#include <utility>

#include <fmt/format.h>

#include "planning/append.hpp"
#include "planning/arenas.hpp"
#include "vorn/common/kernels.hpp"
#include "vorn/common/numeric.hpp"

namespace vorn {
namespace {

// Builds the kernel command that runs on the destination's tile and writes the destination tensor
// from itself and `source`. The work is split over workers in 4-byte units.
KernelCommand add_command(const RowShardPlacement& destination, TensorId source,
                          std::uint32_t bytes) {
  // Truncating division: 32 bytes give 8 units, and any leftover below 4 bytes is not counted.
  const std::uint32_t units = bytes / 4;
  return KernelCommand{
      destination.tile,
      destination.tensor,
      {destination.tensor, source},
      planning::split_over_workers(units),
      planning::worker_key(kernels::AddF16{}, {destination.rows, destination.columns},
                           "row-sharded-residual", 4),
      {{"columns", std::to_string(destination.columns)},
       {"label", "row-sharded residual add"},
       {"row_start", std::to_string(destination.row_start)},
       {"rows", std::to_string(destination.rows)}}};
}

// Fails on the first shard whose tile index is not below `tile_count`; an empty span passes.
[[nodiscard]] Result<void> check_tiles(std::span<const RowShardPlacement> shards,
                                       std::uint16_t tile_count) {
  for (const RowShardPlacement& shard : shards) {
    if (shard.tile >= tile_count) {
      return graph_error(
          fmt::format("row-sharded add shard on tile {} beyond {} tiles", shard.tile, tile_count));
    }
  }
  return {};
}

}  // namespace

Result<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination,
    std::span<const RowShardPlacement> source) {
  // Source and destination shards are matched by row range, not by position, but their counts must
  // still be equal.
  if (destination.empty() || destination.size() != source.size())
    return graph_error("row-sharded add requires matching non-empty inputs");
  VORN_TRY(check_tiles(destination, schedule.tile_count));
  VORN_TRY(check_tiles(source, schedule.tile_count));

  // The first source shard of every row range.
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::size_t> by_rows;
  // `try_emplace` keeps the first index for a repeated row range, so later duplicates are never
  // used as sources.
  for (std::size_t i = 0; i < source.size(); ++i)
    by_rows.try_emplace({source[i].row_start, source[i].rows}, i);

  planning::AppendTransaction append(schedule);
  planning::ExchangeStep exchange(schedule, "row-sharded add");
  // The compute phase sits right after the exchange phase, so sends aimed at it arrive before the
  // adds run.
  planning::ComputeStep compute(exchange.phase() + 1, destination.size());
  for (const RowShardPlacement& to : destination) {
    const auto found = by_rows.find({to.row_start, to.rows});
    if (found == by_rows.end())
      return graph_error("row-sharded add source is missing");
    const RowShardPlacement& from = source[found->second];
    // Columns must agree between the pair and be even.
    if (from.columns != to.columns || to.columns % 2 != 0)
      return graph_error("row-sharded add inputs have incompatible columns");
    if (to.rows == 0 || to.columns == 0)
      return graph_error("row-sharded add shard is empty");
    // Fails when the shard's byte size does not fit in 32 bits.
    const auto bytes = checked_cast<std::uint32_t>(row_shard_bytes(to));
    if (!bytes)
      return memory_error("row-sharded add shard size overflow");
    // A staged source lands in the destination's window while both are live.
    for (const RowShardPlacement* shard : {&to, &from})
      VORN_TRY(planning::check_input_placement("row-sharded add shard", shard->tile, shard->address,
                                               *bytes));
    // Only a cross-tile pair needs a copy, and that copy must fit the exchange window.
    if (from.tile != to.tile) {
      if (*bytes > VORN21_EXCHANGE_WINDOW_BYTES)
        return graph_error("row-sharded add source exceeds the exchange window");
      // The send names the compute phase as its consumer, so the staged copy is live when the add
      // reads it.
      VORN_TRY(exchange.send(from.tile, to.tile, from.tensor, *bytes, compute.phase()));
    }
    compute.add(add_command(to, from.tensor, *bytes));
  }
  // The exchange is finished first, then the compute phase is appended after it, and only then is
  // the transaction committed.
  exchange.finish();
  compute.finish(schedule);
  append.commit();
  return std::vector<RowShardPlacement>(destination.begin(), destination.end());
}

}  // namespace vorn
