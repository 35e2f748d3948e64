// The planning toolkit's answer to long chains of appended operators: every
// planner reads the allocations of the schedule it appends to (snapshots of
// the bytes in use, resident pressure, tensor numbers), so without help the
// n-th operator of a chain pays for all n - 1 before it, and a stack of
// layers costs the square of its length.
//
// `AllocationArchive::settle` moves out of the schedule every allocation that
// no later operator can name: all but those of the tensors the caller keeps
// (the ones the next operator reads or ends) and the resident data
// (`LIVE_TO_END`) that shares bytes with their homes. In their place it
// leaves stand-ins, one per maximal run of bytes a tile held: past runs live
// for phase 0 only, resident runs for the whole schedule. A later planner then
// sees exactly the constraints the archived allocations put on it: a snapshot
// from the schedule's end on sees the resident bytes, a snapshot over every
// phase (where data loaded before the program must go) sees both, and no
// tensor of the stand-ins is one a later operator names or could be handed.
// The stand-ins take the largest tensor number that no kept allocation holds,
// at most the largest archived one, so fresh numbers continue exactly where
// they would have.
//
// A kept tensor must be one made since the last `settle` or kept by it: the
// allocations of a tensor archived once are gone for good.
//
// `restore` drops the stand-ins and puts every archived allocation back, all
// in the order they were made. Between `settle` and `restore` the schedule
// may only grow by appending allocations and edit the ones it holds in place
// (ending lifetimes); operators that truncate on failure leave it as it was.
//
// Cost: `settle` is linear in the allocations held since the last `settle`
// plus the stand-ins; `restore` sorts everything once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vorn/memory/arena.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn::planning {

class AllocationArchive {
 public:
  // Archives what `schedule` holds except the allocations of `kept` and the
  // resident data overlapping their homes; does nothing before the first phase, or when every
  // tensor number up to the largest is kept.
  void settle(Schedule& schedule, std::span<const TensorId> kept);
  // Drops the stand-ins and puts the archived allocations back, in the order
  // they were made; the archive is then empty.
  void restore(Schedule& schedule);

 private:
  // Sentinel creation index of a stand-in.
  static constexpr std::size_t STAND_IN = static_cast<std::size_t>(-1);

  std::vector<Allocation> archived_;
  std::vector<std::size_t> archived_order_;  // creation index of each archived allocation
  // Creation index of each allocation the schedule held after the last
  // settle (STAND_IN for stand-ins); later ones are numbered on.
  std::vector<std::size_t> order_;
  std::size_t next_order_ = 0;
  // Per tile, the merged bytes of archived allocations that ended and of
  // archived resident ones.
  std::vector<OccupiedIntervals> past_;
  std::vector<OccupiedIntervals> resident_;
  std::size_t largest_archived_ = 0;
  bool any_archived_ = false;
};

}  // namespace vorn::planning
