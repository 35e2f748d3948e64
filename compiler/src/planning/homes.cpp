/*
 * Builds a map keyed by (tensor number, tile) from the requests, fills each key from the first
 * matching home in one pass over the allocations, then answers the requests in their own order.
 */
#include "planning/homes.hpp"

#include <absl/container/flat_hash_map.h>

namespace vorn::planning {

std::vector<std::optional<Lifetime>> home_lifetimes(
    const Schedule& schedule, std::span<const std::pair<TensorId, std::uint16_t>> homes) {
  // Each distinct (tensor, tile) is looked up once; repeats share its entry.
  absl::flat_hash_map<std::pair<std::size_t, std::uint16_t>, std::optional<Lifetime>> found;
  for (const auto& [tensor, tile] : homes)
    found.try_emplace(std::pair{tensor.value, tile});
  for (const Allocation& a : schedule.allocations) {
    if (!a.kind.is_home())
      continue;
    const auto at = found.find(std::pair{a.tensor.value, a.tile});
    // The empty-entry test keeps the first home found; later homes of the same pair leave it
    // unchanged.
    if (at != found.end() && !at->second)
      at->second = Lifetime{a.live_from, a.live_until};
  }
  std::vector<std::optional<Lifetime>> out;
  out.reserve(homes.size());
  for (const auto& [tensor, tile] : homes)
    out.push_back(found.at(std::pair{tensor.value, tile}));
  return out;
}

}  // namespace vorn::planning
