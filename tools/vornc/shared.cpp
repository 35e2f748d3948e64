/*
 * Helpers shared by vornc's commands. They report errors, write a JSON file and verify a schedule
 * before lowering it onto the k720 topology. They also parse command-line text into a data type, a
 * row block height or a float, build a blocked GEMM configuration, and produce summary and JSON
 * lines describing a product workload. Failures print a "vornc: " message to stderr and come back
 * as an empty optional, false or exit status 1, so a command can return at once without printing
 * again.
 */
#include "shared.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include <vorn/common/error.hpp>
#include <vorn/exchange/topology.hpp>
#include <vorn/gemm/blocked_gemm.hpp>
#include <vorn/gemm/gemm_types.hpp>
#include <vorn/lowering/tile_programs.hpp>
#include <vorn/schedule/schedule.hpp>
#include <vorn/schedule/verify.hpp>

namespace vornc {

// Returns exit status 1 so that commands can write return fail(error); the lowering helpers below
// call it only for its printing.
int fail(const vorn::CompileError& error) {
  fmt::print(stderr, "vornc: {}\n", error.display());
  return 1;
}

// The stream is checked only after close, so a file that would not open, a failed write and a
// failed flush all produce the same message. Writes to a stream that failed to open do nothing. A
// newline ends the file.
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

std::optional<Lowered> verify_and_lower(vorn::Schedule& schedule,
                                        const vorn::VerifyOptions& options, bool keep_exchanges) {
  // Any violation stops the work before lowering, and every violation is printed, not just the
  // first.
  if (auto violations = vorn::verify_schedule(schedule, options); !violations.empty()) {
    for (const auto& v : violations)
      fmt::print(stderr, "vornc: {}\n", v.message);
    return std::nullopt;
  }
  const auto topology = vorn::exchange::Topology::k720();
  Lowered out;
  // With keep_exchanges, the full lowered schedule is kept and each exchange is summarised here.
  // Otherwise the library lowers and summarises in one step, and only the programs and summaries
  // are kept.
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
  // The schedule is passed as an rvalue, which is why it is taken by non-const reference; on this
  // path the caller should not rely on its contents afterwards.
  auto lowered = vorn::lower_tile_programs_summarized(std::move(schedule), topology);
  if (!lowered) {
    fail(lowered.error());
    return std::nullopt;
  }
  out.summaries = std::move(lowered->exchanges);
  out.schedule.programs = std::move(lowered->programs);
  return out;
}

std::optional<vorn::GemmDataType> parse_type(const std::string& text) {
  if (text == "f32")
    return vorn::GemmDataType::f32();
  if (text == "f16")
    return vorn::GemmDataType::f16();
  // "f16f8:SCALE" needs an integer scale that fits in int8_t, with nothing after it: "f16f8:-3" is
  // accepted, but "f16f8:200", "f16f8:+3" and "f16f8:3x" are not.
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
  // Rejects trailing text, zero and anything above the uint16_t range; from_chars into an unsigned
  // type accepts no sign, so "-5" fails too.
  if (ec != std::errc{} || end != last || value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<float> parse_float(const std::string& text) {
  // from_chars reads hexadecimal digits only without their "0x", and a sign
  // only before the digits it reads: the prefix is taken off here.
  std::string_view digits = text;
  const bool negative = digits.starts_with('-');
  if (negative)
    digits.remove_prefix(1);
  // Example: "-0x1.8p1" leaves "1.8p1", which is read in hex format as 3, and the function returns
  // -3.
  const bool hexadecimal = digits.starts_with("0x") || digits.starts_with("0X");
  if (hexadecimal)
    digits.remove_prefix(2);
  // A second sign ("--1", "-0x-1") is not a number.
  if (digits.empty() || digits.front() == '-' || digits.front() == '+')
    return std::nullopt;
  float value = 0;
  const char* last = digits.data() + digits.size();
  auto [end, ec] =
      std::from_chars(digits.data(), last, value,
                      hexadecimal ? std::chars_format::hex : std::chars_format::general);
  // Trailing characters make the whole text invalid rather than being ignored.
  if (ec != std::errc{} || end != last)
    return std::nullopt;
  return negative ? -value : value;
}

std::optional<vorn::BlockedGemmConfig> gemm_config(const ProductArgs& args, std::uint16_t tiles,
                                                   std::uint32_t data_base,
                                                   std::uint32_t data_limit) {
  const auto type = parse_type(args.type);
  if (!type) {
    fmt::print(stderr,
               "vornc: --type must be f32, f16 or f16f8:SCALE with SCALE from -128 to 127\n");
    return std::nullopt;
  }
  // Positional initialisation, so the order must match BlockedGemmConfig's fields; the 0 is the
  // row block height, which is filled in below.
  vorn::BlockedGemmConfig config{args.rows, args.inner, args.columns, args.block, args.inner_block,
                                 0,         tiles,      data_base,    data_limit, *type};
  if (args.row_block == "auto") {
    // The library names what keeps every height out, as the planner would
    // with a height given.
    const auto chosen = vorn::choose_gemm_row_block_for_config(config);
    if (!chosen) {
      fail(chosen.error());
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
  // Only home allocations that live to the end at or above data_base count. The per-tile value is
  // the highest end offset from data_base, not a sum: homes of 0x40 bytes at offset 0x100 and
  // 0x200 bytes at offset 0 give 0x200.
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
  // The mean is over the tiles holding resident data only, not over every tile of the schedule.
  for (const auto& [tile, bytes] : resident) {
    largest = std::max(largest, bytes);
    total += bytes;
  }
  return SummaryLine{"peak resident bytes per tile",
                     fmt::format("{} largest, {:.1f} mean over {} tiles", largest,
                                 static_cast<double>(total) / static_cast<double>(resident.size()),
                                 resident.size())};
}

SummaryLine row_block_line(std::uint16_t row_block_dimension) {
  return {"row block", fmt::format("{} (target height; heights balanced)", row_block_dimension)};
}

// ordered_json keeps insertion order, so the keys are written in this order, with the caller's one
// field placed after columns.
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

}  // namespace vornc
