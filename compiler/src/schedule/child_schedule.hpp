// Internal to the composing planners: `append_child_schedule` with its error
// messages named for the planner that composes, so that a stack of layers
// reports "MLP allocation phase overflow" without rewriting the message.
#pragma once

#include <span>
#include <string_view>

#include "vorn/common/error.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

// `append_child_schedule(parent, child, present_at_start)` whose Graph
// messages begin with `family` (for example "MLP ").
[[nodiscard]] Result<void> append_named_child_schedule(Schedule& parent, Schedule& child,
                                                       std::span<const TensorId> present_at_start,
                                                       std::string_view family);

}  // namespace vorn
