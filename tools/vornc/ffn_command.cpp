// `vornc ffn`: the encoder's feed-forward network on distributed FP16 input
// blocks — GEMM, bias, GeLU, GEMM, bias — planned as one schedule.
#include <cstdio>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include <vorn/mlp/feed_forward.hpp>
#include <vorn/schedule/schedule.hpp>
#ifdef VORNC_WITH_EMULATOR
#include <vorn/emulator/rowwise.hpp>
#include <vorn/emulator/run.hpp>
#endif

#include "command.hpp"
#include "flags.hpp"

namespace vornc {

namespace {

// The defaults describe a 128 x 256 -> 1024 -> 256 network. The flags enforce only the lower
// bounds and the uint16 ceiling; the multiples of 64 are checked later by `check`.
struct FfnArgs {
  std::uint16_t rows = 128;           // rows of the input and output
  std::uint16_t hidden = 256;         // input and output columns, a multiple of 64
  std::uint16_t feed_forward = 1024;  // columns between the layers, a multiple of 64
};

// The config is kept beside the plan because the title, the workload and `tail` read rows, tile
// count and data_base from it.
struct FfnPlan {
  vorn::FeedForwardConfig config;
  vorn::FeedForwardPlan plan;
};

void add_flags(CLI::App& app, FfnArgs& args) {
  add_number(app, "--rows", args.rows, "rows of the input and output", 1);
  // No maximum is given, so the bound is the field type's 65535. A value such as 100 passes the
  // flag and is then refused by `check`.
  add_number(app, "--hidden", args.hidden, "input and output columns, a multiple of 64", 64);
  add_number(app, "--feed-forward", args.feed_forward,
             "columns between the layers, a multiple of 64", 64);
}

// The rules are tested in order and the first broken one is reported, so a bad --hidden hides a
// bad --feed-forward.
std::optional<std::string> check(const FfnArgs& args, const SharedArgs&) {
  if (args.hidden % 64 != 0)
    return fmt::format("--hidden ({}) must be a multiple of 64", args.hidden);
  if (args.feed_forward % 64 != 0)
    return fmt::format("--feed-forward ({}) must be a multiple of 64", args.feed_forward);
  return std::nullopt;
}

std::optional<FfnPlan> plan(const FfnArgs& args, const SharedArgs& shared) {
  // The values are given by position and must follow the field order of FeedForwardConfig.
  const vorn::FeedForwardConfig config{args.rows,    args.hidden,      args.feed_forward,
                                       shared.tiles, shared.data_base, shared.data_limit};
  auto plan = vorn::plan_feed_forward_f16(config);
  if (!plan) {
    // No schedule exists yet, so the memory failure is built from an empty one.
    fail_with_diagnostics(plan.error(), memory_failure(plan.error(), {}), shared.pictures);
    return std::nullopt;
  }
  return FfnPlan{config, std::move(*plan)};
}

std::vector<SummaryLine> head(const FfnArgs&, const FfnPlan& p) {
  // The head counts blocks per role: the up and down weights and biases, the GeLU activation
  // blocks, and the final output.
  const vorn::FeedForwardChain& chain = p.plan.chain;
  return {row_block_line(p.plan.row_block_dimension),
          {"blocks", fmt::format("{} input, {} + {} weight, {} + {} bias, {} GeLU, {} output",
                                 chain.input.size(), chain.up.right.size(), chain.down.right.size(),
                                 chain.up_bias.size(), chain.down_bias.size(),
                                 chain.activation.size(), chain.down.output.size())}};
}

bool tail(const FfnArgs&, const SharedArgs&, const FfnPlan& p, const Lowered&,
          std::vector<SummaryLine>& lines) {
  // The resident-bytes line is added only when `resident_bytes_line` produces one. The function
  // always returns true.
  if (auto resident = resident_bytes_line(p.plan.schedule, p.config.data_base))
    lines.push_back(*resident);
  return true;
}

std::string title(const FfnArgs&, const SharedArgs&, const FfnPlan& p) {
  const vorn::FeedForwardConfig& c = p.config;
  // The title spells out the chain: rows x hidden, widened to feed_forward, then back to hidden.
  return fmt::format("vornc ffn: {} x {} -> {} -> {} f16 with bias and GeLU on {} tiles (k720)",
                     c.rows, c.hidden, c.feed_forward, c.hidden, c.tile_count);
}

nlohmann::ordered_json workload(const FfnArgs&, const SharedArgs&, const FfnPlan& p) {
  const vorn::FeedForwardConfig& c = p.config;
  // Beside the configured values, the workload records the row_block_dimension that the planner
  // chose. ordered_json keeps the keys in this order.
  return {{"kind", "ffn"},
          {"rows", c.rows},
          {"hidden", c.hidden},
          {"feed_forward", c.feed_forward},
          {"row_block_dimension", p.plan.row_block_dimension},
          {"tile_count", c.tile_count},
          {"data_base", c.data_base},
          {"data_limit", c.data_limit}};
}

}  // namespace

Command ffn_command() {
  // The schedule accessor returns a reference into the stored plan, not a copy.
  return make_command(CommandDefinition<FfnArgs, FfnPlan>{
      .name = "ffn",
      .description =
          "plan a feed-forward network (GEMM, bias, GeLU, GEMM, bias) on distributed FP16 input "
          "blocks, verify, lower and summarise",
      .shared = {.tiles = "tiles the schedule spans",
                 .emulate =
                     "run the schedule on the host emulator with random data and report the error",
                 .seed = "seed of the emulator's data"},
      .add_flags = add_flags,
      .check = check,
      .plan = plan,
      .schedule = [](FfnPlan& p) -> vorn::Schedule& { return p.plan.schedule; },
      .title = title,
      .head = head,
      .tail = tail,
#ifdef VORNC_WITH_EMULATOR
      .emulate =
          [](const FfnArgs&, const FfnPlan& p, const Lowered& lowered, std::uint64_t seed,
             const vorn::emulator::RunOptions& run) {
            // The emulation runs the lowered programs against the planned chain with data drawn
            // from `seed`.
            return check_of(vorn::emulator::emulate_feed_forward(
                p.plan.chain, lowered.schedule.programs, p.config.tile_count, seed, run));
          },
      .image_tensors = [](const FfnArgs&, const FfnPlan& p) -> std::optional<std::vector<Tensor>> {
        const vorn::FeedForwardChain& c = p.plan.chain;
        const Encoding f16 = Encoding::f16();
        // Only the inputs, the biases and the final output are listed; the GeLU activation blocks
        // between the layers are not.
        return std::vector<Tensor>{input_tensor("input", f16, c.input),
                                   input_tensor("up_weights", f16, c.up.right),
                                   input_tensor("up_bias", f16, c.up_bias),
                                   input_tensor("down_weights", f16, c.down.right),
                                   input_tensor("down_bias", f16, c.down_bias),
                                   output_tensor("output", f16, c.down.output)};
      },
#endif
      .workload = workload,
  });
}

}  // namespace vornc
