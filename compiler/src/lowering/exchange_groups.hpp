// Grouping and colouring of one exchange phase's transfers.
//
// Transfers with one sender, tensor and size coalesce into a group that fans
// out to all their destinations. Two groups conflict when they share a tile in
// any role, and a saturation-degree colouring separates conflicting groups into
// colour classes, so that in one class every tile has at most one role.
// Conflicts are found through an index from tile to groups, and the next group
// to colour comes from buckets by saturation over a fixed rank of the other
// tie-breaks, so the cost follows the conflicts, never the square of the
// groups. Every decision is made by position or key: no result depends on
// hashing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <absl/hash/hash.h>

#include "vorn/common/error.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

// Transfers coalesce into one group when sender, tensor and size agree; the
// verifier predicts the lowering's groups with the same key.
struct GroupKey {
  std::uint16_t source;
  TensorId tensor;
  std::uint32_t bytes;
  bool operator==(const GroupKey&) const = default;
};

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& key) const noexcept {
    return absl::HashOf(key.tensor.value, key.source, key.bytes);
  }
};

// One sender's transfer of one tensor share to one or more tiles.
struct PendingGroup {
  std::uint16_t source = 0;                 // sending logical tile
  TensorId tensor;                          // tensor moved
  std::uint32_t bytes = 0;                  // bytes moved to each destination
  std::vector<std::uint16_t> destinations;  // receiving tiles, ascending, no repeats

  bool operator==(const PendingGroup&) const = default;
};

void render_debug(std::string& out, const PendingGroup& group);

// Coalesces transfers with equal source, tensor and bytes into one group, in
// order of each group's first transfer; destinations end up ascending without
// repeats.
std::vector<PendingGroup> group_exchange_transfers(std::span<const Transfer> transfers);

// True when the two groups share a tile in any role: equal sources, one's
// source among the other's destinations, or a common destination. The lists
// need not be sorted.
bool exchange_groups_conflict(std::uint16_t left_source,
                              std::span<const std::uint16_t> left_destinations,
                              std::uint16_t right_source,
                              std::span<const std::uint16_t> right_destinations);

// For every group, the ascending indices of the other groups it conflicts with.
std::vector<std::vector<std::size_t>> exchange_group_conflicts(
    std::span<const PendingGroup> groups);

struct ExchangeColoring {
  std::vector<std::size_t> colors;                // colour of each group, by group index
  std::vector<std::vector<std::size_t>> classes;  // class c: the groups of colour c, ascending
  bool operator==(const ExchangeColoring&) const = default;
};

void render_debug(std::string& out, const ExchangeColoring& coloring);

// Colours the groups so that no two neighbours share a colour. Repeatedly takes
// the uncoloured group with the greatest (saturation, degree), then the lower
// source tile, then the lower tensor, then the later group, and gives it the
// smallest colour no coloured neighbour holds. `conflicts` is the result of
// `exchange_group_conflicts` for the same groups.
[[nodiscard]] Result<ExchangeColoring> color_exchange_groups(
    std::span<const PendingGroup> groups, std::span<const std::vector<std::size_t>> conflicts);

}  // namespace vorn
