#include "vorn/exchange/topology.hpp"

#include <limits>

namespace vorn::exchange {

ExchangeResult<Topology> Topology::create(std::vector<std::uint16_t> logical_to_physical) {
  if (logical_to_physical.empty()) {
    return std::unexpected(ExchangeError::tile(0));
  }
  // One bit per possible identifier: linear in the table, no ordering involved.
  std::vector<bool> seen(std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1, false);
  for (std::uint16_t physical : logical_to_physical) {
    if (seen[physical]) {
      return std::unexpected(ExchangeError::duplicate_tile());
    }
    seen[physical] = true;
  }
  return Topology{std::move(logical_to_physical)};
}

Topology Topology::k720() {
  Topology topology;
  topology.logical_to_physical.reserve(K720_TILE_COUNT);
  for (std::uint16_t logical = 0; logical < K720_TILE_COUNT; ++logical) {
    topology.logical_to_physical.push_back(k720_logical_to_physical(logical));
  }
  return topology;
}

ExchangeResult<std::uint16_t> Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical.size()) {
    return std::unexpected(ExchangeError::tile(logical));
  }
  return logical_to_physical[logical];
}

void render_debug(std::string& out, const Topology& topology) {
  DebugRecord(out, "Topology").field("logical_to_physical", topology.logical_to_physical);
}

std::uint16_t k720_logical_to_physical(std::uint16_t logical) {
  // Tiles come in pairs, one pair per row of a block; blocks snake up and down
  // the 23 rows, so odd blocks count their rows downwards.
  const std::uint32_t pair = logical / 2u;
  const std::uint32_t lane = logical % 2u;
  const std::uint32_t block = pair / 23u;
  std::uint32_t row = pair % 23u;
  if (block % 2u == 1) {
    row = 22u - row;
  }
  const std::uint32_t column = (block / 2u) * 4u + block % 2u;
  return static_cast<std::uint16_t>(row * 64u + column + lane * 2u);
}

}  // namespace vorn::exchange
