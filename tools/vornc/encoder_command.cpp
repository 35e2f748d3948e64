// `vornc encoder`: the transformer-encoder graph, compiled by the graph
// compiler, and with `--checksum` the checksum of its host reference on a
// fixed input. The reference is computed only when asked for: at sequence
// 4096 it is billions of multiply-adds, where the compile takes a fraction of
// a second; without the flag the summary says how to get it.
#include <cstdio>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "command.hpp"
#include "flags.hpp"

namespace vornc {

namespace {

struct EncoderArgs {
  vorn::EncoderConfig config;  // the encoder layer's dimensions
  bool checksum = false;       // compute the host reference and print its checksum
};

struct EncoderPlan {
  vorn::Graph graph;
  vorn::Schedule schedule;
};

vorn::CompilerOptions options(const SharedArgs& shared) {
  vorn::CompilerOptions out;
  out.tile_count = shared.tiles;
  return out;
}

void add_flags(CLI::App& app, EncoderArgs& args) {
  // The encoder's dimensions are machine words in the library; a row or
  // column beyond 16 bits could never fit a tile, so larger values are
  // refused here rather than left to wrap in a product.
  constexpr std::uint64_t max_dimension = 65535;
  add_number(app, "--sequence", args.config.sequence, "tokens", 1, max_dimension);
  add_number(app, "--hidden", args.config.hidden, "model width", 1, max_dimension);
  add_number(app, "--heads", args.config.heads, "attention heads", 1, max_dimension);
  add_number(app, "--feed-forward", args.config.feed_forward, "feed-forward width", 1,
             max_dimension);
  add_switch(app, "--checksum", args.checksum,
             "compute the host reference on the fixed input and print the sum of its outputs");
}

std::optional<std::string> check(const EncoderArgs& args, const SharedArgs&) {
  if (args.config.hidden % args.config.heads != 0)
    return fmt::format("--heads ({}) must divide --hidden ({})", args.config.heads,
                       args.config.hidden);
  return std::nullopt;
}

std::optional<EncoderPlan> plan(const EncoderArgs& args, const SharedArgs& shared) {
  auto graph = vorn::encoder_graph(args.config);
  if (!graph) {
    fail(graph.error());
    return std::nullopt;
  }
  auto schedule = vorn::compile(*graph, options(shared));
  if (!schedule) {
    auto replayed = replay_compile_failure(*graph, options(shared));
    fail_with_diagnostics(schedule.error(),
                          replayed ? std::move(*replayed) : memory_failure(schedule.error(), {}),
                          shared.pictures);
    return std::nullopt;
  }
  return EncoderPlan{std::move(*graph), std::move(*schedule)};
}

std::vector<SummaryLine> head(const EncoderArgs&, const EncoderPlan& plan) {
  return {{"tensors", fmt::format("{}", plan.graph.tensors.size())},
          {"operations", fmt::format("{}", plan.graph.ops.size())}};
}

// With --checksum, the host reference on a fixed, documented input: element
// i is ((i mod 19) - 9) / 16, with the deterministic weights.
bool tail(const EncoderArgs& args, const SharedArgs&, const EncoderPlan&, const Lowered&,
          std::vector<SummaryLine>& lines) {
  if (!args.checksum) {
    lines.push_back(
        {"reference checksum", "not computed (--checksum computes the host reference)"});
    return true;
  }
  const vorn::EncoderConfig& c = args.config;
  std::vector<float> input(c.sequence * c.hidden);
  for (std::size_t i = 0; i < input.size(); ++i) {
    input[i] = (static_cast<float>(i % 19) - 9.0f) / 16.0f;
  }
  auto reference = vorn::encoder_reference(c, input, vorn::EncoderWeights::deterministic(c));
  if (!reference) {
    fail(reference.error());
    return false;
  }
  double checksum = 0;
  for (float v : *reference)
    checksum += v;
  lines.push_back({"reference checksum",
                   fmt::format("{:.6f} (sum of {} outputs)", checksum, reference->size())});
  return true;
}

std::string title(const EncoderArgs& args, const SharedArgs& shared, const EncoderPlan&) {
  const vorn::EncoderConfig& c = args.config;
  return fmt::format(
      "vornc encoder: sequence {}, hidden {}, heads {}, feed-forward {} on {} tiles "
      "(k720)",
      c.sequence, c.hidden, c.heads, c.feed_forward, shared.tiles);
}

nlohmann::ordered_json workload(const EncoderArgs& args, const SharedArgs&, const EncoderPlan&) {
  const vorn::EncoderConfig& c = args.config;
  return {{"kind", "encoder"},
          {"sequence", c.sequence},
          {"hidden", c.hidden},
          {"heads", c.heads},
          {"feed_forward", c.feed_forward}};
}

}  // namespace

Command encoder_command() {
  return make_command(CommandDefinition<EncoderArgs, EncoderPlan>{
      .name = "encoder",
      .description =
          "build the transformer-encoder graph, compile it, lower it for k720 and summarise",
      .shared = {.tiles = "tiles the schedule may use",
                 .default_tiles = vorn::CompilerOptions{}.tile_count},
      .add_flags = add_flags,
      .check = check,
      .plan = plan,
      .schedule = [](const EncoderPlan& p) -> const vorn::Schedule& { return p.schedule; },
      // A compiled schedule has no aliases: no two live allocations share a byte.
      .verify = [](const EncoderArgs&) { return vorn::VerifyOptions::strict(); },
      .title = title,
      .head = head,
      .list_exchange_phases = true,
      .tail = tail,
      .workload = workload,
  });
}

}  // namespace vornc
