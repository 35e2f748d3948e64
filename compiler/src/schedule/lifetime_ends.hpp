// Internal to the lifetime editing and the planners that end their own
// buffers: which homes ending some tensors would end, without ending them.
// A planner that knows where its buffers begin in the allocation list scans
// only from there, so ending a layer's activations costs what the layer
// added, not the whole schedule.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "vorn/common/error.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

// The indices (ascending) of the homes `end_tensor_lifetimes(schedule,
// tensors)` would end at the schedule's current end, looking only at the
// allocations from index `first` on (every allocation of the tensors and of
// their aliases lies there). Fails as `end_tensor_lifetimes` does, a tensor
// without any allocation from `first` on being unknown.
[[nodiscard]] Result<std::vector<std::size_t>> lifetime_ends(const Schedule& schedule,
                                                             std::span<const TensorId> tensors,
                                                             std::size_t first);

}  // namespace vorn
