/*
 * Checks one epoch's transfers and returns a graph error at the first bad one. Each transfer must
 * join two distinct tiles and move at least one byte, and no two may deliver the same tensor to
 * one tile.
 */
#include "vorn/schedule/transfers.hpp"

#include <absl/container/flat_hash_set.h>

#include "vorn/schedule/allocation_index.hpp"

namespace vorn {

Result<void> validate_transfers(std::span<const Transfer> transfers) {
  absl::flat_hash_set<TensorTile, TensorTileHash> seen;
  seen.reserve(transfers.size());
  for (const Transfer& t : transfers) {
    if (t.source_tile == t.destination_tile || t.bytes == 0) {
      return graph_error("invalid exchange transfer");
    }
    // The key ignores the source tile and byte count, so two different senders writing one tensor
    // to one tile still fail.
    if (!seen.insert(TensorTile{t.tensor, t.destination_tile}).second) {
      return graph_error("multiple sends target one tensor region in an epoch");
    }
  }
  return {};
}

}  // namespace vorn
