/*
 * Turns a schedule's staging allocations into per-phase lists of locations that gain or lose a
 * valid copy, keeps a running count per location as phases are entered, and answers whether a tile
 * holds a tensor from that count or a home allocation.
 */
#include "lowering/staging.hpp"

#include <limits>

namespace vorn {

void render_debug(std::string& out, const TensorTile& l) {
  DebugRecord(out, "TensorTile").field("tensor", l.tensor).field("tile", l.tile);
}

void render_debug(std::string& out, const StagingTimeline& t) {
  DebugRecord(out, "StagingTimeline").field("additions", t.additions).field("removals", t.removals);
}

StagingTimeline plan_staging_timeline(const Schedule& schedule) {
  const std::size_t phases = schedule.phases.size();
  StagingTimeline timeline;
  timeline.additions.resize(phases + 1);
  timeline.removals.resize(phases + 1);
  for (const Allocation& a : schedule.allocations) {
    const AllocationKind::ExchangeStaging* staging = a.kind.as_staging();
    if (staging == nullptr)
      continue;
    // The buffer is written during its own phase, so it can be read from the
    // next one; a phase at the top of the range has no next phase.
    const std::size_t written = staging->phase == std::numeric_limits<std::size_t>::max()
                                    ? staging->phase
                                    : staging->phase + 1;
    // Example: a buffer of phase 3 with live_from 2 and live_until 6 is added at phase 4 and
    // removed at 6.
    const std::size_t available_from = std::max(a.live_from, written);
    // Skipped when it expires before becoming readable, or becomes readable only after the last
    // phase.
    if (available_from >= a.live_until || available_from >= phases)
      continue;
    const TensorTile location{a.tensor, a.tile};
    timeline.additions[available_from].push_back(location);
    // A live_until past phases gets no removal, so the copy stays valid to the end.
    if (a.live_until < phases + 1)
      timeline.removals[a.live_until].push_back(location);
  }
  return timeline;
}

Result<void> enter_staging_phase(LiveStaging& live, const StagingTimeline& timeline,
                                 std::size_t phase) {
  for (const TensorTile& location : timeline.removals[phase]) {
    auto it = live.find(location);
    // Reached when phases are entered without the earlier additions that match this removal.
    if (it == live.end())
      return graph_error("staging lifetime removal underflow");
    if (--it->second == 0)
      live.erase(it);
  }
  for (const TensorTile& location : timeline.additions[phase])
    ++live[location];
  return {};
}

bool holds_tensor(const LiveStaging& live, const AllocationIndex& index, TensorId tensor,
                  std::uint16_t tile) {
  if (live.contains(TensorTile{tensor, tile}))
    return true;
  bool home = false;
  // Any home-kind allocation at the location counts; the scan does not stop early.
  index.for_each(tensor, tile, [&](const Allocation& a) { home = home || a.kind.is_home(); });
  return home;
}

}  // namespace vorn
