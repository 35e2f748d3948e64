// Transformer encoder layers composed from the operator planners: one layer
// appended to a schedule that holds its input as row shards, one layer planned
// on its own, and a stack of layers in one schedule.
//
// A layer computes, in FP16 with FP16 or FP8 weights (FP16 with FP8 weights
// expands each weight with the type's power-of-two scale), for an input X of
// `sequence` × `hidden` held as row shards:
//   pre-normalisation (the default, as `encoder_reference` computes):
//     H = X + Attention(LN1(X)) Wo (+ bo)
//     Y = H + GeLU(LN2(H) W1 (+ b1)) W2 (+ b2)
//   post-normalisation (BERT-style):
//     H = LN1(X + Attention(X) Wo (+ bo))
//     Y = LN2(H + GeLU(H W1 (+ b1)) W2 (+ b2))
// where Attention(N) splits N (Wq | Wk | Wv) (+ bqkv) into Q, K and V, each
// `heads` heads of hidden / heads columns, and computes softmax(Q Kᵀ / √d) V
// per head; LN is the affine layer norm with its own scale and shift; GeLU is
// the tanh form, or the error-function form with `gelu` Erf. The three projections are one GEMM
// over the concatenated weights. Biases are added only with `biases`; a layer norm's scale and
// shift always exist (scale 1 and shift 0 make it the plain norm).
//
// Layout. Rows are cut into ⌈sequence / row block⌉ balanced row blocks, the
// same cut for every row shard and every GEMM's row blocks; the row shards
// of row block r all lie on tile r (as the attention gathers its output),
// so residual adds never move data. Each GEMM reads A16 blocks made from row
// shards in place, writes C16 blocks that the next step turns back into row
// shards (or, in the feed-forward network, into the next GEMM's input through
// the GeLU), and keeps its weights resident where the appended GEMM puts
// them. Every activation is ended as soon as nothing reads it, so later
// steps and layers reuse its bytes; weights, biases and scale/shift pairs stay
// for the whole schedule.
//
// The row block, when left to the planner, is the smallest height the GEMM
// row-block candidates offer (most parallel) that every step accepts: at
// least 12 rows, at most 16,384 / hidden rows (a row shard's heads gather in
// one exchange window), heads × row blocks tasks and the row blocks
// themselves within the tiles, and key blocks of that many rows within one
// exchange transfer.
//
// Memory: weights, biases and pairs go as high as possible in ordinary high
// memory, then ordinary low memory; activations as low as possible in
// ordinary low memory, then ordinary high memory; the attention's buffers in
// ordinary high memory; the GEMMs' accumulators and the attention's score
// blocks in the interleaved region; staged copies in the exchange window.
//
// Errors (`CompileError`): Graph "encoder layer requires a sequence of at
// least 12 rows, a hidden width and feed-forward width divisible by 64, heads
// dividing the hidden width into even head sizes, an FP16 type and tiles"
// (the layer's own shape checks); Graph "encoder layer has no row block for
// {sequence} rows of width {hidden} with {heads} heads on {tiles} tiles" when
// no height passes every step, or when a given row block does not; Graph
// "encoder layer input does not match the row blocks" when an appended
// layer's input shards are not the row cut; the errors of every step
// unchanged, except that inside a stack each message begins with "encoder
// layer {n}: " (its variant, tile and phase kept). Appending gives the strong
// guarantee: a failed call leaves the schedule exactly as it was.
//
// Cost: one plan and append per step; each step's cost is that of its
// planner (a few passes over the schedule's allocations).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "vorn/common/error.hpp"
#include "vorn/gemm/blocked_gemm.hpp"
#include "vorn/gemm/gelu_transition.hpp"
#include "vorn/gemm/gemm_types.hpp"
#include "vorn/graph/encoder.hpp"
#include "vorn/rowwise/row_shards.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

// Where the layer norms sit.
enum class NormPlacement : std::uint8_t { Pre, Post };

void render_debug(std::string& out, NormPlacement placement);

struct EncoderLayerConfig {
  std::uint16_t sequence = 32;                     // tokens: rows of every activation
  std::uint16_t hidden = 64;                       // model width, a multiple of 64
  std::uint16_t heads = 4;                         // attention heads; hidden / heads is even
  std::uint16_t feed_forward = 256;                // feed-forward width, a multiple of 64
  std::uint16_t tile_count = 64;                   // tiles used
  GemmDataType weight_type = GemmDataType::f16();  // FP16, or FP16 with FP8 weights
  bool biases = false;                             // add a bias after every linear
  NormPlacement norm = NormPlacement::Pre;
  std::uint32_t epsilon_bits = 0x3727c5ac;  // the layer norms' epsilon, 1e-5 in FP32
  std::uint16_t row_block = 0;              // rows per row block; 0 chooses
  GeluFunction gelu = GeluFunction::Tanh;   // the feed-forward network's activation

  // The layer of `config` on `tile_count` tiles, all else default.
  static EncoderLayerConfig of(const EncoderConfig& config, std::uint16_t tile_count);

  bool operator==(const EncoderLayerConfig&) const = default;
};

void render_debug(std::string& out, const EncoderLayerConfig& config);

// One linear of a layer.
struct EncoderLinear {
  std::vector<BlockPlacement> weights;  // the right blocks, resident
  std::vector<BlockPlacement> bias;     // the bias blocks (one row each); empty without biases
  std::vector<BlockPlacement> output;   // the C16 output blocks, bias included

  bool operator==(const EncoderLinear&) const = default;
};

void render_debug(std::string& out, const EncoderLinear& linear);

// Where a layer keeps its parameters and what it computes, and when.
struct EncoderLayerBuffers {
  std::vector<RowShardPlacement> input;   // X
  std::vector<RowShardPlacement> norm1;   // the first norm's scale (row 0) and shift (row 1)
  EncoderLinear qkv;                      // columns [0, h) Q, [h, 2h) K, [2h, 3h) V
  EncoderLinear projection;               // the attention's output projection
  std::vector<RowShardPlacement> norm2;   // the second norm's pair
  EncoderLinear up;                       // the feed-forward network's first linear
  EncoderLinear down;                     // its second
  std::vector<RowShardPlacement> output;  // Y, live to the end of the schedule
  std::size_t first_phase = 0;            // the layer's phases are [first_phase, end_phase)
  std::size_t end_phase = 0;

  bool operator==(const EncoderLayerBuffers&) const = default;
};

void render_debug(std::string& out, const EncoderLayerBuffers& buffers);

// What planning a layer or a stack gives.
struct EncoderPlan {
  Schedule schedule;                        // the whole computation
  EncoderLayerConfig config;                // as planned, the row block chosen
  std::vector<RowShardPlacement> input;     // X of the first layer, resident from the start
  std::vector<EncoderLayerBuffers> layers;  // in order
  std::vector<RowShardPlacement> output;    // Y of the last layer
  // Per tile, the bytes of ordinary memory (low and high) that some
  // allocation holds at some phase; tiles without any are absent.
  std::map<std::uint16_t, std::uint32_t> peak_sram;

  bool operator==(const EncoderPlan&) const = default;
};

void render_debug(std::string& out, const EncoderPlan& plan);

// The row block `config` asks for, or the planner's choice; the error when
// there is none.
[[nodiscard]] Result<std::uint16_t> choose_encoder_row_block(const EncoderLayerConfig& config);

// The row cut of `config` (with its row block chosen): shard r on tile r,
// rows as the GEMMs cut them, no tensor or address yet.
[[nodiscard]] Result<std::vector<RowShardPlacement>> encoder_row_cut(
    const EncoderLayerConfig& config);

// Appends one layer reading `input` (row shards as `encoder_row_cut` cuts
// them, `hidden` columns) to `schedule`; the input is ended after its last
// reader, unless `keep_input`.
[[nodiscard]] Result<EncoderLayerBuffers> append_encoder_layer(
    Schedule& schedule, std::span<const RowShardPlacement> input, const EncoderLayerConfig& config,
    bool keep_input = false);

// One layer on a schedule of its own whose input shards are resident from
// the start (the input is kept to the end).
[[nodiscard]] Result<EncoderPlan> plan_encoder_layer(const EncoderLayerConfig& config);

// `layers` (at least 1) layers of `config`, each reading the previous one's
// output, in one schedule; only the first layer's input is kept.
[[nodiscard]] Result<EncoderPlan> plan_encoder_stack(const EncoderLayerConfig& config,
                                                     std::uint16_t layers);

}  // namespace vorn
