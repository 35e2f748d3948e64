// The planning toolkit's lookup of the homes a schedule already holds: a
// planner that names part of a caller's buffer (a view of a row shard) gives
// the view exactly the lifetime of the buffer it names.
//
// One pass over the schedule's allocations for any number of buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vorn/schedule/schedule.hpp"

namespace vorn::planning {

// A home's lifetime [from, until).
struct Lifetime {
  std::size_t from = 0;
  std::size_t until = 0;
};

// For each (tensor, tile), the lifetime of its first home on that tile in
// allocation order; nullopt for one the schedule does not hold.
std::vector<std::optional<Lifetime>> home_lifetimes(
    const Schedule& schedule, std::span<const std::pair<TensorId, std::uint16_t>> homes);

}  // namespace vorn::planning
