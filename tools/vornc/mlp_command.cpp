// `vornc mlp`: a stack of square fully connected layers with fused GeLU
// boundaries, planned as one schedule, verified, lowered for k720 and
// optionally emulated against a host MLP.
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "commands.hpp"
#include "json.hpp"
#include "summary.hpp"

namespace vornc {

namespace {

nlohmann::ordered_json mlp_workload_json(const vorn::BlockedMlpConfig& config,
                                         const std::string& type) {
  return {{"kind", "mlp"},
          {"batch", config.batch},
          {"width", config.width},
          {"layers", config.layers},
          {"type", type},
          {"block_dimension", config.block_dimension},
          {"inner_block_dimension", config.inner_block_dimension},
          {"row_block_dimension", config.row_block_dimension},
          {"tile_count", config.tile_count},
          {"data_base", config.data_base},
          {"data_limit", config.data_limit}};
}

}  // namespace

int run_mlp(const MlpArgs& args) {
  // One layer's product chooses the row block and checks the type.
  GemmArgs layer;
  layer.rows = args.batch;
  layer.inner = args.width;
  layer.columns = args.width;
  layer.type = args.type;
  layer.block = args.block;
  layer.inner_block = args.inner_block;
  layer.row_block = args.row_block;
  layer.tiles = args.tiles;
  const auto gemm = gemm_config(layer);
  if (!gemm)
    return 1;
  const vorn::BlockedMlpConfig config{args.batch,
                                      args.width,
                                      args.layers,
                                      gemm->block_dimension,
                                      gemm->inner_block_dimension,
                                      gemm->row_block_dimension,
                                      gemm->tile_count,
                                      args.data_base,
                                      args.data_limit,
                                      gemm->data_type};
  auto plan = vorn::plan_blocked_mlp(config);
  if (!plan)
    return fail_with_diagnostics(plan.error(), memory_failure(plan.error(), {}), args.pictures);
  const vorn::Schedule& schedule = plan->schedule;
  const auto lowered = verify_and_lower(schedule, {}, keeps_exchanges(args));
  if (!lowered)
    return 1;

  std::vector<SummaryLine> lines{
      {"row block",
       fmt::format("{} (target height; heights balanced)", config.row_block_dimension)},
      {"blocks", fmt::format("{} input, {} weight per layer, {} output", plan->input.size(),
                             plan->weights.front().size(), plan->output.size())},
  };
  auto rest = schedule_lines(schedule, lowered->summaries, lowered->schedule.programs, false);
  lines.insert(lines.end(), rest.begin(), rest.end());
  if (auto resident = resident_bytes_line(schedule, config.data_base))
    lines.push_back(*resident);
  int status = 0;
  if (args.emulate) {
#ifdef VORNC_WITH_EMULATOR
    const auto emulated = emulation_status(
        vorn::emulator::emulate_mlp(*plan, lowered->schedule.programs, config.data_type, args.seed),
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
      fmt::format("vornc mlp: {} layers of {} x {} {} on {} tiles (k720), blocks {} x {}",
                  config.layers, config.batch, config.width, args.type, config.tile_count,
                  config.block_dimension, config.inner_block_dimension);
  print_summary(stdout, title, lines);
  if (!write_pictures({title, lines, schedule, lowered->schedule}, args.pictures))
    return 1;
  if (!args.json_path.empty() && !write_json(args.json_path, [&](std::ostream& out) {
        write_schedule_document(out, mlp_workload_json(config, args.type), schedule,
                                lowered->schedule.exchanges, lowered->schedule.programs);
      }))
    return 1;
  return status;
}

}  // namespace vornc
