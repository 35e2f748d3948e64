// `vornc encoder`: the transformer-encoder graph, compiled by the graph
// `vornc encoder`: the transformer-encoder graph, compiled by the graph
// compiler, and with `--checksum` the checksum of its host reference on a
// fixed input (computed only when asked for: at sequence 4096 it is billions
// of multiply-adds, where the compile takes a fraction of a second); with
// `--planned`, encoder layers planned from the operator planners, which the
// emulator runs and checks against the reference.
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <vorn/compile/compile.hpp>
#include <vorn/compile/options.hpp>
#include <vorn/encoder/encoder_layer.hpp>
#include <vorn/gemm/gemm_types.hpp>
#include <vorn/graph/encoder.hpp>
#include <vorn/graph/graph.hpp>
#include <vorn/schedule/schedule.hpp>
#include <vorn/schedule/verify.hpp>
#ifdef VORNC_WITH_EMULATOR
#include <vorn/emulator/encoder.hpp>
#include <vorn/emulator/image.hpp>
#include <vorn/emulator/run.hpp>
#endif

#include "command.hpp"
#include "encoder_lines.hpp"
#include "flags.hpp"

namespace vornc {

namespace {

struct EncoderArgs {
  vorn::EncoderConfig config;  // the encoder layer's dimensions
  bool planned = false;        // plan layers from the operator planners
  std::uint16_t layers = 1;    // layers of a planned stack
  std::string type = "f16";    // a planned stack's weights: f16, f16f8 or f16f8:SCALE
  bool bias = false;           // a planned stack's biases
  std::string norm = "pre";    // where a planned stack's norms sit: pre or post
  bool checksum = false;       // compute the host reference and print its checksum
};

// The compiled graph, or the planned stack.
struct EncoderPlan {
  vorn::Graph graph;
  vorn::Schedule schedule;
  std::optional<vorn::EncoderPlan> planned;
};

vorn::EncoderLayerConfig planned_config(const EncoderArgs& args, const SharedArgs& shared) {
  vorn::EncoderLayerConfig c = vorn::EncoderLayerConfig::of(args.config, shared.tiles);
  c.weight_type = planned_type(args.type).value_or(vorn::GemmDataType::f16());
  c.biases = args.bias;
  c.norm = args.norm == "post" ? vorn::NormPlacement::Post : vorn::NormPlacement::Pre;
  return c;
}

vorn::CompilerOptions options(const SharedArgs& shared) {
  vorn::CompilerOptions out;
  out.tile_count = shared.tiles;
  return out;
}

void add_flags(CLI::App& app, EncoderArgs& args) {
  // The encoder's dimensions are machine words in the library; a row or
  // column beyond 16 bits could never fit a tile, so larger values are
  // refused here rather than left to wrap in a product.
  constexpr std::uint64_t max_dimension = 65535;
  add_number(app, "--sequence", args.config.sequence, "tokens", 1, max_dimension);
  add_number(app, "--hidden", args.config.hidden, "model width", 1, max_dimension);
  add_number(app, "--heads", args.config.heads, "attention heads", 1, max_dimension);
  add_number(app, "--feed-forward", args.config.feed_forward, "feed-forward width", 1,
             max_dimension);
  add_switch(app, "--planned", args.planned,
             "plan the layers from the operator planners instead of compiling the graph");
  add_number(app, "--layers", args.layers, "layers of a planned stack", 1);
  add_planned_type_flag(app, args.type);
  add_switch(app, "--bias", args.bias, "add a bias after every linear of a planned stack");
  app.add_option("--norm", args.norm, "where a planned stack's layer norms sit: pre or post")
      ->capture_default_str()
      ->check(CLI::IsMember({"pre", "post"}));
  add_switch(app, "--checksum", args.checksum,
             "compute the host reference on the fixed input and print the sum of its outputs");
}

std::optional<std::string> check(const EncoderArgs& args, const SharedArgs& shared) {
  if (args.config.hidden % args.config.heads != 0)
    return fmt::format("--heads ({}) must divide --hidden ({})", args.config.heads,
                       args.config.hidden);
  if (!args.planned) {
    // The graph compiler's programs move shares of operands; no kernel of the
    // emulator computes them.
    if (shared.emulate)
      return std::string(
          "--emulate needs --planned: the compiled graph's programs name kernels "
          "the emulator does not run");
    if (args.layers != 1 || args.type != "f16" || args.bias || args.norm != "pre")
      return std::string("--layers, --type, --bias and --norm need --planned");
  } else if (args.checksum) {
    return std::string(
        "--checksum is for the compiled graph; --planned --emulate checks the layers against "
        "the reference");
  }
  return std::nullopt;
}

std::optional<EncoderPlan> plan(const EncoderArgs& args, const SharedArgs& shared) {
  if (args.planned) {
    auto planned = vorn::plan_encoder_stack(planned_config(args, shared), args.layers);
    if (!planned) {
      fail_with_diagnostics(planned.error(), memory_failure(planned.error(), {}), shared.pictures);
      return std::nullopt;
    }
    EncoderPlan out;
    out.schedule = std::move(planned->schedule);
    out.planned = std::move(*planned);
    return out;
  }
  auto graph = vorn::encoder_graph(args.config);
  if (!graph) {
    fail(graph.error());
    return std::nullopt;
  }
  auto schedule = vorn::compile(*graph, options(shared));
  if (!schedule) {
    auto replayed = replay_compile_failure(*graph, options(shared));
    fail_with_diagnostics(schedule.error(),
                          replayed ? std::move(*replayed) : memory_failure(schedule.error(), {}),
                          shared.pictures);
    return std::nullopt;
  }
  return EncoderPlan{std::move(*graph), std::move(*schedule), std::nullopt};
}

std::vector<SummaryLine> head(const EncoderArgs& args, const EncoderPlan& plan) {
  if (!plan.planned) {
    return {{"tensors", fmt::format("{}", plan.graph.tensors.size())},
            {"operations", fmt::format("{}", plan.graph.ops.size())}};
  }
  return planned_encoder_head(*plan.planned, args.type);
}

// The input of the encoder's checksum and emulation: element i is
// ((i mod 19) - 9) / 16.
std::vector<float> fixed_input(const vorn::EncoderConfig& c) {
  std::vector<float> input(c.sequence * c.hidden);
  for (std::size_t i = 0; i < input.size(); ++i) {
    input[i] = (static_cast<float>(i % 19) - 9.0f) / 16.0f;
  }
  return input;
}

// With --checksum, the host reference on the fixed input with the
// deterministic weights.
bool tail(const EncoderArgs& args, const SharedArgs&, const EncoderPlan& plan, const Lowered&,
          std::vector<SummaryLine>& lines) {
  if (plan.planned) {
    lines.push_back(peak_sram_line(*plan.planned));
    return true;
  }
  if (!args.checksum) {
    lines.push_back(
        {"reference checksum", "not computed (--checksum computes the host reference)"});
    return true;
  }
  const vorn::EncoderConfig& c = args.config;
  const std::vector<float> input = fixed_input(c);
  auto reference = vorn::encoder_reference(c, input, vorn::EncoderWeights::deterministic(c));
  if (!reference) {
    fail(reference.error());
    return false;
  }
  double checksum = 0;
  for (float v : *reference)
    checksum += v;
  lines.push_back({"reference checksum",
                   fmt::format("{:.6f} (sum of {} outputs)", checksum, reference->size())});
  return true;
}

std::string title(const EncoderArgs& args, const SharedArgs& shared, const EncoderPlan& plan) {
  const vorn::EncoderConfig& c = args.config;
  if (plan.planned) {
    return fmt::format(
        "vornc encoder --planned: {} layer{} of sequence {}, hidden {}, heads {}, feed-forward {} "
        "on {} tiles (k720)",
        args.layers, args.layers == 1 ? "" : "s", c.sequence, c.hidden, c.heads, c.feed_forward,
        shared.tiles);
  }
  return fmt::format(
      "vornc encoder: sequence {}, hidden {}, heads {}, feed-forward {} on {} tiles "
      "(k720)",
      c.sequence, c.hidden, c.heads, c.feed_forward, shared.tiles);
}

#ifdef VORNC_WITH_EMULATOR
// The planned stack on the emulator: the fixed input; every layer's
// parameters the deterministic weights (drawn anew from `seed` for every
// layer but the first when there are several), with biases and norm
// parameters drawn from `seed` when the stack has biases or post norms,
// else zero biases and plain norms, so one pre-norm layer is exactly
// encoder_reference's layer.
Check emulate(const EncoderArgs& args, const EncoderPlan& plan, const Lowered& lowered,
              std::uint64_t seed, const vorn::emulator::RunOptions& run) {
  namespace em = vorn::emulator;
  const vorn::EncoderPlan& p = *plan.planned;
  const vorn::EncoderConfig& c = args.config;
  std::mt19937_64 random(seed);
  const em::EncoderParameters reference =
      em::EncoderParameters::reference(p.config, vorn::EncoderWeights::deterministic(c));
  const bool plain = !args.bias && args.norm == "pre";
  std::vector<em::EncoderParameters> parameters;
  for (std::uint16_t n = 0; n < args.layers; ++n) {
    if (n == 0 && plain) {
      parameters.push_back(reference);
      continue;
    }
    em::EncoderParameters drawn = em::EncoderParameters::random(p.config, random);
    if (n == 0) {
      drawn.qkv_weights = reference.qkv_weights;
      drawn.projection_weights = reference.projection_weights;
      drawn.up_weights = reference.up_weights;
      drawn.down_weights = reference.down_weights;
    }
    parameters.push_back(std::move(drawn));
  }
  const em::HostMatrix input{c.sequence, c.hidden, fixed_input(c)};
  auto emulated =
      em::emulate_encoder(p, lowered.schedule.programs, parameters, input, std::nullopt, run);
  if (!emulated)
    return std::unexpected(std::move(emulated).error());
  return encoder_checks(*emulated);
}

std::optional<std::vector<Tensor>> image_tensors(const EncoderArgs&, const EncoderPlan& plan) {
  if (!plan.planned) {
    fmt::print(stderr,
               "vornc: --image needs --planned: the graph encoder's tensors have no "
               "matrix placements\n");
    return std::nullopt;
  }
  return vorn::emulator::encoder_image_tensors(*plan.planned);
}
#endif

nlohmann::ordered_json workload(const EncoderArgs& args, const SharedArgs&,
                                const EncoderPlan& plan) {
  const vorn::EncoderConfig& c = args.config;
  nlohmann::ordered_json out{{"kind", plan.planned ? "planned encoder" : "encoder"},
                             {"sequence", c.sequence},
                             {"hidden", c.hidden},
                             {"heads", c.heads},
                             {"feed_forward", c.feed_forward}};
  if (plan.planned) {
    out["layers"] = args.layers;
    out["type"] = args.type;
    out["bias"] = args.bias;
    out["norm"] = args.norm;
    out["row_block"] = plan.planned->config.row_block;
  }
  return out;
}

}  // namespace

Command encoder_command() {
  return make_command(CommandDefinition<EncoderArgs, EncoderPlan>{
      .name = "encoder",
      .description =
          "build the transformer-encoder graph, compile it, lower it for k720 and summarise",
      .shared = {.tiles = "tiles the schedule may use",
                 .default_tiles = vorn::CompilerOptions{}.tile_count,
                 .emulate = "with --planned, run the programs on the host emulator and check them "
                            "against a bit-exact model, each step's bound and, for one plain "
                            "pre-norm layer, encoder_reference",
                 .seed = "seed of the emulated parameters beyond the deterministic weights"},
      .add_flags = add_flags,
      .check = check,
      .plan = plan,
      .schedule = [](EncoderPlan& p) -> vorn::Schedule& { return p.schedule; },
      // A compiled schedule has no aliases: no two live allocations share a
      // byte. A planned one names parts of its buffers.
      .verify =
          [](const EncoderArgs& args) {
            return args.planned ? vorn::VerifyOptions{} : vorn::VerifyOptions::strict();
          },
      .title = title,
      .head = head,
      // A compiled layer has a few exchange phases; a planned stack
      // thousands.
      .list_exchange_phases = [](const EncoderArgs& args) { return !args.planned; },
      .tail = tail,
#ifdef VORNC_WITH_EMULATOR
      .emulate = emulate,
      .image_tensors = image_tensors,
#endif
      .workload = workload,
  });
}

}  // namespace vornc
