// Corrupting one field of a placement a harness hands to a planner. The
// planner must refuse it or plan something, never crash or break its
// guarantee; a harness no longer judges such a result by the verifier, since
// the schedule need not hold what the corrupted placement names.
#pragma once

#include <span>

#include <vorn/gemm/blocked_gemm.hpp>
#include <vorn/rowwise/row_shards.hpp>

#include "fuzz_input.hpp"

namespace vorn::fuzz {

inline void corrupt_field(FuzzInput& in, RowShardPlacement& s) {
  switch (in.below(6)) {
    case 0:
      s.tile = in.u16();
      break;
    case 1:
      s.row_start = in.u16();
      break;
    case 2:
      s.rows = in.u16();
      break;
    case 3:
      s.columns = in.u16();
      break;
    case 4:
      s.tensor = TensorId{in.flag() ? in.u64() : in.below(64)};
      break;
    default:
      s.address = in.u32();
      break;
  }
}

inline void corrupt_field(FuzzInput& in, BlockPlacement& b) {
  switch (in.below(5)) {
    case 0:
      b.tile = in.u16();
      break;
    case 1:
      b.rows = in.u16();
      break;
    case 2:
      b.columns = in.u16();
      break;
    case 3:
      b.tensor = TensorId{in.flag() ? in.u64() : in.below(64)};
      break;
    default:
      b.address = in.u32();
      break;
  }
}

// One read in eight corrupts one of `placements`; says whether it did.
template <class Placement>
bool maybe_corrupt(FuzzInput& in, std::span<Placement> placements) {
  if ((in.u8() & 7) != 0 || placements.empty())
    return false;
  corrupt_field(in, placements[in.below(static_cast<std::uint32_t>(placements.size()))]);
  return true;
}

}  // namespace vorn::fuzz
