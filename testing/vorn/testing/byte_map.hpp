// A brute-force model of one tile's SRAM for checking the allocators: every
// occupied byte is marked, and every aligned address is tried. Small address
// spaces only (a few hundred to a few thousand bytes); the cost of each query
// is linear in the bytes it covers.
//
// Shared by the allocator property tests and the allocator fuzz harness, so
// both judge placements by the same oracle.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vorn/memory/arena.hpp"
#include "vorn/memory/region.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn::testing {

// A half-open phase range [from, until).
struct Lifetime {
  std::size_t from;
  std::size_t until;
};

// One tile's SRAM over [0, size), byte by byte. Marks past the end are
// clipped; queries must stay inside.
class ByteMap {
 public:
  explicit ByteMap(std::uint32_t size) : occupied_(size, false) {}

  std::uint32_t size() const { return static_cast<std::uint32_t>(occupied_.size()); }

  void mark(std::uint64_t start, std::uint64_t end) {
    for (std::uint64_t b = start; b < std::min<std::uint64_t>(end, occupied_.size()); ++b) {
      occupied_[b] = true;
    }
  }
  // Whether [start, start + size) lies inside the map with no byte occupied.
  bool free(std::uint32_t start, std::uint32_t size) const {
    if (std::uint64_t{start} + size > occupied_.size())
      return false;
    for (std::uint32_t b = start; b < start + size; ++b) {
      if (occupied_[b])
        return false;
    }
    return true;
  }
  bool at(std::uint32_t b) const { return occupied_[b]; }

  // Every multiple of `alignment` in [base, limit) at which `size` bytes fit
  // inside the window without touching an occupied byte, ascending.
  std::vector<std::uint32_t> fits(std::uint32_t base, std::uint32_t limit, std::uint32_t size,
                                  std::uint32_t alignment) const {
    std::vector<std::uint32_t> out;
    for (std::uint64_t a = (std::uint64_t{base} + alignment - 1) / alignment * alignment;
         a + size <= limit; a += alignment) {
      if (free(static_cast<std::uint32_t>(a), size))
        out.push_back(static_cast<std::uint32_t>(a));
    }
    return out;
  }

  // The maximal occupied runs of [base, limit).
  OccupiedIntervals runs(std::uint32_t base, std::uint32_t limit) const {
    OccupiedIntervals out;
    for (std::uint32_t b = base; b < limit; ++b) {
      if (!occupied_[b])
        continue;
      if (!out.empty() && out.back().end == b) {
        ++out.back().end;
      } else {
        out.push_back({b, b + 1});
      }
    }
    return out;
  }

 private:
  std::vector<bool> occupied_;
};

// The bytes of `tile` held by allocations live at some phase of `life`.
inline ByteMap live_bytes(std::span<const Allocation> allocations, std::uint16_t tile,
                          Lifetime life, std::uint32_t map_bytes) {
  ByteMap map(map_bytes);
  for (const Allocation& a : allocations) {
    if (a.tile == tile && a.live_from < life.until && life.from < a.live_until) {
      map.mark(a.address, std::uint64_t{a.address} + a.size);
    }
  }
  return map;
}

inline ByteMap interval_bytes(std::span<const OccupiedInterval> intervals,
                              std::uint32_t map_bytes) {
  ByteMap map(map_bytes);
  for (const OccupiedInterval& interval : intervals)
    map.mark(interval.start, interval.end);
  return map;
}

// The lowest (`Low`) or highest (`High`) of the fitting addresses.
inline std::optional<std::uint32_t> choose(const std::vector<std::uint32_t>& fits,
                                           MemoryPlacement placement) {
  if (fits.empty())
    return std::nullopt;
  return placement == MemoryPlacement::Low ? fits.front() : fits.back();
}

// The first arena, in list order, with a fitting address, and the choice in it.
struct ArenaChoice {
  std::size_t arena;
  std::uint32_t address;
};

inline std::optional<ArenaChoice> choose_in_arenas(const ByteMap& map,
                                                   std::span<const MemoryArena> arenas,
                                                   std::uint32_t size, std::uint32_t alignment,
                                                   MemoryPlacement placement) {
  for (std::size_t i = 0; i < arenas.size(); ++i) {
    if (arenas[i].base >= arenas[i].limit)
      continue;
    if (auto address =
            choose(map.fits(arenas[i].base, arenas[i].limit, size, alignment), placement)) {
      return ArenaChoice{i, *address};
    }
  }
  return std::nullopt;
}

}  // namespace vorn::testing
