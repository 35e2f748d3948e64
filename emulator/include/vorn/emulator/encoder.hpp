// Encoder layers and stacks (vorn/encoder/encoder_layer.hpp) on the emulator:
// their parameters and input into a plan's placements, the programs run, and
// three checks of what the tiles computed.
//
//  1. The model check, for every layer of any stack: the layer's output
//     equals, bit for bit, a host model of the layer computed from the
//     layer's own input as the tiles held it (read when the previous layer
//     ended) with every kernel's own arithmetic, in the plan's blocking: the
//     same FP16 roundings at the same points, the same float sums in the same
//     order. It checks the schedule, the lowering and the exchange (every
//     value reaching the kernel that needs it, in time) and cannot drift with
//     depth. Bound 0: any difference is a fault.
//  2. The step check, for every step of every layer (norms, projections,
//     attention, adds, GeLU): the model's value of the step (which check 1
//     shows the tiles computed too) against the step computed exactly in
//     double precision from the step's own FP16 inputs and the stored
//     parameters, within the step's own bound: the GEMM's ((1 + γ_{n+g})(1 +
//     u)^g − 1) Σ_k |x_ik w_kj| for g inner blocks (u = 2^-11, γ_m = m 2^-24
//     / (1 − m 2^-24)); the layer norm's γ_{2n+16} (|z g| + |b| + |g| max|x| /
//     s) and one rounding; the GeLU's float error and one rounding; an add's
//     one rounding; the attention's: its packed query's and scores' FP16
//     roundings carried through the softmax as Σ_t p_t (Δs_t + Σ_u p_u Δs_u)
//     |v_t − o|, plus u Σ_t p_t |v_t| for the FP16 weights and again for the
//     FP16 block results, u |o| for the output and the float arithmetic of
//     the exponentials, sums and FP32 merges. Every rounding also admits half
//     the smallest FP16 subnormal. Each step is checked on its own, so the
//     check stays as tight at the last layer as at the first.
//  3. The reference check, for one pre-normalisation layer without biases,
//     with plain norms (scale 1, shift 0) and the tanh GeLU: the output against
//     `encoder_reference` (FP32, from the unrounded input and weights). The
//     FP16 chain's error is carried to the output to first order in the
//     unit roundoff: the input's rounding to FP16, then at every step the
//     error the step actually made (its FP16 value against the exact step of
//     its FP16 inputs with the unrounded parameters and epsilon, which
//     includes the weights' rounding to FP16 or FP8 and the epsilon the
//     kernel receives, epsilon_q30 × 2^-30) plus its inputs' errors as the
//     step passes them on (through the exact step's derivatives: a GEMM's
//     weights, a layer norm's (g_j / s)(δ_jk − (1 + z_j z_k) / n), the
//     attention's scores and values, the GeLU's slope, an add's sum). Taking
//     the errors of different values as independent with zero mean (the
//     usual model of rounding errors), each output's error has a standard
//     deviation σ computed along the chain. Values that are copies of one
//     another are the exception: a GEMM input column, or a key or value
//     row of a head, holding the same exact values and variances as
//     another was computed the same way and carries the same error, so the
//     terms of such copies add coherently, (Σ |factor| σ)² per group instead
//     of Σ factor² σ². The deterministic weights repeat every 101 columns
//     and the fixed input every 19 elements, so copies are common; counted
//     as independent they left correct layers (hidden 192 with 3 heads, 704
//     with 32, 1024 with 16) up to 6.5 times over the bound. The bound is
//     6σ, plus 2^-20 |y|
//     for the terms of second order, plus the reference's own distance from
//     exact arithmetic. A worst-case bound (every error aligned) is not
//     useful here: it sums magnitudes through every dense product and the
//     softmax and comes out four to five orders of magnitude above the
//     errors FP16 actually makes.
//
// Errors: Matrix errors of the layout writers and readers, "{name} is {r} x
// {c}, the layer needs {R} x {C}" for parameters or an input of the wrong
// shape, "the plan has {n} layers but {m} parameter sets were given"; the
// first emulation error of the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "vorn/emulator/bounded_errors.hpp"
#include "vorn/emulator/error.hpp"
#include "vorn/emulator/layout.hpp"
#include "vorn/emulator/run.hpp"
#include "vorn/encoder/encoder_layer.hpp"
#include "vorn/graph/encoder.hpp"
#include "vorn/lowering/tile_programs.hpp"

namespace vorn::emulator {

// One layer's parameters as given (FP32); the writers store them as the
// plan's types do.
struct EncoderParameters {
  HostMatrix qkv_weights;         // hidden × 3·hidden: Wq, Wk and Wv side by side
  HostMatrix projection_weights;  // hidden × hidden
  HostMatrix up_weights;          // hidden × feed_forward
  HostMatrix down_weights;        // feed_forward × hidden
  HostMatrix qkv_bias;            // 1 × 3·hidden; read only with biases
  HostMatrix projection_bias;     // 1 × hidden
  HostMatrix up_bias;             // 1 × feed_forward
  HostMatrix down_bias;           // 1 × hidden
  HostMatrix norm1;               // 2 × hidden: the first norm's scale, then its shift
  HostMatrix norm2;               // 2 × hidden

  // `encoder_reference`'s layer: `weights`, zero biases, scale 1, shift 0.
  static EncoderParameters reference(const EncoderLayerConfig& config,
                                     const EncoderWeights& weights);
  // Weights uniform in ±1 / √(rows), biases in ±1/8, scales in 1 ± 1/4,
  // shifts in ±1/8, drawn in field order from `generator`.
  static EncoderParameters random(const EncoderLayerConfig& config, std::mt19937_64& generator);

  bool operator==(const EncoderParameters&) const = default;
};

void render_debug(std::string& out, const EncoderParameters& parameters);

struct EncoderExtents {
  std::size_t sequence = 0;
  std::size_t hidden = 0;
  std::size_t heads = 0;
  std::size_t feed_forward = 0;
  std::size_t layers = 0;
  bool operator==(const EncoderExtents&) const = default;
};

void render_debug(std::string& out, const EncoderExtents& extents);

// Writes the input and every layer's parameters (one set per layer) into the
// plan's placements.
[[nodiscard]] EmulationResult<void> write_encoder(Machine& machine, const EncoderPlan& plan,
                                                  std::span<const EncoderParameters> parameters,
                                                  const HostMatrix& input);

// The bit-exact model of one layer (check 1) from `input` (rounded to FP16
// as the tiles store it) with `parameters` as stored: the layer's input,
// then the value of each of its steps in order, the output last.
[[nodiscard]] EmulationResult<std::vector<HostMatrix>> encoder_layer_trace(
    const EncoderLayerConfig& config, const EncoderParameters& parameters, const HostMatrix& input);

// The model's output alone.
[[nodiscard]] EmulationResult<HostMatrix> encoder_layer_model(const EncoderLayerConfig& config,
                                                              const EncoderParameters& parameters,
                                                              const HostMatrix& input);

// Check 2 on a trace of `encoder_layer_trace`.
[[nodiscard]] EmulationResult<BoundedErrors> check_encoder_steps(
    const EncoderLayerConfig& config, const EncoderParameters& parameters,
    const std::vector<HostMatrix>& trace);

// The exact layer in double precision from `input` (each value with the
// bound of its own error) and `parameters` as given, each output with the
// bound of check 3 on the error of the FP16 chain that `trace` (the model's
// trace of the same layer) computed.
[[nodiscard]] EmulationResult<std::vector<BoundedValue>> encoder_layer_bounds(
    const EncoderLayerConfig& config, const EncoderParameters& parameters,
    std::span<const BoundedValue> input, const std::vector<HostMatrix>& trace);

// What an encoder emulation found.
struct EncoderEmulation {
  HostMatrix output;                       // the last layer's output on the tiles
  EmulationReport<EncoderExtents> model;   // check 1, every layer
  BoundedErrors steps;                     // check 2, every step of every layer
  std::optional<BoundedErrors> reference;  // check 3, when it applies

  bool within_bound() const {
    return model.within_bound() && steps.within_bound() &&
           (!reference || reference->within_bound());
  }

  bool operator==(const EncoderEmulation&) const = default;
};

void render_debug(std::string& out, const EncoderEmulation& emulation);

// Runs `programs` (lowered for k720 from `plan.schedule`) with `input` and
// one parameter set per layer, and makes the checks above. With `reference`
// (sequence × hidden: the stack's output as another implementation computed
// it in FP32 from the same unrounded input and parameters, ONNX Runtime say),
// check 3 compares the tiles' output with it instead, for any layer form and
// depth: the bound is carried from layer to layer, each layer starting from
// the exact values of the one before with σ as its input's error, and
// admits 2^-12 of itself plus 2^-20 of the row's largest reference value
// for the reference's own FP32 error.
[[nodiscard]] EmulationResult<EncoderEmulation> emulate_encoder(
    const EncoderPlan& plan, std::span<const LoweredTileProgram> programs,
    std::span<const EncoderParameters> parameters, const HostMatrix& input,
    const std::optional<HostMatrix>& reference = std::nullopt, const RunOptions& run_options = {});

}  // namespace vorn::emulator
