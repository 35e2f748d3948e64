#include "vorn/mlp/blocked_mlp.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "blocked_mlp_steps.hpp"
#include "gemm/blocked_gemm_geometry.hpp"
#include "vorn/common/numeric.hpp"

namespace vorn {

using mlp_detail::append_activation_transition;
using mlp_detail::append_schedule;
using mlp_detail::defer_single_wave_output;
using mlp_detail::maximum_tensor;
using mlp_detail::remap_tensors;
using mlp_detail::resident_end;

namespace {

// Each layer planned on its own band of the data range, with its own tensor
// numbers; `data_end` is where the band above the last layer starts.
struct PlannedLayers {
  std::vector<BlockedGemmPlan> plans;
  std::uint32_t data_end = 0;
  std::size_t tensor_end = 0;
};

[[nodiscard]] Result<PlannedLayers> plan_layers(const BlockedMlpConfig& config) {
  const std::uint32_t element_bytes = config.data_type.element_bytes();
  PlannedLayers out;
  out.data_end = config.data_base;
  out.plans.reserve(config.layers);
  for (std::size_t layer = 0; layer < config.layers; ++layer) {
    // Each layer's commands are annotated as they are made, exactly as
    // `annotate_layer` would annotate them afterwards.
    const std::string number = std::to_string(layer);
    const std::string prefix = fmt::format("MLP layer {}: ", layer);
    const gemm_detail::CommandAnnotation annotation{number, prefix};
    VORN_ASSIGN_OR_RETURN(
        BlockedGemmPlan plan,
        gemm_detail::plan_annotated_blocked_gemm(
            BlockedGemmConfig{config.batch, config.width, config.width, config.block_dimension,
                              config.inner_block_dimension, config.row_block_dimension,
                              config.tile_count, out.data_end, config.data_limit, config.data_type},
            &annotation));
    VORN_ASSIGN_OR_RETURN(const std::uint32_t end, resident_end(plan, element_bytes));
    const auto aligned = checked_add(end, std::uint32_t{31});
    if (!aligned)
      return memory_error("MLP data arena alignment overflow");
    out.data_end = *aligned & ~std::uint32_t{31};
    // Every tensor the plan names has an allocation, so checking the largest
    // shifted number checks them all.
    const auto largest = checked_add(maximum_tensor(plan), out.tensor_end);
    if (!largest)
      return graph_error("MLP tensor ID overflow");
    remap_tensors(plan, out.tensor_end);
    const auto next = checked_add(*largest, std::size_t{1});
    if (!next)
      return graph_error("MLP tensor ID overflow");
    out.tensor_end = *next;
    out.plans.push_back(std::move(plan));
  }
  return out;
}

// The final activation blocks: block i on tile i mod tile_count, packed per
// tile from `data_base`, numbered from `tensor_base`, covering what the last
// layer's output block i covers.
[[nodiscard]] Result<std::vector<BlockPlacement>> final_output_blocks(
    const BlockedMlpConfig& config, std::span<const BlockPlacement> last_output,
    std::uint32_t data_base, std::size_t tensor_base) {
  const std::uint64_t element_bytes = config.data_type.element_bytes();
  std::vector<std::uint32_t> cursors(config.tile_count, data_base);
  std::vector<BlockPlacement> out;
  out.reserve(last_output.size());
  for (std::size_t index = 0; index < last_output.size(); ++index) {
    const BlockPlacement& source = last_output[index];
    const auto tile = checked_cast<std::uint16_t>(index % config.tile_count);
    if (!tile)
      return graph_error("MLP output tile overflow");
    const std::uint64_t size = std::uint64_t{source.rows} * source.columns * element_bytes;
    const std::uint32_t address = cursors[*tile];
    const auto end = checked_cast<std::uint32_t>(address + size);
    if (!end)
      return memory_error("MLP output address overflow");
    cursors[*tile] = *end;
    const auto tensor = checked_add(tensor_base, index);
    if (!tensor)
      return graph_error("MLP tensor ID overflow");
    out.push_back(BlockPlacement{TensorId{*tensor}, *tile, address, source.block_row,
                                 source.block_column, source.row_start, source.rows,
                                 source.column_start, source.columns});
  }
  for (std::size_t tile = 0; tile < cursors.size(); ++tile) {
    if (cursors[tile] > config.data_limit) {
      return memory_error_on(
          static_cast<std::uint16_t>(tile),
          fmt::format("MLP resident data exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile,
                      cursors[tile], config.data_limit));
    }
  }
  return out;
}

// The final blocks are packed per tile into [data_base, end of that tile's
// blocks) and live for the whole schedule, so no other allocation of their
// tile may share a byte of that band. The layers' bands lie below it, but
// their scratch (accumulators in the interleaved region, staged copies in
// the exchange window) sits at fixed addresses that a data range crossing
// those regions can reach.
[[nodiscard]] Result<void> check_output_band(const Schedule& schedule,
                                             std::span<const BlockPlacement> output,
                                             std::uint32_t data_base, std::uint32_t element_bytes) {
  std::vector<std::uint32_t> band_end(schedule.tile_count, data_base);
  absl::flat_hash_set<std::size_t> final_tensors;
  final_tensors.reserve(output.size());
  for (const BlockPlacement& block : output) {
    // final_output_blocks has checked that every end fits in 32 bits.
    const auto end = static_cast<std::uint32_t>(block.address + std::uint64_t{block.rows} *
                                                                    block.columns * element_bytes);
    band_end[block.tile] = std::max(band_end[block.tile], end);
    final_tensors.insert(block.tensor.value);
  }
  for (const Allocation& a : schedule.allocations) {
    if (a.tile >= band_end.size() || final_tensors.contains(a.tensor.value))
      continue;
    const std::uint32_t end = band_end[a.tile];
    if (end > data_base && a.address < end && data_base < std::uint64_t{a.address} + a.size) {
      return memory_error_on(
          a.tile,
          fmt::format("MLP output blocks of tile {} overlap the layers' scratch: 0x{:x}..0x{:x}",
                      a.tile, data_base, end));
    }
  }
  return {};
}

// The tensors a layer holds before it runs: its blocks. Sorted.
std::vector<TensorId> block_tensors(const BlockedGemmPlan& plan) {
  std::vector<TensorId> out;
  out.reserve(plan.left.size() + plan.right.size() + plan.output.size());
  for (const auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (const BlockPlacement& block : *blocks)
      out.push_back(block.tensor);
  }
  std::ranges::sort(out, {}, &TensorId::value);
  return out;
}

}  // namespace

void render_debug(std::string& out, const BlockedMlpConfig& c) {
  DebugRecord(out, "BlockedMlpConfig")
      .field("batch", c.batch)
      .field("width", c.width)
      .field("layers", c.layers)
      .field("block_dimension", c.block_dimension)
      .field("inner_block_dimension", c.inner_block_dimension)
      .field("row_block_dimension", c.row_block_dimension)
      .field("tile_count", c.tile_count)
      .field("data_base", c.data_base)
      .field("data_limit", c.data_limit)
      .field("data_type", c.data_type);
}

void render_debug(std::string& out, const BlockedMlpPlan& plan) {
  DebugRecord(out, "BlockedMlpPlan")
      .field("schedule", plan.schedule)
      .field("input", plan.input)
      .field("weights", plan.weights)
      .field("output", plan.output);
}

Result<BlockedMlpPlan> plan_blocked_mlp(const BlockedMlpConfig& config) {
  if (config.layers == 0)
    return graph_error("blocked MLP requires at least one layer");
  // A boundary writes a layer's output block (r, n) into the next layer's
  // left block (r, n): the two grids agree only when the blocks do.
  if (config.layers > 1 && config.inner_block_dimension != config.block_dimension) {
    return graph_error(fmt::format(
        "MLP with {} layers requires the inner block ({}) to equal the column block ({}): each "
        "layer's output blocks are the next layer's left blocks",
        config.layers, config.inner_block_dimension, config.block_dimension));
  }
  VORN_ASSIGN_OR_RETURN(PlannedLayers layers, plan_layers(config));
  std::vector<BlockedGemmPlan>& plans = layers.plans;
  VORN_ASSIGN_OR_RETURN(
      std::vector<BlockPlacement> output,
      final_output_blocks(config, plans.back().output, layers.data_end, layers.tensor_end));

  BlockedMlpPlan result;
  result.input = plans.front().left;
  result.weights.reserve(plans.size());
  for (const BlockedGemmPlan& plan : plans)
    result.weights.push_back(plan.right);

  Schedule& schedule = result.schedule;
  schedule.tile_count = config.tile_count;
  std::size_t phase_bound = 2 * plans.size();
  std::size_t allocation_bound = output.size() * 2;
  for (const BlockedGemmPlan& plan : plans) {
    phase_bound += plan.schedule.phases.size();
    allocation_bound += plan.schedule.allocations.size() + plan.output.size();
  }
  schedule.phases.reserve(phase_bound);
  schedule.allocations.reserve(allocation_bound);

  std::vector<BlockPlacement> previous;
  for (std::size_t layer = 0; layer < plans.size(); ++layer) {
    BlockedGemmPlan& plan = plans[layer];
    std::optional<std::vector<BlockPlacement>> deferred;
    if (layer + 1 < plans.size()) {
      VORN_ASSIGN_OR_RETURN(deferred, defer_single_wave_output(plan));
    }
    if (layer > 0) {
      VORN_TRY(
          append_activation_transition(schedule, previous, plan.left, layer - 1, config.data_type));
    }
    const std::vector<TensorId> present = block_tensors(plan);
    VORN_TRY(append_schedule(schedule, plan.schedule, present));
    // The layer's emptied lists still hold their capacity; releasing it keeps
    // the peak near one copy of the stack rather than two.
    plan.schedule = Schedule{};
    previous = deferred ? std::move(*deferred) : std::move(plan.output);
  }

  const std::uint32_t element_bytes = config.data_type.element_bytes();
  for (const BlockPlacement& block : output) {
    schedule.allocations.push_back(
        Allocation{block.tensor, block.tile, block.address,
                   std::uint32_t{block.rows} * block.columns * element_bytes, 0, LIVE_TO_END,
                   AllocationKind::home()});
  }
  VORN_TRY(
      append_activation_transition(schedule, previous, output, plans.size() - 1, config.data_type));
  VORN_TRY(check_output_band(schedule, output, layers.data_end, element_bytes));
  result.output = std::move(output);
  return result;
}

}  // namespace vorn
