// The blocked MLP planner from arbitrary configurations: stacks of square
// layers in every element type, the inner block mostly equal to the column
// block (the only blocking a stack of several layers accepts). Sizes are
// drawn small (layers times block products and tiles capped so one input
// stays fast) with every field now and then taking any value of its type. A
// plan must come out the same twice, pass the verifier with only the last
// layer's evacuation chunks as aliases and, on a tile count the k720 has,
// lower; its blocks must match the configuration.
#include <algorithm>
#include <cstdint>
#include <limits>

#include <vorn/common/kernels.hpp>
#include <vorn/mlp/blocked_mlp.hpp>

#include "fuzz_input.hpp"
#include "gemm_draws.hpp"
#include "schedule_check.hpp"

namespace {

using vorn::BlockedMlpConfig;
using vorn::BlockPlacement;
using vorn::Schedule;
using vorn::fuzz::FuzzInput;
using vorn::fuzz::require;

constexpr std::uint64_t kMaxWork = 4096;

BlockedMlpConfig config(FuzzInput& in) {
  BlockedMlpConfig c;
  c.batch = in.dimension(200);
  c.width = in.dimension(200);
  c.layers = (in.u8() & 15) == 0 ? in.u16() : static_cast<std::uint16_t>(in.between(1, 4));
  c.block_dimension = vorn::fuzz::gemm_block(in);
  c.inner_block_dimension = (in.u8() & 7) == 0 ? vorn::fuzz::gemm_block(in) : c.block_dimension;
  c.row_block_dimension = in.dimension(64);
  c.tile_count = (in.u8() & 7) == 0 ? in.u16() : static_cast<std::uint16_t>(in.between(2, 64));
  vorn::fuzz::gemm_data_range(in, c.data_base, c.data_limit);
  c.data_type = vorn::fuzz::gemm_data_type(in);
  return c;
}

// Layers times an upper estimate of one layer's work: its block products,
// plus its per-tile bookkeeping (a GEMM plan keeps cursors and scratch for
// every tile, so a deep stack on tens of thousands of tiles takes seconds).
// The planner refuses zero layers, dimensions and blocks at once.
bool small_enough(const BlockedMlpConfig& c) {
  const vorn::BlockedGemmConfig layer{c.batch,
                                      c.width,
                                      c.width,
                                      c.block_dimension,
                                      c.inner_block_dimension,
                                      c.row_block_dimension,
                                      c.tile_count,
                                      c.data_base,
                                      c.data_limit,
                                      c.data_type};
  const std::uint64_t per_layer = vorn::fuzz::gemm_block_products(layer) + c.tile_count / 64;
  return std::max<std::uint64_t>(c.layers, 1) * per_layer <= kMaxWork;
}

// The last layer's evacuation chunks are the outputs of its copies, numbered
// above everything else of the schedule; nothing else may share live bytes.
vorn::VerifyOptions mlp_aliases(const Schedule& schedule) {
  static const std::string copy = vorn::kernels::format_kernel_name(vorn::kernels::CopyU64{});
  std::size_t first_alias = std::numeric_limits<std::size_t>::max();
  for (const vorn::Phase& phase : schedule.phases) {
    if (const auto* compute = phase.as_compute()) {
      for (const vorn::KernelCommand& c : compute->commands) {
        if (c.specialization.operation == copy)
          first_alias = std::min(first_alias, c.output.value);
      }
    }
  }
  return vorn::VerifyOptions::aliases_from(vorn::TensorId{first_alias});
}

// The blocks cover the matrices they stand for: `rows` × `columns`, each
// element once, in tensor order.
bool covers(std::span<const BlockPlacement> blocks, std::uint16_t rows, std::uint16_t columns) {
  std::uint64_t area = 0;
  for (const BlockPlacement& b : blocks) {
    if (b.rows == 0 || b.columns == 0 || std::uint32_t{b.row_start} + b.rows > rows ||
        std::uint32_t{b.column_start} + b.columns > columns)
      return false;
    area += std::uint64_t{b.rows} * b.columns;
  }
  return area == std::uint64_t{rows} * columns;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const BlockedMlpConfig c = config(in);
  if (!small_enough(c))
    return 0;
  auto plan = vorn::plan_blocked_mlp(c);
  if (!plan)
    return 0;
  require(plan == vorn::plan_blocked_mlp(c), "planning the same MLP twice differs");
  require(plan->schedule.tile_count == c.tile_count, "an MLP plan has another tile count");
  require(plan->weights.size() == c.layers, "an MLP plan has the wrong number of layers");
  require(covers(plan->input, c.batch, c.width), "the MLP input blocks do not cover the input");
  require(covers(plan->output, c.batch, c.width), "the MLP output blocks do not cover the output");
  for (const auto& weights : plan->weights)
    require(covers(weights, c.width, c.width), "an MLP layer's weight blocks do not cover it");
  vorn::fuzz::check_schedule(plan->schedule, mlp_aliases(plan->schedule), "a planned MLP", c);
  return 0;
}
