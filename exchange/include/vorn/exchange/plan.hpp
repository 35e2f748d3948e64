// Point-to-point and multicast plans: the fabric timing model on physical tile
// identifiers, the rows the two constructors (on `Topology`) return, and the
// operations that finish a row by writing in a source tile or an SRAM address.
//
// The sender transmits and every receiver captures on one cycle count measured
// from the start of the exchange; the timing functions are pure arithmetic on
// the fields of physical identifiers. A patch either succeeds or leaves its row
// exactly as it was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/exchange/error.hpp"
#include "vorn/exchange/instruction.hpp"

namespace vorn::exchange {

// One exchange from a sender to a single receiver.
struct Plan {
  ExchangeRow sender{};    // the sender's row
  ExchangeRow receiver{};  // word 0: patch index; words 1-8: the receiver's row

  bool operator==(const Plan&) const = default;
};

void render_debug(std::string& out, const Plan& plan);

// One exchange from a sender to one or more receivers.
struct MulticastPlan {
  ExchangeRow sender{};                // the sender's row
  std::vector<ExchangeRow> receivers;  // one row per receiver, in the order given

  bool operator==(const MulticastPlan&) const = default;
};

void render_debug(std::string& out, const MulticastPlan& plan);

// Signed route offset from physical tile `source` to `destination`.
std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination);

// 1 when the route displacement is at least 1, else 2.
std::uint32_t direction(std::uint32_t source, std::uint32_t destination);

// Cycles from a send at `source` to its arrival at `destination`'s mux; may be
// negative.
std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);

// Turns a point-to-point receiver field (patch index, then the row) into the
// executable row with `source_physical` in the source field of the XPIC delay
// the index names. Fails with Schedule "point receiver patch index" when the
// index does not name an XPIC delay of the row or the source exceeds 13 bits.
[[nodiscard]] ExchangeResult<ExchangeRow> finalize_point_receiver(const ExchangeRow& row,
                                                                  std::uint16_t source_physical);

// Writes the word address of `byte_address` into the row's first send. Fails
// with Address(byte_address) for an unaligned address, one beyond the 18-bit
// operand, or a row without a send.
[[nodiscard]] ExchangeResult<void> patch_sender_address(ExchangeRow& row,
                                                        std::uint32_t byte_address);

// Writes the receive-window offset of `byte_address` into the row's first PIC
// delay and sets its reception bits. Fails with Address(byte_address) for an
// address outside [0x50000, 0x58000), an unaligned one, or a row without a PIC
// delay.
[[nodiscard]] ExchangeResult<void> patch_receiver_address(ExchangeRow& row,
                                                          std::uint32_t byte_address);

}  // namespace vorn::exchange
