/*
 * Ends or extends the lifetimes of home allocations. `lifetime_ends` collects, for each tile, the
 * byte ranges that the requested tensors' homes still hold at the current phase count, and merges
 * them. It then selects every open-ended home lying wholly inside one merged range; these are the
 * tensors themselves and any other tensor placed in their bytes. `end_tensor_lifetimes` sets those
 * homes to end at the current phase. `make_tensors_resident` instead makes every home of the
 * requested tensors live from phase 0 to the end.
 */
#include "vorn/schedule/lifetimes.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/tensor_sets.hpp"
#include "schedule/lifetime_ends.hpp"
#include "vorn/memory/arena.hpp"

namespace vorn {
namespace {

// The smallest requested tensor that `found` (sorted) lacks.
std::optional<TensorId> first_missing(std::span<const TensorId> requested,
                                      std::span<const TensorId> found) {
  // `requested` is sorted, so the first miss is the smallest missing tensor.
  for (const TensorId tensor : requested) {
    if (!tensor_set_contains(found, tensor))
      return tensor;
  }
  return std::nullopt;
}

// Clamps rather than wraps. For example, address 0xFFFFFFF0 with size 0x20 ends at UINT32_MAX.
std::uint32_t saturating_end(const Allocation& a) {
  const std::uint64_t end = std::uint64_t{a.address} + a.size;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(end, UINT32_MAX));
}

// Whether [start, end) lies inside one interval of a merged, sorted list.
bool inside(const OccupiedIntervals& merged, std::uint32_t start, std::uint32_t end) {
  // Only the last interval starting at or before `start` can contain the range. For example, with
  // [0,64) and [128,256), the range [130,140) finds [128,256), which contains it.
  const auto at = std::ranges::upper_bound(merged, start, {}, &OccupiedInterval::start);
  return at != merged.begin() && end <= std::prev(at)->end;
}

}  // namespace

Result<std::vector<std::size_t>> lifetime_ends(const Schedule& schedule,
                                               std::span<const TensorId> tensors,
                                               std::size_t first) {
  // The number of phases so far is the point where lifetimes end.
  const std::size_t phase = schedule.phases.size();
  const std::vector<TensorId> requested = sorted_tensor_set(tensors);
  const std::span<const Allocation> scanned =
      std::span(schedule.allocations).subspan(std::min(first, schedule.allocations.size()));
  std::vector<TensorId> found;
  // Regions per tile; a malformed allocation beyond the tile count still
  // gets its own list rather than an out-of-range index.
  std::size_t lists = schedule.tile_count;
  for (const Allocation& a : scanned)
    lists = std::max<std::size_t>(lists, std::size_t{a.tile} + 1);
  std::vector<OccupiedIntervals> regions(lists);
  for (const Allocation& a : scanned) {
    if (!tensor_set_contains(requested, a.tensor))
      continue;
    // Any allocation kind marks a tensor as known, not only homes.
    found.push_back(a.tensor);
    // Only bytes the tensor still holds at `phase` can carry an alias of it.
    if (a.kind.is_home() && a.live_until > phase)
      regions[a.tile].push_back({a.address, saturating_end(a)});
  }
  // Removes duplicates from the found tensors before they are compared with the requested set.
  found = sorted_tensor_set(found);
  if (const auto missing = first_missing(requested, found))
    return graph_error(fmt::format("cannot end unknown tensor {}", missing->value));
  // Merging lets a home that spans two touching ranges still count as inside.
  merge_occupied_intervals(regions);

  std::vector<std::size_t> ended;
  for (std::size_t i = 0; i < scanned.size(); ++i) {
    const Allocation& a = scanned[i];
    // Only open-ended homes are ended. Homes of tensors that were not requested qualify too, when
    // they lie in a requested tensor's bytes.
    if (!a.kind.is_home() || a.live_until != LIVE_TO_END ||
        !inside(regions[a.tile], a.address, saturating_end(a)))
      continue;
    // An alias that starts at or after the end point would get an empty or inverted lifetime.
    if (a.live_from >= phase)
      return graph_error("tensor cannot end before an alias becomes live");
    // Stores the index into the full allocation list, not into `scanned`.
    ended.push_back(first + i);
  }
  return ended;
}

Result<void> end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors) {
  // Scans from index 0, so every allocation is considered.
  VORN_ASSIGN_OR_RETURN(const std::vector<std::size_t> ended, lifetime_ends(schedule, tensors, 0));
  const std::size_t phase = schedule.phases.size();
  for (const std::size_t i : ended)
    schedule.allocations[i].live_until = phase;
  return {};
}

Result<void> make_tensors_resident(Schedule& schedule, std::span<const TensorId> tensors) {
  const std::vector<TensorId> requested = sorted_tensor_set(tensors);
  std::vector<TensorId> found;
  for (const Allocation& a : schedule.allocations) {
    // Here only homes make a tensor known, unlike in `lifetime_ends`.
    if (a.kind.is_home() && tensor_set_contains(requested, a.tensor))
      found.push_back(a.tensor);
  }
  found = sorted_tensor_set(found);
  if (const auto missing = first_missing(requested, found))
    return graph_error(fmt::format("cannot retain unknown tensor {}", missing->value));
  for (Allocation& a : schedule.allocations) {
    if (a.kind.is_home() && tensor_set_contains(requested, a.tensor)) {
      // The home is live for the whole schedule, including phases before it was written.
      a.live_from = 0;
      a.live_until = LIVE_TO_END;
    }
  }
  return {};
}

}  // namespace vorn
