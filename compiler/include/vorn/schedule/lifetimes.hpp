// Lifetime adjustments between appended operators: editing the lifetimes of
// a schedule's resident data.
//
// Appended operators leave their inputs and outputs resident (live to the
// end of the schedule). `end_tensor_lifetimes` declares tensors dead from the
// schedule's current phase count on, so later appends may reuse their bytes;
// every resident home lying wholly inside a still-live home of an ended tensor
// (a second name for the same bytes) ends with it. Homes that are already
// dead — ended earlier, their bytes perhaps reused by unrelated data — give
// no region, so nothing that reused them is ended. Staging buffers, homes
// with a finite lifetime and homes that only partly overlap an ended region
// are left alone. `make_tensors_resident` pins tensors' homes for the whole
// schedule, so no later allocation reuses their bytes at any phase.
//
// Failures (`CompileError::Graph`): "cannot end unknown tensor {n}" for a
// tensor without any allocation (the smallest such number), "tensor cannot
// end before an alias becomes live" when a home inside an ended region starts
// at or after the current phase count, "cannot retain unknown tensor {n}" for
// a tensor without a home (the smallest such number). Both operations give the
// strong guarantee: a failed call leaves the schedule unchanged.
//
// Cost: a few passes over the schedule's allocations plus sorting the ended
// regions of each tile; each alias test is a binary search in its tile's
// merged regions.
#pragma once

#include <span>

#include "vorn/common/error.hpp"
#include "vorn/common/ids.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

[[nodiscard]] Result<void> end_tensor_lifetimes(Schedule& schedule,
                                                std::span<const TensorId> tensors);

[[nodiscard]] Result<void> make_tensors_resident(Schedule& schedule,
                                                 std::span<const TensorId> tensors);

}  // namespace vorn
