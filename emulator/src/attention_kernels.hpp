// Host implementations of the attention kernels: the blocked attention steps,
// the packing of one head out of A16 row shards and the gather back.
//
// Buffers, all little-endian, for a task of `rows` query rows, head dimension
// d, padded dimension p = ⌈d / 16⌉ × 16 and a key block of c = key block
// columns:
//   - query: rows × p FP16, row after row, already multiplied by 1 / √d (the
//     query pack applies the softmax scale, being the one step before the
//     merge that knows d); columns d … p − 1 zero;
//   - key and value matrices: c rows × p FP16, row after row; only the
//     block's key rows are read past the scores, so rows beyond them may hold
//     anything;
//   - scores: score (i, j) at FP16 index j × rows + i (column after column,
//     so the softmax, which knows the block's key rows but not c, finds them);
//     the weighted values then reuse the buffer as rows × p FP16, row after row;
//   - weights: per row 8 bytes of state (FP32 log-sum-exp of the row's
//     scores, u32 key rows of the block), then weight (i, j) = exp(s_ij −
//     lse_i) as FP16 at index j × rows + i for the block's key rows only;
//   - accumulator: per row 8 bytes (FP32 running log-sum-exp, 4 zero bytes),
//     then rows × d FP32, the normalised result so far, row after row;
//   - output: rows × d FP16, row after row;
//   - A16 row shard: 16-column panels, panel q holding columns 16q … 16q + 15
//     of every row, 32 bytes per row; a last panel of w < 16 columns holds
//     them at 2w bytes per row.
// Arithmetic, all in float: scores are dot products over p summed in column
// order and rounded once to FP16; the softmax takes each row's maximum, sums
// exp(s − max) in key order and writes normalised weights; the weighted values
// sum over the block's key rows in order, rounded once to FP16; the merge
// combines the running result with the block's by their log-sum-exps ("single"
// and "initial" take the block's, "middle" and "final" weigh both); the
// finalising kernel rounds the running result to FP16 (its query input is not
// read). A pack copies a head's d columns out of the staged panels ([rows,
// columns the panels cover, column offset]) into p-wide rows, zero-padded,
// scaling queries; an unpack ([rows, first column, row width]) writes a head's
// d columns into the panels of a row shard and leaves the other columns alone.
//
// Every launch is checked first (operand, argument and shape counts, alignment,
// buffer sizes within the tile); a violation is a Kernel error and leaves the
// memory unchanged.
#pragma once

#include "vorn/common/kernels.hpp"
#include "vorn/emulator/error.hpp"
#include "vorn/emulator/kernels.hpp"
#include "vorn/emulator/tile_memory.hpp"

namespace vorn::emulator {

// True for the kernels `run_attention_kernel` runs.
bool is_attention_kernel(const kernels::KernelName& name);

// Runs one launch of an attention kernel named `name` (the parsed
// `launch.operation`); Kernel "no such kernel" for any other family.
[[nodiscard]] EmulationResult<void> run_attention_kernel(TileMemory& memory,
                                                         const KernelLaunch& launch,
                                                         const kernels::KernelName& name);

}  // namespace vorn::emulator
