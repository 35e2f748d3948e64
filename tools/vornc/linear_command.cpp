// `vornc linear`: a fully connected layer appended to a schedule that holds
// its input as distributed A16 blocks, as a previous operator leaves them.
#include <cstdio>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "commands.hpp"
#include "json.hpp"
#include "summary.hpp"

namespace vornc {

namespace {

// The existing schedule: one resident A16 block per left block of the GEMM,
// half the tiles away from it (so the prelude stages every block when there
// are several tiles), packed per tile in ordinary low memory, away from the
// GEMM's data range.
struct Input {
  vorn::Schedule schedule;
  std::vector<vorn::BlockPlacement> blocks;
};

std::optional<Input> distributed_input(const vorn::BlockedGemmConfig& config,
                                       const PictureArgs& pictures) {
  Input out;
  out.schedule.tile_count = config.tile_count;
  const vorn::MemoryArena arena{config.data_base, config.data_limit};
  auto plan = vorn::plan_appended_blocked_gemm_with_memory_policy(
      out.schedule, config, vorn::MemoryPolicy{{arena}, {arena}});
  if (!plan) {
    fail_with_diagnostics(plan.error(), memory_failure(plan.error(), out.schedule), pictures);
    return std::nullopt;
  }
  const std::size_t shift = std::max<std::size_t>(1, config.tile_count / 2);
  std::vector<std::uint32_t> cursors(config.tile_count, vorn::VORN21_ORDINARY_LOW_MEMORY_BASE);
  for (std::size_t i = 0; i < plan->left.size(); ++i) {
    vorn::BlockPlacement block = plan->left[i];
    block.tensor = vorn::TensorId{i};
    block.tile = static_cast<std::uint16_t>((block.tile + shift) % config.tile_count);
    block.address = cursors[block.tile];
    const std::uint64_t end =
        std::uint64_t{block.address} + std::uint64_t{block.rows} * block.columns * 2;
    if (end > vorn::VORN21_ORDINARY_LOW_MEMORY_LIMIT) {
      fmt::print(stderr, "vornc: the input blocks exceed the ordinary low memory of tile {}\n",
                 block.tile);
      return std::nullopt;
    }
    cursors[block.tile] = static_cast<std::uint32_t>(end);
    out.schedule.allocations.push_back(vorn::Allocation{
        block.tensor, block.tile, block.address, static_cast<std::uint32_t>(end - block.address), 0,
        vorn::LIVE_TO_END, vorn::AllocationKind::home()});
    out.blocks.push_back(block);
  }
  return out;
}

}  // namespace

int run_linear(const LinearArgs& args) {
  GemmArgs gemm;
  gemm.rows = args.rows;
  gemm.inner = args.inner;
  gemm.columns = args.columns;
  gemm.type = "f16";
  gemm.block = args.block;
  gemm.inner_block = args.inner_block;
  gemm.row_block = args.row_block;
  gemm.tiles = args.tiles;
  const auto config = gemm_config(gemm);
  if (!config)
    return 1;
  auto input = distributed_input(*config, args.pictures);
  if (!input)
    return 1;
  vorn::Schedule& schedule = input->schedule;
  auto appended = vorn::append_blocked_gemm_f16_with_a16_blocks(schedule, input->blocks, *config);
  if (!appended)
    return fail_with_diagnostics(appended.error(), memory_failure(appended.error(), schedule),
                                 args.pictures);
  std::vector<vorn::BlockPlacement> bias;
  if (args.bias) {
    auto added = vorn::append_bias_f16_c16(schedule, appended->output, config->data_base,
                                           config->data_limit);
    if (!added)
      return fail_with_diagnostics(added.error(), memory_failure(added.error(), schedule),
                                   args.pictures);
    bias = std::move(*added);
  }
  const auto lowered = verify_and_lower(schedule, {}, keeps_exchanges(args));
  if (!lowered)
    return 1;

  std::vector<SummaryLine> lines{
      {"row block",
       fmt::format("{} (target height; heights balanced)", config->row_block_dimension)},
      {"blocks", fmt::format("{} input, {} weight, {} output, {} bias", input->blocks.size(),
                             appended->right.size(), appended->output.size(), bias.size())},
  };
  auto rest = schedule_lines(schedule, lowered->summaries, lowered->schedule.programs, false);
  lines.insert(lines.end(), rest.begin(), rest.end());
  if (auto resident = resident_bytes_line(schedule, config->data_base))
    lines.push_back(*resident);
  int status = 0;
  if (args.emulate) {
#ifdef VORNC_WITH_EMULATOR
    const vorn::emulator::LinearLayer layer{input->blocks, *appended, bias};
    const auto emulated = emulation_status(
        vorn::emulator::emulate_linear(layer, lowered->schedule.programs, config->tile_count,
                                       config->data_type, args.seed),
        lines);
    if (!emulated)
      return 1;
    status = *emulated;
#else
    fmt::print(stderr, "vornc: built without the emulator\n");
    return 1;
#endif
  }
  const std::string title = fmt::format(
      "vornc linear: {} x {} x {} f16{} on {} tiles (k720), blocks {} x {}", config->rows,
      config->inner_dimension, config->columns, args.bias ? " + bias" : "", config->tile_count,
      config->block_dimension, config->inner_block_dimension);
  print_summary(stdout, title, lines);
  if (!write_pictures({title, lines, schedule, lowered->schedule}, args.pictures))
    return 1;
  if (!args.json_path.empty() && !write_json(args.json_path, [&](std::ostream& out) {
        write_schedule_document(out, product_workload_json("linear", {"bias", args.bias}, *config),
                                schedule, lowered->schedule.exchanges, lowered->schedule.programs);
      }))
    return 1;
  return status;
}

}  // namespace vornc
