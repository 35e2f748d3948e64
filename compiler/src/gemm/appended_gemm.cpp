#include "vorn/gemm/appended_gemm.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "common/tensor_sets.hpp"
#include "gemm/appended_gemm_steps.hpp"
#include "gemm/blocked_gemm_geometry.hpp"
#include "planning/append.hpp"
#include "planning/arenas.hpp"
#include "planning/relocation.hpp"
#include "planning/renumbering.hpp"
#include "vorn/common/kernels.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/gemm/gemm_composition.hpp"
#include "vorn/memory/arena.hpp"
#include "vorn/schedule/composition.hpp"

namespace vorn {
namespace {

using planning::any_overlaps_exchange_window;
using planning::arena_bounds;

constexpr std::uint32_t MAX_U32 = std::numeric_limits<std::uint32_t>::max();
__extension__ using Uint128 = unsigned __int128;

// The message of an allocator error, without the variant's prefix.
std::string error_text(const CompileError& error) {
  if (const auto* memory = error.as<CompileError::Memory>())
    return memory->message;
  if (const auto* graph = error.as<CompileError::Graph>())
    return graph->message;
  return error.display();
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

// The plan's role for the tensor of `a`.
const PlanBuffer& buffer_of(const BlockedGemmPlan& plan, const Allocation& a) {
  const PlanBuffer* buffer = find_buffer(plan.buffers, a.tensor);
  // The planner lists every tensor it allocates.
  static const PlanBuffer scratch{};
  return buffer != nullptr ? *buffer : scratch;
}

bool moves_whole(BufferRole role) {
  return role == BufferRole::Input || role == BufferRole::Weight || role == BufferRole::Output;
}

// The output-side home of an evacuation chunk lies inside its output block
// and moves with it.
bool is_output_chunk_home(const PlanBuffer& buffer, const Allocation& a) {
  return buffer.role == BufferRole::OutputChunk && a.live_until == LIVE_TO_END;
}

// The left and output blocks (transient) and the right blocks (resident)
// that move into the parent's free bytes, in that order.
[[nodiscard]] Result<std::vector<planning::MovedBuffer>> moved_blocks(const BlockedGemmPlan& plan,
                                                                      const GemmDataType& type) {
  std::vector<planning::MovedBuffer> moved;
  moved.reserve(plan.left.size() + plan.output.size() + plan.right.size());
  const auto add = [&](const BlockPlacement& block, std::uint32_t element_bytes,
                       bool resident) -> Result<void> {
    const auto size = block_bytes(block, element_bytes);
    if (!size)
      return memory_error("appended GEMM block size overflow");
    moved.push_back(planning::MovedBuffer{block.tensor, block.tile, *size, resident, 0});
    return {};
  };
  for (const auto* blocks : {&plan.left, &plan.output}) {
    for (const BlockPlacement& block : *blocks)
      VORN_TRY(add(block, 2, false));
  }
  for (const BlockPlacement& block : plan.right)
    VORN_TRY(add(block, type.weight_element_bytes(), true));
  return moved;
}

// The homes the plan's phases will add (accumulators, expanded weights,
// evacuation chunks), at the tiles `rotation` moves them to: they stay where
// the planner puts them, and the moved blocks avoid them. Known from the
// placed blocks alone, so everything that must fit is checked before a
// single phase is built.
std::vector<Allocation> fixed_homes(const BlockedGemmConfig& config,
                                    const gemm_detail::PlacedBlockedGemm& placed,
                                    std::uint16_t rotation) {
  std::vector<Allocation> fixed = gemm_detail::emitted_homes(config, placed.geometry, placed.plan);
  for (Allocation& a : fixed)
    a.tile = static_cast<std::uint16_t>((std::uint32_t{a.tile} + rotation) % config.tile_count);
  return fixed;
}

// Fails when a buffer the plan keeps at a fixed address (accumulators,
// expanded weights, chunks inside accumulators) meets data of the parent
// still live when the plan runs: those buffers cannot move.
[[nodiscard]] Result<void> check_fixed_scratch(const Schedule& parent, const BlockedGemmPlan& plan,
                                               std::span<const Allocation> fixed) {
  const auto live = occupied_intervals_by_tile(parent.allocations, parent.tile_count,
                                               parent.phases.size(), LIVE_TO_END, 0, MAX_U32);
  for (const Allocation& a : fixed) {
    if (is_output_chunk_home(buffer_of(plan, a), a))
      continue;
    if (meets(live[a.tile], a.address, a.size)) {
      return memory_error_on(a.tile,
                             fmt::format("appended GEMM scratch on tile {} overlaps live "
                                         "data at 0x{:x}",
                                         a.tile, a.address),
                             parent.phases.size());
    }
  }
  return {};
}

// Gives every placement and home of the plan its block's new address; the
// output-side evacuation chunks keep their offsets inside their output block.
void move_blocks(BlockedGemmPlan& plan, std::span<const planning::MovedBuffer> moved,
                 std::uint32_t data_base) {
  // Old and new address of every moved block, by tensor.
  std::map<std::size_t, std::pair<std::uint32_t, std::uint32_t>> addresses;
  for (auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (BlockPlacement& block : *blocks)
      addresses.emplace(block.tensor.value, std::pair{block.address, block.address});
  }
  for (const planning::MovedBuffer& buffer : moved)
    addresses[buffer.tensor.value].second = buffer.address;
  for (auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (BlockPlacement& block : *blocks)
      block.address = addresses[block.tensor.value].second;
  }
  for (Allocation& a : plan.schedule.allocations) {
    if (!a.kind.is_home() || a.address < data_base)
      continue;
    const PlanBuffer& buffer = buffer_of(plan, a);
    if (moves_whole(buffer.role)) {
      a.address = addresses[a.tensor.value].second;
      continue;
    }
    // Only the chunk's own output block carries it; accumulators and other
    // scratch stay in the interleaved region even when a moved block's old
    // range covered them.
    if (!is_output_chunk_home(buffer, a))
      continue;
    const BlockPlacement& output = plan.output[buffer.block];
    const auto [old_address, new_address] = addresses[output.tensor.value];
    const std::uint32_t size = *block_bytes(output, 2);
    if (a.tile == output.tile && old_address <= a.address &&
        std::uint64_t{a.address} + a.size <= std::uint64_t{old_address} + size)
      a.address = new_address + (a.address - old_address);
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

// A command on the block's tile that splits `units` over the workers, with
// alignment 8, annotated with the block's first row and column.
KernelCommand block_command(const BlockPlacement& block, SmallList<TensorId> inputs,
                            std::uint32_t units, const kernels::KernelName& kernel,
                            SmallList<std::size_t> shape, std::string_view role,
                            std::string_view label) {
  return KernelCommand{block.tile,
                       block.tensor,
                       std::move(inputs),
                       planning::split_over_workers(units),
                       planning::worker_key(kernel, std::move(shape), std::string(role), 8),
                       Metadata{
                           {"column_start", std::to_string(block.column_start)},
                           {"label", label},
                           {"row_start", std::to_string(block.row_start)},
                       }};
}

KernelCommand placement_copy(const BlockPlacement& destination, TensorId source,
                             std::uint32_t bytes) {
  const std::uint32_t units = bytes / 8;
  return block_command(destination, {source, source}, units, kernels::CopyU64{}, {units},
                       "distributed A16 GEMM input placement", "place distributed GEMM input");
}

// The prelude: each input block copied into the left block with its rows and
// columns, staged in the receiving tile's window when it lives elsewhere.
[[nodiscard]] Result<void> append_prelude(Schedule& schedule, const BlockedGemmPlan& plan,
                                          std::span<const BlockPlacement> input) {
  using Key = std::tuple<std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t>;
  std::map<Key, std::size_t> sources;  // first input block of each extent
  for (std::size_t i = 0; i < input.size(); ++i) {
    const BlockPlacement& b = input[i];
    sources.emplace(Key{b.row_start, b.rows, b.column_start, b.columns}, i);
  }
  planning::ExchangeStep exchange(schedule, "distributed A16 GEMM input");
  planning::ComputeStep compute(exchange.phase() + 1, plan.left.size());
  for (const BlockPlacement& destination : plan.left) {
    const auto found = sources.find(Key{destination.row_start, destination.rows,
                                        destination.column_start, destination.columns});
    if (found == sources.end()) {
      return graph_error(fmt::format("GEMM input block ({}, {}) is missing", destination.block_row,
                                     destination.block_column));
    }
    const BlockPlacement& source = input[found->second];
    const std::uint32_t bytes = *block_bytes(source, 2);  // checked before planning
    if (source.tile != destination.tile)
      VORN_TRY(exchange.send(source.tile, destination.tile, source.tensor, bytes, compute.phase()));
    compute.add(placement_copy(destination, source.tensor, bytes));
  }
  exchange.finish();
  compute.finish(schedule);
  return {};
}

// Checks the product and the memory an appended GEMM is given, before
// anything is planned. The planner sizes left and output blocks as FP16, so
// an FP32 product would get blocks half its size.
[[nodiscard]] Result<void> check_appended_gemm(const Schedule& parent,
                                               const BlockedGemmConfig& config,
                                               const MemoryPolicy& memory) {
  if (config.data_type.as<GemmDataType::F32>())
    return graph_error("A16 block composition requires an FP16 GEMM");
  VORN_TRY(memory.validate());
  if (any_overlaps_exchange_window(memory.resident) ||
      any_overlaps_exchange_window(memory.transient))
    return memory_error("appended GEMM arena overlaps the exchange window");
  if (planning::any_ends_past_tile_memory(memory.resident) ||
      planning::any_ends_past_tile_memory(memory.transient))
    return memory_error("appended GEMM arena extends past the tile's memory");
  if (config.tile_count != parent.tile_count)
    return graph_error("composed schedules have different tile counts");
  return {};
}

// Checks what the append reads before anything is planned.
[[nodiscard]] Result<void> check_append_inputs(const Schedule& schedule,
                                               std::span<const BlockPlacement> input,
                                               const BlockedGemmConfig& config,
                                               const MemoryPolicy& memory) {
  VORN_TRY(check_appended_gemm(schedule, config, memory));
  for (const BlockPlacement& block : input) {
    if (block.tile >= schedule.tile_count) {
      return graph_error(fmt::format("GEMM input block on tile {} beyond {} tiles", block.tile,
                                     schedule.tile_count));
    }
    const auto bytes = block_bytes(block, 2);
    if (!bytes)
      return memory_error("A16 input block size overflow");
    VORN_TRY(
        planning::check_input_placement("GEMM input block", block.tile, block.address, *bytes));
  }
  return {};
}

}  // namespace

void render_debug(std::string& out, const AppendedBlockedGemm& appended) {
  DebugRecord(out, "AppendedBlockedGemm")
      .field("right", appended.right)
      .field("output", appended.output);
}

std::uint16_t gemm_detail::choose_resident_tile_rotation_in_arenas(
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

  // Every rotation against every child tile: a board-sized layer's weights
  // are on every tile, so this runs millions of times per appended product.
  // The tile is found without a division, and a rotation stops as soon as its
  // largest load passes the best one's, which it can only grow from there.
  std::tuple<std::uint64_t, Uint128, std::uint16_t> best{};
  for (std::size_t r = 0; r < tile_count; ++r) {
    std::uint64_t largest = parent_largest;
    Uint128 squares = parent_squares;
    bool beaten = false;
    for (std::size_t s : child_tiles) {
      std::size_t t = s + r;  // both below the tile count
      if (t >= tile_count)
        t -= tile_count;
      const std::uint64_t load = parent_bytes[t] + child_bytes[s];
      largest = std::max(largest, load);
      if (r != 0 && largest > std::get<0>(best)) {
        beaten = true;
        break;
      }
      squares = squares - Uint128{parent_bytes[t]} * parent_bytes[t] + Uint128{load} * load;
    }
    if (beaten)
      continue;
    const std::tuple key{largest, squares, static_cast<std::uint16_t>(r)};
    if (r == 0 || key < best)
      best = key;
  }
  return std::get<2>(best);
}

void gemm_detail::prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan) {
  const std::size_t completion = plan.schedule.phases.size();
  const std::vector<TensorId> left = sorted_tensors(plan.left);
  const std::vector<TensorId> output = sorted_tensors(plan.output);
  for (Allocation& a : plan.schedule.allocations) {
    if (!a.kind.is_home())
      continue;
    if (tensor_set_contains(left, a.tensor))
      a.live_until = completion;
    else if (tensor_set_contains(output, a.tensor) && a.live_from == 0)
      a.live_from = 1;
  }
}

void gemm_detail::set_appended_gemm_left_start(Schedule& schedule,
                                               std::span<const TensorId> left_tensors,
                                               std::size_t live_from) {
  for (Allocation& a : schedule.allocations) {
    if (a.kind.is_home() && tensor_set_contains(left_tensors, a.tensor))
      a.live_from = live_from;
  }
}

Result<gemm_detail::FittedAppendedGemm> gemm_detail::fit_appended_blocked_gemm(
    const Schedule& parent, const BlockedGemmConfig& config, const MemoryPolicy& memory) {
  if (memory.resident.empty() && memory.transient.empty())
    return memory_error("appended GEMM requires at least one SRAM arena");
  VORN_TRY(check_appended_gemm(parent, config, memory));
  VORN_ASSIGN_OR_RETURN(PlacedBlockedGemm placed, place_blocked_gemm(config));
  const std::uint16_t rotation = choose_resident_tile_rotation_in_arenas(
      parent, placed.plan.right, config.data_type.weight_element_bytes(), memory.resident);
  // The fit is checked on a rotated copy of the blocks; the phases are built
  // on the plan as placed and rotated with it afterwards, as the GEMM planner
  // deals computing tiles by wave position.
  BlockedGemmPlan rotated = placed.plan;
  VORN_TRY(rotate_gemm_plan_tiles(rotated, rotation));
  VORN_ASSIGN_OR_RETURN(std::vector<planning::MovedBuffer> moved,
                        moved_blocks(rotated, config.data_type));
  const std::vector<Allocation> fixed = fixed_homes(config, placed, rotation);
  VORN_TRY(planning::relocate_buffers(
      parent, moved, planning::RelocationArenas{memory.resident, memory.transient, 32}, fixed,
      [](const planning::MovedBuffer& buffer, const CompileError& error) {
        return CompileError::memory_on(
            buffer.tile, fmt::format("cannot place {}-byte {} GEMM tensor {} on tile {}: {}",
                                     buffer.size, buffer.resident ? "resident" : "transient",
                                     buffer.tensor.value, buffer.tile, error_text(error)));
      }));
  VORN_TRY(check_fixed_scratch(parent, rotated, fixed));
  move_blocks(rotated, moved, config.data_base);
  return FittedAppendedGemm{std::move(placed), rotation, std::move(moved), std::move(rotated)};
}

[[nodiscard]] Result<BlockedGemmPlan> plan_appended_blocked_gemm_with_memory_policy(
    const Schedule& parent, const BlockedGemmConfig& config, const MemoryPolicy& memory) {
  VORN_ASSIGN_OR_RETURN(gemm_detail::FittedAppendedGemm fitted,
                        gemm_detail::fit_appended_blocked_gemm(parent, config, memory));
  BlockedGemmPlan& plan = fitted.placed.plan;
  VORN_TRY(gemm_detail::finish_blocked_gemm(config, fitted.placed.geometry, plan, nullptr));
  VORN_TRY(rotate_gemm_plan_tiles(plan, fitted.rotation));
  move_blocks(plan, fitted.moved, config.data_base);
  return std::move(plan);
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
  std::vector<TensorId> input_tensors;
  input_tensors.reserve(input.size());
  for (const BlockPlacement& block : input)
    input_tensors.push_back(block.tensor);
  planning::AppendTransaction append(schedule, CompileError::graph("GEMM tensor ID overflow"),
                                     input_tensors);
  const std::size_t plan_tensors =
      planning::largest_allocated_tensor(plan.schedule).value_or(0) + 1;
  VORN_ASSIGN_OR_RETURN(const std::size_t tensor_base, append.take(plan_tensors));
  VORN_TRY(remap_gemm_tensors(plan, tensor_base));

  VORN_TRY(append_prelude(schedule, plan, input));
  const std::size_t copy_phase = schedule.phases.size() - 1;
  gemm_detail::prepare_appended_gemm_lifetimes(plan);
  const std::vector<TensorId> left = sorted_tensors(plan.left);
  const std::vector<TensorId> right = sorted_tensors(plan.right);
  // Of the GEMM's buffers only its weights are in SRAM before it runs;
  // everything else it holds from 0 (first-wave accumulators, first
  // exchange's staging) it writes itself, so it must not count as live during
  // the prelude.
  VORN_TRY(append_child_schedule(schedule, plan.schedule, right));
  gemm_detail::set_appended_gemm_left_start(schedule, left, copy_phase);
  append.commit();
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
  if (planning::any_ends_past_tile_memory(arenas))
    return memory_error("C16 bias arena extends past the tile's memory");
  for (const BlockPlacement& block : output) {
    if (block.tile >= schedule.tile_count) {
      return graph_error(fmt::format("C16 output block on tile {} beyond {} tiles", block.tile,
                                     schedule.tile_count));
    }
    // 64 columns of at most 65535 FP16 rows: well inside 64 bits.
    VORN_TRY(planning::check_input_placement("C16 output block", block.tile, block.address,
                                             std::uint64_t{block.rows} * block.columns * 2));
  }

  const std::uint16_t last_column =
      std::ranges::max(output, {}, &BlockPlacement::block_column).block_column;

  // The first output block of every column owns its bias.
  std::vector<std::optional<std::size_t>> owners(std::size_t{last_column} + 1);
  for (std::size_t i = 0; i < output.size(); ++i) {
    auto& owner = owners[output[i].block_column];
    if (!owner)
      owner = i;
  }

  planning::AppendTransaction append(schedule, CompileError::graph("C16 bias tensor ID overflow"));
  // One snapshot of resident storage; each bias home is inserted as placed.
  auto occupied = occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, 0,
                                             LIVE_TO_END, data_base, data_limit);
  std::vector<BlockPlacement> biases;
  biases.reserve(owners.size());
  // Column by column: a column's missing owner is found when its turn comes,
  // after every column before it has placed its bias (or failed to).
  for (const auto& owner_index : owners) {
    if (!owner_index)
      return graph_error("C16 output has a missing column block");
    const BlockPlacement& owner = output[*owner_index];
    const std::uint32_t size = std::uint32_t{owner.columns} * 2;
    VORN_ASSIGN_OR_RETURN(
        const std::uint32_t address,
        planning::on_tile(allocate_from_occupied_arenas(occupied[owner.tile], size, arenas, 8,
                                                        MemoryPlacement::Low),
                          owner.tile, 0));
    VORN_ASSIGN_OR_RETURN(const TensorId tensor, append.fresh());
    schedule.allocations.push_back(
        Allocation{tensor, owner.tile, address, size, 0, LIVE_TO_END, AllocationKind::home()});
    biases.push_back(BlockPlacement{tensor, owner.tile, address, owner.block_row,
                                    owner.block_column, 0, 1, owner.column_start, owner.columns});
  }

  // Two output blocks of one column on one tile read the same staged copy.
  planning::ExchangeStep exchange(schedule, "C16 bias");
  planning::ComputeStep compute(exchange.phase() + 1, output.size());
  for (const BlockPlacement& block : output) {
    const BlockPlacement& bias = biases[block.block_column];
    const std::uint32_t bytes = std::uint32_t{block.columns} * 2;
    if (bias.tile != block.tile)
      VORN_TRY(exchange.send(bias.tile, block.tile, bias.tensor, bytes, compute.phase()));
    compute.add(block_command(block, {block.tensor, bias.tensor}, block.rows,
                              kernels::AddBiasF16C16{}, {block.rows, block.columns}, "blocked-bias",
                              "blocked bias add"));
  }
  exchange.finish();
  compute.finish(schedule);
  append.commit();
  return biases;
}

}  // namespace vorn
