/*
 * Maps the three VORN21 SRAM regions to address arenas and builds a policy with one ordered arena
 * list for resident data and one for transient data. MemoryPolicy::vorn21 checks the bounds and
 * requires each order to be non-empty with no repeated region. It then turns each order into
 * arenas through Vorn21MemoryRegion::arena and finally runs validate.
 */
#include "vorn/memory/policy.hpp"

#include <algorithm>
#include <utility>

#include "vorn/support/overloaded.hpp"

namespace vorn {

// Only OrdinaryLow and OrdinaryHigh take bounds from the arguments; Interleaved always uses the
// fixed constants.
MemoryArena Vorn21MemoryRegion::arena(std::uint32_t ordinary_low_base,
                                      std::uint32_t data_limit) const {
  return std::visit(
      Overloaded{
          [&](OrdinaryLow) {
            return MemoryArena{ordinary_low_base, VORN21_ORDINARY_LOW_MEMORY_LIMIT};
          },
          [](Interleaved) {
            return MemoryArena{VORN21_INTERLEAVED_MEMORY_BASE, VORN21_INTERLEAVED_MEMORY_LIMIT};
          },
          [&](OrdinaryHigh) {
            return MemoryArena{VORN21_ORDINARY_HIGH_MEMORY_BASE, data_limit};
          },
      },
      value);
}

void render_debug(std::string& out, const Vorn21MemoryRegion& region) {
  std::visit(Overloaded{
                 [&](Vorn21MemoryRegion::OrdinaryLow) { out += "OrdinaryLow"; },
                 [&](Vorn21MemoryRegion::Interleaved) { out += "Interleaved"; },
                 [&](Vorn21MemoryRegion::OrdinaryHigh) { out += "OrdinaryHigh"; },
             },
             region.value);
}

bool unique_vorn21_regions(std::span<const Vorn21MemoryRegion> regions) {
  // An empty order is rejected, so every policy list has at least one arena.
  if (regions.empty())
    return false;
  // There is one flag per variant alternative, indexed by value.index(). std::exchange returns the
  // old flag, so a second sighting of the same region fails.
  bool seen[std::variant_size_v<decltype(Vorn21MemoryRegion::value)>] = {};
  for (const Vorn21MemoryRegion& region : regions) {
    if (std::exchange(seen[region.value.index()], true))
      return false;
  }
  return true;
}

Result<MemoryPolicy> MemoryPolicy::vorn21(std::uint32_t ordinary_low_base, std::uint32_t data_limit,
                                          std::span<const Vorn21MemoryRegion> resident_order,
                                          std::span<const Vorn21MemoryRegion> transient_order) {
  // These bounds keep the low arena [ordinary_low_base, low limit) and the high arena [high base,
  // data_limit) non-empty. The high arena also cannot pass the region's own limit.
  if (ordinary_low_base >= VORN21_ORDINARY_LOW_MEMORY_LIMIT ||
      data_limit <= VORN21_ORDINARY_HIGH_MEMORY_BASE ||
      data_limit > VORN21_ORDINARY_HIGH_MEMORY_LIMIT || !unique_vorn21_regions(resident_order) ||
      !unique_vorn21_regions(transient_order)) {
    return memory_error("invalid allocatable VORN21 SRAM bounds");
  }
  const auto arenas = [&](std::span<const Vorn21MemoryRegion> order) {
    std::vector<MemoryArena> out;
    out.reserve(order.size());
    for (const Vorn21MemoryRegion& region : order) {
      out.push_back(region.arena(ordinary_low_base, data_limit));
    }
    return out;
  };
  // Each arena list keeps the order of the regions it was built from.
  MemoryPolicy policy{arenas(resident_order), arenas(transient_order)};
  // validate also checks the Interleaved arena, whose constant bounds the checks above do not
  // test.
  VORN_TRY(policy.validate());
  return policy;
}

Result<void> MemoryPolicy::validate() const {
  const auto valid = [](const std::vector<MemoryArena>& arenas) {
    return !arenas.empty() && std::ranges::all_of(arenas, [](const MemoryArena& arena) {
      return arena.base < arena.limit;
    });
  };
  if (!valid(resident) || !valid(transient))
    return memory_error("invalid tile-memory policy");
  return {};
}

void render_debug(std::string& out, const MemoryPolicy& policy) {
  DebugRecord(out, "MemoryPolicy")
      .field("resident", policy.resident)
      .field("transient", policy.transient);
}

}  // namespace vorn
