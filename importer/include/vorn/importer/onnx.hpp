// Transformer encoders from ONNX models: a serialized `ModelProto` in, the
// configuration and parameters of the equivalent encoder stack out (see
// vorn/encoder/encoder_layer.hpp), ready for `plan_encoder_stack` and, with
// the parameters, for `emulator::emulate_encoder`.
//
// What is recognised, in the node forms exporters emit:
//   - linears: `MatMul` by a 2-D initializer (then `Add` of a bias vector)
//     and `Gemm` (alpha = beta = 1, transA = 0, transB either way); an
//     initializer seen through a `Transpose` is transposed once here;
//   - layer norms: `LayerNormalization` over the last axis, and the
//     decomposed form ReduceMean, Sub, Pow 2 (or the difference times
//     itself), ReduceMean, Add epsilon, Sqrt, Div, then optionally Mul by the
//     scale and Add of the shift;
//   - attention: each of the query, key and value linears of the same input
//     reshaped into heads ([S, heads, d], optionally with a leading batch of
//     1) and transposed to [heads, S, d] (keys to [heads, d, S], directly or
//     by a second transpose), MatMul, Div or Mul by the scale, optionally Add
//     of a mask of zeros, Softmax over the last axis, MatMul by the values,
//     Transpose back to [S, heads, d] and Reshape to [S, hidden];
//   - GeLU: the `Gelu` operator (opset 20, `approximate` "none" or "tanh"),
//     the error-function form x · (1 + Erf(x / √2)) · 0.5 (in either order of
//     its products, x / √2 also as x · (1 / √2)) and the tanh form
//     0.5 x (1 + Tanh(√(2/π) (x + 0.044715 x³)));
//   - residual `Add`s of two activations, pre- and post-normalisation
//     layers, any number of them in a chain from the graph's one input to
//     its one output; `Identity` and `Dropout` pass their input on;
//     `Constant` nodes are initializers.
// The input is [S, hidden] or [1, S, hidden] with fixed sizes; every
// initializer FP32, FP16 or FP64 (int64 or int32 for shapes and axes).
//
// Errors (`OnnxError`): File for bytes that are not a model (truncated,
// corrupt, an initializer whose data does not match its dims, data kept in an
// external file, a node reading a value nothing before it produces); Model
// for a model outside the set above, naming the node, its operator and why:
// "node '{name}' ({op}) {why}" (a node without a name is "#{index}"), or the
// graph itself ("graph input 'x' …"). Widths the planners cannot place are
// not refused here: planning the stack refuses them with the planner's
// reason.
//
// Cost: one pass over the nodes; initializers are decoded once, weights
// copied once into the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vorn/emulator/encoder.hpp"
#include "vorn/encoder/encoder_layer.hpp"

namespace vorn {

struct OnnxError {
  // Bytes that are not a readable model.
  struct File {
    std::string message;
    bool operator==(const File&) const = default;
  };
  // A readable model outside what the importer recognises.
  struct Model {
    std::string message;
    std::string node;  // the node to blame, when there is one
    std::string op;    // its operator
    bool operator==(const Model&) const = default;
  };
  std::variant<File, Model> value;

  // "cannot read ONNX model: …" or "unsupported ONNX model: …".
  std::string display() const;
  bool operator==(const OnnxError&) const = default;
};

void render_debug(std::string& out, const OnnxError& error);

template <class T>
using OnnxResult = std::expected<T, OnnxError>;

// What the importer recognised besides the configuration.
struct OnnxRecognised {
  std::string input_name;                 // the graph's input
  std::vector<std::int64_t> input_shape;  // as declared: [S, hidden] or [1, S, hidden]
  std::string output_name;                // the graph's output
  std::int64_t opset = 0;                 // of the default domain
  bool gemm_linears = false;              // some linear is a `Gemm`
  bool decomposed_norms = false;          // some layer norm is decomposed
  bool gelu_operator = false;             // some GeLU is the `Gelu` operator
  bool masked = false;                    // some attention adds a mask (of zeros)
  std::size_t biases = 0;  // linears with a bias, of 6 a layer (q, k, v, o, up, down)

  bool operator==(const OnnxRecognised&) const = default;
};

void render_debug(std::string& out, const OnnxRecognised& recognised);

struct OnnxEncoder {
  // sequence, hidden, heads, feed_forward, biases, norm, epsilon and GeLU
  // from the model; tile_count and weight_type from the options.
  EncoderLayerConfig config;
  std::uint16_t layers = 0;  // at least 1
  // One per layer, in order; zero biases for linears without one, when
  // another linear has one.
  std::vector<emulator::EncoderParameters> parameters;
  OnnxRecognised recognised;

  bool operator==(const OnnxEncoder&) const = default;
};

void render_debug(std::string& out, const OnnxEncoder& encoder);

struct OnnxImportOptions {
  std::uint16_t tile_count = 1472;                 // tiles the stack is to use
  GemmDataType weight_type = GemmDataType::f16();  // FP16, or FP16 with FP8 weights

  bool operator==(const OnnxImportOptions&) const = default;
};

void render_debug(std::string& out, const OnnxImportOptions& options);

// The encoder stack the serialized model `bytes` computes.
[[nodiscard]] OnnxResult<OnnxEncoder> import_onnx(std::span<const std::uint8_t> bytes,
                                                  const OnnxImportOptions& options = {});

// The same from a file; File "cannot open '{path}'" when it cannot be read.
[[nodiscard]] OnnxResult<OnnxEncoder> import_onnx_file(const std::string& path,
                                                       const OnnxImportOptions& options = {});

}  // namespace vorn
