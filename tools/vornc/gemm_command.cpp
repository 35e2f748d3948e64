#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "commands.hpp"
#include "json.hpp"
#include "summary.hpp"

namespace vornc {

namespace {

// The summary lines of a lowered plan: its blocking and waves, the schedule's
// figures with the exchange cycles of each wave under their total, and the
// resident bytes per tile.
std::vector<SummaryLine> gemm_lines(const vorn::BlockedGemmConfig& config,
                                    const vorn::BlockedGemmPlan& plan, const Lowered& lowered) {
  const vorn::Schedule& s = plan.schedule;
  const std::vector<std::size_t>& starts = plan.wave_starts;
  const std::size_t waves = starts.size();
  // Every wave has the same number of phases.
  const std::size_t per_wave = waves > 1 ? starts[1] - starts[0] : s.phases.size();
  std::vector<SummaryLine> lines{
      {"row block",
       fmt::format("{} (target height; heights balanced)", config.row_block_dimension)},
      {"blocks", fmt::format("{} left, {} right, {} output", plan.left.size(), plan.right.size(),
                             plan.output.size())},
      {"waves", fmt::format("{} ({} phases each)", waves, per_wave)},
  };
  auto rest = schedule_lines(s, lowered.summaries, lowered.schedule.programs, false);
  lines.insert(lines.end(), rest.begin(), rest.end());
  std::vector<std::uint64_t> wave_cycles(waves, 0);
  for (const auto& e : lowered.summaries) {
    // The wave whose first phase is the last start at or before the phase.
    const auto wave = std::upper_bound(starts.begin(), starts.end(), e.phase) - starts.begin() - 1;
    wave_cycles[static_cast<std::size_t>(wave)] += e.cost.estimated_cycles;
  }
  // Per-wave cycles go right under the total, before the programs line.
  auto at = lines.end() - 1;
  for (std::size_t w = 0; w < waves; ++w) {
    at = lines.insert(
             at, {fmt::format("  wave {}", w), fmt::format("{} exchange cycles", wave_cycles[w])}) +
         1;
  }
  if (auto resident = resident_bytes_line(s, config.data_base))
    lines.push_back(*resident);
  return lines;
}

// Runs the lowered programs on the emulator and appends the errors it
// measured; whether they are within the element type's bound, or nothing when
// the emulation fails (with the message on stderr).
std::optional<bool> emulate(const vorn::BlockedGemmPlan& plan, const Lowered& lowered,
                            const vorn::GemmDataType& type, std::uint64_t seed,
                            std::vector<SummaryLine>& lines) {
#ifdef VORNC_WITH_EMULATOR
  const auto status = emulation_status(
      vorn::emulator::emulate_gemm(plan, lowered.schedule.programs, type, seed), lines);
  if (!status)
    return std::nullopt;
  return *status == 0;
#else
  (void)plan, (void)lowered, (void)type, (void)seed, (void)lines;
  fmt::print(stderr, "vornc: built without the emulator\n");
  return std::nullopt;
#endif
}

}  // namespace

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

std::optional<std::uint16_t> row_block_height(const std::string& text) {
  unsigned value = 0;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(text.data(), last, value);
  if (ec != std::errc{} || end != last || value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<vorn::BlockedGemmConfig> gemm_config(const GemmArgs& args) {
  const auto type = parse_type(args.type);
  if (!type) {
    fmt::print(stderr,
               "vornc: --type must be f32, f16 or f16f8:SCALE with SCALE from -128 to 127\n");
    return std::nullopt;
  }
  vorn::BlockedGemmConfig config{args.rows,        args.inner, args.columns, args.block,
                                 args.inner_block, 0,          args.tiles,   args.data_base,
                                 args.data_limit,  *type};
  if (args.row_block == "auto") {
    const auto chosen = vorn::choose_gemm_row_block_for(args.rows, args.inner_block, args.columns,
                                                        args.block, args.tiles, *type);
    if (!chosen) {
      fmt::print(stderr, "vornc: no row block fits these dimensions; give --row-block N\n");
      return std::nullopt;
    }
    config.row_block_dimension = *chosen;
  } else {
    const auto height = row_block_height(args.row_block);
    if (!height) {
      fmt::print(stderr, "vornc: --row-block must be auto or an integer from 1 to 65535\n");
      return std::nullopt;
    }
    config.row_block_dimension = *height;
  }
  return config;
}

std::optional<SummaryLine> resident_bytes_line(const vorn::Schedule& s, std::uint32_t data_base) {
  // Resident data: what stays allocated to the end, measured from data_base.
  std::map<std::uint16_t, std::uint64_t> resident;
  for (const auto& a : s.allocations) {
    if (a.live_until != vorn::LIVE_TO_END || !a.kind.is_home() || a.address < data_base) {
      continue;
    }
    auto& top = resident[a.tile];
    top = std::max<std::uint64_t>(top, std::uint64_t{a.address} + a.size - data_base);
  }
  if (resident.empty())
    return std::nullopt;
  std::uint64_t largest = 0;
  std::uint64_t total = 0;
  for (const auto& [tile, bytes] : resident) {
    largest = std::max(largest, bytes);
    total += bytes;
  }
  return SummaryLine{"peak resident bytes per tile",
                     fmt::format("{} largest, {:.1f} mean over {} tiles", largest,
                                 static_cast<double>(total) / static_cast<double>(resident.size()),
                                 resident.size())};
}

nlohmann::ordered_json product_workload_json(std::string_view kind, const WorkloadField& field,
                                             const vorn::BlockedGemmConfig& config) {
  return {{"kind", kind},
          {"rows", config.rows},
          {"inner_dimension", config.inner_dimension},
          {"columns", config.columns},
          {field.key, field.value},
          {"block_dimension", config.block_dimension},
          {"inner_block_dimension", config.inner_block_dimension},
          {"row_block_dimension", config.row_block_dimension},
          {"tile_count", config.tile_count},
          {"data_base", config.data_base},
          {"data_limit", config.data_limit}};
}

int run_gemm(const GemmArgs& args) {
  const auto config = gemm_config(args);
  if (!config)
    return 1;
  auto plan = vorn::plan_blocked_gemm(*config);
  if (!plan)
    return fail_with_diagnostics(plan.error(), memory_failure(plan.error(), {}), args.pictures);
  const auto lowered = verify_and_lower(plan->schedule, {}, keeps_exchanges(args));
  if (!lowered)
    return 1;

  std::vector<SummaryLine> lines = gemm_lines(*config, *plan, *lowered);
  int status = 0;
  if (args.emulate) {
    const auto within = emulate(*plan, *lowered, config->data_type, args.seed, lines);
    if (!within)
      return 1;
    status = *within ? 0 : 1;
  }

  const std::string title =
      fmt::format("vornc gemm: {} x {} x {} {} on {} tiles (k720), blocks {} x {}", config->rows,
                  config->inner_dimension, config->columns, args.type, config->tile_count,
                  config->block_dimension, config->inner_block_dimension);
  print_summary(stdout, title, lines);
  if (!write_pictures({title, lines, plan->schedule, lowered->schedule}, args.pictures))
    return 1;
  if (!args.json_path.empty() && !write_json(args.json_path, [&](std::ostream& out) {
        write_schedule_document(out, product_workload_json("gemm", {"type", args.type}, *config),
                                plan->schedule, lowered->schedule.exchanges,
                                lowered->schedule.programs);
      }))
    return 1;
  return status;
}

}  // namespace vornc
