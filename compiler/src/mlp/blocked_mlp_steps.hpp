// Internal to the blocked MLP planner: the steps that turn separately planned
// layer GEMMs into one schedule. Each step's behaviour shapes the plan, so
// the tests call them directly.
//
// Every fallible step checks everything before it changes anything: a failed
// call leaves its arguments as they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vorn/common/error.hpp"
#include "vorn/gemm/blocked_gemm.hpp"
#include "vorn/gemm/gemm_types.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn::mlp_detail {

// The end of the highest left, right or output block of the plan on any tile,
// every block counted at `element_bytes` per element (so FP8 weight blocks
// are over-counted, never under-counted). Fails with Memory "MLP resident
// range overflow" beyond 32 bits and Graph "empty GEMM plan in MLP" for a
// plan without blocks.
[[nodiscard]] Result<std::uint32_t> resident_end(const BlockedGemmPlan& plan,
                                                 std::uint32_t element_bytes);

// Adds `base` to every tensor number of the plan: placements, allocations,
// transfers, command outputs and inputs. The caller checks that
// `maximum_tensor(plan) + base` fits the machine word; since every tensor the
// plan names has an allocation, no sum can overflow then.
void remap_tensors(BlockedGemmPlan& plan, std::size_t base);

// The largest tensor number among the plan's allocations; 0 without any.
std::size_t maximum_tensor(const BlockedGemmPlan& plan);

// Sets metadata "layer" of every compute command to `layer` and prefixes an
// existing "label" with "MLP layer {layer}: ".
void annotate_layer(Schedule& schedule, std::size_t layer);

// Cuts the evacuation (the last exchange and copy phases) off a single-wave
// plan and returns, in output-block order, placements naming the
// accumulators where the last GEMM phase left them. Drops every allocation
// from the evacuation on and the never-written output homes. Fails with
// "MLP accumulator forwarding requires a single-wave GEMM", "MLP could not
// identify the final GEMM accumulator phase" or "MLP accumulator has no home
// allocation", leaving the plan unchanged.
[[nodiscard]] Result<std::vector<BlockPlacement>> defer_single_wave_output(BlockedGemmPlan& plan);

// Appends one exchange phase (a transfer and a staging buffer per source
// block on another tile than its destination) and one compute phase of GeLU
// commands, one per destination block, reading the staged copy or the source
// in place. Fails with "MLP activation block counts differ between layers",
// "MLP activation block layouts differ between layers", "{n}-byte MLP
// activation block exceeds one exchange transfer" (a block that moves, above
// 16,592 bytes), "MLP transition assigns multiple blocks to one destination
// tile" or Memory "MLP activation block size overflow", leaving `schedule`
// unchanged.
[[nodiscard]] Result<void> append_activation_transition(Schedule& schedule,
                                                        std::span<const BlockPlacement> source,
                                                        std::span<const BlockPlacement> destination,
                                                        std::size_t layer, GemmDataType data_type);

// Appends `child` behind the phases of `schedule`, shifting its phases,
// lifetimes, staging phases and operation numbers by the current phase
// count. Of the child's allocations live from its phase 0 only the homes of
// `present_at_start` (sorted) stay live from 0; the rest start at the
// child's first phase. Fails with "MLP allocation phase overflow", "MLP
// staging phase overflow" or "MLP operation ID overflow", leaving both
// schedules unchanged.
[[nodiscard]] Result<void> append_schedule(Schedule& schedule, Schedule& child,
                                           std::span<const TensorId> present_at_start);

}  // namespace vorn::mlp_detail
