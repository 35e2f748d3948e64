// `vornc onnx MODEL.onnx`: a transformer encoder imported from an ONNX model,
// planned as an encoder stack, lowered for k720 and summarised with what the
// importer recognised; with `--emulate` the programs run on an input (a .npy
// file, or random values from `--seed`), the output is written as .npy, and
// with `--reference` it is checked against another implementation's output
// of the same input (ONNX Runtime's, say).
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <vorn/encoder/encoder_layer.hpp>
#include <vorn/gemm/gemm_types.hpp>
#include <vorn/importer/onnx.hpp>
#include <vorn/schedule/schedule.hpp>
#ifdef VORNC_WITH_EMULATOR
#include <vorn/emulator/encoder.hpp>
#include <vorn/emulator/image.hpp>
#include <vorn/emulator/run.hpp>
#endif

#include "command.hpp"
#include "encoder_lines.hpp"
#include "flags.hpp"
#include "npy.hpp"

namespace vornc {

namespace {

// The command's own arguments, filled in by add_flags and checked by check before plan runs. When
// planned_type yields nothing for `type`, plan falls back to f16.
struct OnnxArgs {
  std::string model;         // the .onnx file
  std::string type = "f16";  // the weights as planned: f16, f16f8 or f16f8:SCALE
  std::string input;         // --input: the input as .npy; random from --seed when empty
  std::string output;        // --output: where the emulated output goes as .npy
  std::string reference;     // --reference: another implementation's output as .npy
};

// What plan hands to every later step. The command definition's `schedule` accessor reaches into
// `planned.schedule`, and emulate and image_tensors read `imported.parameters` for the weights.
struct OnnxPlan {
  vorn::OnnxEncoder imported;
  vorn::EncoderPlan planned;
  std::optional<NpyArray> input;      // --input, read and checked before planning
  std::optional<NpyArray> reference;  // --reference, likewise
};

// The array in `path` when it is an activation of `c` ([S, H] or [1, S, H]);
// prints why not.
std::optional<NpyArray> read_activation(const std::string& path,
                                        const vorn::EncoderLayerConfig& c) {
  // A file that is not a valid .npy is reported with read_npy's own one-line message, which
  // already names the file.
  auto array = read_npy(path);
  if (!array) {
    fmt::print(stderr, "vornc: {}\n", array.error());
    return std::nullopt;
  }
  // Only a copy of the shape is trimmed, so [1, 128, 768] is compared as [128, 768]. A 2-D [128,
  // 768] is compared as it stands, and [2, 128, 768] fails. The values stay untouched, since a
  // leading 1 does not change C order.
  std::vector<std::size_t> shape = array->shape;
  if (shape.size() == 3 && shape[0] == 1)
    shape.erase(shape.begin());
  if (shape != std::vector<std::size_t>{c.sequence, c.hidden}) {
    // The message shows the shape as the file gave it, not the trimmed copy.
    fmt::print(stderr, "vornc: {} has shape [{}]; the model takes [{}, {}] or [1, {}, {}]\n", path,
               fmt::join(array->shape, ", "), c.sequence, c.hidden, c.sequence, c.hidden);
    return std::nullopt;
  }
  return std::move(*array);
}

// Registers the positional model (required), the planned-type flag and the three file flags. Their
// pairing with --emulate is enforced in check, not here.
void add_flags(CLI::App& app, OnnxArgs& args) {
  app.add_option("model", args.model, "the ONNX model (.onnx)")->required();
  add_planned_type_flag(app, args.type);
  app.add_option("--input", args.input,
                 "with --emulate, the input as a float32 .npy of [sequence, hidden] or [1, "
                 "sequence, hidden] (random from --seed when not given)");
  app.add_option("--output", args.output, "with --emulate, write the output here as .npy");
  app.add_option("--reference", args.reference,
                 "with --emulate, check the output against this .npy (another implementation's "
                 "output of the same input) within the FP16 bound");
}

// Runs before plan. The message is returned for the caller to print, and nullopt means the flags
// go together.
std::optional<std::string> check(const OnnxArgs& args, const SharedArgs& shared) {
  if (!shared.emulate && (!args.input.empty() || !args.output.empty() || !args.reference.empty()))
    return std::string("--input, --output and --reference need --emulate");
  return std::nullopt;
}

// Steps run cheapest first: import, then the input and reference files (checked against the
// imported sequence and hidden sizes), then the output folder. The encoder stack is planned only
// after all of these pass, so a bad path fails before any planning.
std::optional<OnnxPlan> plan(const OnnxArgs& args, const SharedArgs& shared) {
  const vorn::OnnxImportOptions options{
      shared.tiles, planned_type(args.type).value_or(vorn::GemmDataType::f16())};
  auto imported = vorn::import_onnx_file(args.model, options);
  if (!imported) {
    fmt::print(stderr, "vornc: {}\n", imported.error().display());
    return std::nullopt;
  }
  std::optional<NpyArray> input;
  std::optional<NpyArray> reference;
  // read_activation has already printed why the file was refused, so this only stops.
  if (!args.input.empty() && !(input = read_activation(args.input, imported->config)))
    return std::nullopt;
  if (!args.reference.empty() && !(reference = read_activation(args.reference, imported->config)))
    return std::nullopt;
  if (!args.output.empty()) {
    // A bare file name has an empty parent path and is written to the working folder, so it is not
    // checked.
    const std::filesystem::path folder = std::filesystem::path(args.output).parent_path();
    if (!folder.empty() && !std::filesystem::is_directory(folder)) {
      fmt::print(stderr, "vornc: cannot write {}: no folder {}\n", args.output, folder.string());
      return std::nullopt;
    }
  }
  auto planned = vorn::plan_encoder_stack(imported->config, imported->layers);
  if (!planned) {
    // No schedule was placed, so memory_failure gets an empty one. For a memory error that names
    // no phase, the phase is the end of that empty schedule. The status that fail_with_diagnostics
    // returns is not used here; plan signals failure through nullopt.
    fail_with_diagnostics(planned.error(), memory_failure(planned.error(), {}), shared.pictures);
    return std::nullopt;
  }
  return OnnxPlan{std::move(*imported), std::move(*planned), std::move(input),
                  std::move(reference)};
}

// The epsilon is kept as float32 bits. bit_cast turns them back into the float, and fmt prints its
// shortest form that reads back to the same value.
std::string epsilon_text(std::uint32_t bits) {
  return fmt::format("{}", std::bit_cast<float>(bits));
}

// The model's three summary lines come first, then the plan's own lines from planned_encoder_head
// in their order. The head width divides hidden by heads, guarded so zero heads prints 0 (hidden
// 768, 12 heads gives 64). The linears are counted as six per layer, so two layers read "… of 12
// with a bias".
std::vector<SummaryLine> head(const OnnxArgs& args, const OnnxPlan& plan) {
  const vorn::OnnxEncoder& m = plan.imported;
  const vorn::OnnxRecognised& r = m.recognised;
  const vorn::EncoderLayerConfig& c = m.config;
  std::vector<SummaryLine> lines{
      {"model", fmt::format("{}: opset {}, input '{}' [{}], output '{}'", args.model, r.opset,
                            r.input_name, fmt::join(r.input_shape, ", "), r.output_name)},
      {"recognised",
       fmt::format("{} {}-normalisation layer{}: hidden {}, {} heads of {}, feed-forward {}",
                   m.layers, norm_text(c.norm), m.layers == 1 ? "" : "s", c.hidden, c.heads,
                   c.heads == 0 ? 0 : c.hidden / c.heads, c.feed_forward)},
      {"operators",
       fmt::format("{} GeLU{}; layer norms {} (epsilon {}); linears by {}, {} of {} with a "
                   "bias{}",
                   gelu_text(c.gelu), r.gelu_operator ? " (the Gelu operator)" : "",
                   r.decomposed_norms ? "decomposed" : "as LayerNormalization",
                   epsilon_text(c.epsilon_bits), r.gemm_linears ? "Gemm" : "MatMul", r.biases,
                   6 * m.layers, r.masked ? "; an attention mask of zeros, dropped" : "")},
  };
  auto planned = planned_encoder_head(plan.planned, args.type);
  lines.insert(lines.end(), planned.begin(), planned.end());
  return lines;
}

// The only tail line is the plan's peak SRAM. It never fails, so it always returns true.
bool tail(const OnnxArgs&, const SharedArgs&, const OnnxPlan& plan, const Lowered&,
          std::vector<SummaryLine>& lines) {
  lines.push_back(peak_sram_line(plan.planned));
  return true;
}

std::string title(const OnnxArgs& args, const SharedArgs& shared, const OnnxPlan& plan) {
  const vorn::EncoderLayerConfig& c = plan.imported.config;
  return fmt::format(
      "vornc onnx {}: {} layer{} of sequence {}, hidden {}, heads {}, feed-forward {} on {} "
      "tiles (k720)",
      args.model, plan.imported.layers, plan.imported.layers == 1 ? "" : "s", c.sequence, c.hidden,
      c.heads, c.feed_forward, shared.tiles);
}

#ifdef VORNC_WITH_EMULATOR
namespace em = vorn::emulator;

// The input is the --input values when given, otherwise random from a mt19937_64 seeded with
// `seed`, so one seed always gives one input. The reference is passed on only when --reference was
// read. The output file and the checks follow only a successful emulation.
Check emulate(const OnnxArgs& args, const OnnxPlan& plan, const Lowered& lowered,
              std::uint64_t seed, const vorn::emulator::RunOptions& run) {
  const vorn::EncoderLayerConfig& c = plan.imported.config;
  em::HostMatrix input;
  if (plan.input) {
    input = em::HostMatrix{c.sequence, c.hidden, plan.input->values};
  } else {
    std::mt19937_64 random(seed);
    input = em::HostMatrix::random(c.sequence, c.hidden, random);
  }
  std::optional<em::HostMatrix> reference;
  if (plan.reference)
    reference = em::HostMatrix{c.sequence, c.hidden, plan.reference->values};
  auto emulated = em::emulate_encoder(plan.planned, lowered.schedule.programs,
                                      plan.imported.parameters, input, reference, run);
  if (!emulated)
    return std::unexpected(std::move(emulated).error());
  if (!args.output.empty()) {
    NpyArray out;
    // The file takes the shape the model declares for its input, so a model taking [1, 128, 768]
    // gets a [1, 128, 768] file holding the emulated 128 × 768 values.
    for (const std::int64_t d : plan.imported.recognised.input_shape)
      out.shape.push_back(static_cast<std::size_t>(d));
    out.values = emulated->output.values;
    // The folder was checked before planning; what fails here is rare
    // (a full disk), and the emulator's matrix error is the nearest kind.
    if (auto written = write_npy(args.output, out); !written)
      return std::unexpected(em::EmulationError::matrix(written.error()));
  }
  return encoder_checks(*emulated);
}

// The imported weights travel in the image, so it runs on the model's input
// alone; the input and output keep the model's names.
std::optional<std::vector<Tensor>> image_tensors(const OnnxArgs&, const OnnxPlan& plan) {
  // encoder_image_tensors builds the tensors from the plan and the imported weights. Only the
  // first and last names are replaced.
  auto tensors = vorn::emulator::encoder_image_tensors(plan.planned, plan.imported.parameters);
  tensors.front().name = plan.imported.recognised.input_name;
  tensors.back().name = plan.imported.recognised.output_name;
  return tensors;
}
#endif

// The run's description as JSON. ordered_json keeps the keys in the order written, and the epsilon
// is turned back from its bits into a float.
nlohmann::ordered_json workload(const OnnxArgs& args, const SharedArgs&, const OnnxPlan& plan) {
  const vorn::EncoderLayerConfig& c = plan.imported.config;
  const vorn::OnnxRecognised& r = plan.imported.recognised;
  return nlohmann::ordered_json{
      {"kind", "onnx encoder"},
      {"model", args.model},
      {"layers", plan.imported.layers},
      {"sequence", c.sequence},
      {"hidden", c.hidden},
      {"heads", c.heads},
      {"feed_forward", c.feed_forward},
      {"norm", norm_text(c.norm)},
      {"gelu", gelu_text(c.gelu)},
      {"biases", r.biases},
      {"epsilon", std::bit_cast<float>(c.epsilon_bits)},
      {"type", args.type},
      {"row_block", plan.planned.config.row_block},
  };
}

}  // namespace

// Wires this file's functions into the shared command driver. The default tile count is the
// importer's own default. emulate and image_tensors are offered only when the emulator is built
// in.
Command onnx_command() {
  return make_command(CommandDefinition<OnnxArgs, OnnxPlan>{
      .name = "onnx",
      .description = "import a transformer encoder from an ONNX model, plan it as an encoder "
                     "stack, lower it for k720 and summarise",
      .shared = {.tiles = "tiles the stack may use",
                 .default_tiles = vorn::OnnxImportOptions{}.tile_count,
                 .emulate = "run the programs on the host emulator and check them against a "
                            "bit-exact model and each step's bound (and --reference)",
                 .seed = "seed of the random input when --input is not given"},
      .add_flags = add_flags,
      .check = check,
      .plan = plan,
      .schedule = [](OnnxPlan& p) -> vorn::Schedule& { return p.planned.schedule; },
      .title = title,
      .head = head,
      .tail = tail,
#ifdef VORNC_WITH_EMULATOR
      .emulate = emulate,
      .image_tensors = image_tensors,
#endif
      .workload = workload,
  });
}

}  // namespace vornc
