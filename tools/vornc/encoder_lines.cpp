/*
 * Turns a planned encoder's settings and plan into the text that the encoder commands print.
 * `planned_type` narrows `parse_type` to the weight types a planned encoder takes, and the
 * `--type` flag validator is built on it. The norm and GeLU names and the head and peak-SRAM
 * summary lines are read straight from an `EncoderPlan`. `planned_encoder_head` reads its block
 * and phase counts from the first layer only, so it needs a plan with at least one layer. When the
 * emulator is built in, the labelled checks come from an encoder emulation.
 */
#include "encoder_lines.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include <vorn/encoder/encoder_layer.hpp>
#include <vorn/gemm/gelu_transition.hpp>
#include <vorn/gemm/gemm_types.hpp>
#ifdef VORNC_WITH_EMULATOR
#include <vorn/emulator/encoder.hpp>
#endif

namespace vornc {

namespace {

constexpr std::int8_t DEFAULT_F8_SCALE = -4;

}  // namespace

std::optional<vorn::GemmDataType> planned_type(const std::string& text) {
  // The bare spelling is handled here with DEFAULT_F8_SCALE; every other spelling goes through
  // `parse_type`.
  if (text == "f16f8")
    return vorn::GemmDataType::f16_f8_weights(DEFAULT_F8_SCALE);
  auto type = parse_type(text);
  // Text that `parse_type` refuses gives nothing, and so does f32, which it accepts but a planned
  // encoder does not.
  if (!type || type->as<vorn::GemmDataType::F32>())
    return std::nullopt;
  return type;
}

void add_planned_type_flag(CLI::App& app, std::string& type) {
  app.add_option("--type", type, "the weights: f16, f16f8 or f16f8:SCALE")
      ->capture_default_str()
      ->check(
          [](const std::string& text) -> std::string {
            // A CLI11 validator accepts on an empty string and shows any other string as the
            // error.
            return planned_type(text) ? std::string{}
                                      : text + " is not f16, f16f8 or f16f8:SCALE (-128 .. 127)";
          },
          "TYPE");
}

std::string_view norm_text(vorn::NormPlacement norm) {
  // Every placement other than Post reads "pre".
  return norm == vorn::NormPlacement::Post ? "post" : "pre";
}

std::string_view gelu_text(vorn::GeluFunction gelu) {
  // Every function other than Erf reads "tanh".
  return gelu == vorn::GeluFunction::Erf ? "erf" : "tanh";
}

std::vector<SummaryLine> planned_encoder_head(const vorn::EncoderPlan& p, std::string_view type) {
  // `front()` on a plan with no layers is undefined. The counts of this one layer are printed as
  // "per layer". The phase count is the half-open range end_phase - first_phase.
  const vorn::EncoderLayerBuffers& first = p.layers.front();
  return {
      {"row blocks", fmt::format("{} of up to {} rows (shards of row block r on tile r)",
                                 p.input.size(), p.config.row_block)},
      {"layer",
       fmt::format("{} norms, {} weights{}; {} phases per layer", norm_text(p.config.norm), type,
                   p.config.biases ? ", biases" : "", first.end_phase - first.first_phase)},
      {"weight blocks", fmt::format("{} qkv, {} projection, {} up, {} down per layer",
                                    first.qkv.weights.size(), first.projection.weights.size(),
                                    first.up.weights.size(), first.down.weights.size())},
  };
}

SummaryLine peak_sram_line(const vorn::EncoderPlan& p) {
  // Bytes are summed in 64 bits so that many large tiles cannot overflow the total. The average
  // divides as integers: tiles holding 100 and 101 bytes give 100.
  std::uint32_t largest = 0;
  std::uint64_t total = 0;
  for (const auto& [tile, bytes] : p.peak_sram) {
    largest = std::max(largest, bytes);
    total += bytes;
  }
  const std::size_t tiles = p.peak_sram.size();
  // An empty map prints 0 bytes over 0 tiles instead of dividing by zero.
  return {"peak SRAM per tile",
          fmt::format("{} bytes at most, {} on average over {} tiles (ordinary memory ever held)",
                      largest, tiles == 0 ? 0 : total / tiles, tiles)};
}

#ifdef VORNC_WITH_EMULATOR
std::vector<LabelledCheck> encoder_checks(const vorn::emulator::EncoderEmulation& emulated) {
  std::vector<LabelledCheck> checks{{"model check", emulated.model.check},
                                    {"step check", emulated.steps}};
  // A reference check is listed only when the emulation made one.
  if (emulated.reference)
    checks.push_back({"reference check", *emulated.reference});
  return checks;
}
#endif

}  // namespace vornc
