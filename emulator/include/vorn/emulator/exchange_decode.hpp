// Decoding and running one exchange epoch from the tiles' own programs.
//
// Nothing but the instruction words is read. Each program is walked on its
// timeline (the sum of the advances before a word is the cycle it starts
// at): a send word, with the continuation that may follow it, is a
// transmission of its word count from its word operand × 4; an XPIC delay
// whose source field is not the continuation value 1600 opens a receive role
// that runs to the first plain delay after it and holds one PIC delay, whose
// window word gives the receive address 0x50000 + 4 × word. A role pairs with
// the transmission of the tile it names that reaches this tile's mux one
// cycle before the role's XPIC ends: the send starts at that cycle minus
// `time_to_mux`. The role's length is 57 + 2 × the receiver's fabric row + the
// words it captures, and that count must equal the words sent; the send's
// direction (or 3, both ways) must be the route's. Every tile with a role
// leaves the exchange together: its program ends on the cycle the epoch's last
// role (send or receive) ends. Every field is decoded through the instruction
// set (vorn/exchange/instruction_set.hpp), and a word that sets a bit its class
// always leaves 0 (the PIC and XPIC flags, PIC value bits 13, 15 and 17, bit 20
// of a send continuation) is rejected. Any other shape, an unpaired role, a
// transmission nobody captures, a tile leaving before or after the others, or a
// receive that would leave the exchange window is an error naming tile, phase
// and epoch.
//
// Running an epoch copies each transmission's bytes in the order of the send
// cycles (then sender tile), so data a tile receives in one slot of the
// phase is what it forwards in a later one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vorn/emulator/error.hpp"
#include "vorn/emulator/tile_memory.hpp"
#include "vorn/exchange/topology.hpp"

namespace vorn::emulator {

// One tile's exchange program for one epoch.
struct TileExchangeProgram {
  std::uint16_t tile = 0;            // logical tile running it
  std::vector<std::uint32_t> words;  // entry word .. return word, or the idle row

  bool operator==(const TileExchangeProgram&) const = default;
};

void render_debug(std::string& out, const TileExchangeProgram& program);

// Where one receiver's copy of a transmission lands.
struct DecodedReception {
  std::uint16_t tile = 0;     // logical receiver
  std::uint32_t address = 0;  // byte address from the PIC window word

  bool operator==(const DecodedReception&) const = default;
};

void render_debug(std::string& out, const DecodedReception& reception);

// One send and every receive role that captures it.
struct DecodedTransmission {
  std::uint16_t source_tile = 0;             // logical sender
  std::uint64_t send_cycle = 0;              // cycle the send word starts at
  std::uint32_t source_address = 0;          // byte address: the send's word operand × 4
  std::uint32_t words = 0;                   // words sent, the continuation included
  std::vector<DecodedReception> receptions;  // in ascending tile order

  bool operator==(const DecodedTransmission&) const = default;
};

void render_debug(std::string& out, const DecodedTransmission& transmission);

// The transmissions of one epoch in running order (send cycle, then sender
// tile). Fails with an Exchange error "tile {t} phase {phase} epoch {epoch}
// exchange: …" for a malformed program or an unpaired role, and with a
// Program error for a tile beyond the topology.
[[nodiscard]] EmulationResult<std::vector<DecodedTransmission>> decode_exchange_epoch(
    std::size_t phase, std::size_t epoch, std::span<const TileExchangeProgram> programs,
    const exchange::Topology& topology);

// Decodes the epoch and copies every transmission's bytes on `machine`;
// returns the transmissions it ran. A program for a tile beyond the machine is
// a Program error, checked before anything runs. A read outside the
// sender's SRAM or a receive outside the exchange window fails with a Memory
// error naming tile, phase and epoch; transmissions before it have run.
[[nodiscard]] EmulationResult<std::vector<DecodedTransmission>> run_exchange_epoch(
    Machine& machine, std::size_t phase, std::size_t epoch,
    std::span<const TileExchangeProgram> programs, const exchange::Topology& topology);

}  // namespace vorn::emulator
