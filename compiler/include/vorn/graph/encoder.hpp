// The transformer-encoder workload: one pre-normalisation encoder layer as a
// graph, its deterministic weights and a single-precision host reference.
//
// The three share one `EncoderConfig`. The graph's builder order fixes every
// tensor and operation id. The weights come from a fixed integer formula, so no
// data file is needed. The reference is bit-exact: 32-bit floats only, every
// sum from 0 in increasing index order, no contraction, the C library's `expf`,
// `tanhf` and `sqrtf`. It checks the configuration, the input and every weight
// size before computing anything and never reads out of bounds. Its matrix
// products are blocked and vectorised across independent outputs only, so
// they run near the machine's single-core speed (a layer of sequence 4096,
// width 1024 and feed-forward 4096, about 86 billion multiply-adds, in seconds
// rather than minutes) with every output bit that of the plain loops.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "vorn/common/error.hpp"
#include "vorn/graph/graph.hpp"

namespace vorn {

// The dimensions of one encoder layer; the value-initialised struct is the
// default layer.
struct EncoderConfig {
  std::size_t sequence = 32;       // tokens: rows of the activations
  std::size_t hidden = 64;         // model width: columns of the activations
  std::size_t heads = 4;           // attention heads; must divide `hidden`
  std::size_t feed_forward = 256;  // width of the feed-forward layer

  bool operator==(const EncoderConfig&) const = default;
};

void render_debug(std::string& out, const EncoderConfig& config);

// The weight matrices of one encoder layer, each row-major (element (r, c) at
// r * columns + c).
struct EncoderWeights {
  std::vector<float> wq;  // query projection, hidden x hidden
  std::vector<float> wk;  // key projection, hidden x hidden
  std::vector<float> wv;  // value projection, hidden x hidden
  std::vector<float> wo;  // output projection, hidden x hidden
  std::vector<float> w1;  // feed-forward up projection, hidden x feed_forward
  std::vector<float> w2;  // feed-forward down projection, feed_forward x hidden

  // Element i of a matrix with r rows and salt s (wq 1 to w2 6) is
  // ((i * 17 + s * 31) mod 101 - 50) / sqrt(50 * r), in 32-bit floats. Aborts
  // when a matrix's element count exceeds the machine word, a size no
  // allocation could hold.
  static EncoderWeights deterministic(const EncoderConfig& config);

  bool operator==(const EncoderWeights&) const = default;
};

void render_debug(std::string& out, const EncoderWeights& weights);

// Builds the layer: 22 tensors (input, the six weights, then one per
// operation) and 15 operations from "norm1" to "ffn_residual", which is the
// output. Attention is one whole-width attention; `heads` only constrains the
// dimensions. Fails with "invalid encoder dimensions" when sequence, hidden or
// heads is zero or heads does not divide hidden; a zero feed-forward width is
// left to `Graph::validate`.
[[nodiscard]] Result<Graph> encoder_graph(const EncoderConfig& config);

// The layer's output (sequence x hidden, row-major) for a row-major input of
// sequence x hidden, with multi-head attention scaled by 1 / sqrt(head size).
// Fails, before computing anything, with
// - "invalid encoder dimensions": any dimension zero, or heads not dividing
//   hidden;
// - "encoder activation size overflow", "encoder attention weight size
//   overflow", "encoder feed-forward weight size overflow", "encoder
//   feed-forward activation size overflow": sequence x hidden, hidden x
//   hidden, hidden x feed_forward or sequence x feed_forward exceeds the
//   machine word;
// - "encoder input size mismatch": the input is not sequence x hidden long;
// - "encoder weight {name} size mismatch": a weight matrix has the wrong
//   length (name one of wq, wk, wv, wo, w1, w2, checked in that order).
[[nodiscard]] Result<std::vector<float>> encoder_reference(const EncoderConfig& config,
                                                           std::span<const float> input,
                                                           const EncoderWeights& weights);

}  // namespace vorn
