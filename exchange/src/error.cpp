/*
 * Turns each exchange error into a user-facing message (`display`) or a debug form naming its
 * alternative (`render_debug`), and checks transfer counts. Each operation visits the error's
 * variant with one lambda per alternative, so a new alternative has to be handled in both visits
 * before they compile.
 */
#include "vorn/exchange/error.hpp"

#include <fmt/format.h>

#include "vorn/support/overloaded.hpp"

namespace vorn::exchange {

std::string ExchangeError::display() const {
  // The lambdas ignore the payload of alternatives whose message is fixed text.
  return std::visit(
      Overloaded{
          [](const Tile& e) { return fmt::format("logical tile {} is out of range", e.tile); },
          [](const DuplicateTile&) { return std::string("exchange endpoints must be distinct"); },
          [](const Count& e) {
            return fmt::format("exchange count {} is outside 1..={}", e.count, MAX_TRANSFER_WORDS);
          },
          [](const ReceiverSet&) { return std::string("invalid multicast receiver set"); },
          [](const Schedule& e) {
            return fmt::format("exchange schedule is not encodable: {}", e.text);
          },
          [](const Address& e) {
            // The address is printed in unpadded hex, so 0x50000 reads "tile address 0x50000 is
            // not encodable".
            return fmt::format("tile address 0x{:x} is not encodable", e.address);
          },
          [](const HostPacket&) {
            return std::string("host exchange address or length is not encodable");
          },
      },
      value);
}

void render_debug(std::string& out, const ExchangeError& error) {
  // Alternatives with a payload print as a tuple of their name and value; the others print just
  // the name.
  std::visit(
      Overloaded{
          [&](const ExchangeError::Tile& e) { render_debug_tuple(out, "Tile", e.tile); },
          [&](const ExchangeError::DuplicateTile&) { out += "DuplicateTile"; },
          [&](const ExchangeError::Count& e) { render_debug_tuple(out, "Count", e.count); },
          [&](const ExchangeError::ReceiverSet&) { out += "ReceiverSet"; },
          [&](const ExchangeError::Schedule& e) { render_debug_tuple(out, "Schedule", e.text); },
          [&](const ExchangeError::Address& e) { render_debug_tuple(out, "Address", e.address); },
          [&](const ExchangeError::HostPacket&) { out += "HostPacket"; },
      },
      error.value);
}

ExchangeResult<void> validate_count(std::uint32_t count) {
  // Both ends are inclusive: count 1 and count MAX_TRANSFER_WORDS pass, while 0 and
  // MAX_TRANSFER_WORDS + 1 fail with Count.
  if (count == 0 || count > MAX_TRANSFER_WORDS) {
    return std::unexpected(ExchangeError::count(count));
  }
  return {};
}

}  // namespace vorn::exchange
