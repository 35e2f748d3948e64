// Residual add of one row-sharded FP16 matrix into another, in place.
//
// Each destination shard is paired with the first source shard covering the
// same rows. A source on another tile is staged into the destination tile's
// exchange window in one exchange phase; then one "add_f16" command per
// destination shard adds the source into the destination buffer (pairs of
// FP16 values split over the six workers). Always two phases: the exchange
// (empty when every source is local) and the compute phase. The sum lives in
// the destination buffers, so the result is a copy of `destination` and no
// allocation is made for it.
//
// Staged sources of one tile get consecutive 32-byte-aligned offsets from the
// bottom of its window, so two destinations on one tile never read each
// other's source; a source needed twice on one tile is sent once.
//
// Failures (`CompileError`, exact messages): Graph "row-sharded add requires
// matching non-empty inputs"; Graph "row-sharded add shard on tile {tile}
// beyond {n} tiles"; Graph "row-sharded add source is missing"; Graph
// "row-sharded add inputs have incompatible columns" (different or odd);
// Graph "row-sharded add shard is empty" (no rows or no columns);
// Memory "row-sharded add shard size overflow" (past 32 bits); Memory
// "row-sharded add shard on tile {tile} at 0x{address} overlaps the exchange
// window" (a staged source would land on it) or "… extends past the tile's
// memory", the destination shard before its source; Graph
// "row-sharded add source exceeds the exchange window" (one remote source
// above 32,768 bytes); Memory "row-sharded add staging exhausts tile {tile}
// exchange window" (the remote sources of one tile together). A failed call
// leaves the schedule unchanged.
//
// Sources staged here are whole shards: a remote shard above the exchange
// transfer limit (4,148 words, 16,592 bytes) is accepted but the lowering
// refuses its transfer.
//
// Cost: sorting the source shards once; each destination is one lookup.
#pragma once

#include <span>
#include <vector>

#include "vorn/common/error.hpp"
#include "vorn/rowwise/row_shards.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

// A copy of `destination`: the sum lives in the destination buffers.
[[nodiscard]] Result<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination,
    std::span<const RowShardPlacement> source);

}  // namespace vorn
