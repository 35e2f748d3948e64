// The board's tile numbering: logical tile numbers, used everywhere above the
// encoder, map onto the physical identifiers that the fabric's timing reads.
//
// A `Topology` is an immutable table built once and shared by readers; only the
// encoder looks physical identifiers up. Plans are built on a topology because
// every plan starts by resolving its logical tiles through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vorn/exchange/error.hpp"
#include "vorn/exchange/plan.hpp"

namespace vorn::exchange {

// Number of tiles on the k720 board.
inline constexpr std::uint16_t K720_TILE_COUNT = 1472;

struct Topology {
  // Entry i is the physical identifier of logical tile i; all distinct.
  std::vector<std::uint16_t> logical_to_physical;

  // A topology over an explicit table, stored unchanged. An empty table fails
  // with Tile(0) (there is no tile 0); a physical identifier that occurs twice
  // fails with DuplicateTile.
  [[nodiscard]] static ExchangeResult<Topology> create(
      std::vector<std::uint16_t> logical_to_physical);

  // The 1472-tile k720 board.
  static Topology k720();

  // The physical identifier of `logical`, or Tile(logical) beyond the table.
  [[nodiscard]] ExchangeResult<std::uint16_t> physical(std::uint16_t logical) const;

  // Number of logical tiles.
  std::size_t tile_count() const { return logical_to_physical.size(); }

  // `count` words from one tile to another: the sender's row and the receiver's
  // field, whose XPIC source is filled in by `finalize_point_receiver`. Fails
  // rather than wrap a field: "sender delay" when the route's timing is out of
  // the sender's reach, "receiver phase" when the receiver's row is beyond the
  // PIC delay's reach.
  [[nodiscard]] ExchangeResult<Plan> point_to_point(std::uint16_t sender_logical,
                                                    std::uint16_t receiver_logical,
                                                    std::uint32_t count) const;

  // `count` words from one tile to every receiver, transmission starting
  // `schedule_offset` cycles after the earliest cycle at which every receiver
  // can capture it. Besides the start and receive cycle limits, fails with
  // "multicast source tile" for a sender identifier wider than the XPIC source
  // field and "receiver phase" as `point_to_point` does.
  [[nodiscard]] ExchangeResult<MulticastPlan> multicast(
      std::uint16_t sender_logical, const std::vector<std::uint16_t>& receiver_logical,
      std::uint32_t count, std::uint32_t schedule_offset) const;

  bool operator==(const Topology&) const = default;
};

void render_debug(std::string& out, const Topology& topology);

// Physical identifier of k720 logical tile `logical`. Defined for 0..=1471;
// beyond that the result names no tile of the board, so callers go through
// `Topology::k720().physical`, which checks.
std::uint16_t k720_logical_to_physical(std::uint16_t logical);

}  // namespace vorn::exchange
