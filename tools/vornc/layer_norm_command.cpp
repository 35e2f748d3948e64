// `vornc layer-norm`: an affine layer norm on row shards, and a second one
// appended to its output after the input's lifetime is ended, so that the
// second norm's output reuses the input's bytes.
#include <bit>
#include <charconv>
#include <cstdio>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "commands.hpp"
#include "json.hpp"
#include "summary.hpp"

namespace vornc {

std::optional<float> parse_float(const std::string& text) {
  float value = 0;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(text.data(), last, value);
  if (text.empty() || ec != std::errc{} || end != last)
    return std::nullopt;
  return value;
}

namespace {

// How many output shards lie exactly where an input shard of the same tile
// was.
std::size_t reused_shards(std::span<const vorn::RowShardPlacement> input,
                          std::span<const vorn::RowShardPlacement> output) {
  std::size_t reused = 0;
  for (std::size_t i = 0; i < input.size() && i < output.size(); ++i)
    reused += input[i].tile == output[i].tile && input[i].address == output[i].address;
  return reused;
}

}  // namespace

int run_layer_norm(const LayerNormArgs& args) {
  const auto epsilon = parse_float(args.epsilon);
  if (!epsilon) {
    fmt::print(stderr, "vornc: --epsilon {} is not a float\n", args.epsilon);
    return 2;
  }
  const std::uint16_t row_block =
      static_cast<std::uint16_t>((args.rows + args.tiles - 1) / args.tiles);
  const vorn::AffineLayerNormConfig config{args.rows,
                                           args.columns,
                                           row_block,
                                           args.tiles,
                                           0xa0000,
                                           vorn::VORN21_ORDINARY_HIGH_MEMORY_LIMIT,
                                           std::bit_cast<std::uint32_t>(*epsilon)};
  auto plan = vorn::plan_affine_layer_norm_f16(config);
  if (!plan)
    return fail_with_diagnostics(plan.error(), memory_failure(plan.error(), {}), args.pictures);
  vorn::Schedule& schedule = plan->schedule;
  // The first norm's input is dead once it has run: the second norm's
  // outputs may take its bytes.
  if (auto ended = vorn::end_tensor_lifetimes(schedule, plan->input); !ended)
    return fail(ended.error());
  auto second = vorn::append_affine_layer_norm_f16(
      schedule, plan->output,
      vorn::AppendAffineLayerNormConfig{config.data_base, config.data_limit, config.epsilon_bits});
  if (!second) {
    return fail_with_diagnostics(second.error(), memory_failure(second.error(), schedule),
                                 args.pictures);
  }
  const auto lowered = verify_and_lower(schedule, {}, keeps_exchanges(args));
  if (!lowered)
    return 1;
  std::vector<SummaryLine> lines{
      {"row shards", fmt::format("{} of up to {} rows, {} columns", plan->input.size(), row_block,
                                 config.columns)},
      {"epsilon",
       fmt::format("{} (epsilon_q30 {})", *epsilon, vorn::epsilon_q30(config.epsilon_bits))},
      {"scale/shift owners",
       fmt::format("tile {}, then tile {}", plan->affine[0].tile, second->affine[0].tile)},
      {"second norm reuses input",
       fmt::format("{} of {} shards", reused_shards(plan->input, second->output),
                   second->output.size())},
  };
  auto rest = schedule_lines(schedule, lowered->summaries, lowered->schedule.programs, false);
  lines.insert(lines.end(), rest.begin(), rest.end());
  int status = 0;
  if (args.emulate) {
#ifdef VORNC_WITH_EMULATOR
    const std::vector<vorn::emulator::LayerNormStage> stages{{plan->affine, plan->output},
                                                             {second->affine, second->output}};
    const auto emulated =
        emulation_status(vorn::emulator::emulate_layer_norm(
                             lowered->schedule.programs, config.tile_count, plan->input, stages,
                             vorn::epsilon_q30(config.epsilon_bits), args.seed),
                         lines);
    if (!emulated)
      return 1;
    status = *emulated;
#else
    fmt::print(stderr, "vornc: built without the emulator\n");
    return 1;
#endif
  }
  const std::string title =
      fmt::format("vornc layer-norm: {} x {} f16, two norms on {} tiles (k720)", config.rows,
                  config.columns, config.tile_count);
  print_summary(stdout, title, lines);
  if (!write_pictures({title, lines, schedule, lowered->schedule}, args.pictures))
    return 1;
  if (!args.json_path.empty() && !write_json(args.json_path, [&](std::ostream& out) {
        const nlohmann::ordered_json workload = {{"kind", "layer_norm"},
                                                 {"rows", config.rows},
                                                 {"columns", config.columns},
                                                 {"row_block_dimension", row_block},
                                                 {"epsilon_bits", config.epsilon_bits},
                                                 {"tile_count", config.tile_count},
                                                 {"data_base", config.data_base},
                                                 {"data_limit", config.data_limit}};
        write_schedule_document(out, workload, schedule, lowered->schedule.exchanges,
                                lowered->schedule.programs);
      }))
    return 1;
  return status;
}

}  // namespace vornc
