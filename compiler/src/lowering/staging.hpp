// Which staging copies a source may send from, phase by phase.
//
// A staging buffer written by exchange phase p becomes a valid source at phase
// p + 1 (or at its `live_from`, if later) and stops being one at its
// `live_until`. The timeline lists, per phase, the locations that gain and lose
// a valid copy; walking the phases in order keeps a count per location, since
// several buffers may cover the same (tensor, tile). A location holds a tensor
// when it has a valid staging copy or a home allocation. The counts are a hash
// map used only for lookups; nothing iterates it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "vorn/common/error.hpp"
#include "vorn/schedule/allocation_index.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

// (tensor, tile) -> number of staging allocations holding a valid copy there;
// a location is present only while its count is positive.
using LiveStaging = absl::flat_hash_map<TensorTile, std::size_t, TensorTileHash>;

struct StagingTimeline {
  // Entry p: locations that gain a valid staging copy when phase p starts.
  std::vector<std::vector<TensorTile>> additions;
  // Entry p: locations that lose one when phase p starts.
  std::vector<std::vector<TensorTile>> removals;

  bool operator==(const StagingTimeline&) const = default;
};

void render_debug(std::string& out, const TensorTile& location);
void render_debug(std::string& out, const StagingTimeline& timeline);

// The timeline of every staging allocation of `schedule`, in allocation order;
// both lists have one entry per phase plus one.
StagingTimeline plan_staging_timeline(const Schedule& schedule);

// Applies the removals, then the additions, of `phase` to `live`. A removal of
// a location without a valid copy fails with "staging lifetime removal
// underflow" (Graph).
[[nodiscard]] Result<void> enter_staging_phase(LiveStaging& live, const StagingTimeline& timeline,
                                               std::size_t phase);

// True when `tile` holds `tensor`: a valid staging copy in `live`, or a home
// allocation.
bool holds_tensor(const LiveStaging& live, const AllocationIndex& index, TensorId tensor,
                  std::uint16_t tile);

}  // namespace vorn
