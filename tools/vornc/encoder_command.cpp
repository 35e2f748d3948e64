#include <cstdio>
#include <fstream>
#include <functional>
#include <numeric>
#include <ostream>

#include <fmt/format.h>

#include "commands.hpp"
#include "json.hpp"
#include "summary.hpp"

namespace vornc {

int fail(const vorn::CompileError& error) {
  fmt::print(stderr, "vornc: {}\n", error.display());
  return 1;
}

bool write_json(const std::string& path, const std::function<void(std::ostream&)>& write) {
  std::ofstream file(path, std::ios::binary);
  write(file);
  file << '\n';
  file.close();
  if (!file) {
    fmt::print(stderr, "vornc: cannot write {}\n", path);
    return false;
  }
  return true;
}

int run_encoder(const EncoderArgs& args) {
  const auto& c = args.config;
  auto graph = vorn::encoder_graph(c);
  if (!graph)
    return fail(graph.error());
  auto schedule = vorn::compile(*graph, args.options);
  if (!schedule) {
    auto replayed = replay_compile_failure(*graph, args.options);
    return fail_with_diagnostics(
        schedule.error(), replayed ? std::move(*replayed) : memory_failure(schedule.error(), {}),
        args.pictures);
  }
  // A compiled schedule has no aliases: no two live allocations share a byte.
  const auto lowered =
      verify_and_lower(*schedule, vorn::VerifyOptions::strict(), keeps_exchanges(args));
  if (!lowered)
    return 1;

  // A fixed, documented input: element i is ((i mod 19) - 9) / 16.
  std::vector<float> input(c.sequence * c.hidden);
  for (std::size_t i = 0; i < input.size(); ++i) {
    input[i] = (static_cast<float>(i % 19) - 9.0f) / 16.0f;
  }
  auto reference = vorn::encoder_reference(c, input, vorn::EncoderWeights::deterministic(c));
  if (!reference)
    return fail(reference.error());
  double checksum = 0;
  for (float v : *reference)
    checksum += v;

  std::vector<SummaryLine> lines{
      {"tensors", fmt::format("{}", graph->tensors.size())},
      {"operations", fmt::format("{}", graph->ops.size())},
  };
  auto rest = schedule_lines(*schedule, lowered->summaries, lowered->schedule.programs, true);
  lines.insert(lines.end(), rest.begin(), rest.end());
  lines.push_back({"reference checksum",
                   fmt::format("{:.6f} (sum of {} outputs)", checksum, reference->size())});
  const std::string title = fmt::format(
      "vornc encoder: sequence {}, hidden {}, heads {}, feed-forward {} on {} tiles "
      "(k720)",
      c.sequence, c.hidden, c.heads, c.feed_forward, args.options.tile_count);
  print_summary(stdout, title, lines);
  if (!write_pictures({title, lines, *schedule, lowered->schedule}, args.pictures))
    return 1;

  if (!args.json_path.empty()) {
    const nlohmann::ordered_json workload = {{"kind", "encoder"},
                                             {"sequence", c.sequence},
                                             {"hidden", c.hidden},
                                             {"heads", c.heads},
                                             {"feed_forward", c.feed_forward}};
    if (!write_json(args.json_path, [&](std::ostream& out) {
          write_schedule_document(out, workload, *schedule, lowered->schedule.exchanges,
                                  lowered->schedule.programs);
        }))
      return 1;
  }
  return 0;
}

}  // namespace vornc
