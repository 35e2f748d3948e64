// The draws of a blocked GEMM's configuration that the GEMM-based harnesses
// share (block sizes, element types, data ranges), and the estimate of its
// work by which they skip configurations too large to plan quickly.
#pragma once

#include <algorithm>
#include <cstdint>

#include <vorn/gemm/blocked_gemm.hpp>
#include <vorn/gemm/gemm_types.hpp>

#include "fuzz_input.hpp"

namespace vorn::fuzz {

// Mostly the block sizes planners are used with, sometimes anything.
inline std::uint16_t gemm_block(FuzzInput& in) {
  static constexpr std::uint16_t kBlocks[] = {8, 16, 32, 48, 64, 128};
  return (in.u8() & 3) == 0 ? in.dimension(128) : kBlocks[in.below(6)];
}

inline GemmDataType gemm_data_type(FuzzInput& in) {
  switch (in.below(3)) {
    case 0:
      return GemmDataType::f16();
    case 1:
      return GemmDataType::F16F8Weights{static_cast<std::int8_t>(in.u8())};
    default:
      return GemmDataType::F32{};
  }
}

// The per-tile data range: mostly the usual one, sometimes a random aligned
// one in ordinary memory, sometimes anything.
inline void gemm_data_range(FuzzInput& in, std::uint32_t& base, std::uint32_t& limit) {
  if ((in.u8() & 3) == 0) {
    base = in.flag() ? in.u32() : 0x58000 + 32 * in.below(0x8000);
    limit = in.flag() ? in.u32() : base + 32 * in.below(0x8000);
  } else {
    base = 0xa0000;
    limit = 0xe8000;
  }
}

inline std::uint64_t gemm_blocks(std::uint16_t extent, std::uint16_t block) {
  return (std::uint64_t{extent} + std::max<std::uint16_t>(block, 1) - 1) /
         std::max<std::uint16_t>(block, 1);
}

// An upper estimate of the block products; zero dimensions and blocks count
// as one block, the planner refuses them at once.
inline std::uint64_t gemm_block_products(const BlockedGemmConfig& c) {
  return gemm_blocks(c.rows, c.row_block_dimension) *
         gemm_blocks(c.inner_dimension, c.inner_block_dimension) *
         gemm_blocks(c.columns, c.block_dimension);
}

}  // namespace vorn::fuzz
