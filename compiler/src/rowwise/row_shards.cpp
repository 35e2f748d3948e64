/*
 * Renders row-shard placements for debugging, and adapts the lifetime edits to shard lists by
 * reducing each list to its tensor ids and forwarding to the tensor-list overloads.
 */
#include "vorn/rowwise/row_shards.hpp"

#include "vorn/support/debug.hpp"

namespace vorn {

void render_debug(std::string& out, const RowShardPlacement& shard) {
  DebugRecord(out, "RowShardPlacement")
      .field("tile", shard.tile)
      .field("row_start", shard.row_start)
      .field("rows", shard.rows)
      .field("columns", shard.columns)
      .field("tensor", shard.tensor)
      .field("address", shard.address);
}

// Keeps the shards' order and any repeated tensors.
std::vector<TensorId> shard_tensors(std::span<const RowShardPlacement> shards) {
  std::vector<TensorId> out;
  out.reserve(shards.size());
  for (const RowShardPlacement& shard : shards)
    out.push_back(shard.tensor);
  return out;
}

Result<void> end_tensor_lifetimes(Schedule& schedule, std::span<const RowShardPlacement> shards) {
  return end_tensor_lifetimes(schedule, shard_tensors(shards));
}

Result<void> make_tensors_resident(Schedule& schedule, std::span<const RowShardPlacement> shards) {
  return make_tensors_resident(schedule, shard_tensors(shards));
}

}  // namespace vorn
