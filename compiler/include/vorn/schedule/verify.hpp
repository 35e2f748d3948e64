// Checks any schedule against the invariants of the schedule model and reports
// every violation, not just the first:
//   - two allocations of one tile whose lifetimes overlap share no byte, unless
//     the options admit one as an alias of the other (by default any
//     allocation lying wholly inside another; strictly, none);
//   - every transfer joins two different tiles, moves at least one byte, and
//     no two transfers of a phase send one tensor to one tile;
//   - every transfer of exchange phase p has a staging allocation of phase p for
//     its tensor on its destination live over [p, p + 1), and its source holds
//     the tensor at p (a home or a staging buffer live at p);
//   - every tile named by a layout, transfer, command or allocation is below
//     tile_count; every address plus size fits in 32 bits;
//   - every command's inputs have an address on its tile (a staging buffer
//     written before the phase and still live, else a home) and its output a
//     home there: the lowering writes outputs to their homes only.
// The overlap check sweeps each tile's allocations by lifetime, keeping the
// live ones in address order, and compares each allocation only with live
// ones that start less than the tile's largest allocation below it: its cost
// follows the allocations that could meet, not the square of the allocation
// count or everything resident on the tile.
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
  MissingAddress,          // a command reads a tensor with no address or writes one without a home
  InvalidTransfer,         // a transfer to its own source tile, of no bytes, or past one exchange
  DuplicateTransfer,       // one tensor sent twice to one tile in one phase
};

void render_debug(std::string& out, ViolationKind kind);

struct ScheduleViolation {
  ViolationKind kind;   // which invariant is broken
  std::string message;  // readable diagnostic naming tensor, tile, phase and addresses

  bool operator==(const ScheduleViolation&) const = default;
};

void render_debug(std::string& out, const ScheduleViolation& violation);

// Which live allocations of one tile may share bytes: an alias names part of
// the bytes of the allocation it lies wholly inside.
enum class Aliasing : std::uint8_t {
  // Any allocation wholly inside another: every producer's aliases. Two
  // aliases of one allocation, live inside its lifetime, may also share
  // bytes with each other (overlapping views of one buffer).
  Nested,
  Forbidden,  // none, nested or not: compiled schedules have no aliases
  // Only a home of a tensor numbered `first_alias` or above, inside an
  // allocation of a tensor numbered below it: producers that number their
  // aliases after everything else (the GEMM planner's evacuation chunks).
  NumberedFrom,
};

void render_debug(std::string& out, Aliasing aliasing);

struct VerifyOptions {
  Aliasing aliasing = Aliasing::Nested;  // which overlaps are aliases
  TensorId first_alias;                  // the first alias tensor, for NumberedFrom only

  // For compiled schedules: no two live allocations of a tile share a byte.
  static VerifyOptions strict() { return VerifyOptions{Aliasing::Forbidden, TensorId{}}; }
  // Aliases are the homes of tensors numbered `first` and above.
  static VerifyOptions aliases_from(TensorId first) {
    return VerifyOptions{Aliasing::NumberedFrom, first};
  }

  bool operator==(const VerifyOptions&) const = default;
};

void render_debug(std::string& out, const VerifyOptions& options);

// Every violation of `schedule`, in a deterministic order (by check, then by
// position in the schedule); empty when the schedule is sound. The overlap
// check admits the aliases `options` names.
std::vector<ScheduleViolation> verify_schedule(const Schedule& schedule,
                                               const VerifyOptions& options = {});

}  // namespace vorn
