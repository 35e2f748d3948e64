/*
 * Derives what the schedule pictures show from a schedule and its lowering: board coordinates of a
 * logical tile, a role for each allocation, each tile's peak load, the allocations live at a
 * phase, and the slots of an exchange phase. by_tile groups allocation indices per tile, and both
 * allocation_roles and tile_loads start from it. tile_loads takes the roles allocation_roles
 * returned, so that aliases are left out of the byte count. live_at and tile_loads share one
 * lifetime rule: an allocation whose live_until is not past live_from is live for the single phase
 * live_from.
 */
#include "picture_model.hpp"

#include <algorithm>
#include <utility>

#include <vorn/common/machine.hpp>
#include <vorn/exchange/instruction_set.hpp>
#include <vorn/exchange/program.hpp>
#include <vorn/exchange/topology.hpp>
#include <vorn/lowering/exchange_lowering.hpp>
#include <vorn/schedule/schedule.hpp>

namespace vornc {

// The logical index goes through the k720 logical-to-physical mapping first. The physical
// identifier then splits into row = physical / 64 and column = physical % 64, so physical 130 is
// row 2, column 2.
BoardPosition board_position(std::uint16_t tile) {
  const std::uint16_t physical = vorn::exchange::k720_logical_to_physical(tile);
  return {static_cast<std::uint16_t>(physical / BOARD_COLUMNS),
          static_cast<std::uint16_t>(physical % BOARD_COLUMNS)};
}

// The return after the switch covers a value outside the three enumerators.
std::string_view role_name(AllocationRole role) {
  switch (role) {
    case AllocationRole::Home:
      return "home";
    case AllocationRole::Staging:
      return "staging";
    case AllocationRole::Alias:
      return "alias";
  }
  return "home";
}

// A lifetime may run past the last phase: live_until 10 in an 8-phase schedule draws to 8.
std::size_t drawn_end(const vorn::Schedule& schedule, const vorn::Allocation& a) {
  return std::min(a.live_until, schedule.phases.size());
}

namespace {

// Allocation indices per tile, in allocation order.
std::vector<std::vector<std::size_t>> by_tile(const vorn::Schedule& schedule) {
  // An allocation naming a tile at or beyond tile_count is dropped from every tile's list.
  std::vector<std::vector<std::size_t>> out(schedule.tile_count);
  for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
    const auto tile = schedule.allocations[i].tile;
    if (tile < out.size())
      out[tile].push_back(i);
  }
  return out;
}

std::uint64_t end_of(const vorn::Allocation& a) {
  // The end is summed in 64 bits.
  return std::uint64_t{a.address} + a.size;
}

}  // namespace

// Every non-home is Staging. A home becomes Alias when an earlier home in the sort starts at or
// below it, ends at or past its end, is strictly larger and has an overlapping lifetime. Homes A
// at [0, 100) and B at [16, 48), live together, make B an alias. Two identical homes both stay
// Home, because the size test is strict.
std::vector<AllocationRole> allocation_roles(const vorn::Schedule& schedule) {
  const auto& all = schedule.allocations;
  std::vector<AllocationRole> roles(all.size(), AllocationRole::Home);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!all[i].kind.is_home())
      roles[i] = AllocationRole::Staging;
  }
  for (std::vector<std::size_t>& homes : by_tile(schedule)) {
    std::erase_if(homes, [&](std::size_t i) { return !all[i].kind.is_home(); });
    // By address, the larger first, so an enclosing home precedes what it holds.
    std::sort(homes.begin(), homes.end(), [&](std::size_t a, std::size_t b) {
      if (all[a].address != all[b].address)
        return all[a].address < all[b].address;
      if (all[a].size != all[b].size)
        return all[a].size > all[b].size;
      return a < b;
    });
    // reach[j]: the furthest end among homes[0..j].
    std::vector<std::uint64_t> reach(homes.size());
    // A running maximum: ends 100, 40, 120 give reach 100, 100, 120.
    for (std::size_t k = 0; k < homes.size(); ++k)
      reach[k] = std::max(k == 0 ? 0 : reach[k - 1], end_of(all[homes[k]]));
    for (std::size_t k = 0; k < homes.size(); ++k) {
      const vorn::Allocation& inner = all[homes[k]];
      // Only homes starting at or below this one can enclose it; the scan
      // stops where no earlier home reaches past this one's start.
      for (std::size_t j = k; j-- > 0;) {
        if (reach[j] <= inner.address)
          break;
        const vorn::Allocation& outer = all[homes[j]];
        if (end_of(outer) >= end_of(inner) && outer.size > inner.size &&
            vorn::lifetimes_overlap(outer.live_from, outer.live_until, inner.live_from,
                                    inner.live_until)) {
          roles[homes[k]] = AllocationRole::Alias;
          break;
        }
      }
    }
  }
  return roles;
}

// A sweep over each tile's lifetime edges. Each non-alias allocation adds its size at live_from
// and removes it at the end of its lifetime.
std::vector<TileLoad> tile_loads(const vorn::Schedule& schedule,
                                 const std::vector<AllocationRole>& roles) {
  std::vector<TileLoad> loads(schedule.tile_count);
  const auto tiles = by_tile(schedule);
  for (std::size_t tile = 0; tile < tiles.size(); ++tile) {
    // (phase, change): ends sort before starts at the same phase.
    std::vector<std::pair<std::size_t, std::int64_t>> edges;
    for (std::size_t i : tiles[tile]) {
      if (roles[i] == AllocationRole::Alias)
        continue;
      const vorn::Allocation& a = schedule.allocations[i];
      // A lifetime from 3 to 3 ends at 4, so it is counted for phase 3.
      const std::size_t until = std::max(a.live_until, a.live_from + 1);
      edges.emplace_back(a.live_from, static_cast<std::int64_t>(a.size));
      edges.emplace_back(until, -static_cast<std::int64_t>(a.size));
    }
    // Pairs sort by phase, then by change, so a removal at phase 5 comes before an addition at 5
    // and back-to-back allocations are not summed.
    std::sort(edges.begin(), edges.end());
    std::int64_t live = 0;
    for (const auto& [phase, change] : edges) {
      live += change;
      // Only a strictly higher total replaces the peak, so peak_phase is the first phase reaching
      // it. A tile with nothing live keeps 0 bytes at phase 0.
      if (live > static_cast<std::int64_t>(loads[tile].peak_bytes)) {
        loads[tile] = {static_cast<std::uint64_t>(live), phase};
      }
    }
  }
  return loads;
}

// The comparison is strict, so the lowest tile wins a tie, and an empty list gives 0.
std::uint16_t busiest_tile(const std::vector<TileLoad>& loads) {
  std::size_t best = 0;
  for (std::size_t t = 1; t < loads.size(); ++t) {
    if (loads[t].peak_bytes > loads[best].peak_bytes)
      best = t;
  }
  return static_cast<std::uint16_t>(best);
}

// Bases and limits come straight from the machine's VORN21 constants.
std::array<NamedRegion, 4> named_regions() {
  return {
      {{"exchange window", vorn::VORN21_EXCHANGE_WINDOW_BASE, vorn::VORN21_EXCHANGE_WINDOW_LIMIT},
       {"ordinary low", vorn::VORN21_ORDINARY_LOW_MEMORY_BASE,
        vorn::VORN21_ORDINARY_LOW_MEMORY_LIMIT},
       {"interleaved", vorn::VORN21_INTERLEAVED_MEMORY_BASE, vorn::VORN21_INTERLEAVED_MEMORY_LIMIT},
       {"ordinary high", vorn::VORN21_ORDINARY_HIGH_MEMORY_BASE,
        vorn::VORN21_ORDINARY_HIGH_MEMORY_LIMIT}}};
}

std::vector<std::size_t> live_at(const vorn::Schedule& schedule, std::uint16_t tile,
                                 std::size_t phase) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
    const vorn::Allocation& a = schedule.allocations[i];
    // Uses the same one-phase rule for empty lifetimes as tile_loads.
    if (a.tile == tile && a.live_from <= phase && phase < std::max(a.live_until, a.live_from + 1))
      out.push_back(i);
  }
  return out;
}

// Reads only the first epoch's groups. A group whose start differs from the previous slot's opens
// a new slot, so starts 0, 0, 5 give two slots: groups {0, 1} and {2}. A start that matches an
// earlier slot but not the last one opens another slot.
std::vector<ExchangeSlot> exchange_slots(const vorn::LoweredExchangePhase& phase) {
  namespace ex = vorn::exchange;
  std::vector<ExchangeSlot> slots;
  if (phase.epochs.empty())
    return slots;
  const auto& groups = phase.epochs.front().groups;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const vorn::LoweredExchangeGroup& group = groups[g];
    // A receiver's own row starts with its capture word, so a plain delay
    // right after the entry word is the shift into a later slot.
    std::uint64_t start = 0;
    if (!group.receivers.empty() &&
        ex::instruction_class(group.receivers.front()[1]) == ex::InstructionClass::Delay) {
      // A decoded delay of 9 puts the group's start at 10 cycles.
      start = std::uint64_t{ex::DELAY_ADVANCE.decode(group.receivers.front()[1])} + 1;
    }
    std::uint64_t end = start;
    // A row for which plan_event_cycles yields nothing leaves the end unchanged. A group whose
    // rows give no timing ends at its start.
    auto extend = [&](const ex::ExchangeRow& row) {
      if (auto cycles = ex::plan_event_cycles(row))
        end = std::max<std::uint64_t>(end, *cycles);
    };
    extend(group.sender);
    for (const auto& row : group.receivers)
      extend(row);
    if (slots.empty() || slots.back().start != start)
      slots.push_back({start, end, {}});
    // A slot ends when the latest of its groups does.
    slots.back().end = std::max(slots.back().end, end);
    slots.back().groups.push_back(g);
  }
  return slots;
}

}  // namespace vornc
