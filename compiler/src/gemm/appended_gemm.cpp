#include "vorn/gemm/appended_gemm.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <tuple>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "schedule/appending.hpp"
#include "vorn/common/kernels.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/gemm/gemm_composition.hpp"
#include "vorn/memory/arena.hpp"
#include "vorn/schedule/composition.hpp"

namespace vorn {
namespace {

using appending::any_overlaps_exchange_window;
using appending::stage;
using appending::truncate;

constexpr std::uint8_t WORKERS = 6;
constexpr std::uint32_t MAX_U32 = std::numeric_limits<std::uint32_t>::max();
__extension__ using Uint128 = unsigned __int128;

// The smallest base and largest limit of the arenas of every list; (0, 0)
// when they are all empty.
std::pair<std::uint32_t, std::uint32_t> arena_bounds(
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

// The first tensor number above everything `schedule` allocates and every
// tensor of `blocks`.
std::size_t next_tensor_after(const Schedule& schedule, std::span<const BlockPlacement> blocks) {
  std::optional<std::size_t> largest;
  for (const Allocation& a : schedule.allocations)
    largest = std::max(largest.value_or(a.tensor.value), a.tensor.value);
  for (const BlockPlacement& b : blocks)
    largest = std::max(largest.value_or(b.tensor.value), b.tensor.value);
  return largest ? *largest + 1 : 1;
}

// The message of an allocator error, without the variant's prefix.
std::string error_text(const CompileError& error) {
  if (const auto* memory = error.as<CompileError::Memory>())
    return memory->message;
  if (const auto* graph = error.as<CompileError::Graph>())
    return graph->message;
  return error.display();
}

void insert_sorted(OccupiedIntervals& list, OccupiedInterval interval) {
  const auto at = std::ranges::lower_bound(list, interval.start, {}, &OccupiedInterval::start);
  list.insert(at, interval);
}

// Whether [address, address + size) meets an interval of a merged list.
bool meets(const OccupiedIntervals& merged, std::uint32_t address, std::uint32_t size) {
  const std::uint64_t end = std::uint64_t{address} + size;
  const auto at = std::ranges::upper_bound(merged, address, {}, &OccupiedInterval::end);
  return at != merged.end() && at->start < end;
}

// rows × columns × element bytes of a block, when it fits 32 bits.
std::optional<std::uint32_t> block_bytes(const BlockPlacement& block, std::uint32_t element_bytes) {
  const std::uint64_t bytes = std::uint64_t{block.rows} * block.columns * element_bytes;
  return checked_cast<std::uint32_t>(bytes);
}

// One left, output or right block being moved into the parent's free bytes.
struct Region {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t old_address = 0;
  std::uint32_t size = 0;
  MemoryPlacement placement = MemoryPlacement::Low;
  bool resident = false;
  std::uint32_t new_address = 0;
};

// The tensor numbers of a freshly planned GEMM, dense from 0.
struct PlanTensors {
  std::size_t region_end = 0;       // left, right and output blocks are below
  std::size_t output_base = 0;      // output block i is this + i
  std::size_t evacuation_base = 0;  // chunk j of output block i is this + 2i + j
  std::size_t evacuation_end = 0;   // one past the last chunk
  explicit PlanTensors(const BlockedGemmPlan& plan)
      : region_end(plan.left.size() + plan.right.size() + plan.output.size()),
        output_base(plan.left.size() + plan.right.size()),
        evacuation_base(region_end + 2 * plan.output.size()),
        evacuation_end(evacuation_base + 2 * plan.output.size()) {}
  // The output block a chunk's output-side home lies in, if `a` is one.
  std::optional<std::size_t> chunk_output(const Allocation& a) const {
    if (a.tensor.value < evacuation_base || a.tensor.value >= evacuation_end ||
        a.live_until != LIVE_TO_END)
      return std::nullopt;
    return (a.tensor.value - evacuation_base) / 2;
  }
};

[[nodiscard]] Result<std::vector<Region>> plan_regions(const BlockedGemmPlan& plan,
                                                       const GemmDataType& type) {
  std::vector<Region> regions;
  regions.reserve(plan.left.size() + plan.output.size() + plan.right.size());
  auto add = [&](const BlockPlacement& block, std::uint32_t element_bytes, bool resident) {
    const auto size = block_bytes(block, element_bytes);
    if (!size)
      return false;
    regions.push_back(Region{block.tensor, block.tile, block.address, *size,
                             resident ? MemoryPlacement::High : MemoryPlacement::Low, resident, 0});
    return true;
  };
  for (const auto* blocks : {&plan.left, &plan.output}) {
    for (const BlockPlacement& block : *blocks) {
      if (!add(block, 2, false))
        return memory_error("appended GEMM block size overflow");
    }
  }
  for (const BlockPlacement& block : plan.right) {
    if (!add(block, type.weight_element_bytes(), true))
      return memory_error("appended GEMM block size overflow");
  }
  // Decreasing size, equal sizes in the order above, so the result is
  // deterministic: a stable sort, written as a sort with the position as the
  // tie-break because std::stable_sort's temporary buffer is deprecated under
  // clang.
  std::vector<std::size_t> order(regions.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::sort(order, [&regions](std::size_t a, std::size_t b) {
    if (regions[a].size != regions[b].size)
      return regions[a].size > regions[b].size;
    return a < b;
  });
  std::vector<Region> sorted;
  sorted.reserve(regions.size());
  for (const std::size_t i : order)
    sorted.push_back(regions[i]);
  return sorted;
}

// Fails when a buffer the plan keeps at a fixed address (accumulators,
// expanded weights, chunks inside accumulators) meets data of the parent
// still live when the plan runs: those buffers cannot move.
[[nodiscard]] Result<void> check_fixed_scratch(const Schedule& parent, const BlockedGemmPlan& plan,
                                               const PlanTensors& tensors) {
  const auto live = occupied_intervals_by_tile(parent.allocations, parent.tile_count,
                                               parent.phases.size(), LIVE_TO_END, 0, MAX_U32);
  for (const Allocation& a : plan.schedule.allocations) {
    if (!a.kind.is_home() || a.tensor.value < tensors.region_end || tensors.chunk_output(a))
      continue;
    if (meets(live[a.tile], a.address, a.size)) {
      return memory_error(fmt::format(
          "appended GEMM scratch on tile {} overlaps live data at 0x{:x}", a.tile, a.address));
    }
  }
  return {};
}

// Moves every region into free bytes of `parent` and records its new address.
[[nodiscard]] Result<void> place_regions(const Schedule& parent, const BlockedGemmPlan& plan,
                                         const PlanTensors& tensors, const MemoryPolicy& memory,
                                         std::vector<Region>& regions) {
  const auto [arena_base, arena_limit] = arena_bounds({memory.resident, memory.transient});
  if (memory.resident.empty() && memory.transient.empty())
    return memory_error("appended GEMM requires at least one SRAM arena");
  auto current =
      occupied_intervals_by_tile(parent.allocations, parent.tile_count, parent.phases.size(),
                                 LIVE_TO_END, arena_base, arena_limit);
  auto all = occupied_intervals_by_tile(parent.allocations, parent.tile_count, 0, LIVE_TO_END,
                                        arena_base, arena_limit);
  for (const Allocation& a : plan.schedule.allocations) {
    if (!a.kind.is_home() || a.tensor.value < tensors.region_end)
      continue;
    const std::uint32_t start = std::max(a.address, arena_base);
    const std::uint32_t end =
        std::min(checked_add(a.address, a.size).value_or(MAX_U32), arena_limit);
    if (start >= end)
      continue;
    current[a.tile].push_back({start, end});
    all[a.tile].push_back({start, end});
  }
  merge_occupied_intervals(current);
  merge_occupied_intervals(all);

  for (Region& region : regions) {
    auto& own = region.resident ? all[region.tile] : current[region.tile];
    auto& other = region.resident ? current[region.tile] : all[region.tile];
    const auto address = allocate_from_occupied_arenas(
        own, region.size, region.resident ? memory.resident : memory.transient, 32,
        region.placement);
    if (!address) {
      return memory_error(fmt::format("cannot place {}-byte {} GEMM tensor {} on tile {}: {}",
                                      region.size, region.resident ? "resident" : "transient",
                                      region.tensor.value, region.tile,
                                      error_text(address.error())));
    }
    const auto end = checked_add(*address, region.size);
    if (!end)
      return memory_error("appended GEMM allocation address overflow");
    insert_sorted(other, {*address, *end});
    region.new_address = *address;
  }
  return {};
}

// Gives every placement and home of the plan its region's new address; the
// output-side evacuation chunks keep their offsets inside their output block.
void move_blocks(BlockedGemmPlan& plan, const PlanTensors& tensors, std::span<const Region> regions,
                 std::uint32_t data_base) {
  std::vector<const Region*> by_tensor(tensors.region_end, nullptr);
  for (const Region& region : regions)
    by_tensor[region.tensor.value] = &region;
  for (auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (BlockPlacement& block : *blocks)
      block.address = by_tensor[block.tensor.value]->new_address;
  }
  for (Allocation& a : plan.schedule.allocations) {
    if (!a.kind.is_home() || a.address < data_base)
      continue;
    if (a.tensor.value < tensors.region_end) {
      a.address = by_tensor[a.tensor.value]->new_address;
      continue;
    }
    // Only the chunk's own output block carries it; accumulators and other
    // scratch stay in the interleaved region even when a moved block's old
    // range covered them.
    const auto output = tensors.chunk_output(a);
    if (!output)
      continue;
    const Region& region = *by_tensor[tensors.output_base + *output];
    if (a.tile == region.tile && region.old_address <= a.address &&
        std::uint64_t{a.address} + a.size <= std::uint64_t{region.old_address} + region.size)
      a.address = region.new_address + (a.address - region.old_address);
  }
}

std::vector<TensorId> sorted_tensors(std::span<const BlockPlacement> blocks) {
  std::vector<TensorId> out;
  out.reserve(blocks.size());
  for (const BlockPlacement& b : blocks)
    out.push_back(b.tensor);
  std::ranges::sort(out, {}, &TensorId::value);
  return out;
}

bool contains(std::span<const TensorId> sorted, TensorId tensor) {
  return std::ranges::binary_search(sorted, tensor.value, {}, &TensorId::value);
}

// A command on the block's tile that splits `units` over the six workers,
// with alignment 8, annotated with the block's first row and column.
KernelCommand block_command(const BlockPlacement& block, SmallList<TensorId> inputs,
                            std::uint32_t units, const kernels::KernelName& kernel,
                            SmallList<std::size_t> shape, std::string_view role,
                            std::string_view label) {
  KernelCommand command;
  command.tile = block.tile;
  command.output = block.tensor;
  command.inputs = std::move(inputs);
  command.arguments = {units, units / WORKERS, units % WORKERS};
  command.specialization.operation = kernels::format_kernel_name(kernel);
  command.specialization.shape = std::move(shape);
  command.specialization.worker_count = WORKERS;
  command.specialization.role = std::string(role);
  command.specialization.alignment = 8;
  command.metadata = Metadata{
      {"column_start", std::to_string(block.column_start)},
      {"label", label},
      {"row_start", std::to_string(block.row_start)},
  };
  return command;
}

KernelCommand placement_copy(const BlockPlacement& destination, TensorId source,
                             std::uint32_t bytes) {
  const std::uint32_t units = bytes / 8;
  return block_command(destination, {source, source}, units, kernels::CopyU64{}, {units},
                       "distributed A16 GEMM input placement", "place distributed GEMM input");
}

// The prelude's transfers, stagings and copies, built aside so that a
// failure leaves the schedule untouched.
struct Prelude {
  std::vector<Transfer> transfers;
  std::vector<Allocation> stagings;
  std::vector<KernelCommand> copies;
};

[[nodiscard]] Result<Prelude> build_prelude(const BlockedGemmPlan& plan,
                                            std::span<const BlockPlacement> input,
                                            std::uint16_t tile_count, std::size_t exchange_phase) {
  using Key = std::tuple<std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t>;
  std::map<Key, std::size_t> sources;  // first input block of each extent
  for (std::size_t i = 0; i < input.size(); ++i) {
    const BlockPlacement& b = input[i];
    sources.emplace(Key{b.row_start, b.rows, b.column_start, b.columns}, i);
  }
  std::vector<std::uint32_t> cursors(tile_count, VORN21_EXCHANGE_WINDOW_BASE);
  Prelude prelude;
  for (const BlockPlacement& destination : plan.left) {
    const auto found = sources.find(Key{destination.row_start, destination.rows,
                                        destination.column_start, destination.columns});
    if (found == sources.end()) {
      return graph_error(fmt::format("GEMM input block ({}, {}) is missing", destination.block_row,
                                     destination.block_column));
    }
    const BlockPlacement& source = input[found->second];
    const std::uint32_t bytes = *block_bytes(source, 2);  // checked before planning
    if (source.tile != destination.tile) {
      VORN_ASSIGN_OR_RETURN(
          const std::uint32_t address,
          stage(cursors[destination.tile], bytes, "A16 staging address overflow",
                fmt::format("distributed A16 GEMM input staging exhausts tile {} exchange window",
                            destination.tile)));
      prelude.transfers.push_back(Transfer{source.tile, destination.tile, source.tensor, bytes});
      prelude.stagings.push_back(Allocation{source.tensor, destination.tile, address, bytes,
                                            exchange_phase, exchange_phase + 1,
                                            AllocationKind::exchange_staging(exchange_phase)});
    }
    prelude.copies.push_back(placement_copy(destination, source.tensor, bytes));
  }
  return prelude;
}

// Checks what the append reads before anything is planned.
[[nodiscard]] Result<void> check_append_inputs(const Schedule& schedule,
                                               std::span<const BlockPlacement> input,
                                               const BlockedGemmConfig& config,
                                               const MemoryPolicy& memory) {
  if (config.data_type.as<GemmDataType::F32>())
    return graph_error("A16 block composition requires an FP16 GEMM");
  VORN_TRY(memory.validate());
  if (any_overlaps_exchange_window(memory.resident) ||
      any_overlaps_exchange_window(memory.transient))
    return memory_error("appended GEMM arena overlaps the exchange window");
  if (config.tile_count != schedule.tile_count)
    return graph_error("composed schedules have different tile counts");
  for (const BlockPlacement& block : input) {
    if (block.tile >= schedule.tile_count) {
      return graph_error(fmt::format("GEMM input block on tile {} beyond {} tiles", block.tile,
                                     schedule.tile_count));
    }
    if (!block_bytes(block, 2))
      return memory_error("A16 input block size overflow");
  }
  return {};
}

}  // namespace

void render_debug(std::string& out, const AppendedBlockedGemm& appended) {
  DebugRecord(out, "AppendedBlockedGemm")
      .field("right", appended.right)
      .field("output", appended.output);
}

std::uint16_t choose_resident_tile_rotation_in_arenas(
    const Schedule& parent, std::span<const BlockPlacement> child_resident,
    std::uint32_t element_bytes, std::span<const MemoryArena> arenas) {
  const std::uint16_t tile_count = parent.tile_count;
  if (tile_count == 0)
    return 0;
  const auto [arena_base, arena_limit] = arena_bounds({arenas});
  const auto occupied = occupied_intervals_by_tile(parent.allocations, tile_count, 0, LIVE_TO_END,
                                                   arena_base, arena_limit);
  std::vector<std::uint64_t> parent_bytes(tile_count, 0);
  for (std::size_t t = 0; t < tile_count; ++t) {
    for (const OccupiedInterval& interval : occupied[t]) {
      for (const MemoryArena& arena : arenas) {
        const std::uint32_t start = std::max(interval.start, arena.base);
        const std::uint32_t end = std::min(interval.end, arena.limit);
        if (start < end)
          parent_bytes[t] += end - start;
      }
    }
  }
  std::vector<std::uint64_t> child_bytes(tile_count, 0);
  for (const BlockPlacement& block : child_resident) {
    if (block.tile < tile_count)
      child_bytes[block.tile] += std::uint64_t{block.rows} * block.columns * element_bytes;
  }
  // Only tiles holding a child block change with the rotation; the rest add
  // their parent load to every key alike.
  std::vector<std::size_t> child_tiles;
  for (std::size_t s = 0; s < tile_count; ++s) {
    if (child_bytes[s] != 0)
      child_tiles.push_back(s);
  }
  const std::uint64_t parent_largest = *std::ranges::max_element(parent_bytes);
  Uint128 parent_squares = 0;
  for (std::uint64_t bytes : parent_bytes)
    parent_squares += Uint128{bytes} * bytes;

  std::tuple<std::uint64_t, Uint128, std::uint16_t> best{};
  for (std::size_t r = 0; r < tile_count; ++r) {
    std::uint64_t largest = parent_largest;
    Uint128 squares = parent_squares;
    for (std::size_t s : child_tiles) {
      const std::size_t t = (s + r) % tile_count;
      const std::uint64_t load = parent_bytes[t] + child_bytes[s];
      largest = std::max(largest, load);
      squares = squares - Uint128{parent_bytes[t]} * parent_bytes[t] + Uint128{load} * load;
    }
    const std::tuple key{largest, squares, static_cast<std::uint16_t>(r)};
    if (r == 0 || key < best)
      best = key;
  }
  return std::get<2>(best);
}

void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan) {
  const std::size_t completion = plan.schedule.phases.size();
  const std::vector<TensorId> left = sorted_tensors(plan.left);
  const std::vector<TensorId> output = sorted_tensors(plan.output);
  for (Allocation& a : plan.schedule.allocations) {
    if (!a.kind.is_home())
      continue;
    if (contains(left, a.tensor))
      a.live_until = completion;
    else if (contains(output, a.tensor) && a.live_from == 0)
      a.live_from = 1;
  }
}

void set_appended_gemm_left_start(Schedule& schedule, std::span<const TensorId> left_tensors,
                                  std::size_t live_from) {
  for (Allocation& a : schedule.allocations) {
    if (a.kind.is_home() && contains(left_tensors, a.tensor))
      a.live_from = live_from;
  }
}

[[nodiscard]] Result<BlockedGemmPlan> plan_appended_blocked_gemm_with_memory_policy(
    const Schedule& parent, const BlockedGemmConfig& config, const MemoryPolicy& memory) {
  if (config.tile_count != parent.tile_count)
    return graph_error("composed schedules have different tile counts");
  VORN_ASSIGN_OR_RETURN(BlockedGemmPlan plan, plan_blocked_gemm(config));
  const std::uint16_t rotation = choose_resident_tile_rotation_in_arenas(
      parent, plan.right, config.data_type.weight_element_bytes(), memory.resident);
  VORN_TRY(rotate_gemm_plan_tiles(plan, rotation));
  const PlanTensors tensors(plan);
  VORN_ASSIGN_OR_RETURN(std::vector<Region> regions, plan_regions(plan, config.data_type));
  VORN_TRY(place_regions(parent, plan, tensors, memory, regions));
  VORN_TRY(check_fixed_scratch(parent, plan, tensors));
  move_blocks(plan, tensors, regions, config.data_base);
  return plan;
}

[[nodiscard]] Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config) {
  const std::vector<MemoryArena> arenas{MemoryArena{config.data_base, config.data_limit}};
  return append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(schedule, input, config,
                                                                    MemoryPolicy{arenas, arenas});
}

[[nodiscard]] Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    std::span<const MemoryArena> arenas) {
  MemoryPolicy memory{std::vector<MemoryArena>(arenas.begin(), arenas.end()),
                      {MemoryArena{config.data_base, config.data_limit}}};
  return append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(schedule, input, config,
                                                                    memory);
}

[[nodiscard]] Result<AppendedBlockedGemm>
append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(Schedule& schedule,
                                                           std::span<const BlockPlacement> input,
                                                           const BlockedGemmConfig& config,
                                                           const MemoryPolicy& memory) {
  VORN_TRY(check_append_inputs(schedule, input, config, memory));
  VORN_ASSIGN_OR_RETURN(BlockedGemmPlan plan,
                        plan_appended_blocked_gemm_with_memory_policy(schedule, config, memory));
  VORN_TRY(remap_gemm_tensors(plan, next_tensor_after(schedule, input)));

  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;
  VORN_ASSIGN_OR_RETURN(Prelude prelude,
                        build_prelude(plan, input, schedule.tile_count, exchange_phase));

  const std::size_t old_allocations = schedule.allocations.size();
  schedule.allocations.insert(schedule.allocations.end(), prelude.stagings.begin(),
                              prelude.stagings.end());
  schedule.phases.push_back(Phase::exchange(std::move(prelude.transfers)));
  schedule.phases.push_back(Phase::compute(OpId{compute_phase}, std::move(prelude.copies)));

  prepare_appended_gemm_lifetimes(plan);
  const std::vector<TensorId> left = sorted_tensors(plan.left);
  const std::vector<TensorId> right = sorted_tensors(plan.right);
  // Of the GEMM's buffers only its weights are in SRAM before it runs;
  // everything else it holds from 0 (first-wave accumulators, first
  // exchange's staging) it writes itself, so it must not count as live during
  // the prelude.
  if (auto appended = append_child_schedule(schedule, plan.schedule, right); !appended) {
    truncate(schedule, exchange_phase, old_allocations);
    return std::unexpected(std::move(appended).error());
  }
  set_appended_gemm_left_start(schedule, left, compute_phase);
  return AppendedBlockedGemm{std::move(plan.right), std::move(plan.output)};
}

[[nodiscard]] Result<std::vector<BlockPlacement>> append_bias_f16_c16(
    Schedule& schedule, std::span<const BlockPlacement> output, std::uint32_t data_base,
    std::uint32_t data_limit) {
  const MemoryArena arena{data_base, data_limit};
  return append_bias_f16_c16_in_arenas(schedule, output, std::span(&arena, 1));
}

[[nodiscard]] Result<std::vector<BlockPlacement>> append_bias_f16_c16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> output,
    std::span<const MemoryArena> arenas) {
  const auto [data_base, data_limit] = arena_bounds({arenas});
  if (output.empty() || data_base % 8 != 0 || data_base >= data_limit ||
      std::ranges::any_of(output, [](const BlockPlacement& b) { return b.columns != 64; }))
    return graph_error("C16 bias add requires 64-column output blocks and aligned SRAM");
  if (any_overlaps_exchange_window(arenas))
    return memory_error("C16 bias arena overlaps the exchange window");
  // A bias homed past the tile's memory could never be sent: its address has
  // no encoding in an exchange.
  if (data_limit > VORN21_ORDINARY_HIGH_MEMORY_LIMIT)
    return memory_error("C16 bias arena extends past the tile's memory");
  for (const BlockPlacement& block : output) {
    if (block.tile >= schedule.tile_count) {
      return graph_error(fmt::format("C16 output block on tile {} beyond {} tiles", block.tile,
                                     schedule.tile_count));
    }
  }

  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;
  std::size_t next_tensor = next_tensor_after(schedule, {});
  const std::uint16_t last_column =
      std::ranges::max(output, {}, &BlockPlacement::block_column).block_column;

  // The first output block of every column owns its bias.
  std::vector<std::optional<std::size_t>> owners(std::size_t{last_column} + 1);
  for (std::size_t i = 0; i < output.size(); ++i) {
    auto& owner = owners[output[i].block_column];
    if (!owner)
      owner = i;
  }
  if (std::ranges::any_of(owners, [](const auto& owner) { return !owner.has_value(); }))
    return graph_error("C16 output has a missing column block");

  // One snapshot of resident storage; each bias home is inserted as placed.
  auto occupied = occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, 0,
                                             LIVE_TO_END, data_base, data_limit);
  std::vector<BlockPlacement> biases;
  std::vector<Allocation> added;
  biases.reserve(owners.size());
  for (const auto& owner_index : owners) {
    const BlockPlacement& owner = output[*owner_index];
    const std::uint32_t size = std::uint32_t{owner.columns} * 2;
    VORN_ASSIGN_OR_RETURN(
        const std::uint32_t address,
        allocate_from_occupied_arenas(occupied[owner.tile], size, arenas, 8, MemoryPlacement::Low));
    const TensorId tensor{next_tensor++};
    added.push_back(
        Allocation{tensor, owner.tile, address, size, 0, LIVE_TO_END, AllocationKind::home()});
    biases.push_back(BlockPlacement{tensor, owner.tile, address, owner.block_row,
                                    owner.block_column, 0, 1, owner.column_start, owner.columns});
  }

  // One staged copy per (tile, column): two output blocks of one column on one
  // tile read the same copy, since one exchange phase cannot send a tensor to
  // a tile twice.
  std::vector<std::uint32_t> cursors(schedule.tile_count, VORN21_EXCHANGE_WINDOW_BASE);
  absl::flat_hash_set<std::uint32_t> staged;  // tile << 16 | column
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  commands.reserve(output.size());
  for (const BlockPlacement& block : output) {
    const BlockPlacement& bias = biases[block.block_column];
    const std::uint32_t bytes = std::uint32_t{block.columns} * 2;
    if (bias.tile != block.tile &&
        staged.insert((std::uint32_t{block.tile} << 16) | block.block_column).second) {
      VORN_ASSIGN_OR_RETURN(
          const std::uint32_t address,
          stage(cursors[block.tile], bytes, "C16 bias staging address overflow",
                fmt::format("C16 bias staging exhausts tile {} exchange window", block.tile)));
      transfers.push_back(Transfer{bias.tile, block.tile, bias.tensor, bytes});
      added.push_back(Allocation{bias.tensor, block.tile, address, bytes, exchange_phase,
                                 compute_phase, AllocationKind::exchange_staging(exchange_phase)});
    }
    commands.push_back(block_command(block, {block.tensor, bias.tensor}, block.rows,
                                     kernels::AddBiasF16C16{}, {block.rows, block.columns},
                                     "blocked-bias", "blocked bias add"));
  }

  schedule.allocations.insert(schedule.allocations.end(), added.begin(), added.end());
  schedule.phases.push_back(Phase::exchange(std::move(transfers)));
  schedule.phases.push_back(Phase::compute(OpId{compute_phase}, std::move(commands)));
  return biases;
}

}  // namespace vorn
