// The judgement every planner harness passes on a schedule a planner
// returned: the verifier (with the aliasing that producer is allowed) finds
// nothing, and a schedule the k720 can hold lowers. A schedule cannot hold
// on the k720 when it has more tiles than the board or when its producer was
// given a data range outside the tile's data memory (below the end of the
// exchange window or past ordinary high memory): such a range is planned but
// cannot lower, and `vornc` refuses it before planning.
#pragma once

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

// Whether [base, limit) lies in the tile's data memory above the window.
inline bool in_data_memory(std::uint32_t base, std::uint32_t limit) {
  return base >= VORN21_EXCHANGE_WINDOW_LIMIT && limit <= VORN21_ORDINARY_HIGH_MEMORY_LIMIT;
}

// `input` is rendered only when a check fails, to name the case.
template <class Input>
void require_verified(const Schedule& schedule, const VerifyOptions& options,
                      std::string_view producer, const Input& input) {
  const auto violations = verify_schedule(schedule, options);
  if (!violations.empty()) {
    fail(std::string(producer) + " fails the verifier: " + debug_string(violations.front()) +
         " for " + debug_string(input));
  }
}

// Lowers on the k720 unless the schedule cannot hold there.
template <class Input>
void require_lowers(const Schedule& schedule, std::string_view producer, const Input& input,
                    bool data_in_memory) {
  static const exchange::Topology k720 = exchange::Topology::k720();
  if (schedule.tile_count > k720.tile_count() || !data_in_memory)
    return;
  auto lowered = lower_schedule(schedule, k720);
  if (!lowered) {
    fail(std::string(producer) + " does not lower: " + lowered.error().display() + " for " +
         debug_string(input));
  }
}

template <class Input>
void check_schedule(const Schedule& schedule, const VerifyOptions& options,
                    std::string_view producer, const Input& input, bool data_in_memory) {
  require_verified(schedule, options, producer, input);
  require_lowers(schedule, producer, input, data_in_memory);
}

}  // namespace vorn::fuzz
