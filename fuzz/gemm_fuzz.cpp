// The GEMM planners from arbitrary configurations: the blocked GEMM in every
// element type, then, on an FP16 plan that succeeded, a second GEMM appended
// to its output blocks and a bias add on the result. Sizes are drawn small
// (the block products are capped so one input stays fast) with every field
// now and then taking any value of its type. Every result must pass the
// verifier and, on a tile count the k720 has, lower; a failed append must
// leave the schedule exactly as it was.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include <vorn/exchange/topology.hpp>
#include <vorn/gemm/appended_gemm.hpp>
#include <vorn/gemm/blocked_gemm.hpp>
#include <vorn/lowering/tile_programs.hpp>
#include <vorn/memory/policy.hpp>
#include <vorn/schedule/verify.hpp>
#include <vorn/support/debug.hpp>

#include "fuzz_input.hpp"

namespace {

using vorn::BlockedGemmConfig;
using vorn::GemmDataType;
using vorn::Schedule;
using vorn::VORN21_EXCHANGE_WINDOW_LIMIT;

constexpr std::uint32_t VORN21_DATA_LIMIT = vorn::VORN21_ORDINARY_HIGH_MEMORY_LIMIT;
using vorn::fuzz::FuzzInput;
using vorn::fuzz::require;

constexpr std::uint64_t kMaxBlockProducts = 4096;

std::uint16_t dimension(FuzzInput& in, std::uint32_t small) {
  return static_cast<std::uint16_t>((in.u8() & 15) == 0 ? in.u16() : in.between(1, small));
}

// Mostly the block sizes planners are used with, sometimes anything.
std::uint16_t block(FuzzInput& in) {
  static constexpr std::uint16_t kBlocks[] = {8, 16, 32, 48, 64, 128};
  return (in.u8() & 3) == 0 ? dimension(in, 128) : kBlocks[in.below(6)];
}

GemmDataType data_type(FuzzInput& in) {
  switch (in.below(3)) {
    case 0:
      return GemmDataType::f16();
    case 1:
      return GemmDataType::F16F8Weights{static_cast<std::int8_t>(in.u8())};
    default:
      return GemmDataType::F32{};
  }
}

BlockedGemmConfig config(FuzzInput& in) {
  BlockedGemmConfig c;
  c.rows = dimension(in, 300);
  c.inner_dimension = dimension(in, 300);
  c.columns = dimension(in, 300);
  c.block_dimension = block(in);
  c.inner_block_dimension = block(in);
  c.row_block_dimension = dimension(in, 64);
  c.tile_count = (in.u8() & 7) == 0 ? in.u16() : static_cast<std::uint16_t>(in.between(2, 64));
  if ((in.u8() & 3) == 0) {
    c.data_base = in.flag() ? in.u32() : 0x58000 + 32 * in.below(0x8000);
    c.data_limit = in.flag() ? in.u32() : c.data_base + 32 * in.below(0x8000);
  } else {
    c.data_base = 0xa0000;
    c.data_limit = 0xe8000;
  }
  c.data_type = data_type(in);
  return c;
}

std::uint64_t blocks(std::uint16_t extent, std::uint16_t block) {
  return (std::uint64_t{extent} + std::max<std::uint16_t>(block, 1) - 1) /
         std::max<std::uint16_t>(block, 1);
}

// An upper estimate of the block products, so the harness can skip
// configurations too large to plan quickly; zero dimensions and blocks are
// left in, the planner refuses them at once.
bool small_enough(const BlockedGemmConfig& c) {
  return blocks(c.rows, c.row_block_dimension) *
             blocks(c.inner_dimension, c.inner_block_dimension) *
             blocks(c.columns, c.block_dimension) <=
         kMaxBlockProducts;
}

void check_schedule(const Schedule& schedule, std::string_view producer,
                    const BlockedGemmConfig& config) {
  static const vorn::exchange::Topology k720 = vorn::exchange::Topology::k720();
  const auto violations = vorn::verify_schedule(schedule);
  if (!violations.empty()) {
    vorn::fuzz::fail(std::string(producer) + " fails the verifier: " +
                     vorn::debug_string(violations.front()) + " for " + vorn::debug_string(config));
  }
  // A data range reaching past the tile's data memory or into the exchange
  // window is planned but cannot lower; `vornc` refuses it before planning.
  if (schedule.tile_count > k720.tile_count() || config.data_limit > VORN21_DATA_LIMIT ||
      config.data_base < VORN21_EXCHANGE_WINDOW_LIMIT)
    return;
  auto lowered = vorn::lower_schedule(schedule, k720);
  if (!lowered) {
    vorn::fuzz::fail(std::string(producer) + " does not lower: " + lowered.error().display() +
                     " for " + vorn::debug_string(config));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const BlockedGemmConfig first = config(in);
  if (!small_enough(first))
    return 0;
  auto plan = vorn::plan_blocked_gemm(first);
  if (!plan)
    return 0;
  require(plan == vorn::plan_blocked_gemm(first), "planning the same GEMM twice differs");
  check_schedule(plan->schedule, "a planned GEMM", first);
  if (!std::holds_alternative<GemmDataType::F16>(first.data_type.value) || !in.flag())
    return 0;

  // A second product on the first one's output, then its bias.
  BlockedGemmConfig second = config(in);
  second.rows = first.rows;
  second.inner_dimension = first.columns;
  second.data_type = GemmDataType::f16();
  if (in.flag())
    second.tile_count = first.tile_count;
  if (!small_enough(second))
    return 0;
  Schedule schedule = plan->schedule;
  const Schedule before = schedule;
  auto appended = vorn::append_blocked_gemm_f16_with_a16_blocks(schedule, plan->output, second);
  if (!appended) {
    require(schedule == before, "a failed GEMM append changed the schedule");
    return 0;
  }
  check_schedule(schedule, "an appended GEMM", second);
  const Schedule with_gemm = schedule;
  const std::uint32_t base = in.flag() ? 0xa0000 : in.u32();
  const std::uint32_t limit = in.flag() ? 0xe8000 : in.u32();
  auto biased = vorn::append_bias_f16_c16(schedule, appended->output, base, limit);
  if (!biased) {
    require(schedule == with_gemm, "a failed bias add changed the schedule");
    return 0;
  }
  check_schedule(schedule, "a bias add", second);
  return 0;
}
