// Blocked GEMM plans on the emulator: host matrices in and out of a plan's
// block placements, and a whole-product check against a host reference.
//
// Blocks are stored as the emulated kernels read them (kernels.hpp), through
// the layout module (layout.hpp): row after row, in the plan's element type.
// Left and output elements are FP32 or FP16; right (weight) elements FP32,
// FP16, or FP8 codes of value / 2^scale for `F16F8Weights`. The host
// reference multiplies, in double precision, the values as they are stored
// on the tiles, so it measures the error of the schedule and the kernels'
// arithmetic, not the rounding of the inputs to the element type
// (`stored_left` and `stored_right` give those values).
//
// Each output's bound is relative to Σ_k |a_ik × b_kj|, the natural scale of
// a dot product's rounding error, which stays meaningful where an output is
// close to zero: bound_ij = rel × Σ_k |a_ik b_kj|, so the check's worst error
// / bound ratio is the largest relative error over rel. The arithmetic
// guarantees rel, for n = the inner dimension, g = the number of inner
// blocks, u = 2^-24 and γ_m = m·u / (1 − m·u):
//   - FP32: γ_n (one float dot product summed in order);
//   - FP16 and FP16 with FP8 weights: (1 + γ_{n+g})(1 + 2^-11)^g − 1 (float
//     sums inside each launch, one FP16 rounding of the accumulator per inner
//     block), for accumulators that stay in FP16's normal range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vorn/emulator/bounded_errors.hpp"
#include "vorn/emulator/error.hpp"
#include "vorn/emulator/layout.hpp"
#include "vorn/emulator/run.hpp"
#include "vorn/emulator/tile_memory.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/gemm/appended_gemm.hpp"
#include "vorn/gemm/blocked_gemm.hpp"
#include "vorn/gemm/gemm_types.hpp"
#include "vorn/lowering/tile_programs.hpp"

namespace vorn::emulator {

// The matrix extents a plan's blocks cover.
struct GemmExtents {
  std::size_t rows = 0;                   // rows of the left and output matrices
  std::size_t inner_dimension = 0;        // left columns, right rows
  std::size_t columns = 0;                // right and output columns
  std::size_t inner_block_dimension = 0;  // columns of a left block

  bool operator==(const GemmExtents&) const = default;
};

void render_debug(std::string& out, const GemmExtents& extents);

// The extents of `plan`; a Matrix error "the plan has no left blocks" or "the
// plan has no right blocks" for a plan without them.
[[nodiscard]] EmulationResult<GemmExtents> gemm_extents(const BlockedGemmPlan& plan);

// Writes `left` into the plan's left blocks on their home tiles in the type's
// activation encoding: `write_blocks` naming the matrix "left", so a matrix of
// another shape is Matrix "left matrix is {r} x {c}, the plan's blocks cover
// {R} x {C}" and a block outside its tile's SRAM Memory "left block ({row},
// {column}): …".
[[nodiscard]] EmulationResult<void> write_gemm_left(Machine& machine, const BlockedGemmPlan& plan,
                                                    const GemmDataType& type,
                                                    const HostMatrix& left);

// Writes `right` into the plan's right blocks in the type's weight encoding
// (FP8 codes for FP8 weights); fails as `write_gemm_left` does, naming the
// right matrix.
[[nodiscard]] EmulationResult<void> write_gemm_right(Machine& machine, const BlockedGemmPlan& plan,
                                                     const GemmDataType& type,
                                                     const HostMatrix& right);

// Reads the plan's output blocks from their home tiles into one matrix, in
// the type's activation encoding; Memory "output block ({row}, {column}): …".
[[nodiscard]] EmulationResult<HostMatrix> read_gemm_output(const Machine& machine,
                                                           const BlockedGemmPlan& plan,
                                                           const GemmDataType& type);

// The values the kernels compute with once `left` is stored in `type`.
HostMatrix stored_left(const HostMatrix& left, const GemmDataType& type);

// The values the GEMM kernels read once `right` is stored in `type`: for FP8
// weights, the FP8 code expanded with the type's scale to FP16.
HostMatrix stored_right(const HostMatrix& right, const GemmDataType& type);

// The error bound above for `type`, in units of Σ|a·b|.
double gemm_relative_error_bound(const GemmDataType& type, std::size_t inner_dimension,
                                 std::size_t inner_block_dimension);

// How far an emulated product lies from the host reference, each output
// against its own bound rel × Σ_k |a_ik b_kj| (above).
using GemmEmulationReport = EmulationReport<GemmExtents>;

// Emulates `plan` with the given matrices on `topology` and compares the
// output with the double-precision product of the stored values. Fails with
// a Lowering error when the schedule does not lower, or with the first
// emulation error.
[[nodiscard]] EmulationResult<GemmEmulationReport> emulate_gemm(const BlockedGemmPlan& plan,
                                                                const GemmDataType& type,
                                                                const HostMatrix& left,
                                                                const HostMatrix& right,
                                                                const exchange::Topology& topology);

// The same with deterministic random matrices (left first, then right, from
// one generator seeded with `seed`) on the k720 board: what `vornc gemm
// --emulate` reports.
[[nodiscard]] EmulationResult<GemmEmulationReport> emulate_gemm(const BlockedGemmPlan& plan,
                                                                const GemmDataType& type,
                                                                std::uint64_t seed);

// The same on `programs`, lowered by the caller from `plan.schedule` for the
// k720 board (`lower_schedule` or `lower_tile_programs`), so a caller that
// keeps the lowered schedule does not lower it again. Fails with the first
// emulation error; programs of another schedule give wrong numbers or errors.
[[nodiscard]] EmulationResult<GemmEmulationReport> emulate_gemm(
    const BlockedGemmPlan& plan, std::span<const LoweredTileProgram> programs,
    const GemmDataType& type, std::uint64_t seed, const RunOptions& run_options = {});

// Where a schedule keeps one fully connected layer: A16 input blocks in the
// left-block layout, the GEMM appended to them and the optional bias add.
struct LinearLayer {
  std::vector<BlockPlacement> input;  // the distributed A16 input blocks
  AppendedBlockedGemm gemm;           // the appended GEMM's weight and output blocks
  std::vector<BlockPlacement> bias;   // the bias blocks; empty without a bias add
  bool operator==(const LinearLayer&) const = default;
};

void render_debug(std::string& out, const LinearLayer& layer);

// Runs `programs`, lowered for the k720 board from a schedule of `tile_count`
// tiles that holds `layer`, on random data and compares the output blocks
// with the host reference. The input and the weights are drawn as
// `emulate_gemm` draws left and right from `seed`; the bias row (FP16) from
// a second generator, so a layer without bias sees the same product. With a
// bias the reference adds it, each output's scale Σ_k |a_ik b_kj| includes
// |bias_j|, and rel allows one float sum and one FP16 rounding more:
// (1 + rel)(1 + 2^-24)(1 + 2^-11) − 1. Fails with the Matrix errors of
// `gemm_extents` or the first emulation error.
[[nodiscard]] EmulationResult<GemmEmulationReport> emulate_linear(
    const LinearLayer& layer, std::span<const LoweredTileProgram> programs,
    std::uint16_t tile_count, const GemmDataType& type, std::uint64_t seed,
    const RunOptions& run_options = {});

}  // namespace vorn::emulator
