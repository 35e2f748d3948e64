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
  CLI11_PARSE(app, argc, argv);
  return vornc::run_encoder(encoder);
}
