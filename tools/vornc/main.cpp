// vornc: compile, plan and lower from the command line, and print what the
// result holds. A flag value the command cannot take prints one line naming
// the flag and what it accepts, and exits 2 before any work starts; a library
// error prints the library's message and exits 1.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <vorn/exchange/topology.hpp>
#include <vorn/memory/policy.hpp>

#include "commands.hpp"
#include "huge_pages.hpp"
#include "trace.hpp"

namespace {

constexpr int USAGE_ERROR = 2;

// Every subcommand, as the usage errors list them.
constexpr std::string_view COMMANDS = "encoder, gemm, linear, ffn, layer-norm, attention or mlp";

// What CLI11 itself reads with strtoull(…, 0): decimal, 0x hex or 0-led
// octal digits and nothing else, without the sign and leading blanks it
// would also take (and wrap), and without saturating on overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(text.data(), last, value, base);
  if (text.empty() || ec != std::errc{} || end != last)
    return std::nullopt;
  return value;
}

// Integers from `min` to `max`, read as `parse_unsigned` does.
CLI::Validator number_check(std::uint64_t min, std::uint64_t max) {
  return CLI::Validator(
      [min, max](const std::string& text) -> std::string {
        const auto value = parse_unsigned(text);
        if (value && *value >= min && *value <= max)
          return {};
        return fmt::format("{} is not an integer from {} to {}", text, min, max);
      },
      fmt::format("{}..{}", min, max));
}

// A numeric flag bound to `field`, taking integers from `min` to `max`.
template <typename T>
CLI::Option* add_number(CLI::App* app, const std::string& name, T& field,
                        const std::string& description, std::uint64_t min,
                        std::uint64_t max = std::numeric_limits<T>::max()) {
  return app->add_option(name, field, description)
      ->capture_default_str()
      ->check(number_check(min, max));
}

// What is wrong with a resident data range, if anything. The planners accept
// any range whose base is below its limit, but a range past the tile's data
// memory or over the exchange window can never run (the lowering refuses the
// first, and every exchange overwrites the second), so it is refused here
// before any planning.
std::optional<std::string> data_range_error(std::uint32_t base, std::uint32_t limit) {
  if (base >= limit)
    return fmt::format("--data-base ({:#x}) must be below --data-limit ({:#x})", base, limit);
  if (base < vorn::VORN21_EXCHANGE_WINDOW_LIMIT && limit > vorn::VORN21_EXCHANGE_WINDOW_BASE) {
    return fmt::format(
        "--data-base ({:#x}) to --data-limit ({:#x}) overlaps the exchange window {:#x}..{:#x}, "
        "which every exchange overwrites",
        base, limit, vorn::VORN21_EXCHANGE_WINDOW_BASE, vorn::VORN21_EXCHANGE_WINDOW_LIMIT);
  }
  return std::nullopt;
}

// `flag FILE`: a file that can be written in a folder that exists, checked
// before the run so that a long run does not end in a file it cannot write.
CLI::Option* add_output_file(CLI::App* app, const std::string& flag, std::string& path,
                             const std::string& description) {
  return app->add_option(flag, path, description)
      ->check(
          [](const std::string& text) -> std::string {
            if (text.empty())
              return "give a file name";
            const std::filesystem::path file(text);
            const std::filesystem::path folder =
                file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
            std::error_code error;
            if (!std::filesystem::is_directory(folder, error))
              return fmt::format("folder {} does not exist", folder.string());
            if (std::filesystem::is_directory(file, error))
              return fmt::format("{} is a folder, not a file", text);
            // Opening to append creates the file without touching what it
            // holds; one the probe created is removed again.
            const bool existed = std::filesystem::exists(file, error);
            if (!std::ofstream(file, std::ios::app | std::ios::binary))
              return fmt::format("cannot write {}", text);
            if (!existed)
              std::filesystem::remove(file, error);
            return {};
          },
          "FILE");
}

CLI::Option* add_json(CLI::App* app, std::string& path, const std::string& description) {
  return add_output_file(app, "--json", path, description);
}

// A block-height flag: `auto` or a height from 1 to 65535.
CLI::Option* add_block_rows(CLI::App* app, const std::string& name, std::string& field,
                            const std::string& description) {
  return app->add_option(name, field, description)
      ->capture_default_str()
      ->check(
          [](const std::string& text) -> std::string {
            if (text == "auto" || vornc::row_block_height(text))
              return {};
            return fmt::format("{} is not auto or an integer from 1 to 65535", text);
          },
          "auto|1..65535");
}

// `--row-block auto|N`.
CLI::Option* add_row_block(CLI::App* app, std::string& field, const std::string& description) {
  return add_block_rows(app, "--row-block", field, description);
}

// `--type f32|f16|f16f8:SCALE`.
CLI::Option* add_type(CLI::App* app, std::string& field) {
  return app->add_option("--type", field, "f32, f16 or f16f8:SCALE")
      ->capture_default_str()
      ->check(
          [](const std::string& text) -> std::string {
            if (vornc::parse_type(text))
              return {};
            return fmt::format("{} is not f32, f16 or f16f8:SCALE with SCALE from -128 to 127",
                               text);
          },
          "f32|f16|f16f8:-128..127");
}

// `--epsilon FLOAT`, a layer norm's epsilon; the library refuses a float
// outside (0, 2^-10).
CLI::Option* add_epsilon(CLI::App* app, std::string& field, const std::string& description) {
  return app->add_option("--epsilon", field, description + ", positive and below 2^-10")
      ->capture_default_str()
      ->check(
          [](const std::string& text) -> std::string {
            if (vornc::parse_float(text))
              return {};
            return fmt::format("{} is not a float", text);
          },
          "FLOAT");
}

// Prints `message` as one line: an argument's own line breaks and other
// control characters are shown escaped.
int usage_error(const std::string& message) {
  std::string line;
  for (const char c : message) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      line += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    else
      line += c;
  }
  fmt::print(stderr, "vornc: {}\n", line);
  return USAGE_ERROR;
}

}  // namespace

namespace vornc {

void add_picture_options(CLI::App* app, PictureArgs& args) {
  add_output_file(app, "--report", args.report_path,
                  "write a self-contained HTML page: summary, SRAM heat map, exchange chart and "
                  "SRAM maps");
  add_output_file(app, "--trace", args.trace_path,
                  "write a trace-event JSON file for Perfetto or chrome://tracing");
  app->add_option_function<std::string>(
         "--tile",
         [&args](const std::string& text) {
           args.tile = static_cast<std::uint16_t>(parse_unsigned(text).value_or(0));
         },
         "a tile whose SRAM map the report adds")
      ->check(number_check(0, vorn::exchange::K720_TILE_COUNT - 1));
  app->add_flag("--trace-all-tiles", args.trace_all_tiles,
                fmt::format("one trace track per tile, also beyond {} tiles", TRACE_TILE_TRACKS));
}

}  // namespace vornc

int main(int argc, char** argv) {
  vorn::tools::restart_with_huge_page_heap(argv);
  CLI::App app{"vornc: the vorn ahead-of-time compiler for the Vorn21 (k720 board)"};
  app.require_subcommand(1);
  constexpr std::uint64_t max_tiles = vorn::exchange::K720_TILE_COUNT;
  constexpr std::uint64_t max_dimension = std::numeric_limits<std::uint16_t>::max();
  vornc::EncoderArgs encoder;
  auto* enc = app.add_subcommand(
      "encoder",
      "build the transformer-encoder graph, compile it, lower it for k720 and summarise");
  // The encoder's dimensions are machine words in the library; a row or
  // column beyond 16 bits could never fit a tile, so larger values are
  // refused here rather than left to wrap in a product.
  add_number(enc, "--sequence", encoder.config.sequence, "tokens", 1, max_dimension);
  add_number(enc, "--hidden", encoder.config.hidden, "model width", 1, max_dimension);
  add_number(enc, "--heads", encoder.config.heads, "attention heads", 1, max_dimension);
  add_number(enc, "--feed-forward", encoder.config.feed_forward, "feed-forward width", 1,
             max_dimension);
  add_number(enc, "--tiles", encoder.options.tile_count, "tiles the schedule may use", 1,
             max_tiles);
  add_json(enc, encoder.json_path, "write the schedule and programs as JSON");
  vornc::add_picture_options(enc, encoder.pictures);
  vornc::GemmArgs gemm;
  auto* gm = app.add_subcommand(
      "gemm", "plan a blocked matrix product, verify it, lower it for k720 and summarise");
  add_number(gm, "--rows", gemm.rows, "rows of the left and output matrices", 1);
  add_number(gm, "--inner", gemm.inner, "inner dimension", 1);
  add_number(gm, "--columns", gemm.columns, "columns of the output", 1);
  add_type(gm, gemm.type);
  add_number(gm, "--block", gemm.block, "output column block", 1);
  add_number(gm, "--inner-block", gemm.inner_block, "inner block depth", 1);
  add_row_block(gm, gemm.row_block, "auto or a target row-block height");
  add_number(gm, "--tiles", gemm.tiles, "tiles the plan may use", 1, max_tiles);
  add_number(gm, "--data-base", gemm.data_base, "first byte of the resident range", 0);
  add_number(gm, "--data-limit", gemm.data_limit, "end of the resident range", 1,
             vorn::VORN21_ORDINARY_HIGH_MEMORY_LIMIT);
  add_json(gm, gemm.json_path, "write the schedule and programs as JSON");
  vornc::add_picture_options(gm, gemm.pictures);
  gm->add_flag("--emulate", gemm.emulate,
               "run the plan on the host emulator with random matrices and report the error");
  add_number(gm, "--seed", gemm.seed, "seed of the emulator's matrices", 0);
  vornc::LinearArgs linear;
  auto* ln = app.add_subcommand(
      "linear",
      "append a fully connected layer to distributed FP16 input blocks, verify, lower and "
      "summarise");
  add_number(ln, "--rows", linear.rows, "rows of the input and output", 1);
  add_number(ln, "--inner", linear.inner, "input columns", 1);
  add_number(ln, "--columns", linear.columns, "output columns", 1);
  ln->add_flag("--bias", linear.bias, "add a bias row to the output");
  add_number(ln, "--tiles", linear.tiles, "tiles the schedule spans", 1, max_tiles);
  add_number(ln, "--block", linear.block, "output column block", 1);
  add_number(ln, "--inner-block", linear.inner_block, "inner block depth", 1);
  add_row_block(ln, linear.row_block, "auto or a target row-block height");
  ln->add_flag("--emulate", linear.emulate,
               "run the schedule on the host emulator with random data and report the error");
  add_number(ln, "--seed", linear.seed, "seed of the emulator's data", 0);
  add_json(ln, linear.json_path, "write the schedule and programs as JSON");
  vornc::add_picture_options(ln, linear.pictures);
  vornc::AttentionArgs attention;
  auto* at = app.add_subcommand(
      "attention",
      "plan blocked multi-head attention, on its own or as the attention half of an encoder "
      "layer on row shards, lower it and summarise");
  add_number(at, "--batch", attention.batch, "independent sequences", 1);
  add_number(at, "--sequence", attention.sequence, "key/value rows per sequence", 1);
  add_number(at, "--query-sequence", attention.query_sequence,
             "query rows per sequence; 0 for --sequence", 0);
  add_number(at, "--hidden", attention.hidden, "model width", 1);
  add_number(at, "--heads", attention.heads, "attention heads", 1);
  add_block_rows(at, "--query-block", attention.query_block, "auto or query rows per task");
  add_block_rows(at, "--key-block", attention.key_block, "auto or key rows per key block");
  add_number(at, "--tiles", attention.tiles, "tiles the plan may use", 1, max_tiles);
  add_number(at, "--data-base", attention.data_base, "first byte of the usable range", 0);
  add_number(at, "--data-limit", attention.data_limit, "end of the usable range", 1,
             vorn::VORN21_ORDINARY_HIGH_MEMORY_LIMIT);
  auto* compose = at->add_flag(
      "--compose", attention.compose,
      "the attention half of an encoder layer: Q, K and V as row shards, the result gathered "
      "back into row shards, the layer input added and the sum layer-normed");
  auto* gather_only =
      at->add_flag("--gather-only", attention.gather_only,
                   "with --compose: stop at the gathered row shards (no add or norm, any width)")
          ->needs(compose);
  add_epsilon(at, attention.epsilon, "with --compose: the norm's epsilon")
      ->needs(compose)
      ->excludes(gather_only);
  at->add_flag("--emulate", attention.emulate,
               "run the schedule on the host emulator with random data and report the error");
  add_number(at, "--seed", attention.seed, "seed of the emulator's data", 0);
  add_json(at, attention.json_path, "write the schedule and programs as JSON");
  vornc::add_picture_options(at, attention.pictures);
  vornc::FfnArgs ffn;
  auto* ff = app.add_subcommand(
      "ffn",
      "plan a feed-forward network (GEMM, bias, GeLU, GEMM, bias) on distributed FP16 input "
      "blocks, verify, lower and summarise");
  add_number(ff, "--rows", ffn.rows, "rows of the input and output", 1);
  add_number(ff, "--hidden", ffn.hidden, "input and output columns, a multiple of 64", 64);
  add_number(ff, "--feed-forward", ffn.feed_forward, "columns between the layers, a multiple of 64",
             64);
  add_number(ff, "--tiles", ffn.tiles, "tiles the schedule spans", 1, max_tiles);
  ff->add_flag("--emulate", ffn.emulate,
               "run the schedule on the host emulator with random data and report the error");
  add_number(ff, "--seed", ffn.seed, "seed of the emulator's data", 0);
  add_json(ff, ffn.json_path, "write the schedule and programs as JSON");
  vornc::add_picture_options(ff, ffn.pictures);
  vornc::LayerNormArgs norm;
  auto* lnorm = app.add_subcommand(
      "layer-norm",
      "plan an affine layer norm on row shards and a second one reusing the first's input "
      "bytes, verify, lower and summarise");
  add_number(lnorm, "--rows", norm.rows, "matrix rows", 1);
  add_number(lnorm, "--columns", norm.columns, "matrix columns, a multiple of 16", 16);
  add_number(lnorm, "--tiles", norm.tiles, "tiles the row shards spread over", 1, max_tiles);
  add_epsilon(lnorm, norm.epsilon, "the norm's epsilon");
  lnorm->add_flag("--emulate", norm.emulate,
                  "run the schedule on the host emulator with random data and report the error");
  add_number(lnorm, "--seed", norm.seed, "seed of the emulator's data", 0);
  add_json(lnorm, norm.json_path, "write the schedule and programs as JSON");
  vornc::add_picture_options(lnorm, norm.pictures);
  vornc::MlpArgs mlp;
  auto* ml = app.add_subcommand(
      "mlp",
      "plan a stack of fully connected layers with fused GeLU boundaries, verify, lower and "
      "summarise");
  add_number(ml, "--batch", mlp.batch, "rows of every activation", 1);
  add_number(ml, "--width", mlp.width, "activation columns and weight side", 1);
  add_number(ml, "--layers", mlp.layers, "layers of the stack", 1);
  add_type(ml, mlp.type);
  add_number(ml, "--block", mlp.block, "column block of every layer", 1);
  add_number(ml, "--inner-block", mlp.inner_block, "inner block of every layer", 1);
  add_row_block(ml, mlp.row_block, "auto or a target row-block height");
  add_number(ml, "--tiles", mlp.tiles, "tiles the plan may use", 1, max_tiles);
  add_number(ml, "--data-base", mlp.data_base, "first byte of the resident range", 0);
  add_number(ml, "--data-limit", mlp.data_limit, "end of the resident range", 1,
             vorn::VORN21_ORDINARY_HIGH_MEMORY_LIMIT);
  ml->add_flag("--emulate", mlp.emulate,
               "run the schedule on the host emulator with random data and compare with a host "
               "MLP");
  add_number(ml, "--seed", mlp.seed, "seed of the emulator's data", 0);
  add_json(ml, mlp.json_path, "write the schedule and programs as JSON");
  vornc::add_picture_options(ml, mlp.pictures);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version requests exit 0 with their text; every other parse
    // error is a usage error on one line.
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success))
      return app.exit(error);
    // CLI11 reports a misspelt or missing command as a missing subcommand.
    if (app.get_subcommands().empty()) {
      return usage_error(argc < 2 ? fmt::format("give a command: {}", COMMANDS)
                                  : fmt::format("{} is not a command; give {}", argv[1], COMMANDS));
    }
    return usage_error(error.what());
  }
  // A --tile SRAM map needs a tile the schedule spans.
  const auto tile_outside = [](const vornc::PictureArgs& pictures, std::uint16_t tiles) {
    return pictures.tile && *pictures.tile >= tiles;
  };
  for (const auto& [pictures, tiles] :
       {std::pair{&encoder.pictures, encoder.options.tile_count},
        std::pair{&gemm.pictures, gemm.tiles}, std::pair{&linear.pictures, linear.tiles},
        std::pair{&attention.pictures, attention.tiles}, std::pair{&ffn.pictures, ffn.tiles},
        std::pair{&norm.pictures, norm.tiles}, std::pair{&mlp.pictures, mlp.tiles}}) {
    if (tile_outside(*pictures, tiles))
      return usage_error(
          fmt::format("--tile ({}) must be below --tiles ({})", *pictures->tile, tiles));
  }
  if (gm->parsed()) {
    if (auto error = data_range_error(gemm.data_base, gemm.data_limit))
      return usage_error(*error);
    return vornc::run_gemm(gemm);
  }
  if (ml->parsed()) {
    if (auto error = data_range_error(mlp.data_base, mlp.data_limit))
      return usage_error(*error);
    return vornc::run_mlp(mlp);
  }
  if (ln->parsed())
    return vornc::run_linear(linear);
  if (at->parsed()) {
    if (attention.hidden % attention.heads != 0) {
      return usage_error(
          fmt::format("--heads ({}) must divide --hidden ({})", attention.heads, attention.hidden));
    }
    // The norm reads whole 16-column panels.
    if (attention.compose && !attention.gather_only && attention.hidden % 16 != 0) {
      return usage_error(fmt::format(
          "--hidden ({}) must be a multiple of 16 with --compose; --compose --gather-only takes "
          "any width",
          attention.hidden));
    }
    if (auto error = data_range_error(attention.data_base, attention.data_limit))
      return usage_error(*error);
    return vornc::run_attention(attention);
  }
  if (ff->parsed()) {
    if (ffn.hidden % 64 != 0)
      return usage_error(fmt::format("--hidden ({}) must be a multiple of 64", ffn.hidden));
    if (ffn.feed_forward % 64 != 0) {
      return usage_error(
          fmt::format("--feed-forward ({}) must be a multiple of 64", ffn.feed_forward));
    }
    return vornc::run_ffn(ffn);
  }
  if (lnorm->parsed()) {
    if (norm.columns % 16 != 0)
      return usage_error(fmt::format("--columns ({}) must be a multiple of 16", norm.columns));
    return vornc::run_layer_norm(norm);
  }
  if (encoder.config.hidden % encoder.config.heads != 0) {
    return usage_error(fmt::format("--heads ({}) must divide --hidden ({})", encoder.config.heads,
                                   encoder.config.hidden));
  }
  return vornc::run_encoder(encoder);
}
