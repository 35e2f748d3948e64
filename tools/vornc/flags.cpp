/*
 * Builds the CLI11 flags vornc shares and the checks behind them. `parse_unsigned` is the only
 * integer reader: `number_check` and the `--tile` option both go through it, so a value is read
 * the same way whether it is validated or stored. Each validator returns an empty string to
 * accept, or one line naming the value and the range it takes. `usage_error` prints such a line
 * with control characters escaped. `data_range_error` and `add_picture_options` check the resident
 * range and link the report and trace flags, which --tile and --trace-all-tiles need.
 */
#include "flags.hpp"

#include <bit>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include <vorn/common/machine.hpp>
#include <vorn/exchange/topology.hpp>
#include <vorn/memory/policy.hpp>
#include <vorn/rowwise/layer_norm.hpp>

#include "pictures.hpp"
#include "shared.hpp"
#include "trace.hpp"

namespace vornc {

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  int base = 10;
  // The base follows the prefix: "0x1f" is read as hex and gives 31, and "017" as octal gives 15.
  // A lone "0" stays decimal. "0x" alone stays decimal and then fails at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  const char* last = text.data() + text.size();
  // `from_chars` refuses signs and leading blanks. On overflow it returns result_out_of_range
  // instead of saturating.
  auto [end, ec] = std::from_chars(text.data(), last, value, base);
  // Empty text is refused, and so is trailing text: "12abc" stops at 'a' and fails the end check.
  if (text.empty() || ec != std::errc{} || end != last)
    return std::nullopt;
  return value;
}

CLI::Validator number_check(std::uint64_t min, std::uint64_t max) {
  // Both bounds are inclusive, and the help shows the range as "min..max".
  return CLI::Validator(
      [min, max](const std::string& text) -> std::string {
        const auto value = parse_unsigned(text);
        if (value && *value >= min && *value <= max)
          return {};
        return fmt::format("{} is not an integer from {} to {}", text, min, max);
      },
      fmt::format("{}..{}", min, max));
}

CLI::Option* add_switch(CLI::App& app, const std::string& name, bool& field,
                        const std::string& description) {
  // With the Throw policy, giving the switch twice is a parse error.
  return app.add_flag(name, field, description)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

std::string output_file_problem(const std::string& text) {
  if (text.empty())
    return "give a file name";
  const std::filesystem::path file(text);
  // A bare name such as "out.html" is checked against the current folder.
  const std::filesystem::path folder =
      file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  std::error_code error;
  // The error_code overloads do not throw. A folder that cannot be inspected is reported as not
  // existing.
  if (!std::filesystem::is_directory(folder, error))
    return fmt::format("folder {} does not exist", folder.string());
  if (std::filesystem::is_directory(file, error))
    return fmt::format("{} is a folder, not a file", text);
  // Opening to append creates the file without touching what it holds; one
  // the probe created is removed again.
  const bool existed = std::filesystem::exists(file, error);
  // The probe runs while flags are validated, so the file system is touched at parse time.
  if (!std::ofstream(file, std::ios::app | std::ios::binary))
    return fmt::format("cannot write {}", text);
  if (!existed)
    std::filesystem::remove(file, error);
  return {};
}

CLI::Option* add_output_file(CLI::App& app, const std::string& flag, std::string& path,
                             const std::string& description) {
  return app.add_option(flag, path, description)->check(output_file_problem, "FILE");
}

CLI::Option* add_block_rows(CLI::App& app, const std::string& name, std::string& field,
                            const std::string& description) {
  return app.add_option(name, field, description)
      ->capture_default_str()
      ->check(
          [](const std::string& text) -> std::string {
            // The literal "auto" is accepted, and so is any text `row_block_height` can read.
            if (text == "auto" || row_block_height(text))
              return {};
            return fmt::format("{} is not auto or an integer from 1 to 65535", text);
          },
          "auto|1..65535");
}

CLI::Option* add_type(CLI::App& app, std::string& field) {
  return app.add_option("--type", field, "f32, f16 or f16f8:SCALE")
      ->capture_default_str()
      ->check(
          [](const std::string& text) -> std::string {
            if (parse_type(text))
              return {};
            return fmt::format("{} is not f32, f16 or f16f8:SCALE with SCALE from -128 to 127",
                               text);
          },
          "f32|f16|f16f8:-128..127");
}

CLI::Option* add_epsilon(CLI::App& app, std::string& field, const std::string& description) {
  return app.add_option("--epsilon", field, description + ", from 2^-31 to just below 2^-10")
      ->capture_default_str()
      ->check(
          [](const std::string& text) -> std::string {
            // The library takes an epsilon as raw float bits, so the parsed value is bit-cast
            // before the range test.
            const auto value = parse_float(text);
            if (!value)
              return fmt::format("{} is not a float", text);
            if (!vorn::accepts_layer_norm_epsilon(std::bit_cast<std::uint32_t>(*value))) {
              return fmt::format(
                  "{} is outside the layer norm's range: give a float from 2^-31 (4.657e-10) to "
                  "just below 2^-10 (9.766e-04), so that epsilon x 2^30 rounds to 1..1048575",
                  text);
            }
            return {};
          },
          "FLOAT");
}

int usage_error(const std::string& message) {
  std::string line;
  for (const char c : message) {
    // Bytes below 0x20 and DEL become \xNN, so a newline shows as \x0a and the message stays on
    // one line. Bytes from 0x80 up pass through, keeping UTF-8 intact.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      line += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    else
      line += c;
  }
  fmt::print(stderr, "vornc: {}\n", line);
  return USAGE_ERROR;
}

// The planners accept any range whose base is below its limit, but a range
// over the exchange window can never run (every exchange overwrites it), so
// it is refused before any planning.
std::optional<std::string> data_range_error(std::uint32_t base, std::uint32_t limit,
                                            std::uint32_t alignment) {
  // An alignment of 0 or 1 skips this test. With alignment 32, a base of 0x1010 leaves 16 over and
  // is refused.
  if (alignment > 1 && base % alignment != 0)
    return fmt::format("--data-base ({:#x}) must be a multiple of {} ({:#x})", base, alignment,
                       alignment);
  // An equal base and limit, an empty range, is refused as well.
  if (base >= limit)
    return fmt::format("--data-base ({:#x}) must be below --data-limit ({:#x})", base, limit);
  // Both ranges are half-open, and they overlap only when each starts before the other ends. A
  // range ending exactly at the window's base passes.
  if (base < vorn::VORN21_EXCHANGE_WINDOW_LIMIT && limit > vorn::VORN21_EXCHANGE_WINDOW_BASE) {
    return fmt::format(
        "--data-base ({:#x}) to --data-limit ({:#x}) overlaps the exchange window {:#x}..{:#x}, "
        "which every exchange overwrites",
        base, limit, vorn::VORN21_EXCHANGE_WINDOW_BASE, vorn::VORN21_EXCHANGE_WINDOW_LIMIT);
  }
  return std::nullopt;
}

void add_picture_options(CLI::App* app, PictureArgs& args) {
  auto* report = add_output_file(
      *app, "--report", args.report_path,
      "write a self-contained HTML page: summary, SRAM heat map, exchange chart and "
      "SRAM maps");
  auto* trace = add_output_file(*app, "--trace", args.trace_path,
                                "write a trace-event JSON file for Perfetto or chrome://tracing");
  app->add_option_function<std::string>(
         "--tile",
         [&args](const std::string& text) {
           // The same reader as `number_check`, so "0x10" selects tile 16.
           args.tile = static_cast<std::uint16_t>(parse_unsigned(text).value_or(0));
         },
         "a tile whose SRAM map the report adds")
      ->check(number_check(0, vorn::exchange::K720_TILE_COUNT - 1))
      // Only the report shows it; alone it would be silently ignored.
      ->needs(report);
  // The per-tile tracks matter only in a trace, so this switch needs --trace.
  add_switch(*app, "--trace-all-tiles", args.trace_all_tiles,
             fmt::format("one trace track per tile, also beyond {} tiles", TRACE_TILE_TRACKS))
      ->needs(trace);
}

}  // namespace vornc
