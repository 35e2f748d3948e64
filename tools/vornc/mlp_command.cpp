// `vornc mlp`: a stack of square fully connected layers with fused GeLU
// boundaries, planned as one schedule, verified, lowered for k720 and
// optionally emulated against a host MLP.
#include <cstdio>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include <vorn/mlp/blocked_mlp.hpp>
#include <vorn/schedule/schedule.hpp>
#ifdef VORNC_WITH_EMULATOR
#include <vorn/emulator/mlp.hpp>
#include <vorn/emulator/run.hpp>
#endif

#include "command.hpp"
#include "flags.hpp"

namespace vornc {

namespace {

// Defaults describe a 512 × 2048 batch through 8 FP32 layers with 64-wide blocks and an automatic
// row block.
struct MlpArgs {
  std::uint16_t batch = 512;       // rows of every activation
  std::uint16_t width = 2048;      // columns of every activation and weight side
  std::uint16_t layers = 8;        // layers of the stack
  std::string type = "f32";        // f32, f16 or f16f8:SCALE
  std::uint16_t block = 64;        // column block of every layer
  std::uint16_t inner_block = 64;  // inner block of every layer
  std::string row_block = "auto";  // auto or a target height
};

// config is what plan_blocked_mlp received; plan holds the schedule and the input, per-layer
// weight and output blocks.
struct MlpPlan {
  vorn::BlockedMlpConfig config;
  vorn::BlockedMlpPlan plan;
};

// Unlike the linear command, add_type exposes the element type.
void add_flags(CLI::App& app, MlpArgs& args) {
  add_number(app, "--batch", args.batch, "rows of every activation", 1);
  add_number(app, "--width", args.width, "activation columns and weight side", 1);
  add_number(app, "--layers", args.layers, "layers of the stack", 1);
  add_type(app, args.type);
  add_number(app, "--block", args.block, "column block of every layer", 1);
  add_number(app, "--inner-block", args.inner_block, "inner block of every layer", 1);
  add_block_rows(app, "--row-block", args.row_block, "auto or a target row-block height");
}

std::optional<MlpPlan> plan(const MlpArgs& args, const SharedArgs& shared) {
  // One layer's product chooses the row block and checks the type.
  const ProductArgs layer{args.batch, args.width,       args.width,    args.type,
                          args.block, args.inner_block, args.row_block};
  const auto gemm = gemm_config(layer, shared.tiles, shared.data_base, shared.data_limit);
  if (!gemm)
    return std::nullopt;
  // Takes the values gemm_config settled on rather than the raw flags; for example, a row block of
  // "auto" arrives here as a number.
  const vorn::BlockedMlpConfig config{args.batch,
                                      args.width,
                                      args.layers,
                                      gemm->block_dimension,
                                      gemm->inner_block_dimension,
                                      gemm->row_block_dimension,
                                      gemm->tile_count,
                                      shared.data_base,
                                      shared.data_limit,
                                      gemm->data_type};
  auto plan = vorn::plan_blocked_mlp(config);
  if (!plan) {
    // An empty schedule is passed, so the phase resolves to min(error phase, 0) = 0 and the
    // occupancy lines end with "nothing was placed before the failing step".
    fail_with_diagnostics(plan.error(), memory_failure(plan.error(), {}), shared.pictures);
    return std::nullopt;
  }
  return MlpPlan{config, std::move(*plan)};
}

std::vector<SummaryLine> head(const MlpArgs&, const MlpPlan& p) {
  return {row_block_line(p.config.row_block_dimension),
          {"blocks", fmt::format("{} input, {} weight per layer, {} output", p.plan.input.size(),
                                 p.plan.weights.front().size(), p.plan.output.size())}};
}

bool tail(const MlpArgs&, const SharedArgs&, const MlpPlan& p, const Lowered&,
          std::vector<SummaryLine>& lines) {
  if (auto resident = resident_bytes_line(p.plan.schedule, p.config.data_base))
    lines.push_back(*resident);
  return true;
}

std::string title(const MlpArgs& args, const SharedArgs&, const MlpPlan& p) {
  const vorn::BlockedMlpConfig& c = p.config;
  // The type appears exactly as typed, so a scaled FP8 type prints with its scale text.
  return fmt::format("vornc mlp: {} layers of {} x {} {} on {} tiles (k720), blocks {} x {}",
                     c.layers, c.batch, c.width, args.type, c.tile_count, c.block_dimension,
                     c.inner_block_dimension);
}

nlohmann::ordered_json workload(const MlpArgs& args, const SharedArgs&, const MlpPlan& p) {
  const vorn::BlockedMlpConfig& c = p.config;
  // Numbers come from the config, but the type stays the flag's string.
  return {{"kind", "mlp"},
          {"batch", c.batch},
          {"width", c.width},
          {"layers", c.layers},
          {"type", args.type},
          {"block_dimension", c.block_dimension},
          {"inner_block_dimension", c.inner_block_dimension},
          {"row_block_dimension", c.row_block_dimension},
          {"tile_count", c.tile_count},
          {"data_base", c.data_base},
          {"data_limit", c.data_limit}};
}

}  // namespace

Command mlp_command() {
  return make_command(CommandDefinition<MlpArgs, MlpPlan>{
      .name = "mlp",
      .description =
          "plan a stack of fully connected layers with fused GeLU boundaries, verify, lower and "
          "summarise",
      .shared = {.tiles = "tiles the plan may use",
                 .emulate = "run the schedule on the host emulator with random data and compare "
                            "with a host MLP",
                 .seed = "seed of the emulator's data",
                 .data_base = "first byte of the resident range",
                 .data_limit = "end of the resident range",
                 // The GEMM planner packs its blocks from the base at 32-byte
                 // boundaries, the alignment its kernels read.
                 .data_alignment = 32},
      .add_flags = add_flags,
      .plan = plan,
      .schedule = [](MlpPlan& p) -> vorn::Schedule& { return p.plan.schedule; },
      .title = title,
      .head = head,
      .tail = tail,
#ifdef VORNC_WITH_EMULATOR
      .emulate = [](const MlpArgs&, const MlpPlan& p, const Lowered& lowered, std::uint64_t seed,
                    const vorn::emulator::RunOptions& run) -> Check {
        // A failed emulation is forwarded as the check's error. A successful one yields two
        // labelled checks: the emulator's own check, and the comparison with the host model.
        auto report = vorn::emulator::emulate_mlp(p.plan, lowered.schedule.programs,
                                                  p.config.data_type, seed, run);
        if (!report)
          return std::unexpected(std::move(report).error());
        return std::vector<LabelledCheck>{{"emulation check", report->check},
                                          {"model check", report->model}};
      },
      .image_tensors = [](const MlpArgs&, const MlpPlan& p) -> std::optional<std::vector<Tensor>> {
        const auto& type = p.config.data_type;
        std::vector<Tensor> out{input_tensor("input", Encoding::activations(type), p.plan.input)};
        // One weights tensor per layer, named layer0.weights, layer1.weights and so on; there are
        // no bias tensors.
        for (std::size_t n = 0; n < p.plan.weights.size(); ++n) {
          out.push_back(input_tensor(fmt::format("layer{}.weights", n), Encoding::weights(type),
                                     p.plan.weights[n]));
        }
        out.push_back(output_tensor("output", Encoding::activations(type), p.plan.output));
        return out;
      },
#endif
      .workload = workload,
  });
}

}  // namespace vornc
