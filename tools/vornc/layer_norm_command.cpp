// `vornc layer-norm`: an affine layer norm on row shards, and a second one
// appended to its output after the input's lifetime is ended, so that the
// second norm's output reuses the input's bytes.
#include <bit>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include <vorn/rowwise/layer_norm.hpp>
#include <vorn/rowwise/row_shards.hpp>
#include <vorn/schedule/lifetimes.hpp>
#include <vorn/schedule/schedule.hpp>
#ifdef VORNC_WITH_EMULATOR
#include <vorn/emulator/rowwise.hpp>
#include <vorn/emulator/run.hpp>
#endif

#include "command.hpp"
#include "flags.hpp"

namespace vornc {

namespace {

// The defaults are a 729 x 1152 matrix. Epsilon is kept as text so that `add_epsilon` can refuse
// it with its own message before it is parsed here.
struct LayerNormArgs {
  std::uint16_t rows = 729;      // matrix rows
  std::uint16_t columns = 1152;  // matrix columns, a multiple of 16
  std::string epsilon = "1e-5";  // the norm's epsilon, a decimal float
};

// The float epsilon is kept only for display. The planners and the workload take the bits stored
// in `config`.
struct LayerNormPlan {
  vorn::AffineLayerNormConfig config;
  float epsilon = 0;
  vorn::AffineLayerNormPlan first;  // its schedule holds both norms
  vorn::AppendedAffineLayerNorm second;
};

// How many output shards lie exactly where an input shard of the same tile
// was.
std::size_t reused_shards(std::span<const vorn::RowShardPlacement> input,
                          std::span<const vorn::RowShardPlacement> output) {
  // Shards are paired by index and compared up to the shorter list. Each match adds 1, so 3
  // matches among 4 shards gives 3.
  std::size_t reused = 0;
  for (std::size_t i = 0; i < input.size() && i < output.size(); ++i)
    reused += input[i].tile == output[i].tile && input[i].address == output[i].address;
  return reused;
}

void add_flags(CLI::App& app, LayerNormArgs& args) {
  add_number(app, "--rows", args.rows, "matrix rows", 1);
  // The flag enforces only the minimum of 16; the multiple of 16 is tested in `check`.
  add_number(app, "--columns", args.columns, "matrix columns, a multiple of 16", 16);
  add_epsilon(app, args.epsilon, "the norm's epsilon");
}

std::optional<std::string> check(const LayerNormArgs& args, const SharedArgs&) {
  if (args.columns % 16 != 0)
    return fmt::format("--columns ({}) must be a multiple of 16", args.columns);
  // Because the float is tested here, `plan` can dereference `parse_float` without testing it
  // again.
  if (!parse_float(args.epsilon))
    return fmt::format("--epsilon {} is not a float", args.epsilon);
  return std::nullopt;
}

std::optional<LayerNormPlan> plan(const LayerNormArgs& args, const SharedArgs& shared) {
  const float epsilon = *parse_float(args.epsilon);
  // Rows are split over tiles by rounding up: 729 rows on 720 tiles give (729 + 719) / 720 = 2
  // rows per block.
  const auto row_block = static_cast<std::uint16_t>((args.rows + shared.tiles - 1) / shared.tiles);
  // The values are given by position and must follow AffineLayerNormConfig's field order. Epsilon
  // is stored as its IEEE bits.
  const vorn::AffineLayerNormConfig config{args.rows,
                                           args.columns,
                                           row_block,
                                           shared.tiles,
                                           shared.data_base,
                                           shared.data_limit,
                                           std::bit_cast<std::uint32_t>(epsilon)};
  auto first = vorn::plan_affine_layer_norm_f16(config);
  if (!first) {
    fail_with_diagnostics(first.error(), memory_failure(first.error(), {}), shared.pictures);
    return std::nullopt;
  }
  // The second norm is appended to this same schedule, so ending lifetimes must come before the
  // append for it to reuse the input's bytes.
  vorn::Schedule& schedule = first->schedule;
  // The first norm's input is dead once it has run: the second norm's
  // outputs may take its bytes.
  if (auto ended = vorn::end_tensor_lifetimes(schedule, first->input); !ended) {
    // A lifetime error is reported on its own, without memory diagnostics or pictures.
    fail(ended.error());
    return std::nullopt;
  }
  // The second norm reads the first norm's output and gets the same data range and epsilon bits.
  auto second = vorn::append_affine_layer_norm_f16(
      schedule, first->output,
      vorn::AppendAffineLayerNormConfig{config.data_base, config.data_limit, config.epsilon_bits});
  if (!second) {
    // The schedule now holds the first norm, so the memory failure is drawn against it, not an
    // empty one.
    fail_with_diagnostics(second.error(), memory_failure(second.error(), schedule),
                          shared.pictures);
    return std::nullopt;
  }
  return LayerNormPlan{config, epsilon, std::move(*first), std::move(*second)};
}

std::vector<SummaryLine> head(const LayerNormArgs&, const LayerNormPlan& p) {
  // "reuses input" counts the second norm's output shards that sit at the same tile and address as
  // the input shard with the same index.
  return {
      {"row shards", fmt::format("{} of up to {} rows, {} columns", p.first.input.size(),
                                 p.config.row_block_dimension, p.config.columns)},
      {"epsilon",
       fmt::format("{} (epsilon_q30 {})", p.epsilon, vorn::epsilon_q30(p.config.epsilon_bits))},
      {"scale/shift owners",
       fmt::format("tile {}, then tile {}", p.first.affine[0].tile, p.second.affine[0].tile)},
      {"second norm reuses input",
       fmt::format("{} of {} shards", reused_shards(p.first.input, p.second.output),
                   p.second.output.size())},
  };
}

std::string title(const LayerNormArgs&, const SharedArgs&, const LayerNormPlan& p) {
  return fmt::format("vornc layer-norm: {} x {} f16, two norms on {} tiles (k720)", p.config.rows,
                     p.config.columns, p.config.tile_count);
}

nlohmann::ordered_json workload(const LayerNormArgs&, const SharedArgs&, const LayerNormPlan& p) {
  const vorn::AffineLayerNormConfig& c = p.config;
  // The workload records epsilon as raw float bits, not as the decimal text that was given.
  return {{"kind", "layer_norm"},           {"rows", c.rows},
          {"columns", c.columns},           {"row_block_dimension", c.row_block_dimension},
          {"epsilon_bits", c.epsilon_bits}, {"tile_count", c.tile_count},
          {"data_base", c.data_base},       {"data_limit", c.data_limit}};
}

}  // namespace

Command layer_norm_command() {
  return make_command(CommandDefinition<LayerNormArgs, LayerNormPlan>{
      .name = "layer-norm",
      .description =
          "plan an affine layer norm on row shards and a second one reusing the first's input "
          "bytes, verify, lower and summarise",
      .shared = {.tiles = "tiles the row shards spread over",
                 .emulate =
                     "run the schedule on the host emulator with random data and report the error",
                 .seed = "seed of the emulator's data"},
      .add_flags = add_flags,
      .check = check,
      .plan = plan,
      .schedule = [](LayerNormPlan& p) -> vorn::Schedule& { return p.first.schedule; },
      .title = title,
      .head = head,
#ifdef VORNC_WITH_EMULATOR
      .emulate =
          [](const LayerNormArgs&, const LayerNormPlan& p, const Lowered& lowered,
             std::uint64_t seed, const vorn::emulator::RunOptions& run) {
            // The stages run in order, each with its own scale/shift and output. Both start from
            // the one input, which the first stage reads.
            const std::vector<vorn::emulator::LayerNormStage> stages{
                {p.first.affine, p.first.output}, {p.second.affine, p.second.output}};
            return check_of(vorn::emulator::emulate_layer_norm(
                lowered.schedule.programs, p.config.tile_count, p.first.input, stages,
                vorn::epsilon_q30(p.config.epsilon_bits), seed, run));
          },
      .image_tensors = [](const LayerNormArgs&,
                          const LayerNormPlan& p) -> std::optional<std::vector<Tensor>> {
        const Encoding f16 = Encoding::f16();
        // Both norms' scale/shift sets are inputs. Both outputs are listed, the first as "hidden"
        // and the second as "output".
        return std::vector<Tensor>{input_tensor("input", f16, p.first.input),
                                   input_tensor("norm1", f16, p.first.affine),
                                   input_tensor("norm2", f16, p.second.affine),
                                   output_tensor("hidden", f16, p.first.output),
                                   output_tensor("output", f16, p.second.output)};
      },
#endif
      .workload = workload,
  });
}

}  // namespace vornc
