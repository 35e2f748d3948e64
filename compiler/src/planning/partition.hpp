// The planning toolkit's one balanced cut of rows into parts: the first
// total mod parts parts get one row more. GEMM row blocks, attention query
// and key blocks, and the row shards that feed them are all cut this way, so
// blocks of one operator line up with another's. Pure and constant time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

namespace vorn::planning {

// Part `index` of `total` rows cut into `parts` (> 0) balanced parts, as
// (first row, rows).
constexpr std::pair<std::uint32_t, std::uint32_t> balanced_part(std::uint32_t total,
                                                                std::uint32_t parts,
                                                                std::uint32_t index) {
  const std::uint32_t base = total / parts;
  const std::uint32_t larger = total % parts;
  const std::uint32_t rows = base + (index < larger ? 1 : 0);
  const std::uint32_t start = index * base + std::min(index, larger);
  return {start, rows};
}

}  // namespace vorn::planning
