// Blocked MLP plans on the emulator: random input and weights into the
// plan's blocks, the lowered programs run, and the final activation compared
// with a host MLP.
//
// The host MLP runs in double precision on the values as the tiles store
// them (the input and weights rounded to the element type; FP8 weights
// expanded), with the GeLU's float constants. Each output is compared with a
// bound on its error propagated through the layers, element by element:
//   - a layer's product y = x·W of emulated inputs x̂ = x ± B adds
//     Σ_k B_ik |W_kj| from the inputs and rel · Σ_k (|x_ik| + B_ik)|W_kj|
//     from its own rounding, with rel the GEMM bound of the element type
//     (gemm.hpp), plus one FP16 subnormal half-step per rounding for FP16;
//   - the GeLU passes the product's error on at most 1.13 times (the largest
//     slope of the tanh form is 1.1290), adds 2^-21 · |ŷ| for its float
//     evaluation and, in FP16, one rounding: 2^-11 · |ŷ| plus a subnormal
//     half-step.
// An output is within bound when its error does not exceed its propagated
// bound; the faults the tests inject (weights of another layer, a boundary
// without its GeLU) show as errors over a thousand times their bounds.
//
// That bound is loose: it adds up worst cases layer after layer, so correct
// stacks of several layers stay orders of magnitude below it (ratios of 1e-4
// and less for FP32, far less for deep FP16 stacks). Such a ratio proves only
// that no error reached the bound; a fault whose errors stay below it (a
// slightly wrong constant, one rounding for another) would pass unseen. So
// each output is also compared with a host model that computes as the tiles
// do, rounding at the same points: every product a float sum over k in
// increasing order, in FP32 one sum through all inner blocks, in FP16 one
// float sum per inner block added to the FP16 accumulator and rounded (the
// first block rounded alone); every GeLU the kernel's float tanh form, in
// FP16 rounded to FP16. The device must equal that model bit for bit, at any
// depth, so the model check's bound is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "vorn/emulator/bounded_errors.hpp"
#include "vorn/emulator/error.hpp"
#include "vorn/emulator/run.hpp"
#include "vorn/gemm/gemm_types.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/mlp/blocked_mlp.hpp"

namespace vorn::emulator {

// What an MLP emulation covered.
struct MlpExtents {
  std::size_t batch = 0;   // rows of every activation
  std::size_t width = 0;   // columns of every activation
  std::size_t layers = 0;  // layers run

  bool operator==(const MlpExtents&) const = default;
};

void render_debug(std::string& out, const MlpExtents& extents);

// How far an emulated MLP lies from the host MLP, each output against its
// propagated bound, and from the rounding model, exactly.
struct MlpEmulationReport {
  MlpExtents extents;   // the stack's shape
  BoundedErrors check;  // against the double-precision MLP and its propagated bound
  BoundedErrors model;  // against the model rounding as the tiles do; bound 0
  RunSummary run;       // what the emulation did

  // Both checks hold: within the propagated bound and equal to the model.
  bool within_bound() const { return check.within_bound() && model.within_bound(); }

  bool operator==(const MlpEmulationReport&) const = default;
};

void render_debug(std::string& out, const MlpEmulationReport& report);

// The power of two the random weights of a `width`-wide layer are scaled by,
// 2^(1 − floor(log2(width) / 2)), so that activations stay near 1 from layer
// to layer and the GeLU sees both its curved and its linear range.
float mlp_weight_scale(std::size_t width);

// Runs `programs`, lowered for the k720 board from `plan.schedule`, on random
// data and compares the output with the host MLP and the rounding model. The input is drawn first,
// then each layer's weights in order, from one generator seeded with `seed`
// (uniform in [-1, 1), weights times `mlp_weight_scale`). Fails with Matrix
// "the MLP plan has no input or weight blocks", the Matrix errors of writing
// and reading blocks, or the first emulation error.
[[nodiscard]] EmulationResult<MlpEmulationReport> emulate_mlp(
    const BlockedMlpPlan& plan, std::span<const LoweredTileProgram> programs,
    const GemmDataType& type, std::uint64_t seed, const RunOptions& run_options = {});

}  // namespace vorn::emulator
