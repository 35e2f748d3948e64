#include "vorn/rowwise/residual_add.hpp"

#include <map>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "schedule/appending.hpp"
#include "vorn/common/kernels.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/memory/policy.hpp"

namespace vorn {
namespace {

constexpr std::uint8_t WORKERS = 6;
constexpr std::uint32_t EXCHANGE_WINDOW_BYTES =
    VORN21_EXCHANGE_WINDOW_LIMIT - VORN21_EXCHANGE_WINDOW_BASE;

KernelCommand add_command(const RowShardPlacement& destination, TensorId source,
                          std::uint32_t bytes) {
  const std::uint32_t units = bytes / 4;
  return KernelCommand{destination.tile,
                       destination.tensor,
                       {destination.tensor, source},
                       {units, units / WORKERS, units % WORKERS},
                       {kernels::format_kernel_name(kernels::AddF16{}),
                        {destination.rows, destination.columns},
                        WORKERS,
                        "row-sharded-residual",
                        4},
                       {{"columns", std::to_string(destination.columns)},
                        {"label", "row-sharded residual add"},
                        {"row_start", std::to_string(destination.row_start)},
                        {"rows", std::to_string(destination.rows)}}};
}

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
  if (destination.empty() || destination.size() != source.size())
    return graph_error("row-sharded add requires matching non-empty inputs");
  VORN_TRY(check_tiles(destination, schedule.tile_count));
  VORN_TRY(check_tiles(source, schedule.tile_count));

  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;
  // The first source shard of every row range.
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::size_t> by_rows;
  for (std::size_t i = 0; i < source.size(); ++i)
    by_rows.try_emplace({source[i].row_start, source[i].rows}, i);

  std::vector<std::uint32_t> cursors(schedule.tile_count, VORN21_EXCHANGE_WINDOW_BASE);
  // (tile, tensor) pairs already staged in the exchange phase: one phase
  // cannot send a tensor to a tile twice.
  absl::flat_hash_set<std::pair<std::uint16_t, std::size_t>> staged;
  std::vector<Transfer> transfers;
  std::vector<Allocation> stagings;
  std::vector<KernelCommand> commands;
  commands.reserve(destination.size());
  for (const RowShardPlacement& to : destination) {
    const auto found = by_rows.find({to.row_start, to.rows});
    if (found == by_rows.end())
      return graph_error("row-sharded add source is missing");
    const RowShardPlacement& from = source[found->second];
    if (from.columns != to.columns || to.columns % 2 != 0)
      return graph_error("row-sharded add inputs have incompatible columns");
    if (to.rows == 0 || to.columns == 0)
      return graph_error("row-sharded add shard is empty");
    const auto bytes = checked_cast<std::uint32_t>(row_shard_bytes(to));
    if (!bytes)
      return memory_error("row-sharded add shard size overflow");
    if (from.tile != to.tile) {
      if (*bytes > EXCHANGE_WINDOW_BYTES)
        return graph_error("row-sharded add source exceeds the exchange window");
      if (staged.insert({to.tile, from.tensor.value}).second) {
        VORN_ASSIGN_OR_RETURN(
            const std::uint32_t address,
            appending::stage(
                cursors[to.tile], *bytes, "row-sharded add staging address overflow",
                fmt::format("row-sharded add staging exhausts tile {} exchange window", to.tile)));
        transfers.push_back(Transfer{from.tile, to.tile, from.tensor, *bytes});
        stagings.push_back(Allocation{from.tensor, to.tile, address, *bytes, exchange_phase,
                                      compute_phase,
                                      AllocationKind::exchange_staging(exchange_phase)});
      }
    }
    commands.push_back(add_command(to, from.tensor, *bytes));
  }
  schedule.allocations.insert(schedule.allocations.end(), stagings.begin(), stagings.end());
  schedule.phases.push_back(Phase::exchange(std::move(transfers)));
  schedule.phases.push_back(Phase::compute(OpId{compute_phase}, std::move(commands)));
  return std::vector<RowShardPlacement>(destination.begin(), destination.end());
}

}  // namespace vorn
