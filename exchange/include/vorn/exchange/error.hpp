// The exchange encoder's one error type and its transfer-size limit.
//
// Errors are plain values: a variant and its payload, nothing owned, equal when
// both are equal. `Schedule` carries one of a fixed set of static texts naming
// the encoding step that failed. Every plan constructor checks its word count
// with `validate_count` before anything else.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "vorn/support/debug.hpp"

namespace vorn::exchange {

// Largest number of 32-bit words one exchange group may move (16592 bytes). At
// this count the receivers' last XPIC delay fills its 12-bit field exactly.
inline constexpr std::uint32_t MAX_TRANSFER_WORDS = 4148;

struct ExchangeError {
  // A logical tile number outside the topology.
  struct Tile {
    std::uint16_t tile;
    bool operator==(const Tile&) const = default;
  };
  // A sender that is also one of its own receivers.
  struct DuplicateTile {
    bool operator==(const DuplicateTile&) const = default;
  };
  // A word count outside 1..=MAX_TRANSFER_WORDS.
  struct Count {
    std::uint32_t count;
    bool operator==(const Count&) const = default;
  };
  // An empty or repeated multicast receiver set.
  struct ReceiverSet {
    bool operator==(const ReceiverSet&) const = default;
  };
  // An encoding step that cannot be satisfied; `text` is a static string.
  struct Schedule {
    std::string_view text;
    bool operator==(const Schedule&) const = default;
  };
  // A tile byte address that the instruction fields cannot hold.
  struct Address {
    std::uint32_t address;
    bool operator==(const Address&) const = default;
  };
  // A host-exchange address or length that cannot be encoded.
  struct HostPacket {
    bool operator==(const HostPacket&) const = default;
  };

  using Value =
      std::variant<Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket>;
  Value value;

  // NOLINTBEGIN(google-explicit-constructor): each variant is an error.
  ExchangeError(Tile v) : value(v) {}
  ExchangeError(DuplicateTile v) : value(v) {}
  ExchangeError(Count v) : value(v) {}
  ExchangeError(ReceiverSet v) : value(v) {}
  ExchangeError(Schedule v) : value(v) {}
  ExchangeError(Address v) : value(v) {}
  ExchangeError(HostPacket v) : value(v) {}
  // NOLINTEND(google-explicit-constructor)

  static ExchangeError tile(std::uint16_t t) { return Tile{t}; }
  static ExchangeError duplicate_tile() { return DuplicateTile{}; }
  static ExchangeError count(std::uint32_t c) { return Count{c}; }
  static ExchangeError receiver_set() { return ReceiverSet{}; }
  static ExchangeError schedule(std::string_view text) { return Schedule{text}; }
  static ExchangeError address(std::uint32_t a) { return Address{a}; }
  static ExchangeError host_packet() { return HostPacket{}; }

  template <class V>
  const V* as() const {
    return std::get_if<V>(&value);
  }

  // The one-line message, such as "logical tile 1472 is out of range".
  std::string display() const;

  bool operator==(const ExchangeError&) const = default;
};

// Renders as the variant name with its payload in parentheses: `Tile(5)`.
void render_debug(std::string& out, const ExchangeError& error);
using vorn::PrintTo;

template <class T>
using ExchangeResult = std::expected<T, ExchangeError>;

// Succeeds when 1 <= count <= MAX_TRANSFER_WORDS, else fails with Count(count).
[[nodiscard]] ExchangeResult<void> validate_count(std::uint32_t count);

}  // namespace vorn::exchange
