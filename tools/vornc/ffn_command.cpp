// `vornc ffn`: the encoder's feed-forward network on distributed FP16 input
// blocks — GEMM, bias, GeLU, GEMM, bias — planned as one schedule.
#include <cstdio>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "commands.hpp"
#include "json.hpp"
#include "summary.hpp"

namespace vornc {

std::optional<Lowered> verify_and_lower(const vorn::Schedule& schedule,
                                        const vorn::VerifyOptions& options, bool keep_exchanges) {
  if (auto violations = vorn::verify_schedule(schedule, options); !violations.empty()) {
    for (const auto& v : violations)
      fmt::print(stderr, "vornc: {}\n", v.message);
    return std::nullopt;
  }
  const auto topology = vorn::exchange::Topology::k720();
  Lowered out;
  if (keep_exchanges) {
    auto lowered = vorn::lower_schedule(schedule, topology);
    if (!lowered) {
      fail(lowered.error());
      return std::nullopt;
    }
    out.schedule = std::move(*lowered);
    out.summaries.reserve(out.schedule.exchanges.size());
    for (const auto& e : out.schedule.exchanges)
      out.summaries.push_back(vorn::summarize_exchange(e));
    return out;
  }
  auto lowered = vorn::lower_tile_programs_summarized(schedule, topology);
  if (!lowered) {
    fail(lowered.error());
    return std::nullopt;
  }
  out.summaries = std::move(lowered->exchanges);
  out.schedule.programs = std::move(lowered->programs);
  return out;
}

#ifdef VORNC_WITH_EMULATOR
bool check_line(const vorn::emulator::BoundedErrors& check, std::vector<SummaryLine>& lines) {
  lines.push_back({"emulation check", vorn::emulator::describe(check)});
  return check.within_bound();
}
#endif

int run_ffn(const FfnArgs& args) {
  const vorn::FeedForwardConfig config{args.rows,         args.hidden,
                                       args.feed_forward, args.tiles,
                                       0xa0000,           vorn::VORN21_ORDINARY_HIGH_MEMORY_LIMIT};
  auto plan = vorn::plan_feed_forward_f16(config);
  if (!plan)
    return fail_with_diagnostics(plan.error(), memory_failure(plan.error(), {}), args.pictures);
  const auto lowered = verify_and_lower(plan->schedule, {}, keeps_exchanges(args));
  if (!lowered)
    return 1;
  const vorn::FeedForwardChain& chain = plan->chain;
  std::vector<SummaryLine> lines{
      {"row block", fmt::format("{} (target height; heights balanced)", plan->row_block_dimension)},
      {"blocks",
       fmt::format("{} input, {} + {} weight, {} + {} bias, {} GeLU, {} output", chain.input.size(),
                   chain.up.right.size(), chain.down.right.size(), chain.up_bias.size(),
                   chain.down_bias.size(), chain.activation.size(), chain.down.output.size())},
  };
  auto rest = schedule_lines(plan->schedule, lowered->summaries, lowered->schedule.programs, false);
  lines.insert(lines.end(), rest.begin(), rest.end());
  if (auto resident = resident_bytes_line(plan->schedule, config.data_base))
    lines.push_back(*resident);
  int status = 0;
  if (args.emulate) {
#ifdef VORNC_WITH_EMULATOR
    const auto emulated =
        emulation_status(vorn::emulator::emulate_feed_forward(chain, lowered->schedule.programs,
                                                              config.tile_count, args.seed),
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
      "vornc ffn: {} x {} -> {} -> {} f16 with bias and GeLU on {} tiles (k720)", config.rows,
      config.hidden, config.feed_forward, config.hidden, config.tile_count);
  print_summary(stdout, title, lines);
  if (!write_pictures({title, lines, plan->schedule, lowered->schedule}, args.pictures))
    return 1;
  if (!args.json_path.empty() && !write_json(args.json_path, [&](std::ostream& out) {
        const nlohmann::ordered_json workload = {{"kind", "ffn"},
                                                 {"rows", config.rows},
                                                 {"hidden", config.hidden},
                                                 {"feed_forward", config.feed_forward},
                                                 {"row_block_dimension", plan->row_block_dimension},
                                                 {"tile_count", config.tile_count},
                                                 {"data_base", config.data_base},
                                                 {"data_limit", config.data_limit}};
        write_schedule_document(out, workload, plan->schedule, lowered->schedule.exchanges,
                                lowered->schedule.programs);
      }))
    return 1;
  return status;
}

}  // namespace vornc
