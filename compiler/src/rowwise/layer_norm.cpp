#include "vorn/rowwise/layer_norm.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "schedule/appending.hpp"
#include "vorn/common/kernels.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/memory/arena.hpp"

namespace vorn {
namespace {

constexpr std::uint8_t WORKERS = 6;
constexpr std::uint32_t EPSILON_Q30_LIMIT = 0x100000;
constexpr std::uint32_t EXCHANGE_WINDOW_BYTES =
    VORN21_EXCHANGE_WINDOW_LIMIT - VORN21_EXCHANGE_WINDOW_BASE;

constexpr std::string_view INCOMPATIBLE =
    "appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon";

bool in_any_arena(std::uint32_t address, std::span<const MemoryArena> arenas) {
  return std::ranges::any_of(arenas, [address](const MemoryArena& arena) {
    return arena.base <= address && address < arena.limit;
  });
}

[[nodiscard]] Result<void> check_input(const Schedule& schedule,
                                       std::span<const RowShardPlacement> input,
                                       const AppendAffineLayerNormConfig& config) {
  const std::uint16_t columns = input.empty() ? 0 : input.front().columns;
  const float epsilon = std::bit_cast<float>(config.epsilon_bits);
  const std::uint32_t q30 = epsilon_q30(config.epsilon_bits);
  const bool shards_agree = std::ranges::all_of(input, [&](const RowShardPlacement& shard) {
    return shard.rows != 0 && shard.columns == columns && shard.tile < schedule.tile_count &&
           shard.address % 8 == 0;
  });
  if (input.empty() || columns == 0 || columns % 16 != 0 || !shards_agree ||
      config.data_base % 8 != 0 || config.data_base >= config.data_limit ||
      !std::isfinite(epsilon) || q30 == 0 || q30 >= EPSILON_Q30_LIMIT)
    return graph_error(std::string(INCOMPATIBLE));
  return {};
}

// For every tile, the bytes of data in the resident arenas that is live at
// some phase before `compute_phase`.
std::vector<std::uint64_t> resident_pressure(const Schedule& schedule,
                                             std::span<const MemoryArena> resident,
                                             std::size_t compute_phase) {
  std::vector<std::uint64_t> pressure(schedule.tile_count, 0);
  for (const Allocation& a : schedule.allocations) {
    if (a.tile < schedule.tile_count && a.live_from < compute_phase && a.live_until > 0 &&
        in_any_arena(a.address, resident))
      pressure[a.tile] += a.size;
  }
  return pressure;
}

// The first shard with the smallest (pressure, tile).
const RowShardPlacement& choose_owner(std::span<const RowShardPlacement> input,
                                      std::span<const std::uint64_t> pressure) {
  return *std::ranges::min_element(input, {}, [&](const RowShardPlacement& shard) {
    return std::tuple{pressure[shard.tile], shard.tile};
  });
}

KernelCommand norm_command(const RowShardPlacement& shard, TensorId output, TensorId scale,
                           std::uint32_t q30) {
  return KernelCommand{shard.tile,
                       output,
                       {shard.tensor, scale},
                       {shard.rows, shard.columns, q30},
                       {kernels::format_kernel_name(kernels::LayerNormAffineF16{}),
                        {shard.rows, shard.columns},
                        WORKERS,
                        "normalize",
                        8},
                       {{"columns", std::to_string(shard.columns)},
                        {"row_start", std::to_string(shard.row_start)},
                        {"rows", std::to_string(shard.rows)}}};
}

// The body of the append once the inputs are known to be valid; on failure
// the caller truncates the schedule back.
[[nodiscard]] Result<AppendedAffineLayerNorm> append_norm(Schedule& schedule,
                                                          std::span<const RowShardPlacement> input,
                                                          std::uint32_t q30,
                                                          const MemoryPolicy& memory) {
  const std::uint16_t columns = input.front().columns;
  std::vector<std::uint32_t> activation_bytes;
  activation_bytes.reserve(input.size());
  for (const RowShardPlacement& shard : input) {
    const auto bytes = checked_cast<std::uint32_t>(row_shard_bytes(shard));
    if (!bytes)
      return memory_error("appended FP16 affine layer norm shard size overflow");
    activation_bytes.push_back(*bytes);
  }
  auto next = appending::next_tensor_number(schedule);
  // The pair and one output per shard take fresh numbers.
  const auto needed = checked_add(input.size(), std::size_t{2});
  const auto last = next && needed ? checked_add(*next, *needed) : std::nullopt;
  if (!last)
    return memory_error("affine layer norm tensor ID overflow");
  std::size_t next_tensor = *next;

  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;
  const std::uint32_t affine_row_bytes = std::uint32_t{columns} * 2;
  const std::uint32_t affine_bytes = 2 * affine_row_bytes;

  const auto pressure = resident_pressure(schedule, memory.resident, compute_phase);
  const RowShardPlacement& owner = choose_owner(input, pressure);
  const bool any_remote = std::ranges::any_of(
      input, [&](const RowShardPlacement& shard) { return shard.tile != owner.tile; });
  if (any_remote && affine_bytes > EXCHANGE_WINDOW_BYTES) {
    return graph_error(
        "appended FP16 affine layer norm scale/shift pair exceeds the exchange window");
  }

  VORN_ASSIGN_OR_RETURN(
      const std::uint32_t affine_address,
      find_free_region_in_arenas(schedule.allocations, owner.tile, affine_bytes, 0, LIVE_TO_END,
                                 memory.resident, 8, MemoryPlacement::High));
  AppendedAffineLayerNorm appended;
  const TensorId scale{next_tensor++};
  const TensorId shift{next_tensor++};
  for (const TensorId tensor : {scale, shift}) {
    const auto row = static_cast<std::uint16_t>(tensor == scale ? 0 : 1);
    const std::uint32_t address = affine_address + row * affine_row_bytes;
    appended.affine.push_back(RowShardPlacement{owner.tile, row, 1, columns, tensor, address});
    schedule.allocations.push_back(Allocation{tensor, owner.tile, address, affine_row_bytes, 0,
                                              LIVE_TO_END, AllocationKind::home()});
  }

  const auto [transient_base, transient_limit] = [&memory] {
    std::uint32_t base = std::ranges::min(memory.transient, {}, &MemoryArena::base).base;
    std::uint32_t limit = std::ranges::max(memory.transient, {}, &MemoryArena::limit).limit;
    return std::pair{base, limit};
  }();
  auto output_occupied =
      occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, compute_phase,
                                 LIVE_TO_END, transient_base, transient_limit);

  // Every tile other than the owner's receives the pair once, whatever the
  // number of its shards: one exchange phase cannot send a tensor to a tile
  // twice, and all the tile's commands read the one copy.
  std::vector<bool> staged(schedule.tile_count, false);
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  commands.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const RowShardPlacement& shard = input[i];
    const TensorId output{next_tensor++};
    VORN_ASSIGN_OR_RETURN(
        const std::uint32_t output_address,
        allocate_from_occupied_arenas(output_occupied[shard.tile], activation_bytes[i],
                                      memory.transient, 8, MemoryPlacement::Low));
    if (shard.tile != owner.tile && !staged[shard.tile]) {
      staged[shard.tile] = true;
      for (const RowShardPlacement& row : appended.affine) {
        transfers.push_back(Transfer{owner.tile, shard.tile, row.tensor, affine_row_bytes});
        schedule.allocations.push_back(Allocation{
            row.tensor, shard.tile, VORN21_EXCHANGE_WINDOW_BASE + row.row_start * affine_row_bytes,
            affine_row_bytes, exchange_phase, compute_phase,
            AllocationKind::exchange_staging(exchange_phase)});
      }
    }
    appended.output.push_back(RowShardPlacement{shard.tile, shard.row_start, shard.rows, columns,
                                                output, output_address});
    schedule.allocations.push_back(Allocation{output, shard.tile, output_address,
                                              activation_bytes[i], compute_phase, LIVE_TO_END,
                                              AllocationKind::home()});
    commands.push_back(norm_command(shard, output, scale, q30));
  }
  schedule.phases.push_back(Phase::exchange(std::move(transfers)));
  schedule.phases.push_back(Phase::compute(OpId{compute_phase}, std::move(commands)));
  return appended;
}

}  // namespace

void render_debug(std::string& out, const AffineLayerNormConfig& config) {
  DebugRecord(out, "AffineLayerNormConfig")
      .field("rows", config.rows)
      .field("columns", config.columns)
      .field("row_block_dimension", config.row_block_dimension)
      .field("tile_count", config.tile_count)
      .field("data_base", config.data_base)
      .field("data_limit", config.data_limit)
      .field("epsilon_bits", config.epsilon_bits);
}

void render_debug(std::string& out, const AppendAffineLayerNormConfig& config) {
  DebugRecord(out, "AppendAffineLayerNormConfig")
      .field("data_base", config.data_base)
      .field("data_limit", config.data_limit)
      .field("epsilon_bits", config.epsilon_bits);
}

void render_debug(std::string& out, const AffineLayerNormPlan& plan) {
  DebugRecord(out, "AffineLayerNormPlan")
      .field("schedule", plan.schedule)
      .field("input", plan.input)
      .field("affine", plan.affine)
      .field("output", plan.output);
}

void render_debug(std::string& out, const AppendedAffineLayerNorm& appended) {
  DebugRecord(out, "AppendedAffineLayerNorm")
      .field("affine", appended.affine)
      .field("output", appended.output);
}

std::uint32_t epsilon_q30(std::uint32_t epsilon_bits) {
  const float epsilon = std::bit_cast<float>(epsilon_bits);
  const float scaled = std::round(epsilon * 1073741824.0f);
  if (std::isnan(scaled) || scaled <= 0.0f)
    return 0;
  // 2^32 is exact in single precision; everything below it converts exactly.
  if (scaled >= 4294967296.0f)
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(scaled);
}

Result<AffineLayerNormPlan> plan_affine_layer_norm_f16(const AffineLayerNormConfig& config) {
  if (config.rows == 0 || config.columns == 0 || config.columns % 16 != 0 ||
      config.row_block_dimension == 0 || config.tile_count == 0 ||
      config.data_base >= config.data_limit || config.data_base % 8 != 0) {
    return graph_error(
        "FP16 affine layer norm requires nonzero dimensions, columns divisible by 16, tiles, and "
        "aligned SRAM");
  }
  const std::uint16_t shard_count = div_ceil(config.rows, config.row_block_dimension);
  if (shard_count > config.tile_count) {
    return graph_error(
        fmt::format("FP16 affine layer norm needs {} tiles for its row shards but only {} are "
                    "available",
                    shard_count, config.tile_count));
  }
  AffineLayerNormPlan plan;
  plan.schedule.tile_count = config.tile_count;
  plan.input.reserve(shard_count);
  for (std::uint16_t s = 0; s < shard_count; ++s) {
    const auto row_start =
        static_cast<std::uint16_t>(std::uint32_t{s} * config.row_block_dimension);
    const auto rows = static_cast<std::uint16_t>(
        std::min<std::uint32_t>(config.row_block_dimension, config.rows - row_start));
    const RowShardPlacement shard{s,           row_start,       rows, config.columns,
                                  TensorId{s}, config.data_base};
    // Below 2^33 + 2^32, so exact in 64 bits.
    const std::uint64_t end = std::uint64_t{config.data_base} + row_shard_bytes(shard);
    if (end > config.data_limit) {
      return memory_error(
          fmt::format("FP16 affine layer norm shard {} exceeds 0x{:x}", s, config.data_limit));
    }
    plan.input.push_back(shard);
    plan.schedule.allocations.push_back(Allocation{
        shard.tensor, s, config.data_base, static_cast<std::uint32_t>(row_shard_bytes(shard)), 0,
        LIVE_TO_END, AllocationKind::home()});
  }
  VORN_ASSIGN_OR_RETURN(
      AppendedAffineLayerNorm appended,
      append_affine_layer_norm_f16(
          plan.schedule, plan.input,
          AppendAffineLayerNormConfig{config.data_base, config.data_limit, config.epsilon_bits}));
  plan.affine = std::move(appended.affine);
  plan.output = std::move(appended.output);
  return plan;
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config) {
  const MemoryArena arena{config.data_base, config.data_limit};
  return append_affine_layer_norm_f16_in_arenas(schedule, input, config, std::span(&arena, 1));
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config, std::span<const MemoryArena> affine_arenas) {
  const MemoryPolicy memory{std::vector<MemoryArena>(affine_arenas.begin(), affine_arenas.end()),
                            {MemoryArena{config.data_base, config.data_limit}}};
  return append_affine_layer_norm_f16_with_memory_policy(schedule, input, config, memory);
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config, const MemoryPolicy& memory) {
  VORN_TRY(memory.validate());
  VORN_TRY(check_input(schedule, input, config));
  if (appending::any_overlaps_exchange_window(memory.resident) ||
      appending::any_overlaps_exchange_window(memory.transient))
    return memory_error("appended FP16 affine layer norm arena overlaps the exchange window");
  const std::size_t phases = schedule.phases.size();
  const std::size_t allocations = schedule.allocations.size();
  auto appended = append_norm(schedule, input, epsilon_q30(config.epsilon_bits), memory);
  if (!appended)
    appending::truncate(schedule, phases, allocations);
  return appended;
}

}  // namespace vorn
