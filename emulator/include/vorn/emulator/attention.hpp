// Attention plans on the emulator: host Q, K and V in and out of a plan's
// buffers, and a check of the emulated result against a host softmax
// attention.
//
// Host operands hold all heads side by side: the query matrix has batch ×
// query rows rows (batch after batch) and heads × head dimension columns (head
// h in columns h·d … h·d + d − 1); keys and values have batch × key rows rows.
// Values are stored on the tiles in FP16 as the attention kernels read them
// (each task's query rows and each key block's key and value rows padded to
// the padded head dimension, row after row), queries already multiplied by
// 1 / √d as the query pack leaves them; row shards go through the layout
// module (layout.hpp). The reference computes softmax(Q Kᵀ / √d) V per batch and
// head in double precision from the FP16 values, so the comparison measures
// the schedule and the kernels, not the rounding of the inputs.
//
// Bound: with inputs in [-1, 1), every score lies within √d of 0; FP16
// roundings of the scaled query, the scores, the weights, the weighted values,
// the output and the FP32 merges shift each output by at most about (4 + 4√d)
// units of 2^-11 of the largest |v|. `attention_error_bound` is that figure
// plus two units of margin, and every output's bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "vorn/attention/composed_attention.hpp"
#include "vorn/attention/flash_attention.hpp"
#include "vorn/emulator/bounded_errors.hpp"
#include "vorn/emulator/error.hpp"
#include "vorn/emulator/layout.hpp"
#include "vorn/emulator/run.hpp"
#include "vorn/emulator/tile_memory.hpp"
#include "vorn/lowering/tile_programs.hpp"

namespace vorn::emulator {

// The problem a plan covers, read from its tasks and key blocks.
struct AttentionExtents {
  std::size_t batch_size = 0;
  std::size_t heads = 0;
  std::size_t query_rows = 0;  // per sequence
  std::size_t key_rows = 0;    // per sequence
  std::size_t head_dimension = 0;
  bool operator==(const AttentionExtents&) const = default;
};

void render_debug(std::string& out, const AttentionExtents& extents);

// The extents of `plan`; Matrix "the attention plan has no tasks" or "the
// attention plan has no key blocks" for a plan without them.
[[nodiscard]] EmulationResult<AttentionExtents> attention_extents(const FlashAttentionPlan& plan);

struct AttentionOperands {
  HostMatrix query;
  HostMatrix key;
  HostMatrix value;
  bool operator==(const AttentionOperands&) const = default;
};

void render_debug(std::string& out, const AttentionOperands& operands);

// Operands of `extents` uniform in [-1, 1), rounded to FP16, drawn query,
// then key, then value from one generator seeded with `seed`.
AttentionOperands random_attention_operands(const AttentionExtents& extents, std::uint64_t seed);

// softmax(Q Kᵀ / √d) V per batch and head, in double precision.
HostMatrix attention_reference(const AttentionExtents& extents, const AttentionOperands& operands);

// Writes the scaled queries into every task's query buffer and the keys and
// values into every key block's matrices, zero-padded to the padded head
// dimension. Matrix "{name} matrix is {r} x {c}, the plan covers {R} x {C}"
// for operands of another shape; Memory errors of buffers outside the SRAM.
[[nodiscard]] EmulationResult<void> write_attention_operands(Machine& machine,
                                                             const FlashAttentionPlan& plan,
                                                             const AttentionOperands& operands);

// The tasks' FP16 outputs as one matrix of all heads.
[[nodiscard]] EmulationResult<HostMatrix> read_attention_output(const Machine& machine,
                                                                const FlashAttentionPlan& plan);

double attention_error_bound(std::size_t head_dimension);

// Every output against the host attention, each with its own bound.
using AttentionEmulationReport = EmulationReport<AttentionExtents>;

// Compares `output` with `reference` (same shape, else Matrix "attention
// output is {r} x {c}, the reference {R} x {C}").
[[nodiscard]] EmulationResult<AttentionEmulationReport> compare_attention(
    const AttentionExtents& extents, const HostMatrix& output, const HostMatrix& reference,
    const RunSummary& run);

// Runs `programs` (lowered by the caller from `plan.schedule` for k720) with
// random operands from `seed` and compares with the reference.
[[nodiscard]] EmulationResult<AttentionEmulationReport> emulate_attention(
    const FlashAttentionPlan& plan, std::span<const LoweredTileProgram> programs,
    std::uint64_t seed, const RunOptions& run_options = {});

// The same, lowering the plan for k720 first (Lowering error when it does
// not lower).
[[nodiscard]] EmulationResult<AttentionEmulationReport> emulate_attention(
    const FlashAttentionPlan& plan, std::uint64_t seed);

// ---- Attention on A16 row shards --------------------------------------------

// Runs `programs` (lowered for k720 from `composed.schedule`, as the
// compiler's `compose_attention` builds it) with random operands from `seed`
// written into the Q, K and V shards, and compares the gathered output shards
// with the reference.
[[nodiscard]] EmulationResult<AttentionEmulationReport> emulate_composed_attention(
    const ComposedAttention& composed, std::span<const LoweredTileProgram> programs,
    std::uint64_t seed, const RunOptions& run_options = {});

// ---- The attention half of an encoder layer ----------------------------------

// Runs `programs` (lowered for k720 from `block.attention.schedule`, as the
// compiler's `compose_attention_block` builds it) on Q, K, V, the
// layer input, scale and shift drawn from `seed` (in that order) and compares
// the normalised rows with LayerNorm(X + softmax(Q Kᵀ / √d) V) computed in
// double precision. The bound carries the attention's bound and the FP16
// roundings of the sum and the result through the norm, per row: 3 × (attention
// bound + 2^-10) / row deviation + (|y| + 1) × 2^-10.
[[nodiscard]] EmulationResult<AttentionEmulationReport> emulate_attention_block(
    const AttentionBlock& block, std::span<const LoweredTileProgram> programs, std::uint64_t seed,
    const RunOptions& run_options = {});

}  // namespace vorn::emulator
