// Row-wise operators on the emulator: host references with per-value error
// bounds (bounded_errors.hpp) and whole-schedule checks of a layer norm and
// of a feed-forward chain against host computations. Row shards go in and out
// of a machine through the layout module (layout.hpp).
//
// References are computed in double precision from the values as they are
// stored on the tiles (FP16), so they measure the error of the schedule and
// of the kernels' float arithmetic (rowwise_kernels.hpp), not the rounding of
// the inputs. Each value gets its own bound, with u = 2^-24, γ_m = m·u / (1 −
// m·u) and a final FP16 rounding of at most 2^-11 relative plus 2^-25 (half
// the smallest subnormal):
//   - layer norm of a row of n values with scale g and shift b: float error
//     before rounding e = γ_{2n+16} (|z||g| + |b| + |g| max|x| / s), z the
//     exact normalised value and s the exact sqrt(variance + epsilon); bound
//     (1 + 2^-11) e + 2^-11 |y| + 2^-25;
//   - GeLU of x: e = 0.5|x| (γ_8 · 0.7978846 (|x| + 0.044715|x|³) + 2^-21) +
//     γ_2 |gelu(x)| (tanhf within 2 ulp); bound as above;
//   - FP16 add of a and b: (2^-11 + 2^-23)|a + b| + 2^-25.
// A result is within bound when every output is finite and no error exceeds
// its bound; every check is a `BoundedErrors`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vorn/emulator/bounded_errors.hpp"
#include "vorn/emulator/error.hpp"
#include "vorn/emulator/gemm.hpp"
#include "vorn/emulator/layout.hpp"
#include "vorn/emulator/run.hpp"
#include "vorn/emulator/tile_memory.hpp"
#include "vorn/gemm/appended_gemm.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/mlp/feed_forward.hpp"
#include "vorn/rowwise/row_shards.hpp"

namespace vorn::emulator {

// One row normalised with scale and shift (all three of one length);
// epsilon as the kernel receives it (epsilon_q30 × 2^-30).
std::vector<BoundedValue> layer_norm_reference(std::span<const float> row,
                                               std::span<const float> scale,
                                               std::span<const float> shift, double epsilon);

// GeLU of one value.
BoundedValue gelu_reference(float x);

// The FP16 add of two values.
BoundedValue add_f16_reference(float a, float b);

// One layer norm of a chain: its scale/shift pair and its output shards.
// The first norm reads the chain's input, every later one the output of the
// norm before it.
struct LayerNormStage {
  std::vector<RowShardPlacement> affine;  // scale (row 0) and shift (row 1)
  std::vector<RowShardPlacement> output;  // the normalised shards

  bool operator==(const LayerNormStage&) const = default;
};

void render_debug(std::string& out, const LayerNormStage& stage);

// What a layer-norm emulation covered.
struct LayerNormExtents {
  std::size_t rows = 0;     // matrix rows
  std::size_t columns = 0;  // matrix columns
  std::size_t stages = 0;   // norms checked

  bool operator==(const LayerNormExtents&) const = default;
};

void render_debug(std::string& out, const LayerNormExtents& extents);

// Every stage's outputs against the host layer norm.
using LayerNormEmulationReport = EmulationReport<LayerNormExtents>;

// Runs `programs` (lowered for k720 from a schedule of `tile_count` tiles
// that normalises `input` through `stages`) on random data drawn from
// `seed`: the input first, then each stage's scale and shift (values in
// [-1, 1) rounded to FP16). Compares every stage's output with the host
// layer norm (epsilon_q30 × 2^-30) of its input: the written input for the
// first stage, the previous stage's output as read back after the run for
// the others, so each stage is checked on its own. Fails with the Matrix
// errors of `write_row_shards` or the first emulation error.
[[nodiscard]] EmulationResult<LayerNormEmulationReport> emulate_layer_norm(
    std::span<const LoweredTileProgram> programs, std::uint16_t tile_count,
    std::span<const RowShardPlacement> input, std::span<const LayerNormStage> stages,
    std::uint32_t epsilon_q30, std::uint64_t seed, const RunOptions& run_options = {});

// What a feed-forward emulation covered.
struct FeedForwardExtents {
  std::size_t rows = 0;          // input and output rows
  std::size_t hidden = 0;        // input and output columns
  std::size_t feed_forward = 0;  // columns between the layers

  bool operator==(const FeedForwardExtents&) const = default;
};

void render_debug(std::string& out, const FeedForwardExtents& extents);

// The output against the host chain, each value's bound carrying the bounds
// of the earlier stages through GeLU (slope at most 1.13) and the second
// product (Σ_k |w_kj| × the GeLU bound of k).
using FeedForwardEmulationReport = EmulationReport<FeedForwardExtents>;

// Runs `programs` (lowered for k720 from a schedule of `tile_count` tiles
// that holds `chain`) on random data drawn from `seed` (input, first
// weights, second weights, then both bias rows; values in [-1, 1)) and
// compares the output with the host chain (input × W1 + b1, GeLU, × W2 +
// b2, in double from the stored FP16 values). The first product's and the
// GeLU's emulated values, read back after the run, enter only the bounds.
// Fails with a Matrix error for blocks that do not form the chain or the
// first emulation error.
[[nodiscard]] EmulationResult<FeedForwardEmulationReport> emulate_feed_forward(
    const FeedForwardChain& chain, std::span<const LoweredTileProgram> programs,
    std::uint16_t tile_count, std::uint64_t seed, const RunOptions& run_options = {});

}  // namespace vorn::emulator
