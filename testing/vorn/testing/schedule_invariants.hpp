// A test-side checker of the invariants every schedule must satisfy, used as
// a property oracle by the planner tests:
//
//   - tiles below `tile_count`, address + size within 32 bits;
//   - transfers between two different tiles, non-empty, at most one per
//     destination and tensor in a phase;
//   - every transfer of exchange phase p has a staging allocation for its
//     tensor on its destination, of phase p, live over [p, p + 1) and large
//     enough, and its source holds the tensor (a home, or a staging live at p);
//   - two allocations of one tile whose lifetimes overlap share no byte unless
//     one is an alias of the other (`may_alias`);
//   - every compute command's output has a home on its tile and every input
//     resolves: a staging with live_from < phase <= live_until, else a home.
//
// `schedule_invariant_violations` returns one line per violation (empty when
// sound), so a test can print them. A public verifier can replace it by
// swapping this one call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vorn/schedule/schedule.hpp"

namespace vorn::testing {

struct ScheduleCheckOptions {
  // Whether `inner`, whose bytes lie wholly inside `outer`'s, may share them
  // while both are live. By default any home allocation may name part of
  // another allocation; a test that knows which tensors are aliases passes a
  // stricter rule.
  std::function<bool(const Allocation& inner, const Allocation& outer)> may_alias =
      [](const Allocation& inner, const Allocation&) { return inner.kind.is_home(); };
  // Violations reported at most; the count of the rest is summarised.
  std::size_t max_reports = 20;
};

namespace schedule_invariants_detail {

struct PairHash {
  std::size_t operator()(const std::pair<std::size_t, std::uint16_t>& key) const {
    return std::hash<std::size_t>{}(key.first) * 0x9E3779B97F4A7C15ull ^ key.second;
  }
};

inline bool lifetimes_overlap(const Allocation& a, const Allocation& b) {
  return ::vorn::lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until);
}

inline bool inside(const Allocation& inner, const Allocation& outer) {
  return outer.address <= inner.address &&
         std::uint64_t{inner.address} + inner.size <= std::uint64_t{outer.address} + outer.size;
}

class Reporter {
 public:
  explicit Reporter(std::size_t limit) : limit_(limit) {}
  template <class... Args>
  void add(fmt::format_string<Args...> format, Args&&... args) {
    if (lines_.size() < limit_)
      lines_.push_back(fmt::format(format, std::forward<Args>(args)...));
    else
      ++dropped_;
  }
  std::vector<std::string> finish() && {
    if (dropped_ > 0)
      lines_.push_back(fmt::format("... and {} more violations", dropped_));
    return std::move(lines_);
  }

 private:
  std::size_t limit_;
  std::size_t dropped_ = 0;
  std::vector<std::string> lines_;
};

}  // namespace schedule_invariants_detail

inline std::vector<std::string> schedule_invariant_violations(
    const Schedule& schedule, const ScheduleCheckOptions& options = {}) {
  using namespace schedule_invariants_detail;
  Reporter report(options.max_reports);
  const auto& allocations = schedule.allocations;

  std::unordered_map<std::pair<std::size_t, std::uint16_t>, std::vector<std::size_t>, PairHash>
      by_location;
  std::vector<std::vector<std::size_t>> by_tile(schedule.tile_count);
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    const Allocation& a = allocations[i];
    if (a.tile >= schedule.tile_count) {
      report.add("allocation {} of tensor {} is on tile {} of {}", i, a.tensor.value, a.tile,
                 schedule.tile_count);
      continue;
    }
    if (std::uint64_t{a.address} + a.size > 0x1'0000'0000ull)
      report.add("allocation {} at 0x{:x} + {} passes 32 bits", i, a.address, a.size);
    by_location[{a.tensor.value, a.tile}].push_back(i);
    by_tile[a.tile].push_back(i);
  }
  auto at = [&](TensorId tensor, std::uint16_t tile) -> const std::vector<std::size_t>& {
    static const std::vector<std::size_t> none;
    auto it = by_location.find({tensor.value, tile});
    return it == by_location.end() ? none : it->second;
  };
  auto has_home = [&](TensorId tensor, std::uint16_t tile) {
    const auto& list = at(tensor, tile);
    return std::any_of(list.begin(), list.end(),
                       [&](std::size_t i) { return allocations[i].kind.is_home(); });
  };

  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    if (const auto* exchange = schedule.phases[p].as_exchange()) {
      std::unordered_set<std::pair<std::size_t, std::uint16_t>, PairHash> received;
      for (const Transfer& t : exchange->transfers) {
        if (t.source_tile >= schedule.tile_count || t.destination_tile >= schedule.tile_count) {
          report.add("phase {}: transfer of tensor {} names a tile beyond {}", p, t.tensor.value,
                     schedule.tile_count);
          continue;
        }
        if (t.source_tile == t.destination_tile || t.bytes == 0)
          report.add("phase {}: transfer of tensor {} from tile {} to tile {} of {} bytes", p,
                     t.tensor.value, t.source_tile, t.destination_tile, t.bytes);
        if (!received.insert({t.tensor.value, t.destination_tile}).second)
          report.add("phase {}: tensor {} sent twice to tile {}", p, t.tensor.value,
                     t.destination_tile);
        const auto& destination = at(t.tensor, t.destination_tile);
        const bool staged = std::any_of(destination.begin(), destination.end(), [&](auto i) {
          const Allocation& a = allocations[i];
          const auto* staging = a.kind.as_staging();
          return staging && staging->phase == p && a.live_from <= p && a.live_until > p &&
                 a.size >= t.bytes;
        });
        if (!staged)
          report.add("phase {}: no staging of tensor {} on tile {} for {} bytes", p, t.tensor.value,
                     t.destination_tile, t.bytes);
        const auto& source = at(t.tensor, t.source_tile);
        const bool held = std::any_of(source.begin(), source.end(), [&](auto i) {
          const Allocation& a = allocations[i];
          return a.kind.is_home() || (a.live_from <= p && p < a.live_until);
        });
        if (!held)
          report.add("phase {}: source tile {} does not hold tensor {}", p, t.source_tile,
                     t.tensor.value);
      }
    } else if (const auto* compute = schedule.phases[p].as_compute()) {
      for (const KernelCommand& c : compute->commands) {
        if (c.tile >= schedule.tile_count) {
          report.add("phase {}: command on tile {} of {}", p, c.tile, schedule.tile_count);
          continue;
        }
        if (!has_home(c.output, c.tile))
          report.add("phase {}: output tensor {} has no home on tile {}", p, c.output.value,
                     c.tile);
        for (const TensorId input : c.inputs) {
          const auto& list = at(input, c.tile);
          const bool staged = std::any_of(list.begin(), list.end(), [&](auto i) {
            const Allocation& a = allocations[i];
            return a.kind.as_staging() && a.live_from < p && p <= a.live_until;
          });
          if (!staged && !has_home(input, c.tile))
            report.add("phase {}: input tensor {} is neither staged nor home on tile {}", p,
                       input.value, c.tile);
        }
      }
    }
  }

  // Per tile, a sweep in lifetime order compares each allocation only with
  // those still live when it starts.
  for (std::size_t tile = 0; tile < by_tile.size(); ++tile) {
    std::vector<std::size_t> order = by_tile[tile];
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return std::pair(allocations[a].live_from, a) < std::pair(allocations[b].live_from, b);
    });
    std::vector<std::size_t> live;
    for (const std::size_t x : order) {
      const Allocation& ax = allocations[x];
      std::erase_if(live, [&](std::size_t y) { return allocations[y].live_until <= ax.live_from; });
      for (const std::size_t y : live) {
        const Allocation& ay = allocations[y];
        const bool bytes_overlap = ax.address < std::uint64_t{ay.address} + ay.size &&
                                   ay.address < std::uint64_t{ax.address} + ax.size &&
                                   ax.size > 0 && ay.size > 0;
        if (!bytes_overlap || !lifetimes_overlap(ax, ay))
          continue;
        if ((inside(ax, ay) && options.may_alias(ax, ay)) ||
            (inside(ay, ax) && options.may_alias(ay, ax)))
          continue;
        report.add(
            "tile {}: tensor {} [0x{:x}, +{}) over phases [{}, {}) overlaps tensor {} "
            "[0x{:x}, +{}) over phases [{}, {})",
            tile, ay.tensor.value, ay.address, ay.size, ay.live_from, ay.live_until,
            ax.tensor.value, ax.address, ax.size, ax.live_from, ax.live_until);
      }
      live.push_back(x);
    }
  }
  return std::move(report).finish();
}

}  // namespace vorn::testing
