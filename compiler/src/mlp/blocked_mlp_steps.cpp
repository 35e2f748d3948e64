#include "blocked_mlp_steps.hpp"

#include <algorithm>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "vorn/common/kernels.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/exchange/error.hpp"
#include "vorn/gemm/gemm_composition.hpp"
#include "vorn/schedule/composition.hpp"

namespace vorn::mlp_detail {
namespace {

constexpr std::uint8_t WORKERS = 6;
constexpr std::uint32_t MAX_TRANSFER_BYTES = exchange::MAX_TRANSFER_WORDS * 4;

// The GeLU that turns a layer's accumulator into the next layer's left block.
kernels::Gelu gelu_kernel(GemmDataType data_type) {
  return kernels::Gelu{data_type.as<GemmDataType::F32>() != nullptr
                           ? kernels::GeluForm::C16ToA8
                           : kernels::GeluForm::F16C16ToA16};
}

bool same_extent(const BlockPlacement& a, const BlockPlacement& b) {
  return a.row_start == b.row_start && a.rows == b.rows && a.column_start == b.column_start &&
         a.columns == b.columns;
}

KernelCommand gelu_command(const BlockPlacement& source, const BlockPlacement& destination,
                           const std::string& operation, const std::string& role,
                           const std::string& label, const std::string& layer) {
  const std::uint32_t rows = destination.rows;
  KernelCommand command;
  command.tile = destination.tile;
  command.output = destination.tensor;
  command.inputs = {source.tensor, source.tensor};
  command.arguments = {rows, rows / WORKERS, rows % WORKERS};
  command.specialization =
      SpecializationKey{operation, {destination.rows, destination.columns}, WORKERS, role, 8};
  command.metadata = Metadata{
      {"columns", std::to_string(destination.columns)},
      {"label", label},
      {"layer", layer},
      {"output_block_column", std::to_string(source.block_column)},
      {"output_block_row", std::to_string(source.block_row)},
      {"rows", std::to_string(rows)},
  };
  return command;
}

}  // namespace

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

std::size_t maximum_tensor(const BlockedGemmPlan& plan) {
  std::size_t largest = 0;
  for (const Allocation& a : plan.schedule.allocations)
    largest = std::max(largest, a.tensor.value);
  return largest;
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
        if (!layered && key >= "layer") {
          entries.emplace_back("layer", number);
          layered = true;
          if (key == "layer")
            continue;
        }
        if (key == "label") {
          label.assign(prefix).append(value);
          entries.emplace_back(key, label);
        } else {
          entries.emplace_back(key, value);
        }
      }
      if (!layered)
        entries.emplace_back("layer", number);
      command.metadata = Metadata(entries);
    }
  }
}

Result<std::vector<BlockPlacement>> defer_single_wave_output(BlockedGemmPlan& plan) {
  Schedule& schedule = plan.schedule;
  if (plan.output.size() > schedule.tile_count || schedule.phases.size() < 3)
    return graph_error("MLP accumulator forwarding requires a single-wave GEMM");
  const std::size_t evacuation_phase = schedule.phases.size() - 2;
  const auto* last_gemm = schedule.phases[evacuation_phase - 1].as_compute();
  if (last_gemm == nullptr || last_gemm->commands.size() != plan.output.size())
    return graph_error("MLP could not identify the final GEMM accumulator phase");

  // The first home of each accumulator on its computing tile, found in one
  // pass over the allocations.
  absl::flat_hash_map<std::size_t, std::size_t> wanted;  // accumulator tensor -> command
  wanted.reserve(last_gemm->commands.size());
  for (std::size_t i = 0; i < last_gemm->commands.size(); ++i)
    wanted.emplace(last_gemm->commands[i].output.value, i);
  std::vector<std::optional<std::uint32_t>> addresses(last_gemm->commands.size());
  for (const Allocation& a : schedule.allocations) {
    if (!a.kind.is_home())
      continue;
    const auto found = wanted.find(a.tensor.value);
    if (found == wanted.end())
      continue;
    auto& address = addresses[found->second];
    if (!address && last_gemm->commands[found->second].tile == a.tile)
      address = a.address;
  }

  std::vector<BlockPlacement> accumulators;
  accumulators.reserve(plan.output.size());
  for (std::size_t i = 0; i < plan.output.size(); ++i) {
    if (!addresses[i])
      return graph_error("MLP accumulator has no home allocation");
    const KernelCommand& command = last_gemm->commands[i];
    BlockPlacement accumulator = plan.output[i];
    accumulator.tensor = command.output;
    accumulator.tile = command.tile;
    accumulator.address = *addresses[i];
    accumulators.push_back(accumulator);
  }

  absl::flat_hash_set<std::size_t> outputs;
  outputs.reserve(plan.output.size());
  for (const BlockPlacement& block : plan.output)
    outputs.insert(block.tensor.value);
  std::erase_if(schedule.allocations, [&](const Allocation& a) {
    return a.live_from >= evacuation_phase || outputs.contains(a.tensor.value);
  });
  schedule.phases.erase(schedule.phases.begin() + static_cast<std::ptrdiff_t>(evacuation_phase),
                        schedule.phases.end());
  return accumulators;
}

Result<void> append_activation_transition(Schedule& schedule,
                                          std::span<const BlockPlacement> source,
                                          std::span<const BlockPlacement> destination,
                                          std::size_t layer, GemmDataType data_type) {
  if (source.size() != destination.size())
    return graph_error("MLP activation block counts differ between layers");
  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;
  const std::string operation = kernels::format_kernel_name(gelu_kernel(data_type));
  const std::string role = fmt::format("layer-{}", layer);
  const std::string label = fmt::format("MLP layer {} GeLU", layer);
  const std::string number = std::to_string(layer);

  absl::flat_hash_set<std::uint16_t> fed;  // destination tiles receiving a transfer
  std::vector<Transfer> transfers;
  std::vector<Allocation> stagings;
  std::vector<KernelCommand> commands;
  commands.reserve(destination.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    const BlockPlacement& from = source[i];
    const BlockPlacement& to = destination[i];
    if (!same_extent(from, to))
      return graph_error("MLP activation block layouts differ between layers");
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
      if (!fed.insert(to.tile).second)
        return graph_error("MLP transition assigns multiple blocks to one destination tile");
      transfers.push_back(Transfer{from.tile, to.tile, from.tensor, *bytes});
      stagings.push_back(Allocation{from.tensor, to.tile, VORN21_EXCHANGE_WINDOW_BASE, *bytes,
                                    exchange_phase, compute_phase,
                                    AllocationKind::exchange_staging(exchange_phase)});
    }
    commands.push_back(gelu_command(from, to, operation, role, label, number));
  }

  schedule.allocations.insert(schedule.allocations.end(), stagings.begin(), stagings.end());
  schedule.phases.push_back(Phase::exchange(std::move(transfers)));
  schedule.phases.push_back(Phase::compute(OpId{compute_phase}, std::move(commands)));
  return {};
}

Result<void> append_schedule(Schedule& schedule, Schedule& child,
                             std::span<const TensorId> present_at_start) {
  auto appended = append_child_schedule(schedule, child, present_at_start);
  if (appended)
    return {};
  // The composition's overflow messages, named for the MLP: "allocation
  // phase overflow" becomes "MLP allocation phase overflow", and so on.
  if (const auto* graph = appended.error().as<CompileError::Graph>())
    return graph_error("MLP " + graph->message);
  return std::unexpected(std::move(appended).error());
}

}  // namespace vorn::mlp_detail
