/*
 * Turns separately planned layer GEMMs into one MLP schedule. `resident_end` measures how far a
 * plan's blocks reach in tile memory, and `maximum_tensor` bounds the shift that `remap_tensors`
 * applies to tensor numbers. `annotate_layer` tags each command with its layer, and
 * `defer_single_wave_output` cuts a plan's evacuation so its accumulators stay where the last GEMM
 * left them. Those accumulator placements have the form that `append_activation_transition` takes
 * as its source when it appends an exchange and a GeLU phase inside an `AppendTransaction`.
 */
#include "blocked_mlp_steps.hpp"

#include <algorithm>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "gemm/gelu_command.hpp"
#include "planning/append.hpp"
#include "planning/renumbering.hpp"
#include "schedule/child_schedule.hpp"
#include "vorn/common/kernels.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/gemm/gemm_composition.hpp"

namespace vorn::mlp_detail {
namespace {

// The GeLU that turns a layer's accumulator into the next layer's left block.
kernels::GeluForm gelu_form(GemmDataType data_type) {
  // F32 data is converted with the C16ToA8 form; every other data type uses F16C16ToA16.
  return data_type.as<GemmDataType::F32>() != nullptr ? kernels::GeluForm::C16ToA8
                                                      : kernels::GeluForm::F16C16ToA16;
}

// Compares only where a block sits in the matrix and its size, not its tile, address or tensor, so
// a block may change tiles between layers and still match.
bool same_extent(const BlockPlacement& a, const BlockPlacement& b) {
  return a.row_start == b.row_start && a.rows == b.rows && a.column_start == b.column_start &&
         a.columns == b.columns;
}

// The command runs on the destination tile, reads the source tensor (the staged copy when the
// block moved) and writes the destination tensor. Its metadata records the source block's row and
// column, with keys in sorted order.
KernelCommand gelu_command(const BlockPlacement& source, const BlockPlacement& destination,
                           kernels::GeluForm form, const std::string& role,
                           const std::string& label, const std::string& layer) {
  return gemm_detail::gelu_block_command(
      destination.tile, source.tensor, destination.tensor, destination.rows, destination.columns,
      form, role,
      Metadata{
          {"columns", std::to_string(destination.columns)},
          {"label", label},
          {"layer", layer},
          {"output_block_column", std::to_string(source.block_column)},
          {"output_block_row", std::to_string(source.block_row)},
          {"rows", std::to_string(destination.rows)},
      });
}

}  // namespace

// Takes the maximum of address + rows × columns × element_bytes over all blocks in 64 bits. For
// example, a 64×64 block at 1024 with 2-byte elements ends at 1024 + 8192 = 9216. With no blocks,
// `end` stays empty; a maximum beyond 32 bits fails the checked cast.
Result<std::uint32_t> resident_end(const BlockedGemmPlan& plan, std::uint32_t element_bytes) {
  std::optional<std::uint64_t> end;
  for (const auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (const BlockPlacement& block : *blocks) {
      const std::uint64_t block_end =
          std::uint64_t{block.address} + std::uint64_t{block.rows} * block.columns * element_bytes;
      end = std::max(end.value_or(0), block_end);
    }
  }
  if (!end)
    return graph_error("empty GEMM plan in MLP");
  const auto fitted = checked_cast<std::uint32_t>(*end);
  if (!fitted)
    return memory_error("MLP resident range overflow");
  return *fitted;
}

void remap_tensors(BlockedGemmPlan& plan, std::size_t base) {
  // The caller has checked the largest sum, so the checked shift succeeds.
  const Result<void> shifted = remap_gemm_tensors(plan, base);
  static_cast<void>(shifted);
}

// Returns 0 for a plan with no allocations, so the caller's check reduces to `base` fitting.
std::size_t maximum_tensor(const BlockedGemmPlan& plan) {
  return planning::largest_allocated_tensor(plan.schedule).value_or(0);
}

void annotate_layer(Schedule& schedule, std::size_t layer) {
  const std::string number = std::to_string(layer);
  const std::string prefix = fmt::format("MLP layer {}: ", layer);
  // Each command's map is rebuilt once, in key order, from a rewritten list
  // of its entries: a board-sized layer has tens of thousands of commands.
  std::string label;
  std::vector<Metadata::value_type> entries;
  for (Phase& phase : schedule.phases) {
    auto* compute = phase.as_compute();
    if (compute == nullptr)
      continue;
    for (KernelCommand& command : compute->commands) {
      entries.clear();
      bool layered = false;
      for (const auto& [key, value] : command.metadata) {
        // Inserts "layer" just before the first key not less than it, replacing an existing
        // "layer" entry, so the entries stay sorted without a sort. For keys {columns, label,
        // rows}, "label" sorts before "layer", so the result is columns, label, layer, rows.
        if (!layered && key >= "layer") {
          entries.emplace_back("layer", number);
          layered = true;
          if (key == "layer")
            continue;
        }
        if (key == "label") {
          // The label buffer is reused across commands, and only "label" values get the prefix.
          label.assign(prefix).append(value);
          entries.emplace_back(key, label);
        } else {
          entries.emplace_back(key, value);
        }
      }
      // Every key sorted before "layer", so it goes last.
      if (!layered)
        entries.emplace_back("layer", number);
      command.metadata = Metadata(entries);
    }
  }
}

Result<std::vector<BlockPlacement>> defer_single_wave_output(BlockedGemmPlan& plan) {
  Schedule& schedule = plan.schedule;
  // A single wave needs no more output blocks than tiles and at most one evacuation.
  if (plan.output.size() > schedule.tile_count || plan.evacuations.size() > 1)
    return graph_error("MLP accumulator forwarding requires a single-wave GEMM");
  // The evacuation must be the last two phases. For example, with 5 phases the evacuation must
  // start at phase 3.
  if (plan.evacuations.size() != 1 || plan.evacuations[0] + 2 != schedule.phases.size())
    return graph_error("MLP could not identify the final GEMM accumulator phase");
  const std::size_t evacuation_phase = plan.evacuations[0];

  // Each output block's accumulator, by role.
  std::vector<std::optional<TensorId>> accumulators(plan.output.size());
  // Buffers whose block index is beyond the output count are ignored; if one block has several
  // accumulator buffers, the last one listed wins.
  for (const PlanBuffer& buffer : plan.buffers) {
    if (buffer.role == BufferRole::Accumulator && buffer.block < accumulators.size())
      accumulators[buffer.block] = buffer.tensor;
  }
  if (std::ranges::any_of(accumulators, [](const auto& tensor) { return !tensor.has_value(); }))
    return graph_error("MLP could not identify the final GEMM accumulator phase");
  // The home of each accumulator, found in one pass over the allocations.
  absl::flat_hash_map<std::size_t, std::size_t> wanted;  // accumulator tensor -> output block
  wanted.reserve(accumulators.size());
  for (std::size_t i = 0; i < accumulators.size(); ++i)
    wanted.emplace(accumulators[i]->value, i);
  std::vector<const Allocation*> homes(accumulators.size(), nullptr);
  for (const Allocation& a : schedule.allocations) {
    if (!a.kind.is_home())
      continue;
    // Each accumulator keeps the first home allocation in schedule order.
    if (const auto found = wanted.find(a.tensor.value);
        found != wanted.end() && homes[found->second] == nullptr)
      homes[found->second] = &a;
  }

  std::vector<BlockPlacement> deferred;
  deferred.reserve(plan.output.size());
  // Every failure returns before the allocation erase below, so a failed call leaves the plan
  // untouched.
  for (std::size_t i = 0; i < plan.output.size(); ++i) {
    if (homes[i] == nullptr)
      return graph_error("MLP accumulator has no home allocation");
    // Keeps the output block's extent and block coordinates but points at the accumulator's
    // tensor, tile and address.
    BlockPlacement accumulator = plan.output[i];
    accumulator.tensor = *accumulators[i];
    accumulator.tile = homes[i]->tile;
    accumulator.address = homes[i]->address;
    deferred.push_back(accumulator);
  }

  absl::flat_hash_set<std::size_t> outputs;
  outputs.reserve(plan.output.size());
  for (const BlockPlacement& block : plan.output)
    outputs.insert(block.tensor.value);
  // Removes every allocation starting at or after the evacuation, and also each output home
  // whenever it starts.
  std::erase_if(schedule.allocations, [&](const Allocation& a) {
    return a.live_from >= evacuation_phase || outputs.contains(a.tensor.value);
  });
  // Truncates the phases to drop the exchange and copy phases of the evacuation.
  schedule.phases.erase(schedule.phases.begin() + static_cast<std::ptrdiff_t>(evacuation_phase),
                        schedule.phases.end());
  std::erase_if(plan.buffers, [](const PlanBuffer& buffer) {
    return buffer.role == BufferRole::Output || buffer.role == BufferRole::OutputChunk;
  });
  plan.evacuations.clear();
  return deferred;
}

Result<void> append_activation_transition(Schedule& schedule,
                                          std::span<const BlockPlacement> source,
                                          std::span<const BlockPlacement> destination,
                                          std::size_t layer, GemmDataType data_type) {
  if (source.size() != destination.size())
    return graph_error("MLP activation block counts differ between layers");
  const kernels::GeluForm form = gelu_form(data_type);
  const std::string role = fmt::format("layer-{}", layer);
  const std::string label = fmt::format("MLP layer {} GeLU", layer);
  const std::string number = std::to_string(layer);

  // Declared before the steps so that an early return destroys it uncommitted, truncating the
  // staging allocations that `send` already wrote.
  planning::AppendTransaction append(schedule);
  planning::ExchangeStep exchange(schedule, "MLP activation");
  // The compute phase follows the exchange phase because the exchange step finishes first below.
  planning::ComputeStep compute(exchange.phase() + 1, destination.size());
  absl::flat_hash_set<std::uint16_t> fed;  // destination tiles receiving a transfer
  for (std::size_t i = 0; i < source.size(); ++i) {
    const BlockPlacement& from = source[i];
    const BlockPlacement& to = destination[i];
    if (!same_extent(from, to))
      return graph_error("MLP activation block layouts differ between layers");
    // Sized in 64 bits from the data type's element width; for example, 64×64 F16 is 8192 bytes.
    const auto bytes = checked_cast<std::uint32_t>(std::uint64_t{from.rows} * from.columns *
                                                   data_type.element_bytes());
    if (!bytes)
      return memory_error("MLP activation block size overflow");
    if (from.tile != to.tile) {
      // A block moves whole: the GEMM bounds its left blocks by one
      // transfer, but an output block wider than the inner block (a single
      // layer) can exceed it.
      if (*bytes > MAX_TRANSFER_BYTES)
        return graph_error(
            fmt::format("{}-byte MLP activation block exceeds one exchange transfer", *bytes));
      // At most one block moves to each tile per boundary.
      if (!fed.insert(to.tile).second)
        return graph_error("MLP transition assigns multiple blocks to one destination tile");
      // The staging copy stays live until the GeLU phase that reads it.
      VORN_TRY(exchange.send(from.tile, to.tile, from.tensor, *bytes, compute.phase()));
    }
    // A command is added for every block; a block on the same tile is read in place.
    compute.add(gelu_command(from, to, form, role, label, number));
  }
  // The exchange phase is appended before the compute phase so that the compute step's precomputed
  // index holds; commit then keeps both.
  exchange.finish();
  compute.finish(schedule);
  append.commit();
  return {};
}

Result<void> append_schedule(Schedule& schedule, Schedule& child,
                             std::span<const TensorId> present_at_start) {
  // Delegates to the shared child-schedule append, passing "MLP " as the name.
  return append_named_child_schedule(schedule, child, present_at_start, "MLP ");
}

}  // namespace vorn::mlp_detail
