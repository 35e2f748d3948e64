// `vornc linear`: a fully connected layer appended to a schedule that holds
// its input as distributed A16 blocks, as a previous operator leaves them.
#include <cstdio>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include <vorn/common/ids.hpp>
#include <vorn/common/machine.hpp>
#include <vorn/gemm/appended_gemm.hpp>
#include <vorn/gemm/blocked_gemm.hpp>
#include <vorn/memory/policy.hpp>
#include <vorn/memory/region.hpp>
#include <vorn/schedule/schedule.hpp>
#ifdef VORNC_WITH_EMULATOR
#include <vorn/emulator/gemm.hpp>
#include <vorn/emulator/run.hpp>
#endif

#include "command.hpp"
#include "flags.hpp"

namespace vornc {

namespace {

// Filled by add_flags. No flag sets product.type, so every linear product keeps the "f16" set
// here, and gemm_config checks it along with the dimensions.
struct LinearArgs {
  ProductArgs product{.type = "f16"};  // the product's dimensions and blocking; FP16 only
  bool bias = false;                   // append the bias add
};

// Built in stages by plan(): distributed_input fills config, schedule and input, and the appended
// product and optional bias follow. head, tail, title, emulate and image_tensors only read it; the
// driver reaches the schedule through the .schedule accessor.
struct LinearPlan {
  vorn::BlockedGemmConfig config;
  vorn::Schedule schedule;                  // the input, the product and its bias add
  std::vector<vorn::BlockPlacement> input;  // the distributed A16 input blocks
  vorn::AppendedBlockedGemm appended;       // the product's weight and output blocks
  std::vector<vorn::BlockPlacement> bias;   // empty without the bias add
};

// The existing schedule: one resident A16 block per left block of the GEMM,
// half the tiles away from it (so the prelude stages every block when there
// are several tiles), packed per tile in ordinary low memory, away from the
// GEMM's data range. Nothing after printing why.
std::optional<LinearPlan> distributed_input(const vorn::BlockedGemmConfig& config,
                                            const PictureArgs& pictures) {
  // Starts from an empty schedule that only knows the tile count; the input allocations added
  // below are its first contents.
  LinearPlan out{config, {}, {}, {}, {}};
  out.schedule.tile_count = config.tile_count;
  const vorn::MemoryArena arena{config.data_base, config.data_limit};
  // Plans the GEMM alone on the empty schedule, with the data range as its only arena, only to
  // learn the shape and tile of each left block. Only plan->left is used afterwards.
  auto plan = vorn::plan_appended_blocked_gemm_with_memory_policy(
      out.schedule, config, vorn::MemoryPolicy{{arena}, {arena}});
  if (!plan) {
    // The library's error and the schedule so far go to fail_with_diagnostics, which prints the
    // occupancy and may write the report.
    fail_with_diagnostics(plan.error(), memory_failure(plan.error(), out.schedule), pictures);
    return std::nullopt;
  }
  // Example: 8 tiles give a shift of 4, so a block planned for tile 1 moves to tile 5. With 1 tile
  // the shift is max(1, 0) = 1, and (tile + 1) % 1 keeps the block on tile 0.
  const std::size_t shift = std::max<std::size_t>(1, config.tile_count / 2);
  // One packing cursor per tile, each starting at the base of ordinary low memory. Blocks on the
  // same tile are laid back to back with no padding between them.
  std::vector<std::uint32_t> cursors(config.tile_count, vorn::VORN21_ORDINARY_LOW_MEMORY_BASE);
  for (std::size_t i = 0; i < plan->left.size(); ++i) {
    vorn::BlockPlacement block = plan->left[i];
    // Each input block becomes its own tensor, numbered by its index in plan->left.
    block.tensor = vorn::TensorId{i};
    block.tile = static_cast<std::uint16_t>((block.tile + shift) % config.tile_count);
    block.address = cursors[block.tile];
    // Computed in 64 bits so that address + rows × columns × 2 bytes per FP16 value cannot wrap
    // before the limit test. For example, a 64 × 64 block at the base ends 8192 bytes later.
    const std::uint64_t end =
        std::uint64_t{block.address} + std::uint64_t{block.rows} * block.columns * 2;
    if (end > vorn::VORN21_ORDINARY_LOW_MEMORY_LIMIT) {
      fmt::print(stderr, "vornc: the input blocks exceed the ordinary low memory of tile {}\n",
                 block.tile);
      return std::nullopt;
    }
    // Advances the cursor so the next block on this tile starts where this one ends.
    cursors[block.tile] = static_cast<std::uint32_t>(end);
    // A home allocation live from phase 0 to the end, sized exactly to the block. The input
    // therefore stays reserved for the whole schedule, and everything appended later must fit
    // around it.
    out.schedule.allocations.push_back(vorn::Allocation{
        block.tensor, block.tile, block.address, static_cast<std::uint32_t>(end - block.address), 0,
        vorn::LIVE_TO_END, vorn::AllocationKind::home()});
    // Kept in plan->left order; this is the order the appended GEMM receives its A16 blocks in.
    out.input.push_back(block);
  }
  return out;
}

// Unlike the mlp command, no type flag is added, so the product stays FP16.
void add_flags(CLI::App& app, LinearArgs& args) {
  ProductArgs& p = args.product;
  add_number(app, "--rows", p.rows, "rows of the input and output", 1);
  add_number(app, "--inner", p.inner, "input columns", 1);
  add_number(app, "--columns", p.columns, "output columns", 1);
  add_switch(app, "--bias", args.bias, "add a bias row to the output");
  add_number(app, "--block", p.block, "output column block", 1);
  add_number(app, "--inner-block", p.inner_block, "inner block depth", 1);
  add_block_rows(app, "--row-block", p.row_block, "auto or a target row-block height");
}

// The order matters: the input allocations must already be in the schedule when the GEMM is
// appended, and the bias needs the GEMM's output blocks. Each failure prints its diagnostics and
// yields nullopt.
std::optional<LinearPlan> plan(const LinearArgs& args, const SharedArgs& shared) {
  const auto config = gemm_config(args.product, shared.tiles, shared.data_base, shared.data_limit);
  if (!config)
    return std::nullopt;
  auto out = distributed_input(*config, shared.pictures);
  if (!out)
    return std::nullopt;
  vorn::Schedule& schedule = out->schedule;
  // The product reads its input from the blocks where distributed_input left them, instead of
  // planning its own left operand.
  auto appended = vorn::append_blocked_gemm_f16_with_a16_blocks(schedule, out->input, *config);
  if (!appended) {
    fail_with_diagnostics(appended.error(), memory_failure(appended.error(), schedule),
                          shared.pictures);
    return std::nullopt;
  }
  out->appended = std::move(*appended);
  if (args.bias) {
    // The bias is placed within the same data range as the product and is added to the product's
    // output blocks.
    auto added = vorn::append_bias_f16_c16(schedule, out->appended.output, config->data_base,
                                           config->data_limit);
    if (!added) {
      fail_with_diagnostics(added.error(), memory_failure(added.error(), schedule),
                            shared.pictures);
      return std::nullopt;
    }
    out->bias = std::move(*added);
  }
  return out;
}

// Without --bias the bias count prints as 0, because the bias list stays empty.
std::vector<SummaryLine> head(const LinearArgs&, const LinearPlan& p) {
  return {
      row_block_line(p.config.row_block_dimension),
      {"blocks", fmt::format("{} input, {} weight, {} output, {} bias", p.input.size(),
                             p.appended.right.size(), p.appended.output.size(), p.bias.size())}};
}

bool tail(const LinearArgs&, const SharedArgs&, const LinearPlan& p, const Lowered&,
          std::vector<SummaryLine>& lines) {
  // Adds the resident-bytes line only when resident_bytes_line yields one. Always returns true.
  if (auto resident = resident_bytes_line(p.schedule, p.config.data_base))
    lines.push_back(*resident);
  return true;
}

std::string title(const LinearArgs& args, const SharedArgs&, const LinearPlan& p) {
  const vorn::BlockedGemmConfig& c = p.config;
  // Example: 512 × 1024 × 2048 with bias on 4 tiles and blocks of 64 × 64 gives "vornc linear: 512
  // x 1024 x 2048 f16 + bias on 4 tiles (k720), blocks 64 x 64".
  return fmt::format("vornc linear: {} x {} x {} f16{} on {} tiles (k720), blocks {} x {}", c.rows,
                     c.inner_dimension, c.columns, args.bias ? " + bias" : "", c.tile_count,
                     c.block_dimension, c.inner_block_dimension);
}

}  // namespace

Command linear_command() {
  // Collects the functions above into one record for make_command. emulate and image_tensors exist
  // only in builds with VORNC_WITH_EMULATOR.
  return make_command(CommandDefinition<LinearArgs, LinearPlan>{
      .name = "linear",
      .description =
          "append a fully connected layer to distributed FP16 input blocks, verify, lower and "
          "summarise",
      .shared = {.tiles = "tiles the schedule spans",
                 .emulate =
                     "run the schedule on the host emulator with random data and report the error",
                 .seed = "seed of the emulator's data"},
      .add_flags = add_flags,
      .plan = plan,
      .schedule = [](LinearPlan& p) -> vorn::Schedule& { return p.schedule; },
      .title = title,
      .head = head,
      .tail = tail,
#ifdef VORNC_WITH_EMULATOR
      .emulate =
          [](const LinearArgs&, const LinearPlan& p, const Lowered& lowered, std::uint64_t seed,
             const vorn::emulator::RunOptions& run) {
            // Bundles what the emulator needs to fill and read memory; an empty bias list means no
            // bias add.
            const vorn::emulator::LinearLayer layer{p.input, p.appended, p.bias};
            return check_of(vorn::emulator::emulate_linear(layer, lowered.schedule.programs,
                                                           p.config.tile_count, p.config.data_type,
                                                           seed, run));
          },
      .image_tensors = [](const LinearArgs&,
                          const LinearPlan& p) -> std::optional<std::vector<Tensor>> {
        const auto& type = p.config.data_type;
        std::vector<Tensor> out{input_tensor("input", Encoding::activations(type), p.input),
                                input_tensor("weights", Encoding::weights(type), p.appended.right)};
        // The bias tensor appears in the image only when --bias appended one.
        if (!p.bias.empty())
          out.push_back(input_tensor("bias", Encoding::f16(), p.bias));
        out.push_back(output_tensor("output", Encoding::activations(type), p.appended.output));
        return out;
      },
#endif
      .workload =
          [](const LinearArgs& args, const SharedArgs&, const LinearPlan& p) {
            // The product's workload JSON gains a "bias" entry holding the flag.
            return product_workload_json("linear", {"bias", args.bias}, p.config);
          },
  });
}

}  // namespace vornc
