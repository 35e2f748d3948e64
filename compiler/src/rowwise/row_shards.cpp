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

}  // namespace vorn
