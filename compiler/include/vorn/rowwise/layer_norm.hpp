// Affine layer norm over an FP16 matrix held as row shards.
//
// Rows are normalised where they lie: one "layer_norm_affine_f16" command per
// input shard, no cross-tile reduction. The learned scale and shift rows are
// one resident pair on a single owner tile (the shift row directly behind the
// scale row); one exchange phase copies the pair to every other tile that
// holds a shard, once per tile, into the bottom of its exchange window, in
// the same back-to-back layout. An append always adds exactly two phases: the
// exchange (empty when every shard lies on the owner's tile) and the compute
// phase with the commands in input order.
//
// Placement: the owner is the input shard whose tile has held the fewest
// bytes of the resident arenas before the norm runs, each byte counted once
// however often it was reused (ties to the lower tile, then the earlier
// shard). The pair goes as high as possible
// in the resident arenas, never over anything the schedule ever holds; each
// output as low as possible in the transient arenas, over bytes that are dead
// from the norm's compute phase on, so an output may reuse the memory of a
// tensor whose lifetime was ended before the append. Outputs live from the
// compute phase to the end of the schedule.
//
// Epsilon reaches the kernel as the fixed-point `epsilon_q30` (see below); it
// must be strictly between 0 and 2^20 (epsilon positive and below about
// 2^-10).
//
// Failures (`CompileError`, exact messages):
//   - Graph "FP16 affine layer norm requires nonzero dimensions, columns
//     divisible by 16, tiles, and aligned SRAM", "FP16 affine layer norm
//     needs {shards} tiles for its row shards but only {tiles} are
//     available" (stand-alone planner);
//   - Memory "FP16 affine layer norm data range extends past the tile's
//     memory" (a data limit above 0xE8000) and "FP16 affine layer norm shard
//     {s} exceeds 0x{limit}" (stand-alone planner);
//   - Graph "appended FP16 affine layer norm has incompatible row shards,
//     SRAM, or epsilon" (empty input, columns 0 or not a multiple of 16 or not
//     shared by every shard, a shard without rows, on a tile at or beyond the
//     tile count or at an address not a multiple of 8, a bad data range, or an
//     epsilon out of range);
//   - Graph "appended FP16 affine layer norm scale/shift pair exceeds the
//     exchange window" when a remote shard needs the pair staged and the pair
//     (2 × columns × 2 bytes) is larger than the 32 KiB window;
//   - Memory "appended FP16 affine layer norm arena overlaps the exchange
//     window": a home there could be overwritten by the staged pair being
//     read in the same phase; "appended FP16 affine layer norm arena extends
//     past the tile's memory", where nothing can be held or sent from;
//   - Memory "layer norm input shard on tile {t} at 0x{address} overlaps the
//     exchange window" (the staged pair would land on it while it is read)
//     or "… extends past the tile's memory", with the shard's tile;
//   - Memory "appended FP16 affine layer norm shard size overflow" and
//     "affine layer norm tensor ID overflow";
//   - the errors of `MemoryPolicy::validate` and of the arena allocator,
//     unchanged.
// Every operation gives the strong guarantee: a failed call leaves the
// schedule exactly as it was.
//
// Cost: one pass over the schedule's allocations per resident arena for the
// owner's pressure, one for the pair and one for the output snapshot; each
// output placement scans one tile's interval list.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vorn/common/error.hpp"
#include "vorn/memory/policy.hpp"
#include "vorn/memory/region.hpp"
#include "vorn/rowwise/row_shards.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

// Input of the stand-alone planner.
struct AffineLayerNormConfig {
  std::uint16_t rows = 0;                 // matrix rows
  std::uint16_t columns = 0;              // matrix columns, a multiple of 16
  std::uint16_t row_block_dimension = 0;  // rows per shard; the last shard takes the rest
  std::uint16_t tile_count = 0;           // tiles available; shard s lives on tile s
  std::uint32_t data_base = 0;            // [data_base, data_limit) holds input, pair and output
  std::uint32_t data_limit = 0;           // on every tile; data_base a multiple of 8
  std::uint32_t epsilon_bits = 0;         // IEEE-754 single-precision bits of epsilon

  bool operator==(const AffineLayerNormConfig&) const = default;
};

void render_debug(std::string& out, const AffineLayerNormConfig& config);

// Input of the appending operations.
struct AppendAffineLayerNormConfig {
  std::uint32_t data_base = 0;     // a multiple of 8, below data_limit
  std::uint32_t data_limit = 0;    // one past the last byte of the data range
  std::uint32_t epsilon_bits = 0;  // IEEE-754 single-precision bits of epsilon

  bool operator==(const AppendAffineLayerNormConfig&) const = default;
};

void render_debug(std::string& out, const AppendAffineLayerNormConfig& config);

// What the stand-alone planner builds.
struct AffineLayerNormPlan {
  Schedule schedule;                      // exchange phase 0, compute phase 1, no layouts
  std::vector<RowShardPlacement> input;   // one per shard, in shard order
  std::vector<RowShardPlacement> affine;  // scale (row 0) and shift (row 1)
  std::vector<RowShardPlacement> output;  // one per input shard, same order

  bool operator==(const AffineLayerNormPlan&) const = default;
};

void render_debug(std::string& out, const AffineLayerNormPlan& plan);

// What an append leaves for its caller.
struct AppendedAffineLayerNorm {
  std::vector<RowShardPlacement> affine;  // scale (row 0) and shift (row 1), on the owner tile
  std::vector<RowShardPlacement> output;  // one per input shard, same order as the input

  bool operator==(const AppendedAffineLayerNorm&) const = default;
};

void render_debug(std::string& out, const AppendedAffineLayerNorm& appended);

// epsilon × 2^30 in single precision, rounded to the nearest integer with
// halves away from zero, saturated to [0, 2^32 − 1]; 0 for NaN.
std::uint32_t epsilon_q30(std::uint32_t epsilon_bits);

// Whether the norm takes the epsilon with these bits: finite, with
// `epsilon_q30` strictly between 0 and 2^20 — the floats from 2^-31 up to,
// not including, 2^-10 − 2^-31. Callers check a user's value with it before
// planning; the appends refuse any other.
bool accepts_layer_norm_epsilon(std::uint32_t epsilon_bits);

// Shards `config.rows` over tiles 0, 1, … (shard s on tile s at data_base),
// places them resident as tensors 0, 1, …, and appends the norm.
[[nodiscard]] Result<AffineLayerNormPlan> plan_affine_layer_norm_f16(
    const AffineLayerNormConfig& config);

// Appends the norm of `input` with the pair and the outputs in
// [config.data_base, config.data_limit).
[[nodiscard]] Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config);

// The same with the pair in `affine_arenas` (in order of preference).
[[nodiscard]] Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config, std::span<const MemoryArena> affine_arenas);

// The same with the pair in `memory.resident` and the outputs in
// `memory.transient`; `config.data_base` and `config.data_limit` are only
// validated.
[[nodiscard]] Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config, const MemoryPolicy& memory);

}  // namespace vorn
