// The graph compiler: layouts, phases, commands, memory and peak SRAM.
#include "vorn/compile/compile.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vorn/common/kernels.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/schedule/allocation_index.hpp"
#include "vorn/schedule/transfers.hpp"
#include "vorn/support/events.hpp"

namespace vorn {

// Spreads a tensor over one tile per started KiB, clamped to between 1 and tile_count tiles and
// always numbered from tile 0 upward. For example, 2500 bytes on 8 tiles gives div_ceil 3, so
// tiles 0, 1 and 2, while 10000 bytes gives 10, clamped to 8. A tile_count of 0 is treated as 1.
Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count) {
  const std::size_t bytes = tensor.bytes();
  // Clamp in the wide type: a tensor of 64 MiB or more has 65536 or more units,
  // which must not wrap to a small tile count.
  const std::size_t units = std::clamp<std::size_t>(div_ceil<std::size_t>(bytes, 1024), 1,
                                                    std::max<std::size_t>(tile_count, 1));
  Layout layout;
  layout.tensor = tensor.id;
  layout.tiles.reserve(units);
  for (std::size_t i = 0; i < units; ++i)
    layout.tiles.push_back(static_cast<std::uint16_t>(i));
  const std::size_t rank = tensor.shape.size();
  // The branch order matters: a rank-2 weight is split by columns, any other rank-2 tensor by
  // rows, a tensor of rank 3 or more by heads, and rank 0 or 1 is replicated.
  if (rank == 2 && tensor.kind == TensorKind::Weight) {
    layout.sharding = Sharding::Columns;
  } else if (rank > 2) {
    layout.sharding = Sharding::Heads;
  } else if (rank == 2) {
    layout.sharding = Sharding::Rows;
  } else {
    layout.sharding = Sharding::Replicated;
  }
  layout.alignment = 16;
  return layout;
}

namespace {

// Lists the tile-to-tile copies that bring each input onto the op's output tiles. An input already
// on the same tiles with the same sharding needs none. Otherwise each transfer carries the input's
// whole per-tile share, rounded up to 4 bytes.
[[nodiscard]] Result<std::vector<Transfer>> operand_transfers(const Graph& graph, const Op& op,
                                                              std::span<const Layout> layouts) {
  const Layout& output = layouts[op.output.value];
  std::vector<Transfer> transfers;
  for (TensorId in : op.inputs) {
    const Layout& input = layouts[in.value];
    if (input.tiles == output.tiles && input.sharding == output.sharding)
      continue;
    const std::size_t share = local_bytes(graph.tensors[in.value], input);
    // Checked before the narrowing to 32 bits below, which would otherwise truncate the size.
    if (share > UINT32_MAX) {
      return memory_error(fmt::format("tensor {} transfer size overflow", in.value));
    }
    // An exchange moves whole 4-byte words. A share of another size (an odd
    // number of FP16 elements) is sent rounded up: its home and staging
    // buffers are sized in 16-byte steps, so the padding lies inside both.
    const auto words = checked_align_u32(static_cast<std::uint32_t>(share), 4);
    if (!words)
      return memory_error(fmt::format("tensor {} transfer word rounding overflow", in.value));
    for (std::size_t i = 0; i < output.tiles.size(); ++i) {
      const std::uint16_t destination = output.tiles[i];
      // Output tile i draws from input tile i modulo the input's tile count. With the input on
      // tiles 0 and 1 and the output on tiles 0 to 3, destinations 2 and 3 read from 0 and 1,
      // while 0 and 1 are skipped as their own sources.
      const std::uint16_t source = input.tiles[i % input.tiles.size()];
      if (source == destination)
        continue;
      transfers.push_back(Transfer{source, destination, in, *words});
    }
  }
  return transfers;
}

// Builds one kernel command per output tile. All commands share the op's kernel name, inputs,
// result shape and alignment; only the last tile's command is marked tail and the rest are body.
Phase compute_phase(const Graph& graph, const Op& op, const Layout& output) {
  const Tensor& result = graph.tensors[op.output.value];
  std::vector<KernelCommand> commands;
  commands.reserve(output.tiles.size());
  // Formatted once outside the loop, because it is the same for every tile.
  const std::string operation = kernels::format_kernel_name(kernel_name(op.kind));
  for (std::size_t i = 0; i < output.tiles.size(); ++i) {
    KernelCommand c;
    c.tile = output.tiles[i];
    c.output = op.output;
    c.inputs.assign(op.inputs.begin(), op.inputs.end());
    c.specialization.operation = operation;
    c.specialization.shape.assign(result.shape.begin(), result.shape.end());
    c.specialization.worker_count = worker_count(result);
    c.specialization.role = i + 1 == output.tiles.size() ? "tail" : "body";
    c.specialization.alignment = output.alignment;
    commands.push_back(std::move(c));
  }
  return Phase::compute(op.id, std::move(commands));
}

}  // namespace

Result<Schedule> compile(const Graph& graph, const CompilerOptions& options) {
  emit_event(EventLevel::Info, "vorn_compiler", "compiling graph", [&] {
    return EventFields{{"operations", std::uint64_t{graph.ops.size()}},
                       {"tensors", std::uint64_t{graph.tensors.size()}},
                       {"tiles", std::uint64_t{options.tile_count}}};
  });
  VORN_TRY(graph.validate());
  if (!options.valid())
    return graph_error("invalid compiler options");

  // The order of steps matters. Layouts for every tensor come first, because transfers compare
  // input and output layouts. Each op then gets an exchange phase, only if it has transfers,
  // immediately before its compute phase, and memory is planned last over the finished phase list.
  Schedule schedule;
  schedule.tile_count = options.tile_count;
  schedule.layouts.reserve(graph.tensors.size());
  for (const Tensor& t : graph.tensors) {
    schedule.layouts.push_back(choose_layout(t, options.tile_count));
  }
  for (const Op& op : graph.ops) {
    VORN_ASSIGN_OR_RETURN(auto transfers, operand_transfers(graph, op, schedule.layouts));
    if (!transfers.empty()) {
      VORN_TRY(validate_transfers(transfers));
      schedule.phases.push_back(Phase::exchange(std::move(transfers)));
    }
    schedule.phases.push_back(compute_phase(graph, op, schedule.layouts[op.output.value]));
  }
  VORN_ASSIGN_OR_RETURN(schedule.allocations,
                        plan_memory(graph, schedule.layouts, schedule.phases, options));

  // With options that passed valid, every data arena lies at or above the exchange limit, so this
  // minimum is the exchange base. Per-tile peaks are measured from there.
  const std::uint32_t memory_base = std::min(options.data_arenas[0].base, options.exchange_base);
  for (const Allocation& a : schedule.allocations) {
    // Allocations end within 32 bits (the allocator checks), and every arena
    // lies above the memory base, so this difference cannot wrap.
    const std::uint32_t end = a.address + a.size - memory_base;
    // Keeps the highest allocation end per tile. Allocations on one tile ending 0x400 and 0x900
    // above the base leave 0x900.
    auto [it, inserted] = schedule.peak_sram.try_emplace(a.tile, end);
    if (!inserted)
      it->second = std::max(it->second, end);
  }
  // The largest per-tile peak, reported only through the events below.
  std::uint32_t peak_bytes = 0;
  for (const auto& [tile, peak] : schedule.peak_sram)
    peak_bytes = std::max(peak_bytes, peak);
  emit_event(EventLevel::Debug, "vorn_compiler", "planned tile SRAM", [&] {
    return EventFields{{"peak_bytes", std::uint64_t{peak_bytes}}};
  });
  emit_event(EventLevel::Info, "vorn_compiler", "graph compilation completed", [&] {
    return EventFields{{"phases", std::uint64_t{schedule.phases.size()}},
                       {"allocations", std::uint64_t{schedule.allocations.size()}},
                       {"peak_bytes", std::uint64_t{peak_bytes}}};
  });
  return schedule;
}

}  // namespace vorn
