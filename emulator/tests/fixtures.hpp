// Hand-made schedules and memory contents for the emulator tests: homes and
// staging buffers, one exchange phase from a transfer list, random bytes.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "vorn/emulator/tile_memory.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/schedule/schedule.hpp"
#include "vorn/support/debug.hpp"

namespace vorn::emulator::test {

inline constexpr std::uint32_t HOME_BASE = 0x62000;

inline const exchange::Topology& k720() {
  static const exchange::Topology topology = exchange::Topology::k720();
  return topology;
}

// The schedule's programs for the k720; none, and a failed expectation, when
// it does not lower.
inline std::vector<LoweredTileProgram> lower(const Schedule& schedule) {
  auto programs = lower_tile_programs(schedule, k720());
  EXPECT_TRUE(programs.has_value()) << debug_string(programs.error());
  return programs.value_or(std::vector<LoweredTileProgram>{});
}

inline Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                       std::uint32_t size, std::size_t from = 0, std::size_t until = LIVE_TO_END) {
  return Allocation{TensorId{tensor}, tile, address, size, from, until, AllocationKind::home()};
}

inline Allocation staging(std::size_t tensor, std::uint16_t tile, std::size_t phase,
                          std::uint32_t address, std::uint32_t size) {
  return Allocation{TensorId{tensor},
                    tile,
                    address,
                    size,
                    phase,
                    phase + 1,
                    AllocationKind::exchange_staging(phase)};
}

inline Transfer transfer(std::size_t tensor, std::uint16_t from, std::uint16_t to,
                         std::uint32_t bytes) {
  return Transfer{from, to, TensorId{tensor}, bytes};
}

// One exchange phase (index 0) of `transfers`: each source has a home of its
// tensor from HOME_BASE onwards, each destination a staging buffer from the
// exchange window's base onwards, both packed per tile.
inline Schedule one_exchange(std::uint16_t tile_count, std::vector<Transfer> transfers) {
  Schedule s;
  s.tile_count = tile_count;
  std::map<std::uint16_t, std::uint32_t> home_cursor;
  std::map<std::uint16_t, std::uint32_t> window_cursor;
  std::map<std::pair<std::size_t, std::uint16_t>, bool> homed;
  for (const Transfer& t : transfers) {
    if (!homed[{t.tensor.value, t.source_tile}]) {
      homed[{t.tensor.value, t.source_tile}] = true;
      auto [at, inserted] = home_cursor.try_emplace(t.source_tile, HOME_BASE);
      s.allocations.push_back(home(t.tensor.value, t.source_tile, at->second, t.bytes));
      at->second += t.bytes;
    }
    auto [at, inserted] =
        window_cursor.try_emplace(t.destination_tile, VORN21_EXCHANGE_WINDOW_BASE);
    s.allocations.push_back(staging(t.tensor.value, t.destination_tile, 0, at->second, t.bytes));
    at->second += t.bytes;
  }
  s.phases.push_back(Phase::exchange(std::move(transfers)));
  return s;
}

inline std::vector<std::uint8_t> random_bytes(std::mt19937_64& random, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (auto& b : bytes) {
    b = static_cast<std::uint8_t>(random());
  }
  return bytes;
}

// Writes random bytes into every home allocation of `schedule`; returns them
// by (tensor, tile).
inline std::map<std::pair<std::size_t, std::uint16_t>, std::vector<std::uint8_t>> fill_homes(
    Machine& machine, const Schedule& schedule, std::mt19937_64& random) {
  std::map<std::pair<std::size_t, std::uint16_t>, std::vector<std::uint8_t>> contents;
  for (const Allocation& a : schedule.allocations) {
    if (a.kind.is_home()) {
      auto bytes = random_bytes(random, a.size);
      (void)machine.write(a.tile, a.address, bytes);
      contents[{a.tensor.value, a.tile}] = std::move(bytes);
    }
  }
  return contents;
}

inline std::vector<std::uint8_t> read_bytes(const Machine& machine, std::uint16_t tile,
                                            std::uint32_t address, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  (void)machine.read(tile, address, bytes);
  return bytes;
}

}  // namespace vorn::emulator::test
