#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "commands.hpp"
#include "json.hpp"
#include "summary.hpp"

#ifdef VORNC_WITH_EMULATOR
#include <vorn/emulator.hpp>
#endif

namespace vornc {

namespace {

// "f32", "f16" or "f16f8:SCALE" with SCALE a signed 8-bit power-of-two scale.
std::optional<vorn::GemmDataType> parse_type(const std::string& text) {
  if (text == "f32")
    return vorn::GemmDataType::f32();
  if (text == "f16")
    return vorn::GemmDataType::f16();
  constexpr std::string_view prefix = "f16f8:";
  if (text.starts_with(prefix)) {
    int scale = 0;
    const char* first = text.data() + prefix.size();
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, scale);
    if (ec == std::errc{} && end == last && first != last && scale >= -128 && scale <= 127) {
      return vorn::GemmDataType::f16_f8_weights(static_cast<std::int8_t>(scale));
    }
  }
  return std::nullopt;
}

// Planner phases of one wave: an exchange and a GEMM phase per inner block (and
// an expansion with FP8 weights), then the evacuation exchange and the copy.
std::size_t phases_per_wave(const vorn::BlockedGemmConfig& c) {
  const std::size_t inner_grid =
      (c.inner_dimension + c.inner_block_dimension - 1) / c.inner_block_dimension;
  return (c.data_type.expands_weights() ? 3 : 2) * inner_grid + 2;
}

}  // namespace

int run_gemm(const GemmArgs& args) {
  const auto type = parse_type(args.type);
  if (!type) {
    fmt::print(stderr, "vornc: --type must be f32, f16 or f16f8:SCALE (SCALE -128..127)\n");
    return 1;
  }
  vorn::BlockedGemmConfig config{args.rows,        args.inner, args.columns, args.block,
                                 args.inner_block, 0,          args.tiles,   args.data_base,
                                 args.data_limit,  *type};
  if (args.row_block == "auto") {
    const auto chosen = vorn::choose_gemm_row_block_for(args.rows, args.inner_block, args.columns,
                                                        args.block, args.tiles, *type);
    if (!chosen) {
      fmt::print(stderr, "vornc: no row block fits these dimensions; give --row-block N\n");
      return 1;
    }
    config.row_block_dimension = *chosen;
  } else {
    unsigned value = 0;
    const char* last = args.row_block.data() + args.row_block.size();
    auto [end, ec] = std::from_chars(args.row_block.data(), last, value);
    if (ec != std::errc{} || end != last || value > 65535) {
      fmt::print(stderr, "vornc: --row-block must be auto or a number up to 65535\n");
      return 1;
    }
    config.row_block_dimension = static_cast<std::uint16_t>(value);
  }

  auto plan = vorn::plan_blocked_gemm(config);
  if (!plan)
    return fail(plan.error());
  if (auto violations = vorn::verify_schedule(plan->schedule); !violations.empty()) {
    for (const auto& v : violations)
      fmt::print(stderr, "vornc: {}\n", v.message);
    return 1;
  }
  const auto topology = vorn::exchange::Topology::k720();
  auto exchanges = vorn::lower_exchanges(plan->schedule, topology);
  if (!exchanges)
    return fail(exchanges.error());
  auto programs = vorn::lower_tile_programs(plan->schedule, topology);
  if (!programs)
    return fail(programs.error());

  const vorn::Schedule& s = plan->schedule;
  const std::size_t per_wave = phases_per_wave(config);
  const std::size_t waves = s.phases.empty() ? 0 : (s.phases.size() + per_wave - 1) / per_wave;
  std::vector<SummaryLine> lines{
      {"row block",
       fmt::format("{} (target height; heights balanced)", config.row_block_dimension)},
      {"blocks", fmt::format("{} left, {} right, {} output", plan->left.size(), plan->right.size(),
                             plan->output.size())},
      {"waves", fmt::format("{} ({} phases each)", waves, per_wave)},
  };
  auto rest = schedule_lines(s, *exchanges, *programs, false);
  lines.insert(lines.end(), rest.begin(), rest.end());
  std::vector<std::uint64_t> wave_cycles(waves, 0);
  for (const auto& e : *exchanges)
    wave_cycles[e.phase / per_wave] += e.cost.estimated_cycles;
  // Per-wave cycles go right under the total, before the programs line.
  auto at = lines.end() - 1;
  for (std::size_t w = 0; w < waves; ++w) {
    at = lines.insert(
             at, {fmt::format("  wave {}", w), fmt::format("{} exchange cycles", wave_cycles[w])}) +
         1;
  }
  // Resident data: what stays allocated to the end, measured from data_base.
  std::map<std::uint16_t, std::uint64_t> resident;
  for (const auto& a : s.allocations) {
    if (a.live_until != vorn::LIVE_TO_END || !a.kind.is_home() || a.address < config.data_base) {
      continue;
    }
    auto& top = resident[a.tile];
    top = std::max<std::uint64_t>(top, std::uint64_t{a.address} + a.size - config.data_base);
  }
  if (!resident.empty()) {
    std::uint64_t largest = 0;
    std::uint64_t total = 0;
    for (const auto& [tile, bytes] : resident) {
      largest = std::max(largest, bytes);
      total += bytes;
    }
    lines.push_back({"peak resident bytes per tile",
                     fmt::format("{} largest, {:.1f} mean over {} tiles", largest,
                                 static_cast<double>(total) / static_cast<double>(resident.size()),
                                 resident.size())});
  }

  int status = 0;
  if (args.emulate) {
#ifdef VORNC_WITH_EMULATOR
    auto report = vorn::emulator::emulate_gemm(*plan, *type, args.seed);
    if (!report) {
      fmt::print(stderr, "vornc: {}\n", report.error().display());
      return 1;
    }
    lines.push_back({"emulated max abs error", fmt::format("{:.3e}", report->max_absolute_error)});
    lines.push_back({"emulated max rel error",
                     fmt::format("{:.3e} (bound {:.3e}, {})", report->max_relative_error,
                                 report->relative_error_bound,
                                 report->within_bound() ? "within" : "EXCEEDED")});
    if (report->non_finite_outputs > 0) {
      lines.push_back({"non-finite outputs", fmt::format("{}", report->non_finite_outputs)});
    }
    if (!report->within_bound())
      status = 1;
#else
    fmt::print(stderr, "vornc: built without the emulator\n");
    return 1;
#endif
  }

  print_summary(
      stdout,
      fmt::format("vornc gemm: {} x {} x {} {} on {} tiles (k720), blocks {} x {}", config.rows,
                  config.inner_dimension, config.columns, args.type, config.tile_count,
                  config.block_dimension, config.inner_block_dimension),
      lines);

  if (!args.json_path.empty()) {
    nlohmann::ordered_json doc = {{"format", "vorn-schedule"},
                                  {"version", 1},
                                  {"workload",
                                   {{"kind", "gemm"},
                                    {"rows", config.rows},
                                    {"inner_dimension", config.inner_dimension},
                                    {"columns", config.columns},
                                    {"type", args.type},
                                    {"block_dimension", config.block_dimension},
                                    {"inner_block_dimension", config.inner_block_dimension},
                                    {"row_block_dimension", config.row_block_dimension},
                                    {"tile_count", config.tile_count},
                                    {"data_base", config.data_base},
                                    {"data_limit", config.data_limit}}},
                                  {"schedule", schedule_json(s)},
                                  {"exchange_phases", exchange_phases_json(*exchanges)},
                                  {"programs", programs_json(*programs)}};
    if (!write_json(args.json_path, doc.dump()))
      return 1;
  }
  return status;
}

}  // namespace vornc
