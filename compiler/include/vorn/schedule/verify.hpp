// Checks any schedule against the invariants of the schedule model and reports
// every violation, not just the first:
//   - two allocations of one tile whose lifetimes overlap share no byte, unless
//     one lies wholly inside the other (an alias naming part of its bytes);
//   - every transfer of exchange phase p has a staging allocation of phase p for
//     its tensor on its destination live over [p, p + 1), and its source holds
//     the tensor at p (a home or a staging buffer live at p);
//   - every tile named by a layout, transfer, command or allocation is below
//     tile_count; every address plus size fits in 32 bits;
//   - every command's inputs and output have an address on its tile.
// The overlap check sweeps each tile's allocations by lifetime, so its cost
// follows the data live at once, not the square of the allocation count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/schedule/schedule.hpp"

namespace vorn {

enum class ViolationKind : std::uint8_t {
  OverlappingAllocations,  // two live allocations share bytes without nesting
  MissingStaging,          // a transfer without its staging buffer
  MissingSource,           // a transfer whose source does not hold the tensor
  TileOutOfRange,          // a tile not below tile_count
  AddressOverflow,         // address + size beyond 32 bits
  MissingAddress,          // a command reads or writes a tensor with no allocation
};

void render_debug(std::string& out, ViolationKind kind);

struct ScheduleViolation {
  ViolationKind kind;   // which invariant is broken
  std::string message;  // readable diagnostic naming tensor, tile, phase and addresses

  bool operator==(const ScheduleViolation&) const = default;
};

void render_debug(std::string& out, const ScheduleViolation& violation);

// Every violation of `schedule`, in a deterministic order (by check, then by
// position in the schedule); empty when the schedule is sound.
std::vector<ScheduleViolation> verify_schedule(const Schedule& schedule);

}  // namespace vorn
