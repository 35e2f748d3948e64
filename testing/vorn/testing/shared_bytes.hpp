// A brute-force oracle for schedule memory: every pair of allocations of one
// tile that are live together and share bytes. Quadratic in the allocations,
// so only for small schedules; stricter than the verifier's default rule,
// which admits any nesting.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "vorn/schedule/schedule.hpp"

namespace vorn::testing {

// The pairs, rendered; the only admitted pair is an evacuation chunk's
// output-side home inside its output block (two homes both resident to the
// end). An empty lifetime (a chunk's name inside its accumulator) meets
// nothing.
inline std::vector<std::string> shared_live_bytes(const Schedule& schedule) {
  std::vector<std::string> out;
  const auto& all = schedule.allocations;
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const Allocation& a = all[i];
      const Allocation& b = all[j];
      const bool live_together =
          std::max(a.live_from, b.live_from) < std::min(a.live_until, b.live_until);
      const bool bytes_shared = a.address < b.address + b.size && b.address < a.address + a.size;
      const bool chunk_in_output = a.kind.is_home() && b.kind.is_home() &&
                                   a.live_until == LIVE_TO_END && b.live_until == LIVE_TO_END;
      if (a.tile == b.tile && live_together && bytes_shared && !chunk_in_output)
        out.push_back(debug_string(a) + " and " + debug_string(b));
    }
  }
  return out;
}

}  // namespace vorn::testing
