#include "vorn/schedule/composition.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include "schedule/child_schedule.hpp"
#include "vorn/common/numeric.hpp"

namespace vorn {
namespace {

// A finite lifetime end that a shift would turn into the resident marker is
// an overflow too: the data would silently become resident.
bool shifts_lifetime_end(std::size_t live_until, std::size_t base) {
  const auto shifted = checked_add(live_until, base);
  return shifted && *shifted != LIVE_TO_END;
}

// Checks every shift of the child before anything is changed; messages
// begin with `family`.
[[nodiscard]] Result<void> check_shifts(const Schedule& child, std::size_t base,
                                        std::string_view family) {
  for (const Allocation& a : child.allocations) {
    if ((a.live_from != 0 && !checked_add(a.live_from, base)) ||
        (a.live_until != LIVE_TO_END && !shifts_lifetime_end(a.live_until, base)))
      return graph_error(std::string(family) + "allocation phase overflow");
    if (const auto* staging = a.kind.as_staging(); staging && !checked_add(staging->phase, base))
      return graph_error(std::string(family) + "staging phase overflow");
  }
  for (const Phase& phase : child.phases) {
    if (const auto* compute = phase.as_compute(); compute && !checked_add(compute->op.value, base))
      return graph_error(std::string(family) + "operation ID overflow");
  }
  return {};
}

// The one composition: `keeps_start(a)` tells whether an allocation the child
// holds from its phase 0 was there before the child ran (and so stays live
// from the start of the combined schedule) or is written by the child (and so
// starts at the child's first phase in the parent).
[[nodiscard]] Result<void> append_shifted(Schedule& parent, Schedule& child,
                                          const std::function<bool(const Allocation&)>& keeps_start,
                                          std::string_view family) {
  if (parent.tile_count != child.tile_count)
    return graph_error(std::string(family) + "composed schedules have different tile counts");
  const std::size_t base = parent.phases.size();
  VORN_TRY(check_shifts(child, base, family));

  for (Allocation& a : child.allocations) {
    if (a.live_from != 0 || !keeps_start(a))
      a.live_from += base;
    if (a.live_until != LIVE_TO_END)
      a.live_until += base;
    if (const auto* staging = a.kind.as_staging())
      a.kind = AllocationKind::exchange_staging(staging->phase + base);
  }
  for (Phase& phase : child.phases) {
    if (auto* compute = phase.as_compute())
      compute->op.value += base;
  }

  // Range inserts keep the vectors' geometric growth, so appending many
  // children one after another stays linear.
  parent.allocations.insert(parent.allocations.end(),
                            std::make_move_iterator(child.allocations.begin()),
                            std::make_move_iterator(child.allocations.end()));
  parent.phases.insert(parent.phases.end(), std::make_move_iterator(child.phases.begin()),
                       std::make_move_iterator(child.phases.end()));
  child.allocations.clear();
  child.phases.clear();

  for (const auto& [tile, bytes] : child.peak_sram) {
    auto [it, inserted] = parent.peak_sram.emplace(tile, bytes);
    if (!inserted)
      it->second = std::max(it->second, bytes);
  }
  return {};
}

}  // namespace

Result<void> append_child_schedule(Schedule& parent, Schedule& child) {
  return append_shifted(
      parent, child, [](const Allocation&) { return true; }, "");
}

Result<void> append_child_schedule(Schedule& parent, Schedule& child,
                                   std::span<const TensorId> present_at_start) {
  return append_named_child_schedule(parent, child, present_at_start, "");
}

Result<void> append_named_child_schedule(Schedule& parent, Schedule& child,
                                         std::span<const TensorId> present_at_start,
                                         std::string_view family) {
  return append_shifted(
      parent, child,
      [present_at_start](const Allocation& a) {
        return a.kind.is_home() &&
               std::ranges::binary_search(present_at_start, a.tensor.value, {}, &TensorId::value);
      },
      family);
}

}  // namespace vorn
