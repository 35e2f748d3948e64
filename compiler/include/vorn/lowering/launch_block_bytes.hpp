// What the packed launches of lowered programs hold in memory, for
// benchmarks and memory reports.
//
// A compute step names its launch in a block that every step of its compute
// phase shares (see tile_programs.hpp). The figure below is the block's own:
// its launch records, the flat lists of tensors, addresses and arguments, and
// one handle per kernel variant and per annotation map. The variants and
// annotation maps those handles share are not counted, as they are shared
// with the schedule and between blocks. Constant time.
#pragma once

#include <cstddef>

#include "vorn/lowering/tile_programs.hpp"

namespace vorn {

// The bytes the block of `step` holds, counted as above.
[[nodiscard]] std::size_t launch_block_bytes(const LoweredTileStep::Compute& step);

}  // namespace vorn
