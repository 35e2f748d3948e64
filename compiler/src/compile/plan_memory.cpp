// Lifetimes and first-fit placement of a compiled graph's data.
#include <absl/container/flat_hash_set.h>
#include <algorithm>

#include <fmt/format.h>

#include "vorn/common/numeric.hpp"
#include "vorn/compile/compile.hpp"
#include "vorn/memory/region.hpp"
#include "vorn/schedule/allocation_index.hpp"

namespace vorn {

// Gives each tensor a lifetime of phase indices, from produced up to consumed, exclusive. It then
// places one home region per layout tile, and one staging region per exchanged tensor, destination
// and phase, through allocate_region.
Result<std::vector<Allocation>> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                            std::span<const Phase> phases,
                                            const CompilerOptions& options) {
  const std::size_t tensor_count = graph.tensors.size();
  if (layouts.size() != tensor_count)
    return graph_error("layout count differs from tensor count");
  // produced stays 0 for a tensor that no compute phase writes. consumed ends up one past the last
  // phase that reads the tensor.
  std::vector<std::size_t> produced(tensor_count, 0);
  std::vector<std::size_t> consumed(tensor_count, 0);
  auto consume = [&](TensorId t, std::size_t until) -> Result<void> {
    if (t.value >= tensor_count) {
      return graph_error(fmt::format("schedule names unknown tensor {}", t.value));
    }
    consumed[t.value] = std::max(consumed[t.value], until);
    return {};
  };
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (const auto* exchange = phases[p].as_exchange()) {
      for (const Transfer& t : exchange->transfers)
        VORN_TRY(consume(t.tensor, p + 1));
    } else {
      const auto* compute = phases[p].as_compute();
      if (compute->op.value >= graph.ops.size()) {
        return graph_error(fmt::format("schedule names unknown op {}", compute->op.value));
      }
      const Op& op = graph.ops[compute->op.value];
      if (op.output.value >= tensor_count)
        return graph_error(fmt::format("invalid op {}", op.name));
      produced[op.output.value] = p;
      for (TensorId in : op.inputs)
        VORN_TRY(consume(in, p + 1));
    }
  }
  // Graph outputs stay live to the end of the schedule, so no later region can reuse their bytes.
  for (TensorId out : graph.outputs)
    VORN_TRY(consume(out, phases.size()));
  // A share that nothing reads still gets written (or loaded by the host), so
  // it must own its bytes for at least its producing phase; an empty lifetime
  // would let another live tensor be placed on top of it.
  for (std::size_t t = 0; t < tensor_count; ++t) {
    // For example, a tensor produced in phase 3 that nothing reads gets the lifetime 3 to 4.
    consumed[t] = std::max(consumed[t], produced[t] + 1);
  }

  std::vector<Allocation> allocations;
  AllocationsByTile by_tile;
  for (std::size_t t = 0; t < tensor_count; ++t) {
    const Tensor& tensor = graph.tensors[t];
    const Layout& layout = layouts[t];
    const std::size_t share = local_bytes(tensor, layout);
    if (share > UINT32_MAX)
      return memory_error(fmt::format("tensor {} share size overflow", t));
    const auto size = checked_align_u32(static_cast<std::uint32_t>(share), layout.alignment);
    if (!size)
      return memory_error(fmt::format("tensor {} share size overflow", t));
    // Every tile in the layout gets its own home region with the same aligned share size and
    // lifetime.
    for (std::uint16_t tile : layout.tiles) {
      VORN_TRY(allocate_region(allocations, by_tile, tensor.id, tile, *size, produced[t],
                               consumed[t], layout.alignment, AllocationKind::home(),
                               options.data_arenas, tensor.name));
    }
  }

  // Staging buffers: at most one per (tensor, destination) and phase.
  const MemoryArena window{options.exchange_base, options.exchange_limit};
  for (std::size_t p = 0; p < phases.size(); ++p) {
    const auto* exchange = phases[p].as_exchange();
    if (exchange == nullptr)
      continue;
    absl::flat_hash_set<TensorTile, TensorTileHash> staged;
    for (const Transfer& t : exchange->transfers) {
      // A repeat of the same tensor and destination within one phase reuses the first buffer. The
      // set is rebuilt for each phase, so the same pair in a later phase gets a new buffer.
      if (!staged.insert(TensorTile{t.tensor, t.destination_tile}).second)
        continue;
      const auto size = checked_align_u32(t.bytes, 16);
      if (!size)
        return memory_error(fmt::format("tensor {} staging size overflow", t.tensor.value));
      // Staging lives only for its own exchange phase, p to p + 1. It is placed in the exchange
      // window with 16-byte alignment instead of in the data arenas.
      VORN_TRY(allocate_region(allocations, by_tile, t.tensor, t.destination_tile, *size, p, p + 1,
                               16, AllocationKind::exchange_staging(p), std::span(&window, 1),
                               fmt::format("tensor {} exchange staging", t.tensor.value)));
    }
  }
  return allocations;
}

}  // namespace vorn
