/*
 * Appends an FP16 affine layer norm over row shards to a schedule, and can also build a standalone
 * plan for one. Validation runs first: the memory policy, the shard shapes, the arena bounds and
 * the epsilon. Then append_norm picks one owner tile by resident pressure and places the
 * scale/shift pair there in a resident arena. Each shard gets an output in a transient arena on
 * its own tile, the pair is sent through one exchange step to shards on other tiles, and one
 * normalize command per shard is added in the compute phase that follows. Fresh tensor IDs come
 * from an AppendTransaction that is committed only at the end.
 */
#include "vorn/rowwise/layer_norm.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "planning/append.hpp"
#include "planning/arenas.hpp"
#include "vorn/common/kernels.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/memory/arena.hpp"

namespace vorn {
namespace {

// Exclusive upper bound for the Q30 epsilon: accepts_layer_norm_epsilon requires the scaled value
// to lie in [1, this limit).
constexpr std::uint32_t EPSILON_Q30_LIMIT = 0x100000;

// One shared message for every rejection in check_input, so the error does not say which condition
// failed.
constexpr std::string_view INCOMPATIBLE =
    "appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon";

// Rejects the append on any of these: no shards, a zero-row shard, a width that differs from the
// first shard's, a width that is not a multiple of 16, a tile outside the schedule, a shard
// address or data_base that is not 8-byte aligned, an empty or inverted data range, or an epsilon
// that accepts_layer_norm_epsilon refuses.
[[nodiscard]] Result<void> check_input(const Schedule& schedule,
                                       std::span<const RowShardPlacement> input,
                                       const AppendAffineLayerNormConfig& config) {
  // front() is read only when the span is nonempty; the empty span itself is rejected in the
  // condition below.
  const std::uint16_t columns = input.empty() ? 0 : input.front().columns;
  const bool shards_agree = std::ranges::all_of(input, [&](const RowShardPlacement& shard) {
    return shard.rows != 0 && shard.columns == columns && shard.tile < schedule.tile_count &&
           shard.address % 8 == 0;
  });
  if (input.empty() || columns == 0 || columns % 16 != 0 || !shards_agree ||
      config.data_base % 8 != 0 || config.data_base >= config.data_limit ||
      !accepts_layer_norm_epsilon(config.epsilon_bits))
    return graph_error(std::string(INCOMPATIBLE));
  return {};
}

// For every tile, the bytes of the resident arenas that some data holds at
// some phase before `compute_phase`, each byte counted once however often it
// was reused: how much of the tile resident data can no longer have.
std::vector<std::uint64_t> resident_pressure(const Schedule& schedule,
                                             std::span<const MemoryArena> resident,
                                             std::size_t compute_phase) {
  std::vector<std::uint64_t> pressure(schedule.tile_count, 0);
  for (const MemoryArena& arena : resident) {
    // Occupancy is taken over phases [0, compute_phase) inside [arena.base, arena.limit), and the
    // run lengths of each tile are summed across all resident arenas.
    const auto held = occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, 0,
                                                 compute_phase, arena.base, arena.limit);
    for (std::size_t tile = 0; tile < held.size(); ++tile) {
      for (const OccupiedInterval& run : held[tile])
        pressure[tile] += run.end - run.start;
    }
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

// Builds one normalize command on the shard's tile. It reads the shard and the scale tensor, with
// the shift row placed right after scale, passes rows, columns and the Q30 epsilon as arguments,
// and writes `output`.
KernelCommand norm_command(const RowShardPlacement& shard, TensorId output, TensorId scale,
                           std::uint32_t q30) {
  return KernelCommand{shard.tile,
                       output,
                       {shard.tensor, scale},
                       {shard.rows, shard.columns, q30},
                       planning::worker_key(kernels::LayerNormAffineF16{},
                                            {shard.rows, shard.columns}, "normalize", 8),
                       {{"columns", std::to_string(shard.columns)},
                        {"row_start", std::to_string(shard.row_start)},
                        {"rows", std::to_string(shard.rows)}}};
}

// The body of the append once the inputs are known to be valid.
[[nodiscard]] Result<AppendedAffineLayerNorm> append_norm(Schedule& schedule,
                                                          std::span<const RowShardPlacement> input,
                                                          std::uint32_t q30,
                                                          const MemoryPolicy& memory) {
  const std::uint16_t columns = input.front().columns;
  std::vector<std::uint32_t> activation_bytes;
  activation_bytes.reserve(input.size());
  for (const RowShardPlacement& shard : input) {
    // checked_cast fails when a shard's byte size does not fit 32 bits; the kept sizes become the
    // output allocations below, so each output matches its input shard byte for byte.
    const auto bytes = checked_cast<std::uint32_t>(row_shard_bytes(shard));
    if (!bytes)
      return memory_error("appended FP16 affine layer norm shard size overflow");
    // The staged pair lands in the window of every tile holding a shard.
    VORN_TRY(planning::check_input_placement("layer norm input shard", shard.tile, shard.address,
                                             *bytes));
    activation_bytes.push_back(*bytes);
  }
  // Nothing is committed until append.commit() at the end, and any early return below skips that
  // commit.
  planning::AppendTransaction append(schedule,
                                     CompileError::memory("affine layer norm tensor ID overflow"));
  // The pair and one output per shard take fresh numbers.
  VORN_TRY(append.reserve(input.size() + 2));

  planning::ExchangeStep exchange(schedule, "appended FP16 affine layer norm");
  // The compute phase comes right after the exchange phase, so pairs sent into it arrive before
  // the normalize commands run; it is sized for one command per shard.
  planning::ComputeStep compute(exchange.phase() + 1, input.size());
  // Each FP16 value takes two bytes: with 768 columns a row is 1536 bytes and the scale/shift pair
  // is 3072.
  const std::uint32_t affine_row_bytes = std::uint32_t{columns} * 2;
  const std::uint32_t affine_bytes = 2 * affine_row_bytes;

  // Pressure is measured up to the compute phase, before this append has allocated anything.
  const auto pressure = resident_pressure(schedule, memory.resident, compute.phase());
  const RowShardPlacement& owner = choose_owner(input, pressure);
  const bool any_remote = std::ranges::any_of(
      input, [&](const RowShardPlacement& shard) { return shard.tile != owner.tile; });
  // The window limit matters only when the pair must be sent; if every shard shares the owner's
  // tile, a pair of any size is allowed.
  if (any_remote && affine_bytes > VORN21_EXCHANGE_WINDOW_BYTES) {
    return graph_error(
        "appended FP16 affine layer norm scale/shift pair exceeds the exchange window");
  }

  // The pair sits in a resident arena of the owner tile. It is live from phase 0 to the end,
  // placed toward the high end and 8-byte aligned, and on_tile attaches the owner tile and phase 0
  // to the result of the search.
  VORN_ASSIGN_OR_RETURN(
      const std::uint32_t affine_address,
      planning::on_tile(
          find_free_region_in_arenas(schedule.allocations, owner.tile, affine_bytes, 0, LIVE_TO_END,
                                     memory.resident, 8, MemoryPlacement::High),
          owner.tile, 0));
  AppendedAffineLayerNorm appended;
  // Row 0 is the scale and row 1 the shift. Each is a one-row shard whose row_start is its row
  // index, placed back to back on the owner tile for the whole schedule.
  for (std::uint16_t row = 0; row < 2; ++row) {
    VORN_ASSIGN_OR_RETURN(const TensorId tensor, append.fresh());
    const std::uint32_t address = affine_address + row * affine_row_bytes;
    appended.affine.push_back(RowShardPlacement{owner.tile, row, 1, columns, tensor, address});
    schedule.allocations.push_back(Allocation{tensor, owner.tile, address, affine_row_bytes, 0,
                                              LIVE_TO_END, AllocationKind::home()});
  }
  // Only the scale tensor is named in the commands; the kernel finds the shift through the
  // adjacent placement.
  const TensorId scale = appended.affine[0].tensor;

  // Outputs go into the transient arenas. Occupancy is gathered once, from the compute phase
  // onward, and each output is then allocated against its own tile's list, packed toward the low
  // end.
  const auto [transient_base, transient_limit] = planning::arena_bounds({memory.transient});
  auto output_occupied =
      occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, compute.phase(),
                                 LIVE_TO_END, transient_base, transient_limit);

  // Every tile other than the owner's receives the pair once, whatever the
  // number of its shards; all the tile's commands read the one copy.
  for (std::size_t i = 0; i < input.size(); ++i) {
    const RowShardPlacement& shard = input[i];
    VORN_ASSIGN_OR_RETURN(const TensorId output, append.fresh());
    VORN_ASSIGN_OR_RETURN(const std::uint32_t output_address,
                          planning::on_tile(allocate_from_occupied_arenas(
                                                output_occupied[shard.tile], activation_bytes[i],
                                                memory.transient, 8, MemoryPlacement::Low),
                                            shard.tile, compute.phase()));
    // A shard on the owner tile reads the pair in place; for a shard on any other tile, both rows
    // are sent, scale then shift, to arrive by the compute phase.
    if (shard.tile != owner.tile) {
      // Scale and shift land back to back, as the kernel reads them.
      for (const RowShardPlacement& row : appended.affine)
        VORN_TRY(
            exchange.send(owner.tile, shard.tile, row.tensor, affine_row_bytes, compute.phase()));
    }
    // The output keeps the shard's tile, rows and width, and is live from the compute phase to the
    // end.
    appended.output.push_back(RowShardPlacement{shard.tile, shard.row_start, shard.rows, columns,
                                                output, output_address});
    schedule.allocations.push_back(Allocation{output, shard.tile, output_address,
                                              activation_bytes[i], compute.phase(), LIVE_TO_END,
                                              AllocationKind::home()});
    compute.add(norm_command(shard, output, scale, q30));
  }
  // The exchange is closed before the compute step, in the order the two were opened, and the
  // transaction commits last.
  exchange.finish();
  compute.finish(schedule);
  append.commit();
  return appended;
}

}  // namespace

// Writes each config field under its own name to the debug output.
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

// Converts an FP32 bit pattern to epsilon scaled by 2^30 and rounded to nearest; for example, 1e-5
// scales to about 10737.4 and so gives 10737. NaN, zero, negative values and anything that rounds
// to zero give 0, and values at or beyond 2^32, infinity included, saturate to the uint32 maximum.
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

// An epsilon is accepted only if it is finite, large enough to survive rounding, and scales below
// EPSILON_Q30_LIMIT. For example, 1e-5 (Q30 value 10737) passes, while 0, negative values and NaN
// fail the q30 != 0 test.
bool accepts_layer_norm_epsilon(std::uint32_t epsilon_bits) {
  const std::uint32_t q30 = epsilon_q30(epsilon_bits);
  return std::isfinite(std::bit_cast<float>(epsilon_bits)) && q30 != 0 && q30 < EPSILON_Q30_LIMIT;
}

// Builds a fresh schedule with one row shard per tile, every shard at data_base, and then appends
// the norm to it.
Result<AffineLayerNormPlan> plan_affine_layer_norm_f16(const AffineLayerNormConfig& config) {
  if (config.rows == 0 || config.columns == 0 || config.columns % 16 != 0 ||
      config.row_block_dimension == 0 || config.tile_count == 0 ||
      config.data_base >= config.data_limit || config.data_base % 8 != 0) {
    return graph_error(
        "FP16 affine layer norm requires nonzero dimensions, columns divisible by 16, tiles, and "
        "aligned SRAM");
  }
  if (planning::ends_past_tile_memory(config.data_limit))
    return memory_error("FP16 affine layer norm data range extends past the tile's memory");
  // Shard s holds rows [s * block, min((s + 1) * block, rows)). With 100 rows and a block of 32,
  // this gives 4 shards of 32, 32, 32 and 4 rows, starting at rows 0, 32, 64 and 96, on tiles 0 to
  // 3.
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
    // The shard index is also its tile and its tensor ID, and every shard sits at data_base of its
    // own tile.
    const RowShardPlacement shard{s,           row_start,       rows, config.columns,
                                  TensorId{s}, config.data_base};
    // Below 2^33 + 2^32, so exact in 64 bits.
    const std::uint64_t end = std::uint64_t{config.data_base} + row_shard_bytes(shard);
    // Each shard's end is bounded by data_limit, which keeps the 32-bit cast in the allocation
    // below exact.
    if (end > config.data_limit) {
      return memory_error(
          fmt::format("FP16 affine layer norm shard {} exceeds 0x{:x}", s, config.data_limit));
    }
    plan.input.push_back(shard);
    plan.schedule.allocations.push_back(Allocation{
        shard.tensor, s, config.data_base, static_cast<std::uint32_t>(row_shard_bytes(shard)), 0,
        LIVE_TO_END, AllocationKind::home()});
  }
  // The same data range serves as the resident arena for the pair and as the transient arena for
  // the outputs, next to the inputs already allocated there.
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
  // Wraps the config's data range as the single arena that holds the affine pair.
  const MemoryArena arena{config.data_base, config.data_limit};
  return append_affine_layer_norm_f16_in_arenas(schedule, input, config, std::span(&arena, 1));
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config, std::span<const MemoryArena> affine_arenas) {
  // The given arenas hold the affine pair, and the config's data range is the only transient
  // arena, used for the outputs.
  const MemoryPolicy memory{std::vector<MemoryArena>(affine_arenas.begin(), affine_arenas.end()),
                            {MemoryArena{config.data_base, config.data_limit}}};
  return append_affine_layer_norm_f16_with_memory_policy(schedule, input, config, memory);
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config, const MemoryPolicy& memory) {
  // Every check here runs before append_norm touches the schedule, so a rejection leaves the
  // schedule unchanged.
  VORN_TRY(memory.validate());
  VORN_TRY(check_input(schedule, input, config));
  if (planning::any_overlaps_exchange_window(memory.resident) ||
      planning::any_overlaps_exchange_window(memory.transient))
    return memory_error("appended FP16 affine layer norm arena overlaps the exchange window");
  if (planning::any_ends_past_tile_memory(memory.resident) ||
      planning::any_ends_past_tile_memory(memory.transient))
    return memory_error("appended FP16 affine layer norm arena extends past the tile's memory");
  return append_norm(schedule, input, epsilon_q30(config.epsilon_bits), memory);
}

}  // namespace vorn
