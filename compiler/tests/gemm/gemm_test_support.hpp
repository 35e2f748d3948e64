// Shared helpers of the GEMM planner tests: configurations and the structural
// queries several tests ask of a plan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vorn/gemm/blocked_gemm.hpp"
#include "vorn/schedule/verify.hpp"

namespace vorn::gemm_test {

inline constexpr std::uint32_t DATA_BASE = 0xa0000;
inline constexpr std::uint32_t DATA_LIMIT = 0xe8000;
inline constexpr std::size_t END = LIVE_TO_END;
// Square products of these sides span the row-block choices: small, odd
// multiples of 64 and the largest.
inline constexpr std::uint16_t SIDES[] = {64, 128, 256, 1024, 1920, 2048, 2304, 4096};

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

// The verifier's findings on a plan, knowing that only evacuation chunks, the
// last tensors, may alias.
inline std::vector<std::string> plan_violations(const BlockedGemmPlan& plan) {
  std::vector<std::string> out;
  const VerifyOptions options = VerifyOptions::aliases_from(TensorId{evacuation_tensor_base(plan)});
  for (ScheduleViolation& v : verify_schedule(plan.schedule, options))
    out.push_back(std::move(v.message));
  return out;
}

}  // namespace vorn::gemm_test
