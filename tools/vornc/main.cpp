// vornc: compile, plan and lower from the command line, and print what the
// result holds. Errors print the library's message on stderr and exit 1.
#include <cstdio>
#include <fstream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "commands.hpp"

int main(int argc, char** argv) {
  CLI::App app{"vornc: the vorn ahead-of-time compiler for the Vorn21 (k720 board)"};
  app.require_subcommand(1);
  vornc::EncoderArgs encoder;
  auto* enc = app.add_subcommand(
      "encoder",
      "build the transformer-encoder graph, compile it, lower it for k720 and summarise");
  enc->add_option("--sequence", encoder.config.sequence, "tokens")->capture_default_str();
  enc->add_option("--hidden", encoder.config.hidden, "model width")->capture_default_str();
  enc->add_option("--heads", encoder.config.heads, "attention heads")->capture_default_str();
  enc->add_option("--feed-forward", encoder.config.feed_forward, "feed-forward width")
      ->capture_default_str();
  enc->add_option("--tiles", encoder.options.tile_count, "tiles the schedule may use")
      ->capture_default_str();
  enc->add_option("--json", encoder.json_path, "write the schedule and programs as JSON");
  vornc::GemmArgs gemm;
  auto* gm = app.add_subcommand(
      "gemm", "plan a blocked matrix product, verify it, lower it for k720 and summarise");
  gm->add_option("--rows", gemm.rows, "rows of the left and output matrices")
      ->capture_default_str();
  gm->add_option("--inner", gemm.inner, "inner dimension")->capture_default_str();
  gm->add_option("--columns", gemm.columns, "columns of the output")->capture_default_str();
  gm->add_option("--type", gemm.type, "f32, f16 or f16f8:SCALE")->capture_default_str();
  gm->add_option("--block", gemm.block, "output column block")->capture_default_str();
  gm->add_option("--inner-block", gemm.inner_block, "inner block depth")->capture_default_str();
  gm->add_option("--row-block", gemm.row_block, "auto or a target row-block height")
      ->capture_default_str();
  gm->add_option("--tiles", gemm.tiles, "tiles the plan may use")->capture_default_str();
  gm->add_option("--data-base", gemm.data_base, "first byte of the resident range")
      ->capture_default_str();
  gm->add_option("--data-limit", gemm.data_limit, "end of the resident range")
      ->capture_default_str();
  gm->add_option("--json", gemm.json_path, "write the schedule and programs as JSON");
  gm->add_flag("--emulate", gemm.emulate,
               "run the plan on the host emulator with random matrices and report the error");
  gm->add_option("--seed", gemm.seed, "seed of the emulator's matrices")->capture_default_str();
  vornc::LinearArgs linear;
  auto* ln = app.add_subcommand(
      "linear",
      "append a fully connected layer to distributed FP16 input blocks, verify, lower and "
      "summarise");
  ln->add_option("--rows", linear.rows, "rows of the input and output")->capture_default_str();
  ln->add_option("--inner", linear.inner, "input columns")->capture_default_str();
  ln->add_option("--columns", linear.columns, "output columns")->capture_default_str();
  ln->add_flag("--bias", linear.bias, "add a bias row to the output");
  ln->add_option("--tiles", linear.tiles, "tiles the schedule spans")->capture_default_str();
  ln->add_option("--block", linear.block, "output column block")->capture_default_str();
  ln->add_option("--inner-block", linear.inner_block, "inner block depth")->capture_default_str();
  ln->add_option("--row-block", linear.row_block, "auto or a target row-block height")
      ->capture_default_str();
  ln->add_flag("--emulate", linear.emulate,
               "run the schedule on the host emulator with random data and report the error");
  ln->add_option("--seed", linear.seed, "seed of the emulator's data")->capture_default_str();
  ln->add_option("--json", linear.json_path, "write the schedule and programs as JSON");
  CLI11_PARSE(app, argc, argv);
  if (gm->parsed())
    return vornc::run_gemm(gemm);
  if (ln->parsed())
    return vornc::run_linear(linear);
  return vornc::run_encoder(encoder);
}
