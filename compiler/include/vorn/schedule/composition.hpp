// Appending one self-contained schedule (a child) to another (its parent).
//
// The child numbers its phases, lifetimes and compute steps from 0; appending
// shifts them by the parent's phase count so the child runs after the parent.
// Data the child has from its start (`live_from` 0) stays live from the start
// of the combined schedule (with `present_at_start`, only the data it names),
// and resident data (`LIVE_TO_END`) stays resident.
// Every shift is checked before anything moves, so a failure leaves both
// schedules unchanged.
#pragma once

#include <span>

#include "vorn/common/error.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

// Appends the child's allocations and phases after the parent's, shifted by
// the parent's phase count, and merges the per-tile peaks by maximum. The
// child's phase and allocation lists are left empty; its layouts are dropped.
[[nodiscard]] Result<void> append_child_schedule(Schedule& parent, Schedule& child);

// The same, for a child whose buffers held from its phase 0 are mostly its
// own writes (first staging buffers, first accumulators): only the homes of
// `present_at_start` (sorted by number), data in SRAM before the child runs
// such as weights loaded ahead, keep a `live_from` of 0; every other
// allocation starts at the child's first phase in the parent, so it never
// counts as live beside the parent's data.
[[nodiscard]] Result<void> append_child_schedule(Schedule& parent, Schedule& child,
                                                 std::span<const TensorId> present_at_start);

}  // namespace vorn
