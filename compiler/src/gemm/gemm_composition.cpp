/*
 * Adjusts a finished BlockedGemmPlan so that it can sit inside a larger schedule.
 * remap_gemm_tensors adds a base to every tensor ID in the block lists, the schedule and the
 * buffers. rotate_gemm_plan_tiles shifts every tile index by a rotation, modulo the plan's tile
 * count.
 */
#include "vorn/gemm/gemm_composition.hpp"

#include <map>
#include <optional>

#include "planning/renumbering.hpp"
#include "vorn/common/numeric.hpp"

namespace vorn {

Result<void> remap_gemm_tensors(BlockedGemmPlan& plan, std::size_t base) {
  const CompileError overflow = CompileError::graph("GEMM tensor ID overflow");
  for (auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (BlockPlacement& block : *blocks) {
      // An overflow returns at once; blocks already visited keep their shifted IDs.
      if (!planning::shift_tensor(block.tensor, base))
        return std::unexpected(overflow);
    }
  }
  VORN_TRY(planning::shift_tensors(plan.schedule, base, overflow));
  // Every buffer is allocated, so none of these sums can overflow now.
  for (PlanBuffer& buffer : plan.buffers)
    planning::shift_tensor(buffer.tensor, base);
  return {};
}

Result<void> rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation) {
  if (rotation == 0)
    return {};
  const std::uint32_t tile_count = plan.schedule.tile_count;
  if (tile_count == 0)
    return graph_error("GEMM tile rotation requires a non-zero tile count");
  // For example, with 4 tiles and rotation 3, tile 2 becomes (2 + 3) % 4 = 1.
  auto rotate = [&](std::uint16_t& tile) {
    tile = static_cast<std::uint16_t>((std::uint32_t{tile} + rotation) % tile_count);
  };

  // The peak map is rebuilt first so that a collision leaves the plan as it was.
  std::map<std::uint16_t, std::uint32_t> peak;
  for (const auto& [tile, bytes] : plan.schedule.peak_sram) {
    std::uint16_t rotated = tile;
    rotate(rotated);
    // Two keys can collide only when one is at or past tile_count; for example, tiles 1 and 5 both
    // map to 0 with 4 tiles and rotation 3.
    if (!peak.emplace(rotated, bytes).second)
      return graph_error("GEMM tile rotation produced duplicate peak SRAM entries");
  }

  for (auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (BlockPlacement& block : *blocks)
      rotate(block.tile);
  }
  for (Allocation& allocation : plan.schedule.allocations)
    rotate(allocation.tile);
  // Exchange phases name both ends of each transfer and compute phases name a tile per command;
  // both must move to keep the plan consistent.
  for (Phase& phase : plan.schedule.phases) {
    if (auto* exchange = phase.as_exchange()) {
      for (Transfer& transfer : exchange->transfers) {
        rotate(transfer.source_tile);
        rotate(transfer.destination_tile);
      }
    } else if (auto* compute = phase.as_compute()) {
      for (KernelCommand& command : compute->commands)
        rotate(command.tile);
    }
  }
  // The map is installed only after every other tile index has been rotated.
  plan.schedule.peak_sram = std::move(peak);
  return {};
}

}  // namespace vorn
