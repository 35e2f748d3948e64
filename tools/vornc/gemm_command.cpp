// `vornc gemm`: a blocked matrix product planned on its own.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include <vorn/gemm/blocked_gemm.hpp>
#include <vorn/schedule/schedule.hpp>
#ifdef VORNC_WITH_EMULATOR
#include <vorn/emulator/gemm.hpp>
#include <vorn/emulator/run.hpp>
#endif

#include "command.hpp"
#include "flags.hpp"

namespace vornc {

namespace {

// The config comes from `gemm_config` and carries the data type and block sizes that the title,
// the emulation and the workload read.
struct GemmPlan {
  vorn::BlockedGemmConfig config;
  vorn::BlockedGemmPlan plan;
};

void add_flags(CLI::App& app, ProductArgs& args) {
  // Each number has a lower bound of 1; its upper bound is the maximum of its field's type.
  add_number(app, "--rows", args.rows, "rows of the left and output matrices", 1);
  add_number(app, "--inner", args.inner, "inner dimension", 1);
  add_number(app, "--columns", args.columns, "columns of the output", 1);
  add_type(app, args.type);
  add_number(app, "--block", args.block, "output column block", 1);
  add_number(app, "--inner-block", args.inner_block, "inner block depth", 1);
  add_block_rows(app, "--row-block", args.row_block, "auto or a target row-block height");
}

std::optional<GemmPlan> plan(const ProductArgs& args, const SharedArgs& shared) {
  const auto config = gemm_config(args, shared.tiles, shared.data_base, shared.data_limit);
  // When `gemm_config` gives nothing, planning stops here without reporting anything further.
  if (!config)
    return std::nullopt;
  auto plan = vorn::plan_blocked_gemm(*config);
  if (!plan) {
    // No schedule exists yet, so the memory failure is built from an empty one.
    fail_with_diagnostics(plan.error(), memory_failure(plan.error(), {}), shared.pictures);
    return std::nullopt;
  }
  return GemmPlan{*config, std::move(*plan)};
}

std::vector<SummaryLine> head(const ProductArgs&, const GemmPlan& p) {
  // wave_starts holds the first phase of each wave in ascending order. `tail` relies on that order
  // in its binary search.
  const std::vector<std::size_t>& starts = p.plan.wave_starts;
  const std::size_t waves = starts.size();
  // Every wave has the same number of phases.
  const std::size_t per_wave = waves > 1 ? starts[1] - starts[0] : p.plan.schedule.phases.size();
  return {
      row_block_line(p.config.row_block_dimension),
      {"blocks", fmt::format("{} left, {} right, {} output", p.plan.left.size(),
                             p.plan.right.size(), p.plan.output.size())},
      {"waves", fmt::format("{} ({} phases each)", waves, per_wave)},
  };
}

// The exchange cycles of each wave right under the total, before the
// programs line, then the resident bytes per tile.
bool tail(const ProductArgs&, const SharedArgs&, const GemmPlan& p, const Lowered& lowered,
          std::vector<SummaryLine>& lines) {
  const std::vector<std::size_t>& starts = p.plan.wave_starts;
  std::vector<std::uint64_t> wave_cycles(starts.size(), 0);
  for (const auto& e : lowered.summaries) {
    // The wave whose first phase is the last start at or before the phase.
    const auto wave = std::upper_bound(starts.begin(), starts.end(), e.phase) - starts.begin() - 1;
    // Only the estimated exchange cycles are summed per wave.
    wave_cycles[static_cast<std::size_t>(wave)] += e.cost.estimated_cycles;
  }
  // `insert` returns the new line, and +1 steps back onto the last line. Waves 0, 1, 2 therefore
  // land in order just before it. The lines must not be empty.
  auto at = lines.end() - 1;
  for (std::size_t w = 0; w < wave_cycles.size(); ++w) {
    at = lines.insert(
             at, {fmt::format("  wave {}", w), fmt::format("{} exchange cycles", wave_cycles[w])}) +
         1;
  }
  // The resident-bytes line goes after the programs line, unlike the per-wave lines.
  if (auto resident = resident_bytes_line(p.plan.schedule, p.config.data_base))
    lines.push_back(*resident);
  return true;
}

std::string title(const ProductArgs& args, const SharedArgs&, const GemmPlan& p) {
  const vorn::BlockedGemmConfig& c = p.config;
  // The type is printed as typed on the command line; the sizes come from the config.
  return fmt::format("vornc gemm: {} x {} x {} {} on {} tiles (k720), blocks {} x {}", c.rows,
                     c.inner_dimension, c.columns, args.type, c.tile_count, c.block_dimension,
                     c.inner_block_dimension);
}

}  // namespace

Command gemm_command() {
  // The range descriptions and the 32-byte alignment are passed with the shared flags. Unlike ffn,
  // this command has no `check`, and its workload comes from `product_workload_json`.
  return make_command(CommandDefinition<ProductArgs, GemmPlan>{
      .name = "gemm",
      .description = "plan a blocked matrix product, verify it, lower it for k720 and summarise",
      .shared = {.tiles = "tiles the plan may use",
                 .emulate =
                     "run the plan on the host emulator with random matrices and report the error",
                 .seed = "seed of the emulator's matrices",
                 .data_base = "first byte of the resident range",
                 .data_limit = "end of the resident range",
                 // The GEMM planner packs its blocks from the base at 32-byte
                 // boundaries, the alignment its kernels read.
                 .data_alignment = 32},
      .add_flags = add_flags,
      .plan = plan,
      .schedule = [](GemmPlan& p) -> vorn::Schedule& { return p.plan.schedule; },
      .title = title,
      .head = head,
      .tail = tail,
#ifdef VORNC_WITH_EMULATOR
      .emulate =
          [](const ProductArgs&, const GemmPlan& p, const Lowered& lowered, std::uint64_t seed,
             const vorn::emulator::RunOptions& run) {
            // The emulation needs the data type to produce and compare matrices in the same
            // element encoding as the plan.
            return check_of(vorn::emulator::emulate_gemm(p.plan, lowered.schedule.programs,
                                                         p.config.data_type, seed, run));
          },
      .image_tensors = [](const ProductArgs&,
                          const GemmPlan& p) -> std::optional<std::vector<Tensor>> {
        // The right matrix uses the type's weight encoding; the left matrix and the output use its
        // activation encoding.
        const auto& type = p.config.data_type;
        return std::vector<Tensor>{
            input_tensor("left", Encoding::activations(type), p.plan.left),
            input_tensor("right", Encoding::weights(type), p.plan.right),
            output_tensor("output", Encoding::activations(type), p.plan.output)};
      },
#endif
      .workload =
          [](const ProductArgs& args, const SharedArgs&, const GemmPlan& p) {
            // The type is recorded as text, so a scale written as f16f8:-4 is kept as given.
            return product_workload_json("gemm", {"type", args.type}, p.config);
          },
  });
}

}  // namespace vornc
