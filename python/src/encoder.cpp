// Encoder layers and stacks from the planners, and their emulation with
// numpy weights and input.
#include <vorn/emulator/encoder.hpp>
#include <vorn/encoder/encoder_layer.hpp>
#include <vorn/lowering/tile_programs.hpp>

#include "bindings.hpp"

namespace vorn::python {

using emulator::EncoderParameters;
using emulator::HostMatrix;

// Weight arrays are taken as given: this function checks only that the four required keys are
// present and that every array is 1-D or 2-D. Only the defaults take their shapes from the config:
// h = 8, f = 32 gives a 1 × 24 qkv bias, 1 × 8 and 1 × 32 biases, and 2 × 8 norms.
EncoderParameters parameters_of(const EncoderLayerConfig& config, const py::dict& layer) {
  const std::size_t h = config.hidden;
  const std::size_t f = config.feed_forward;
  // A missing required key raises ValueError; a present array of the wrong rank raises ValueError
  // from host_matrix naming the key.
  const auto matrix = [&](const char* key) {
    if (!layer.contains(key))
      throw py::value_error(std::string("a layer's parameters need \"") + key + "\"");
    return host_matrix(layer[key].cast<FloatArray>(), key);
  };
  // The fallback is built on every call, even when the key is present and it goes unused.
  const auto optional = [&](const char* key, HostMatrix fallback) {
    return layer.contains(key) ? host_matrix(layer[key].cast<FloatArray>(), key) : fallback;
  };
  const auto zeros = [](std::size_t rows, std::size_t columns) {
    return HostMatrix{rows, columns, std::vector<float>(rows * columns, 0.0f)};
  };
  // Default norm: row 0 (the scale) is set to 1 and row 1 (the shift) stays 0; with h = 3 the
  // values are [1, 1, 1, 0, 0, 0].
  HostMatrix plain = zeros(2, h);
  std::fill(plain.values.begin(), plain.values.begin() + static_cast<std::ptrdiff_t>(h), 1.0f);
  // Braced initialisers are evaluated left to right, so when several required keys are missing the
  // error names the first one in this order. The list must follow EncoderParameters' field order.
  return EncoderParameters{matrix("qkv_weights"),
                           matrix("projection_weights"),
                           matrix("up_weights"),
                           matrix("down_weights"),
                           optional("qkv_bias", zeros(1, 3 * h)),
                           optional("projection_bias", zeros(1, h)),
                           optional("up_bias", zeros(1, f)),
                           optional("down_bias", zeros(1, h)),
                           optional("norm1", plain),
                           optional("norm2", plain)};
}

namespace {

// An activation given as [1, sequence, hidden], as ONNX models take it, or
// [sequence, hidden].
FloatArray unbatched(FloatArray array) {
  // Only a leading axis of length 1 is dropped. A batch of 2 passes through unchanged and then
  // fails in host_matrix as a 3-D array.
  if (array.ndim() == 3 && array.shape(0) == 1)
    return array.reshape({array.shape(1), array.shape(2)}).cast<FloatArray>();
  return array;
}

}  // namespace

void bind_encoder(py::module_& m) {
  py::enum_<NormPlacement>(m, "NormPlacement", "Where an encoder layer's norms sit.")
      .value("Pre", NormPlacement::Pre, "Normalise each half's input (encoder_reference's).")
      .value("Post", NormPlacement::Post, "Normalise after each residual add (BERT-style).");

  py::enum_<GeluFunction>(m, "GeluFunction", "Which GeLU an encoder layer computes.")
      .value("Tanh", GeluFunction::Tanh, "0.5x(1 + tanh(√(2/π)(x + 0.044715x³))).")
      .value("Erf", GeluFunction::Erf, "The exact x Φ(x) = 0.5x(1 + erf(x / √2)).");

  py::class_<EncoderLayerConfig> config(
      m, "EncoderLayerConfig",
      "One encoder layer's shape, weight type, biases, norm placement and row block.");
  // Every argument is keyword-only and defaulted, so EncoderLayerConfig() alone gives a 32 × 64
  // layer with 4 heads. The epsilon is passed as its raw bit pattern in epsilon_bits.
  config
      .def(py::init([](std::uint16_t sequence, std::uint16_t hidden, std::uint16_t heads,
                       std::uint16_t feed_forward, std::uint16_t tile_count,
                       GemmDataType weight_type, bool biases, NormPlacement norm,
                       std::uint32_t epsilon_bits, std::uint16_t row_block, GeluFunction gelu) {
             return EncoderLayerConfig{sequence,     hidden,      heads,  feed_forward,
                                       tile_count,   weight_type, biases, norm,
                                       epsilon_bits, row_block,   gelu};
           }),
           py::kw_only(), py::arg("sequence") = 32, py::arg("hidden") = 64, py::arg("heads") = 4,
           py::arg("feed_forward") = 256, py::arg("tile_count") = 64,
           py::arg("weight_type") = GemmDataType::f16(), py::arg("biases") = false,
           py::arg("norm") = NormPlacement::Pre, py::arg("epsilon_bits") = 0x3727c5acu,
           py::arg("row_block") = 0, py::arg("gelu") = GeluFunction::Tanh)
      .def_readwrite("sequence", &EncoderLayerConfig::sequence)
      .def_readwrite("hidden", &EncoderLayerConfig::hidden)
      .def_readwrite("heads", &EncoderLayerConfig::heads)
      .def_readwrite("feed_forward", &EncoderLayerConfig::feed_forward)
      .def_readwrite("tile_count", &EncoderLayerConfig::tile_count)
      .def_readwrite("weight_type", &EncoderLayerConfig::weight_type)
      .def_readwrite("biases", &EncoderLayerConfig::biases)
      .def_readwrite("norm", &EncoderLayerConfig::norm)
      .def_readwrite("epsilon_bits", &EncoderLayerConfig::epsilon_bits)
      .def_readwrite("row_block", &EncoderLayerConfig::row_block, "Rows per row block; 0 chooses.")
      .def_readwrite("gelu", &EncoderLayerConfig::gelu);
  // Record methods give value equality and copying, which lets a config be copied and edited
  // without changing the plan that holds the original.
  record_methods(config);

  py::class_<EncoderLinear> linear(m, "EncoderLinear",
                                   "One linear of a layer: its weight, bias and output blocks.");
  linear.def_readonly("weights", &EncoderLinear::weights)
      .def_readonly("bias", &EncoderLinear::bias)
      .def_readonly("output", &EncoderLinear::output);
  record_methods(linear);

  py::class_<EncoderLayerBuffers> buffers(m, "EncoderLayerBuffers",
                                          "Where one layer keeps its parameters and activations.");
  buffers.def_readonly("input", &EncoderLayerBuffers::input)
      .def_readonly("norm1", &EncoderLayerBuffers::norm1)
      .def_readonly("qkv", &EncoderLayerBuffers::qkv)
      .def_readonly("projection", &EncoderLayerBuffers::projection)
      .def_readonly("norm2", &EncoderLayerBuffers::norm2)
      .def_readonly("up", &EncoderLayerBuffers::up)
      .def_readonly("down", &EncoderLayerBuffers::down)
      .def_readonly("output", &EncoderLayerBuffers::output)
      .def_readonly("first_phase", &EncoderLayerBuffers::first_phase)
      .def_readonly("end_phase", &EncoderLayerBuffers::end_phase);
  record_methods(buffers);

  // `config` is the planned copy: when row_block was 0 it holds the row block the planner chose,
  // so it can differ from the config passed in.
  py::class_<EncoderPlan> plan(m, "EncoderPlan",
                               "A planned encoder layer or stack: its schedule and buffers.");
  plan.def_readonly("schedule", &EncoderPlan::schedule)
      .def_readonly("config", &EncoderPlan::config, "As planned, the row block chosen.")
      .def_readonly("input", &EncoderPlan::input)
      .def_readonly("layers", &EncoderPlan::layers)
      .def_readonly("output", &EncoderPlan::output)
      .def_readonly("peak_sram", &EncoderPlan::peak_sram,
                    "Per tile, the bytes of ordinary memory some allocation holds.");
  record_methods(plan);

  // Planning errors come back as vorn.Error through unwrap.
  m.def(
      "plan_encoder_layer",
      [](const EncoderLayerConfig& c) { return unwrap(plan_encoder_layer(c)); }, py::arg("config"),
      "One encoder layer as a schedule of its own.");
  m.def(
      "plan_encoder_stack",
      [](const EncoderLayerConfig& c, std::uint16_t layers) {
        // Every layer of the stack uses the same config.
        return unwrap(plan_encoder_stack(c, layers));
      },
      py::arg("config"), py::arg("layers"),
      "`layers` encoder layers, each reading the previous one's output, as one schedule.");

  py::class_<emulator::EncoderEmulation> emulation(
      m, "EncoderEmulation",
      "What an encoder emulation found: the output and the checks of the tiles' work.");
  emulation
      .def_property_readonly(
          "output", [](const emulator::EncoderEmulation& e) { return numpy_matrix(e.output); },
          "The last layer's output as the tiles hold it.")
      .def_property_readonly(
          "model", [](const emulator::EncoderEmulation& e) { return e.model.check; },
          "Every layer against its bit-exact host model (bound 0).")
      .def_readonly("steps", &emulator::EncoderEmulation::steps,
                    "Every step of every layer against its own bound.")
      .def_readonly("reference", &emulator::EncoderEmulation::reference,
                    "The output against the given reference, or one plain pre-norm layer "
                    "against encoder_reference; else None.")
      .def("within_bound", &emulator::EncoderEmulation::within_bound,
           "True when every check holds.");

  // Takes one parameter dict per list item; this code does not check the list's length against the
  // plan's layers and leaves that to the library.
  m.def(
      "emulate_encoder",
      [](const EncoderPlan& p, const py::list& layers, const FloatArray& input,
         const std::optional<FloatArray>& reference) {
        std::vector<EncoderParameters> parameters;
        // Each dict is converted with the plan's own config, the one that may carry a chosen row
        // block, so default biases and norms match the planned shapes.
        for (const py::handle layer : layers)
          parameters.push_back(parameters_of(p.config, layer.cast<py::dict>()));
        std::optional<HostMatrix> given;
        // A reference is converted only when one is given; without it, the library decides whether
        // a reference check applies.
        if (reference)
          given = host_matrix(unbatched(*reference), "reference");
        // The input and the reference both go through unbatched, so [1, sequence, hidden] and
        // [sequence, hidden] are accepted alike.
        const HostMatrix x = host_matrix(unbatched(input), "input");
        // Encoders are always lowered for the built-in k720 board; unlike emulate_gemm, this
        // function takes no topology.
        const auto programs = unwrap(lower_tile_programs(p.schedule, exchange::Topology::k720()));
        return unwrap(emulator::emulate_encoder(p, programs, parameters, x, given));
      },
      py::arg("plan"), py::arg("layers"), py::arg("input"), py::arg("reference") = py::none(),
      "Lowers the plan for k720 and runs it on `input` (sequence × hidden) with one dict of "
      "parameters per layer: \"qkv_weights\" (hidden × 3·hidden, Wq | Wk | Wv), "
      "\"projection_weights\", \"up_weights\", \"down_weights\", and optionally \"qkv_bias\", "
      "\"projection_bias\", \"up_bias\", \"down_bias\" (zero by default), \"norm1\" and "
      "\"norm2\" (2 × hidden: scale, then shift; 1 and 0 by default). A leading batch axis of "
      "1 is dropped. With `reference` (the stack's output from another implementation in FP32, "
      "ONNX Runtime say) the reference check compares the output with it, for any stack.");
}

}  // namespace vorn::python
