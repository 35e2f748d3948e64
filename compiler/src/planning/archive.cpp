#include "planning/archive.hpp"

#include <algorithm>
#include <utility>

#include "common/tensor_sets.hpp"
namespace vorn::planning {
namespace {

std::uint32_t end_of(const Allocation& a) {
  const std::uint64_t end = std::uint64_t{a.address} + a.size;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(end, UINT32_MAX));
}

// Whether [start, end) shares a byte with a merged, sorted list.
bool overlaps(const OccupiedIntervals& merged, std::uint32_t start, std::uint32_t end) {
  auto at = std::ranges::upper_bound(merged, start, {}, &OccupiedInterval::start);
  if (at != merged.begin() && std::prev(at)->end > start)
    return true;
  return at != merged.end() && at->start < end;
}

void grow_to(std::vector<OccupiedIntervals>& lists, std::size_t size) {
  if (lists.size() < size)
    lists.resize(size);
}

}  // namespace

void AllocationArchive::settle(Schedule& schedule, std::span<const TensorId> kept_tensors) {
  auto& allocations = schedule.allocations;
  for (std::size_t i = order_.size(); i < allocations.size(); ++i)
    order_.push_back(next_order_++);
  const std::size_t end = schedule.phases.size();
  if (end == 0)
    return;

  std::vector<TensorId> kept(kept_tensors.begin(), kept_tensors.end());
  kept = sorted_tensor_set(kept);
  std::size_t lists = schedule.tile_count;
  for (const Allocation& a : allocations)
    lists = std::max<std::size_t>(lists, std::size_t{a.tile} + 1);
  std::vector<OccupiedIntervals> regions(lists);
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    const Allocation& a = allocations[i];
    if (order_[i] != STAND_IN && a.kind.is_home() && tensor_set_contains(kept, a.tensor))
      regions[a.tile].push_back({a.address, end_of(a)});
  }
  merge_occupied_intervals(regions);

  // What stays: every allocation of a kept tensor, so lookups of it find
  // what they would in the full schedule, resident data sharing bytes with
  // a kept home (ending the home ends it too), and, defensively, anything
  // ending past the end.
  const auto stays = [&](const Allocation& a) {
    if (tensor_set_contains(kept, a.tensor))
      return true;
    if (a.live_until <= end)
      return false;
    return a.live_until != LIVE_TO_END || overlaps(regions[a.tile], a.address, end_of(a));
  };
  std::size_t largest = largest_archived_;
  bool any = any_archived_;
  std::vector<TensorId> staying;
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    if (order_[i] == STAND_IN)
      continue;
    const Allocation& a = allocations[i];
    largest = any ? std::max(largest, a.tensor.value) : a.tensor.value;
    any = true;
    if (stays(a))
      staying.push_back(a.tensor);
  }
  if (!any)
    return;
  staying = sorted_tensor_set(staying);
  // The stand-ins' number: the largest up to the largest held that nothing
  // staying holds. When it is below the largest, something staying holds the
  // largest, so fresh numbers still start past it.
  std::size_t stand_in = largest;
  while (tensor_set_contains(staying, TensorId{stand_in})) {
    if (stand_in == 0)
      return;
    --stand_in;
  }

  grow_to(past_, lists);
  grow_to(resident_, lists);
  std::vector<Allocation> remaining;
  std::vector<std::size_t> remaining_order;
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    if (order_[i] == STAND_IN)
      continue;
    Allocation& a = allocations[i];
    if (stays(a)) {
      remaining.push_back(std::move(a));
      remaining_order.push_back(order_[i]);
      continue;
    }
    // Data that never lived holds no bytes.
    if (a.size != 0 && a.live_from < a.live_until) {
      auto& runs = a.live_until == LIVE_TO_END ? resident_ : past_;
      runs[a.tile].push_back({a.address, end_of(a)});
    }
    archived_.push_back(std::move(a));
    archived_order_.push_back(order_[i]);
  }
  largest_archived_ = largest;
  any_archived_ = true;
  merge_occupied_intervals(past_);
  merge_occupied_intervals(resident_);

  allocations.clear();
  order_.clear();
  for (std::size_t tile = 0; tile < lists; ++tile) {
    const auto t = static_cast<std::uint16_t>(tile);
    for (const OccupiedInterval& run : past_[tile]) {
      allocations.push_back(Allocation{TensorId{stand_in}, t, run.start, run.end - run.start, 0, 1,
                                       AllocationKind::home()});
    }
    for (const OccupiedInterval& run : resident_[tile]) {
      allocations.push_back(Allocation{TensorId{stand_in}, t, run.start, run.end - run.start, 0,
                                       LIVE_TO_END, AllocationKind::home()});
    }
  }
  order_.assign(allocations.size(), STAND_IN);
  allocations.insert(allocations.end(), std::make_move_iterator(remaining.begin()),
                     std::make_move_iterator(remaining.end()));
  order_.insert(order_.end(), remaining_order.begin(), remaining_order.end());
}

void AllocationArchive::restore(Schedule& schedule) {
  auto& allocations = schedule.allocations;
  for (std::size_t i = order_.size(); i < allocations.size(); ++i)
    order_.push_back(next_order_++);
  std::vector<std::pair<std::size_t, Allocation>> all;
  all.reserve(archived_.size() + allocations.size());
  for (std::size_t i = 0; i < archived_.size(); ++i)
    all.emplace_back(archived_order_[i], std::move(archived_[i]));
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    if (order_[i] != STAND_IN)
      all.emplace_back(order_[i], std::move(allocations[i]));
  }
  // Creation indices are distinct, so the order is total.
  std::ranges::sort(all, {}, &std::pair<std::size_t, Allocation>::first);
  allocations.clear();
  allocations.reserve(all.size());
  for (auto& entry : all)
    allocations.push_back(std::move(entry.second));
  *this = AllocationArchive{};
}

}  // namespace vorn::planning
