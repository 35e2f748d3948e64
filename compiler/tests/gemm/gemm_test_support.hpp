// Shared helpers of the GEMM planner tests: configurations and the structural
// queries several tests ask of a plan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vorn/gemm/blocked_gemm.hpp"
#include "vorn/schedule/verify.hpp"
#include "vorn/testing/schedule_invariants.hpp"

namespace vorn::gemm_test {

inline constexpr std::uint32_t DATA_BASE = 0xa0000;
inline constexpr std::uint32_t DATA_LIMIT = 0xe8000;

inline BlockedGemmConfig config(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns,
                                std::uint16_t block, std::uint16_t inner_block,
                                std::uint16_t row_block, std::uint16_t tiles,
                                GemmDataType type = GemmDataType::f32()) {
  return BlockedGemmConfig{rows,      inner, columns,   block,      inner_block,
                           row_block, tiles, DATA_BASE, DATA_LIMIT, type};
}

// The first tensor number of the evacuation chunks: every chunk is an alias of
// part of an accumulator or of an output block, and nothing else may alias.
inline std::size_t evacuation_tensor_base(const BlockedGemmPlan& plan) {
  return plan.left.size() + plan.right.size() + 3 * plan.output.size();
}

inline testing::ScheduleCheckOptions gemm_check_options(const BlockedGemmPlan& plan) {
  testing::ScheduleCheckOptions options;
  const std::size_t chunks = evacuation_tensor_base(plan);
  options.may_alias = [chunks](const Allocation& inner, const Allocation& outer) {
    return inner.kind.is_home() && inner.tensor.value >= chunks && outer.tensor.value < chunks;
  };
  return options;
}

// The public verifier's findings, then those of the stricter test oracle, which
// also knows that only evacuation chunks may alias.
inline std::vector<std::string> plan_violations(const BlockedGemmPlan& plan) {
  std::vector<std::string> out;
  for (const ScheduleViolation& v : verify_schedule(plan.schedule))
    out.push_back(v.message);
  for (std::string& line :
       testing::schedule_invariant_violations(plan.schedule, gemm_check_options(plan))) {
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace vorn::gemm_test
