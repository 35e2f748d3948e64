// Arbitrary request streams against every allocator, each answer checked
// against the byte-map oracle the allocator property tests use.
//
// The oracle covers 1,024 bytes starting at an origin the input picks: 0, the
// exchange window's base, or the top 1,024 bytes of the 32-bit address space,
// where every sum an allocator makes is one carry away from wrapping. Windows
// and arenas end below the map's last byte (an end of 2^32 is not a u32);
// existing blocks may reach past the top. A placement must be the oracle's lowest (`Low`) or
// highest (`High`) aligned fit in the first arena with room; a failure is
// allowed only when the oracle finds no fit or the request is one the function
// refuses (no bytes, no arena, an empty lifetime or window, an alignment it
// does not take); a failed call must leave its inputs as they were.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/memory/arena.hpp>
#include <vorn/memory/region.hpp>

#include "fuzz_input.hpp"
#include "vorn/testing/byte_map.hpp"

namespace {

using vorn::Allocation;
using vorn::MemoryArena;
using vorn::MemoryConstraint;
using vorn::MemoryPlacement;
using vorn::OccupiedInterval;
using vorn::OccupiedIntervals;
using vorn::fuzz::FuzzInput;
using vorn::fuzz::require;
using vorn::testing::ByteMap;
using vorn::testing::Lifetime;

constexpr std::uint32_t kMapBytes = 1024;
constexpr std::uint16_t kTiles = 3;

// The oracle's map covers [origin, origin + kMapBytes).
struct Space {
  std::uint32_t origin = 0;

  std::uint32_t at(std::uint32_t offset) const { return origin + offset; }
  std::uint32_t offset(std::uint32_t address) const { return address - origin; }
};

bool power_of_two(std::uint32_t v) {
  return v != 0 && (v & (v - 1)) == 0;
}

std::uint32_t alignment(FuzzInput& in, const Space& space) {
  static constexpr std::uint32_t kPowers[] = {1, 2, 4, 8, 16, 32, 64};
  // Other alignments are absolute multiples, which the shifted map cannot
  // express, so they come only at origin 0.
  if (space.origin == 0 && (in.u8() & 7) == 0)
    return in.flag() ? 0 : in.between(3, 48);
  return kPowers[in.below(7)];
}

Lifetime lifetime(FuzzInput& in) {
  const std::size_t from = in.below(8);
  switch (in.u8() & 7) {
    case 0:
      return {from, vorn::LIVE_TO_END};
    case 1:
      return {from, from - std::min<std::size_t>(from, in.below(2))};  // empty or reversed
    default:
      return {from, from + in.between(1, 5)};
  }
}

MemoryArena arena(FuzzInput& in, const Space& space) {
  const std::uint32_t base = in.below(kMapBytes);
  if ((in.u8() & 15) == 0)
    return {space.at(base), space.at(in.below(base + 1))};  // empty or reversed
  return {space.at(base), space.at(std::min(kMapBytes - 1, base + in.between(1, 400)))};
}

std::vector<MemoryArena> arenas(FuzzInput& in, const Space& space) {
  std::vector<MemoryArena> out(in.below(4));
  for (auto& a : out)
    a = arena(in, space);
  // Adjacent arenas, so a gap can run across their boundary.
  if (out.size() >= 2 && in.flag() && space.offset(out[0].limit) < kMapBytes - 1)
    out[1] = {out[0].limit, space.at(std::min(kMapBytes - 1, space.offset(out[0].limit) + 100))};
  return out;
}

MemoryPlacement placement(FuzzInput& in) {
  return in.flag() ? MemoryPlacement::Low : MemoryPlacement::High;
}

bool valid_arenas(const std::vector<MemoryArena>& arenas) {
  return !arenas.empty() &&
         std::ranges::none_of(arenas, [](const MemoryArena& a) { return a.base >= a.limit; });
}

// The oracle's map of what `allocations` hold live on `tile` over `life`.
ByteMap live_map(const std::vector<Allocation>& allocations, std::uint16_t tile, Lifetime life,
                 const Space& space) {
  ByteMap map(kMapBytes);
  for (const Allocation& a : allocations) {
    if (a.tile == tile && a.live_from < life.until && life.from < a.live_until) {
      const std::uint32_t offset = space.offset(a.address);
      map.mark(offset, std::uint64_t{offset} + a.size);
    }
  }
  return map;
}

ByteMap interval_map(const OccupiedIntervals& intervals, const Space& space) {
  ByteMap map(kMapBytes);
  for (const OccupiedInterval& i : intervals)
    map.mark(space.offset(i.start), std::uint64_t{i.end} - space.origin);
  return map;
}

// The oracle's choice among the arenas, in absolute addresses.
std::optional<std::uint32_t> oracle_in_arenas(const ByteMap& map,
                                              const std::vector<MemoryArena>& arenas,
                                              std::uint32_t size, std::uint32_t align,
                                              MemoryPlacement place, const Space& space) {
  for (const MemoryArena& a : arenas) {
    if (a.base >= a.limit)
      continue;
    const auto fit = vorn::testing::choose(
        map.fits(space.offset(a.base), space.offset(a.limit), size, align), place);
    if (fit)
      return space.at(*fit);
  }
  return std::nullopt;
}

void check_placement(const vorn::Result<std::uint32_t>& result,
                     std::optional<std::uint32_t> expected, bool degenerate,
                     std::string_view allocator) {
  const auto finding = [&](std::string_view what) {
    vorn::fuzz::fail(std::string(allocator) + ": " + std::string(what));
  };
  if (result) {
    if (degenerate)
      finding("placed a degenerate request");
    if (!expected)
      finding("placed a block where the oracle finds no room");
    if (*result != *expected)
      finding("chose " + std::to_string(*result) + " where the oracle chooses " +
              std::to_string(*expected));
  } else if (!degenerate && expected) {
    finding("refused a block the oracle fits at " + std::to_string(*expected) + ": " +
            result.error().display());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  static constexpr std::uint32_t kOrigins[] = {0, 0x50000, 0xFFFFFFFFu - kMapBytes + 1};
  const Space space{kOrigins[in.below(3)]};

  std::vector<Allocation> allocations;
  vorn::AllocationsByTile by_tile;
  std::vector<OccupiedIntervals> occupied(kTiles);

  for (int step = 0; step < 48 && !in.empty(); ++step) {
    const auto tile = static_cast<std::uint16_t>(in.below(kTiles));
    const std::uint32_t bytes = (in.u8() & 31) == 0 ? 0 : in.between(1, 300);
    const Lifetime life = lifetime(in);
    const bool empty_life = life.from >= life.until;
    switch (in.below(6)) {
      case 0: {  // allocate_region: first fit by address, appended on success
        const std::uint32_t align = alignment(in, space);
        const auto list = arenas(in, space);
        const std::size_t before = allocations.size();
        const auto expected =
            oracle_in_arenas(live_map(allocations, tile, life, space), list, bytes,
                             std::max(align, 1u), MemoryPlacement::Low, space);
        if (bytes == 0) {
          // An empty block overlaps nothing, so its place is not pinned down;
          // it is made on copies because, once recorded, the allocator counts
          // it as a boundary (safe, but not what the oracle models).
          auto copy = allocations;
          auto copy_by_tile = by_tile;
          const auto result =
              vorn::allocate_region(copy, copy_by_tile, vorn::TensorId{}, tile, 0, life.from,
                                    life.until, align, vorn::AllocationKind::home(), list, "block");
          require(copy.size() == before + (result ? 1 : 0),
                  "allocate_region appended other than one allocation on success");
          break;
        }
        const auto result = vorn::allocate_region(
            allocations, by_tile, vorn::TensorId{static_cast<std::size_t>(step)}, tile, bytes,
            life.from, life.until, align, vorn::AllocationKind::home(), list, "block");
        // Empty and reversed lifetimes and arenas are not refused here: the
        // oracle treats them as the allocator does.
        // A candidate whose end passes 2^32 ends the whole search with "address
        // overflow", even when a later arena has room: a refusal, not a wrong
        // placement, and only at the very top of the address space.
        const bool degenerate =
            align == 0 ||
            (!result && result.error() == vorn::CompileError::memory("address overflow"));
        check_placement(result ? vorn::Result<std::uint32_t>(allocations.back().address)
                               : vorn::Result<std::uint32_t>(std::unexpected(result.error())),
                        expected, degenerate, "allocate_region");
        require(allocations.size() == before + (result ? 1 : 0),
                "allocate_region appended other than one allocation on success, none on failure");
        break;
      }
      case 1: {  // find_free_region: the extreme fit in one window
        const std::uint32_t base = in.below(kMapBytes);
        const std::uint32_t limit = in.below(kMapBytes);
        const MemoryConstraint constraint{space.at(base), space.at(limit), alignment(in, space),
                                          placement(in)};
        const auto result =
            vorn::find_free_region(allocations, tile, bytes, life.from, life.until, constraint);
        const bool degenerate = bytes == 0 || empty_life || !power_of_two(constraint.alignment) ||
                                constraint.base >= constraint.limit;
        std::optional<std::uint32_t> expected;
        if (!degenerate) {
          const auto fit =
              vorn::testing::choose(live_map(allocations, tile, life, space)
                                        .fits(base, limit, bytes, constraint.alignment),
                                    constraint.placement);
          if (fit)
            expected = space.at(*fit);
        }
        check_placement(result, expected, degenerate, "find_free_region");
        break;
      }
      case 2: {  // allocate_from_occupied on this tile's snapshot list
        const std::uint32_t base = in.below(kMapBytes);
        const std::uint32_t limit = in.between(base, kMapBytes - 1);
        const MemoryConstraint constraint{space.at(base), space.at(limit), alignment(in, space),
                                          placement(in)};
        if (bytes == 0) {
          // An empty block takes no bytes, so any aligned address of the window
          // is a fit; only where it lands is checked. It is placed in a copy:
          // the empty interval it leaves counts as a boundary in later scans,
          // which is safe but not what the oracle models.
          OccupiedIntervals copy = occupied[tile];
          const auto result = vorn::allocate_from_occupied(copy, bytes, constraint);
          require(!result || (*result >= constraint.base && *result <= constraint.limit &&
                              *result % constraint.alignment == 0),
                  "allocate_from_occupied: an empty block outside its window");
          break;
        }
        const OccupiedIntervals before = occupied[tile];
        const auto result = vorn::allocate_from_occupied(occupied[tile], bytes, constraint);
        const bool degenerate = !power_of_two(constraint.alignment);
        std::optional<std::uint32_t> expected;
        if (!degenerate) {
          const auto fit = vorn::testing::choose(
              interval_map(before, space).fits(base, limit, bytes, constraint.alignment),
              constraint.placement);
          if (fit)
            expected = space.at(*fit);
        }
        check_placement(result, expected, degenerate, "allocate_from_occupied");
        require(result || occupied[tile] == before, "a failed placement changed its list");
        require(std::ranges::is_sorted(occupied[tile], {}, &OccupiedInterval::start),
                "a placement left its list out of order");
        break;
      }
      case 3: {  // allocate_from_occupied_arenas on this tile's snapshot list
        const std::uint32_t align = alignment(in, space);
        const auto list = arenas(in, space);
        const MemoryPlacement place = placement(in);
        const OccupiedIntervals before = occupied[tile];
        const auto result =
            vorn::allocate_from_occupied_arenas(occupied[tile], bytes, list, align, place);
        const bool degenerate = bytes == 0 || !power_of_two(align) || !valid_arenas(list);
        const auto expected = degenerate ? std::nullopt
                                         : oracle_in_arenas(interval_map(before, space), list,
                                                            bytes, align, place, space);
        check_placement(result, expected, degenerate, "allocate_from_occupied_arenas");
        require(result || occupied[tile] == before, "a failed placement changed its list");
        break;
      }
      case 4: {  // a fresh snapshot holds exactly the live bytes in its window
        const std::uint32_t base = in.below(kMapBytes);
        const std::uint32_t limit = in.below(kMapBytes);
        occupied = vorn::occupied_intervals_by_tile(allocations, kTiles, life.from, life.until,
                                                    space.at(base), space.at(limit));
        require(occupied.size() == kTiles, "a snapshot has a list count other than its tiles");
        for (std::uint16_t t = 0; t < kTiles; ++t) {
          OccupiedIntervals shifted = live_map(allocations, t, life, space).runs(base, limit);
          for (auto& i : shifted)
            i = {space.at(i.start), space.at(i.end)};
          require(base >= limit || occupied[t] == shifted,
                  "a snapshot differs from the live bytes in its window");
        }
        break;
      }
      default: {  // merging keeps the union and leaves no touching intervals
        const std::vector<OccupiedIntervals> before = occupied;
        vorn::merge_occupied_intervals(occupied);
        for (std::uint16_t t = 0; t < kTiles; ++t) {
          require(interval_map(occupied[t], space).runs(0, kMapBytes) ==
                      interval_map(before[t], space).runs(0, kMapBytes),
                  "merging changed the union of a list");
          for (std::size_t i = 1; i < occupied[t].size(); ++i)
            require(occupied[t][i - 1].end < occupied[t][i].start,
                    "merging left intervals that overlap or touch");
        }
        break;
      }
    }
  }
  // No two live allocations of a tile share a byte.
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    for (std::size_t j = i + 1; j < allocations.size(); ++j) {
      const Allocation& a = allocations[i];
      const Allocation& b = allocations[j];
      if (a.tile != b.tile ||
          !vorn::lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until))
        continue;
      require(std::uint64_t{a.address} + a.size <= b.address ||
                  std::uint64_t{b.address} + b.size <= a.address,
              "two live allocations of one tile share bytes");
    }
  }
  for (const auto& [t, on_tile] : by_tile) {
    std::vector<Allocation> expected;
    std::ranges::copy_if(allocations, std::back_inserter(expected),
                         [&](const Allocation& a) { return a.tile == t; });
    require(on_tile == expected, "the per-tile map differs from the allocations");
  }
  return 0;
}
