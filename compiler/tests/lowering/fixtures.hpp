// Hand-made schedules for the lowering tests: allocations by kind, one
// exchange phase built from a transfer list, and random schedules that pass
// the schedule verifier.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "vorn/exchange/instruction.hpp"
#include "vorn/exchange/program.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn::lowering_test {

inline constexpr std::uint32_t HOME_ADDRESS = 0x62000;
inline constexpr std::uint32_t STAGING_ADDRESS = 0x52000;

inline Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address = HOME_ADDRESS,
                       std::uint32_t size = 64, std::size_t from = 0,
                       std::size_t until = LIVE_TO_END) {
  return Allocation{TensorId{tensor}, tile, address, size, from, until, AllocationKind::home()};
}

inline Allocation staging(std::size_t tensor, std::uint16_t tile, std::size_t phase,
                          std::uint32_t address = STAGING_ADDRESS, std::uint32_t size = 64,
                          std::optional<std::size_t> from = std::nullopt,
                          std::optional<std::size_t> until = std::nullopt) {
  return Allocation{TensorId{tensor},
                    tile,
                    address,
                    size,
                    from.value_or(phase),
                    until.value_or(phase + 1),
                    AllocationKind::exchange_staging(phase)};
}

inline Transfer transfer(std::size_t tensor, std::uint16_t from, std::uint16_t to,
                         std::uint32_t bytes = 64) {
  return Transfer{from, to, TensorId{tensor}, bytes};
}

inline KernelCommand command(std::uint16_t tile, std::size_t output,
                             std::vector<std::size_t> inputs, std::string operation = "add") {
  KernelCommand c;
  c.tile = tile;
  c.output = TensorId{output};
  for (std::size_t i : inputs)
    c.inputs.push_back(TensorId{i});
  c.specialization.operation = std::move(operation);
  return c;
}

inline const exchange::Topology& k720() {
  static const exchange::Topology topology = exchange::Topology::k720();
  return topology;
}

// Total advance of a row or program.
inline std::uint32_t cycles(std::span<const std::uint32_t> words) {
  return exchange::plan_event_cycles(words).value();
}

inline bool is_send(std::uint32_t word) {
  return exchange::instruction_class(word) == exchange::InstructionClass::Send;
}

// Word address the first send of a row reads from; UINT32_MAX without one.
inline std::uint32_t send_operand(std::span<const std::uint32_t> row) {
  for (std::uint32_t w : row) {
    if (is_send(w))
      return exchange::SEND_ADDRESS.decode(w);
  }
  return UINT32_MAX;
}

// Cycle at which the first send of a row starts.
inline std::uint32_t send_cycle(std::span<const std::uint32_t> row) {
  std::uint32_t at = 0;
  for (std::uint32_t w : row) {
    if (is_send(w))
      break;
    at += exchange::instruction_advance(w);
  }
  return at;
}

// `hops` + 1 distinct tiles below `tiles`: the path of a relayed tensor.
inline std::vector<std::uint16_t> random_chain(std::mt19937& rng, std::size_t hops,
                                               std::uint16_t tiles) {
  std::vector<std::uint16_t> chain;
  while (chain.size() < hops + 1) {
    const auto tile = static_cast<std::uint16_t>(rng() % tiles);
    if (std::ranges::find(chain, tile) == chain.end())
      chain.push_back(tile);
  }
  return chain;
}

// Hands out non-overlapping addresses per tile in two areas: homes from
// HOME_ADDRESS, staging buffers in the exchange window from STAGING_ADDRESS.
class TileCursor {
 public:
  std::uint32_t home(std::uint16_t tile, std::uint32_t bytes) {
    return take(homes_, tile, HOME_ADDRESS, bytes);
  }
  std::uint32_t window(std::uint16_t tile, std::uint32_t bytes) {
    return take(windows_, tile, STAGING_ADDRESS, bytes);
  }

 private:
  static std::uint32_t take(std::map<std::uint16_t, std::uint32_t>& cursors, std::uint16_t tile,
                            std::uint32_t base, std::uint32_t bytes) {
    auto [it, inserted] = cursors.try_emplace(tile, base);
    const std::uint32_t address = it->second;
    it->second += (bytes + 15) / 16 * 16;
    return address;
  }
  std::map<std::uint16_t, std::uint32_t> homes_;
  std::map<std::uint16_t, std::uint32_t> windows_;
};

// One exchange phase (index 0) of `transfers` on `tile_count` tiles: every
// source has a home of its tensor at 0x62000 onwards, every destination a
// staging buffer of the phase from 0x52000 onwards, live over [0, 1).
inline Schedule one_exchange(std::uint16_t tile_count, std::vector<Transfer> transfers) {
  Schedule s;
  s.tile_count = tile_count;
  TileCursor cursor;
  std::map<std::pair<std::size_t, std::uint16_t>, bool> homed;
  for (const Transfer& t : transfers) {
    if (!homed[{t.tensor.value, t.source_tile}]) {
      homed[{t.tensor.value, t.source_tile}] = true;
      s.allocations.push_back(
          home(t.tensor.value, t.source_tile, cursor.home(t.source_tile, t.bytes), t.bytes));
    }
    s.allocations.push_back(staging(t.tensor.value, t.destination_tile, 0,
                                    cursor.window(t.destination_tile, t.bytes), t.bytes));
  }
  s.phases.push_back(Phase::exchange(std::move(transfers)));
  return s;
}

// Up to 24 tensors, each sent from a tile among 0..95 to 1-4 other tiles, with
// word counts that cross the encoder's size boundaries.
inline Schedule random_fan_out(std::mt19937& rng) {
  static constexpr std::uint32_t WORDS[] = {1, 2, 15, 16, 17, 63, 64, 65, 127, 256};
  std::vector<Transfer> transfers;
  const std::size_t tensors = 1 + rng() % 24;
  for (std::size_t t = 0; t < tensors; ++t) {
    const auto source = static_cast<std::uint16_t>(rng() % 96);
    const std::uint32_t bytes = 4 * WORDS[rng() % std::size(WORDS)];
    std::vector<std::uint16_t> destinations;
    const std::size_t count = 1 + rng() % 4;
    while (destinations.size() < count) {
      const auto d = static_cast<std::uint16_t>(rng() % 96);
      if (d != source && std::ranges::find(destinations, d) == destinations.end())
        destinations.push_back(d);
    }
    for (std::uint16_t d : destinations)
      transfers.push_back(transfer(t, source, d, bytes));
  }
  std::ranges::shuffle(transfers, rng);
  return one_exchange(96, std::move(transfers));
}

// 12 single transfers of distinct tensors between tiles 0..15, 4 to 256 bytes.
inline Schedule random_singles(std::mt19937& rng) {
  std::vector<Transfer> transfers;
  for (std::size_t t = 0; t < 12; ++t) {
    const auto source = static_cast<std::uint16_t>(rng() % 16);
    auto destination = static_cast<std::uint16_t>(rng() % 15);
    if (destination >= source)
      ++destination;
    transfers.push_back(
        transfer(t, source, destination, static_cast<std::uint32_t>(4 * (1 + rng() % 64))));
  }
  return one_exchange(16, std::move(transfers));
}

}  // namespace vorn::lowering_test
