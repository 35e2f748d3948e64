// The planning toolkit's one renumbering: every tensor number a schedule
// names, visited in one fixed order, and the shift that composition uses to
// move a child plan's numbers past its parent's.
//
// The order is the schedule's allocations, then phase by phase the
// transfers of an exchange or, per command of a compute phase, its output
// and then its inputs. Linear in the schedule; nothing allocates.
#pragma once

#include <cstddef>
#include <optional>

#include "vorn/common/error.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn::planning {

// Calls `visit(TensorId&)` for every tensor number of `schedule` in the
// order above until it returns false; false when it did.
template <class Visit>
bool for_each_tensor(Schedule& schedule, Visit&& visit) {
  for (Allocation& a : schedule.allocations) {
    if (!visit(a.tensor))
      return false;
  }
  for (Phase& phase : schedule.phases) {
    if (auto* exchange = phase.as_exchange()) {
      for (Transfer& transfer : exchange->transfers) {
        if (!visit(transfer.tensor))
          return false;
      }
    } else if (auto* compute = phase.as_compute()) {
      for (KernelCommand& command : compute->commands) {
        if (!visit(command.output))
          return false;
        for (TensorId& input : command.inputs) {
          if (!visit(input))
            return false;
        }
      }
    }
  }
  return true;
}

// `tensor` + `base`, unless the sum passes the machine word.
inline bool shift_tensor(TensorId& tensor, std::size_t base) {
  const auto shifted = checked_add(tensor.value, base);
  if (!shifted)
    return false;
  tensor.value = *shifted;
  return true;
}

// Adds `base` to every tensor number of `schedule` in the order above; at
// the first sum past the machine word returns `overflow`, the numbers
// before it already shifted.
[[nodiscard]] inline Result<void> shift_tensors(Schedule& schedule, std::size_t base,
                                                const CompileError& overflow) {
  if (!for_each_tensor(schedule, [base](TensorId& tensor) { return shift_tensor(tensor, base); }))
    return std::unexpected(overflow);
  return {};
}

// The largest tensor number `schedule` allocates; nullopt without
// allocations. Every number a planner's schedule names is allocated, so this
// bounds them all.
inline std::optional<std::size_t> largest_allocated_tensor(const Schedule& schedule) {
  std::optional<std::size_t> largest;
  for (const Allocation& a : schedule.allocations)
    largest = std::max(largest.value_or(a.tensor.value), a.tensor.value);
  return largest;
}

}  // namespace vorn::planning
