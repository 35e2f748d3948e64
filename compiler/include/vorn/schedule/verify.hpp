// Checks any schedule against the invariants of the schedule model and
// reports every violation, not just the first. With the default options every
// schedule it accepts lowers on the k720: it checks everything the lowering
// refuses for reasons of the schedule itself.
//   - two allocations of one tile whose lifetimes overlap share no byte, unless
//     the options admit one as an alias of the other (by default a home lying
//     wholly inside another home: a view of one buffer, never a staging
//     buffer over live data; strictly, none);
//   - the schedule has no more tiles than the machine (the k720's 1,472 by
//     default), every tile named by a layout, transfer, command or allocation
//     is below tile_count, and every allocation ends within 32 bits and within
//     the tile's memory (0xE8000 by default);
//   - every transfer joins two different tiles, moves whole words (at least
//     one, at most one exchange's 4148), and no two transfers of a phase send
//     one tensor to one tile;
//   - every transfer of exchange phase p writes the staging buffer the
//     lowering picks (the first of phase p for its tensor on its destination):
//     live over [p, p + 1), large enough, word-aligned and inside the exchange
//     window [0x50000, 0x58000);
//   - its source holds the tensor when the phase starts (a home, or a staging
//     buffer written by an earlier phase and live at p) in a word-aligned copy
//     large enough that a send can address, or receives it from another
//     transfer of the phase (a relay);
//   - the lowering can order the phase's relays and time its slots: a phase
//     that relays, or whose bound on its length (slots × (largest transfer +
//     a row's framing)) passes the 2^19 cycles one delay word reaches, is
//     lowered on the k720 to find out;
//   - every command's inputs have an address on its tile (a staging buffer
//     written before the phase and still live, else a home) and its output a
//     home there: the lowering writes outputs to their homes only.
// The overlap check sweeps each tile's allocations by lifetime, keeping the
// live ones in address order, and compares each allocation only with live
// ones that start less than the tile's largest allocation below it: its cost
// follows the allocations that could meet, not the square of the allocation
// count or everything resident on the tile. The transfer checks cost two hash
// lookups and two index lookups per transfer; a phase lowered to check its
// order or length costs what its lowering does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/common/machine.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

enum class ViolationKind : std::uint8_t {
  OverlappingAllocations,  // two live allocations share bytes without nesting
  MissingStaging,          // a transfer without its staging buffer
  MissingSource,           // a transfer whose source does not hold the tensor
  TileOutOfRange,          // a tile not below tile_count
  AddressOverflow,         // address + size beyond 32 bits
  MissingAddress,          // a command reads a tensor with no address or writes one without a home
  InvalidTransfer,         // a transfer to its own tile, not of whole words, or past one exchange
  DuplicateTransfer,       // one tensor sent twice to one tile in one phase
  BeyondTileMemory,        // an allocation ending past the tile's memory
  TooManyTiles,            // more tiles than the machine has
  UnencodableAddress,      // a staging buffer outside the exchange window, a copy no send reaches
  UnencodableExchange,     // an exchange phase whose relays or length the lowering refuses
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
  // A home wholly inside another home: every producer's views of one buffer
  // (the head panels of a row shard, say). Two such views of one home, live
  // inside its lifetime, may also share bytes with each other. A staging
  // buffer is never a view: it holds another copy, which would overwrite
  // the live buffer beneath it.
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
  // The machine the schedule must fit: its tiles, and the end of each tile's
  // memory. The exchange checks (window, send addresses, phase length) are
  // the k720's whatever these say.
  std::uint16_t machine_tiles = exchange::K720_TILE_COUNT;
  std::uint32_t tile_memory = VORN21_ORDINARY_HIGH_MEMORY_LIMIT;

  // For compiled schedules: no two live allocations of a tile share a byte.
  static VerifyOptions strict() {
    VerifyOptions options;
    options.aliasing = Aliasing::Forbidden;
    return options;
  }
  // Aliases are the homes of tensors numbered `first` and above.
  static VerifyOptions aliases_from(TensorId first) {
    VerifyOptions options;
    options.aliasing = Aliasing::NumberedFrom;
    options.first_alias = first;
    return options;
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
