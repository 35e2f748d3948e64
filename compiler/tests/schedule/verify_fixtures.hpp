// Shared by the verifier's tests: allocations and commands in a line each,
// and a small schedule the verifier accepts for them to break.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "vorn/schedule/schedule.hpp"

namespace vorn::verify_fixtures {

inline Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                       std::uint32_t size, std::size_t from = 0, std::size_t until = LIVE_TO_END) {
  return Allocation{TensorId{tensor}, tile, address, size, from, until, AllocationKind::home()};
}

inline Allocation staging(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                          std::uint32_t size, std::size_t phase) {
  return Allocation{TensorId{tensor},
                    tile,
                    address,
                    size,
                    phase,
                    phase + 1,
                    AllocationKind::exchange_staging(phase)};
}

inline KernelCommand command(std::uint16_t tile, std::size_t output, SmallList<TensorId> inputs) {
  KernelCommand c;
  c.tile = tile;
  c.output = TensorId{output};
  c.inputs = std::move(inputs);
  c.specialization.operation = "add";
  return c;
}

// Phase 0 moves tensor 0 from tile 0 to tile 1; phase 1 adds it on tile 1.
//   tile 0: t0 home 0x58000 [0, end)
//   tile 1: t0 staging 0x50000 [0, 1); t1 home 0x58000 [1, end)
inline Schedule sound() {
  Schedule s;
  s.tile_count = 2;
  s.phases.push_back(Phase::exchange({Transfer{0, 1, TensorId{0}, 64}}));
  s.phases.push_back(Phase::compute(OpId{0}, {command(1, 1, {TensorId{0}, TensorId{0}})}));
  s.allocations = {home(0, 0, 0x58000, 64), staging(0, 1, 0x50000, 64, 0),
                   home(1, 1, 0x58000, 64, 1)};
  return s;
}

}  // namespace vorn::verify_fixtures
