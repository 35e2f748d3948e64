// What a tile held when it ran out of SRAM: the occupancy that
// `fail_with_diagnostics` prints below the library's message and draws with
// --report.
//
// The occupancy is measured on `MemoryFailure::placed` at the failing phase:
// bytes per tensor (aliases inside another live home not counted twice), the
// largest free gap of each named region, and what did not fit. Pure and
// deterministic; linear in the schedule's allocations plus a sort of the
// tile's live ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pictures.hpp"

namespace vornc {

struct RegionGap {
  std::string name;          // the named region
  std::uint32_t base = 0;    // the region's first byte
  std::uint32_t limit = 0;   // one past its last byte
  std::uint32_t gap = 0;     // the largest run of bytes nothing live holds
  std::uint32_t gap_at = 0;  // where that run starts
};

struct TensorBytes {
  std::uint64_t tensor = 0;
  std::uint64_t bytes = 0;      // bytes of its live allocations on the tile
  std::size_t allocations = 0;  // how many
  std::uint32_t lowest = 0;     // lowest address among them
};

struct Occupancy {
  std::uint16_t tile = 0;
  std::size_t phase = 0;
  std::uint64_t live_bytes = 0;
  std::vector<TensorBytes> tensors;  // most bytes first, then by tensor
  std::vector<RegionGap> regions;    // in address order
};

// The occupancy of the failure's tile at its phase; needs `failure.tile`.
Occupancy occupancy_of(const MemoryFailure& failure);

// The lines printed below the library's message, without the "vornc: "
// prefix; at most `tensor_lines` tensors are listed one per line.
std::vector<std::string> occupancy_lines(const Occupancy& occupancy, const MemoryFailure& failure,
                                         std::size_t tensor_lines);

}  // namespace vornc
