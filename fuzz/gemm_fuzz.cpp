// The GEMM planners from arbitrary configurations: the blocked GEMM in every
// element type, then, on an FP16 plan that succeeded, a second GEMM appended
// to its output blocks and a bias add on the result. Sizes are drawn small
// (the block products are capped so one input stays fast) with every field
// now and then taking any value of its type. Every result must pass the
// verifier and, on a tile count the k720 has, lower; a failed append must
// leave the schedule exactly as it was.
#include <cstdint>
#include <string_view>

#include <vorn/gemm/appended_gemm.hpp>
#include <vorn/gemm/blocked_gemm.hpp>

#include "fuzz_input.hpp"
#include "gemm_draws.hpp"
#include "schedule_check.hpp"

namespace {

using vorn::BlockedGemmConfig;
using vorn::GemmDataType;
using vorn::Schedule;
using vorn::fuzz::FuzzInput;
using vorn::fuzz::require;

constexpr std::uint64_t kMaxBlockProducts = 4096;

BlockedGemmConfig config(FuzzInput& in) {
  BlockedGemmConfig c;
  c.rows = in.dimension(300);
  c.inner_dimension = in.dimension(300);
  c.columns = in.dimension(300);
  c.block_dimension = vorn::fuzz::gemm_block(in);
  c.inner_block_dimension = vorn::fuzz::gemm_block(in);
  c.row_block_dimension = in.dimension(64);
  c.tile_count = (in.u8() & 7) == 0 ? in.u16() : static_cast<std::uint16_t>(in.between(2, 64));
  vorn::fuzz::gemm_data_range(in, c.data_base, c.data_limit);
  c.data_type = vorn::fuzz::gemm_data_type(in);
  return c;
}

// An upper estimate of the block products, so the harness can skip
// configurations too large to plan quickly; zero dimensions and blocks are
// left in, the planner refuses them at once.
bool small_enough(const BlockedGemmConfig& c) {
  return vorn::fuzz::gemm_block_products(c) <= kMaxBlockProducts;
}

void check_schedule(const Schedule& schedule, std::string_view producer,
                    const BlockedGemmConfig& config) {
  vorn::fuzz::check_schedule(schedule, vorn::VerifyOptions{}, producer, config);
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
