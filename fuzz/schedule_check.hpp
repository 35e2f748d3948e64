// The judgement every planner harness passes on a schedule a planner
// returned: the verifier (with the aliasing that producer is allowed, on a
// machine with at least the schedule's tiles) finds nothing, and a schedule
// the k720 board has the tiles for lowers. The verifier knows the k720's
// tile memory and everything the lowering refuses for a schedule's own
// reasons, so a verified schedule that fails to lower is a finding of its
// own; only more tiles than the board has are left unlowered.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include <vorn/exchange/topology.hpp>
#include <vorn/lowering/tile_programs.hpp>
#include <vorn/memory/policy.hpp>
#include <vorn/schedule/verify.hpp>
#include <vorn/support/debug.hpp>

#include "fuzz_input.hpp"

namespace vorn::fuzz {

// `input` is rendered only when a check fails, to name the case. Planners
// take any tile count; the board's is the lowering's concern.
template <class Input>
void require_verified(const Schedule& schedule, VerifyOptions options, std::string_view producer,
                      const Input& input) {
  options.machine_tiles = std::max(options.machine_tiles, schedule.tile_count);
  const auto violations = verify_schedule(schedule, options);
  if (!violations.empty()) {
    fail(std::string(producer) + " fails the verifier: " + debug_string(violations.front()) +
         " for " + debug_string(input));
  }
}

// Lowers on the k720 unless the schedule has more tiles than the board.
template <class Input>
void require_lowers(const Schedule& schedule, std::string_view producer, const Input& input) {
  static const exchange::Topology k720 = exchange::Topology::k720();
  if (schedule.tile_count > k720.tile_count())
    return;
  auto lowered = lower_schedule(schedule, k720);
  if (!lowered) {
    fail(std::string(producer) + " does not lower: " + lowered.error().display() + " for " +
         debug_string(input));
  }
}

template <class Input>
void check_schedule(const Schedule& schedule, const VerifyOptions& options,
                    std::string_view producer, const Input& input) {
  require_verified(schedule, options, producer, input);
  require_lowers(schedule, producer, input);
}

}  // namespace vorn::fuzz
