// What `vornc encoder --planned` and `vornc onnx` both say about a planned
// encoder stack: its weight types, its summary lines and its checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/encoder/encoder_layer.hpp>
#include <vorn/gemm/gelu_transition.hpp>
#include <vorn/gemm/gemm_types.hpp>

#include "command.hpp"
#include "summary.hpp"

#ifdef VORNC_WITH_EMULATOR
#include <vorn/emulator/encoder.hpp>
#endif

namespace vornc {

// "f16", "f16f8" (FP8 weights with the scale -4: weights of about 1 / √hidden
// are 16 times larger as codes, well inside FP8's range) or "f16f8:SCALE".
std::optional<vorn::GemmDataType> planned_type(const std::string& text);

// The --type flag of a planned encoder, checked with `planned_type`.
void add_planned_type_flag(CLI::App& app, std::string& type);

// "pre" or "post"; "erf" or "tanh": as the summaries and JSON name them.
std::string_view norm_text(vorn::NormPlacement norm);
std::string_view gelu_text(vorn::GeluFunction gelu);

// Row blocks, the layer's form and phases, and its weight blocks.
std::vector<SummaryLine> planned_encoder_head(const vorn::EncoderPlan& plan, std::string_view type);

// The largest and average ordinary memory a tile ever holds.
SummaryLine peak_sram_line(const vorn::EncoderPlan& plan);

#ifdef VORNC_WITH_EMULATOR
// "model check", "step check" and, when made, "reference check".
std::vector<LabelledCheck> encoder_checks(const vorn::emulator::EncoderEmulation& emulation);
#endif

}  // namespace vornc
