// Shared helpers of the row-wise operator tests: schedules holding resident
// row shards, and the soundness every result must have.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "vorn/exchange/topology.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/rowwise/row_shards.hpp"
#include "vorn/schedule/verify.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn::rowwise_test {

// Data arena bounds for the tests. It starts above the exchange window and ends at 0xe8000, the
// memory end the refusal cases check against.
inline constexpr std::uint32_t DATA_BASE = 0xa0000;
inline constexpr std::uint32_t DATA_LIMIT = 0xe8000;

// Leading empty exchange phases shift the index at which an operator's first appended phase lands.
inline Schedule empty_schedule(std::uint16_t tiles, std::size_t phases = 0) {
  Schedule schedule;
  schedule.tile_count = tiles;
  for (std::size_t p = 0; p < phases; ++p)
    schedule.phases.push_back(Phase::exchange({}));
  return schedule;
}

// std::get throws bad_variant_access if the phase is the other kind, and at throws on a bad index,
// so asking for a wrong phase fails the test.
inline const Phase::Exchange& exchange_of(const Schedule& schedule, std::size_t phase) {
  return std::get<Phase::Exchange>(schedule.phases.at(phase).value);
}

inline const Phase::Compute& compute_of(const Schedule& schedule, std::size_t phase) {
  return std::get<Phase::Compute>(schedule.phases.at(phase).value);
}

inline std::uint32_t bits(float value) {
  return std::bit_cast<std::uint32_t>(value);
}

// Adds a resident home for `shard` and returns it.
inline RowShardPlacement resident(Schedule& schedule, RowShardPlacement shard) {
  // The home is live from phase 0 to the end and sized by row_shard_bytes, so the verifier sees
  // the shard held for the whole schedule.
  schedule.allocations.push_back(Allocation{shard.tensor, shard.tile, shard.address,
                                            static_cast<std::uint32_t>(row_shard_bytes(shard)), 0,
                                            LIVE_TO_END, AllocationKind::home()});
  return shard;
}

// Only the messages are kept, so tests can match on text.
inline std::vector<std::string> violations(const Schedule& schedule,
                                           const VerifyOptions& options = {}) {
  std::vector<std::string> out;
  for (ScheduleViolation& v : verify_schedule(schedule, options))
    out.push_back(std::move(v.message));
  return out;
}

// Verified (with the given aliasing) and lowered on k720.
inline void expect_sound(const Schedule& schedule, const VerifyOptions& options = {}) {
  // Both are EXPECT checks, so lowering is still tried when verification reports violations.
  EXPECT_THAT(violations(schedule, options), ::testing::IsEmpty());
  EXPECT_THAT(lower_schedule(schedule, exchange::Topology::k720()), testing::Succeeded());
}

}  // namespace vorn::rowwise_test
