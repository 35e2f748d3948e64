// The named SRAM regions of a Vorn21 tile and the policies built on them.
//
// The SRAM map itself (the `VORN21_…` bounds) lives in vorn/common/machine.hpp.
// A `MemoryPolicy` is two ordered lists
// of arenas, one for long-lived (resident) and one for short-lived (transient)
// data; the arena allocator tries them in list order. Lists may overlap, since
// the allocators keep data apart by address and lifetime, not by list.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vorn/common/error.hpp"
#include "vorn/common/machine.hpp"
#include "vorn/memory/region.hpp"

namespace vorn {

// One of the three named data regions of a tile.
struct Vorn21MemoryRegion {
  // Ordinary memory below the interleaved region.
  struct OrdinaryLow {
    bool operator==(const OrdinaryLow&) const = default;
  };
  // The interleaved region.
  struct Interleaved {
    bool operator==(const Interleaved&) const = default;
  };
  // Ordinary memory above the interleaved region.
  struct OrdinaryHigh {
    bool operator==(const OrdinaryHigh&) const = default;
  };

  std::variant<OrdinaryLow, Interleaved, OrdinaryHigh> value;

  // NOLINTBEGIN(google-explicit-constructor): each variant is a region.
  Vorn21MemoryRegion(OrdinaryLow v) : value(v) {}
  Vorn21MemoryRegion(Interleaved v) : value(v) {}
  Vorn21MemoryRegion(OrdinaryHigh v) : value(v) {}
  // NOLINTEND(google-explicit-constructor)

  static Vorn21MemoryRegion ordinary_low() { return OrdinaryLow{}; }
  static Vorn21MemoryRegion interleaved() { return Interleaved{}; }
  static Vorn21MemoryRegion ordinary_high() { return OrdinaryHigh{}; }

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }

  // The region's window: ordinary low memory starts at `ordinary_low_base` and
  // ordinary high memory ends at `data_limit`; the interleaved region is fixed.
  MemoryArena arena(std::uint32_t ordinary_low_base, std::uint32_t data_limit) const;

  bool operator==(const Vorn21MemoryRegion&) const = default;
};

void render_debug(std::string& out, const Vorn21MemoryRegion& region);

// True when `regions` is non-empty and names no region twice.
bool unique_vorn21_regions(std::span<const Vorn21MemoryRegion> regions);

// Where a planner places long-lived and short-lived data.
struct MemoryPolicy {
  std::vector<MemoryArena> resident;   // long-lived data, in order of preference
  std::vector<MemoryArena> transient;  // scratch data, in order of preference

  // The arenas of the named regions in the given orders. Needs
  // ordinary_low_base below the interleaved region, data_limit above it and at
  // most VORN21_ORDINARY_HIGH_MEMORY_LIMIT, and each order non-empty without
  // repeats; the same region may appear in both orders.
  [[nodiscard]] static Result<MemoryPolicy> vorn21(
      std::uint32_t ordinary_low_base, std::uint32_t data_limit,
      std::span<const Vorn21MemoryRegion> resident_order,
      std::span<const Vorn21MemoryRegion> transient_order);

  // Fails unless both lists are non-empty and every arena has base < limit.
  // Planners that accept a caller-made policy call it before they allocate.
  [[nodiscard]] Result<void> validate() const;

  bool operator==(const MemoryPolicy&) const = default;
};

void render_debug(std::string& out, const MemoryPolicy& policy);

}  // namespace vorn
