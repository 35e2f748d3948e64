/*
 * Recognises a stack of transformer encoder layers in a decoded Model by symbolic evaluation.
 * Recogniser::run binds the single graph input to block 0 and each initializer to a Constant
 * value, then evaluates nodes in graph order: each operator's handler looks at the kinds of its
 * operand Values and returns either a partial step of a known pattern (decomposed layer norm,
 * attention, erf or tanh GeLU) or a finished Block appended to blocks_. conclude then walks back
 * from the output through residual and norm blocks, matching pre- or post-normalisation layers,
 * checks that all layers agree on sizes and constants, and packs their weights into an
 * OnnxEncoder. A node that fits no pattern is refused with a Model error naming it.
 */
#include "importer/recognition.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vorn/rowwise/layer_norm.hpp"

namespace vorn::onnx_detail {
namespace {

// ---- Errors ------------------------------------------------------------------

std::string label(const Node& node) {
  // Unnamed nodes are labelled by their position, e.g. "#17".
  return node.name.empty() ? fmt::format("#{}", node.index) : node.name;
}

std::unexpected<OnnxError> refuse(const Node& node, std::string_view why) {
  // The message embeds label and operator, and both are also stored as separate fields for
  // render_debug.
  return std::unexpected(OnnxError{OnnxError::Model{
      fmt::format("node '{}' ({}) {}", label(node), node.op, why), label(node), node.op}});
}

std::unexpected<OnnxError> refuse_graph(std::string message) {
  // Errors about the whole graph carry no node or operator.
  return std::unexpected(OnnxError{OnnxError::Model{std::move(message), "", ""}});
}

// ---- Forms -------------------------------------------------------------------

enum class BlockKind : std::uint8_t { Input, Linear, LayerNorm, Attention, Gelu, Residual };

// One activation of the stack: `width` columns, one row per token.
struct Block {
  BlockKind kind = BlockKind::Input;
  // Column count of the activation; for a Linear, the weights' column count.
  std::size_t width = 0;
  const Node* node = nullptr;  // the node that completed it; none for the input
  int a = -1;                  // the operand (the residual's first, the attention's query)
  int b = -1;                  // the residual's second operand, the attention's key
  int c = -1;                  // the attention's value
  // Linear: `a` × weights (+ bias).
  std::vector<float> weights;  // rows(a) × width, row-major
  std::vector<float> bias;     // width values, or none
  // Set when a Gemm node produced the linear; only reported in OnnxRecognised.
  bool gemm = false;
  // Layer norm of `a`.
  std::vector<float> scale;  // width values
  std::vector<float> shift;  // width values
  float epsilon = 0;
  // Set when the norm was assembled from ReduceMean, Sub, Pow or Mul, Add, Sqrt and Div rather
  // than a LayerNormalization node.
  bool decomposed = false;
  // Attention of query `a`, key `b`, value `c`.
  std::size_t heads = 0;
  double factor = 1;                  // what the scores were multiplied by
  const Node* factor_node = nullptr;  // the node that scaled them, else the softmax
  bool masked = false;
  // GeLU of `a`.
  GeluFunction gelu = GeluFunction::Tanh;
  // Set when a Gelu node produced the block rather than its elementwise formula.
  bool gelu_operator = false;
};

// What a tensor name evaluates to. Constant and Activation are finished values; every other kind
// is an intermediate step of a pattern and carries the activation block it started from, so a
// later node can check that both halves came from the same x.
enum class Kind : std::uint8_t {
  Constant,
  Activation,
  // Decomposed layer norm of activation `block`.
  Mean,         // ReduceMean(x)
  Centred,      // x − mean
  Square,       // (x − mean)²
  Variance,     // mean of the squares
  VarianceEps,  // + epsilon
  Deviation,    // sqrt
  Normed,       // (x − mean) / deviation
  Scaled,       // × scale
  // Attention.
  Heads,    // a linear `block` reshaped into heads, axes `layout`
  Scores,   // query heads × key heads
  Probs,    // softmax of the scores
  Context,  // probabilities × value heads, axes `layout`
  // GeLU of activation `block`, error-function form.
  HalfX,       // 0.5 x
  ErfArg,      // x / √2
  Erf,         // erf(x / √2)
  ErfPlusOne,  // 1 + erf(x / √2)
  XErf,        // x (1 + erf(x / √2))
  // Tanh form.
  Cube,         // x³
  CubeScaled,   // 0.044715 x³
  Inner,        // x + 0.044715 x³
  TanhArg,      // √(2/π) (x + 0.044715 x³)
  Tanh,         // tanh(…)
  TanhPlusOne,  // 1 + tanh(…)
  XTanh,        // x (1 + tanh(…))
};

// The symbolic value bound to one tensor name in values_.
struct Value {
  Kind kind = Kind::Constant;
  // Points into model_.initializers or folded_, both of which keep their elements in place.
  const Constant* constant = nullptr;  // Constant
  int block = -1;                      // Activation and partial forms: the activation
  const Node* first = nullptr;         // a partial form's first node (for messages)
  // Layer norm partials.
  float epsilon = 0;
  const Constant* scale = nullptr;
  // Heads, Scores, Probs, Context.
  std::string layout;  // of 's' (tokens), 'h' (heads), 'd' (head columns), without the batch
  bool batch = false;  // a leading axis of 1
  std::size_t heads = 0;
  int query = -1;
  int key = -1;
  int value = -1;
  // Product of every scalar the scores were multiplied by or divided by, e.g. 0.125 after a Div by
  // 8.
  double factor = 1;
  const Node* factor_node = nullptr;
  bool masked = false;
};

constexpr double SQRT2 = 1.41421356237309504880;
constexpr double SQRT_2_OVER_PI = 0.79788456080286535588;
constexpr double GELU_CUBIC = 0.044715;

// An integer constant's value, when it is one a shape or axis can hold.
std::optional<std::int64_t> small_integer(double v) {
  // The negated comparison also rejects NaN. Example: 3.0 gives 3, while 2.5 and 2^41 give none.
  if (!(std::fabs(v) <= 0x1p40) || v != std::trunc(v))
    return std::nullopt;
  return static_cast<std::int64_t>(v);
}

bool close(double x, double want) {
  // Relative tolerance of 1e-5 of want, so a want of 0 accepts only 0. Example: 0.7071 matches
  // 1/√2 (off by about 6.8e-6, allowed 7.1e-6), while 0.707 does not.
  return std::fabs(x - want) <= 1e-5 * std::fabs(want);
}

// ---- The evaluation ------------------------------------------------------------

class Recogniser {
 public:
  Recogniser(const Model& model, const OnnxImportOptions& options)
      : model_(model), options_(options) {}

  OnnxResult<OnnxEncoder> run() {
    // The input goes first so that it is block 0, which layers() treats as where the stack starts.
    VORN_TRY(read_input());
    for (const auto& [name, constant] : model_.initializers)
      values_.insert_or_assign(name, Value{Kind::Constant, &constant});
    for (const Node& node : model_.nodes)
      VORN_TRY(evaluate(node));
    return conclude();
  }

 private:
  const Model& model_;
  const OnnxImportOptions& options_;
  // Each tensor name bound so far; a node's first output only.
  std::map<std::string, Value> values_;
  // A deque keeps earlier elements in place on push_back, so the Constant pointers held in values_
  // stay valid.
  std::deque<Constant> folded_;  // constants made here: Constant nodes, transposed weights
  // Index 0 is the graph input; blocks are only appended, and each refers to its operands by
  // smaller indices.
  std::vector<Block> blocks_;
  // Token count, from the input's second-to-last dimension.
  std::size_t sequence_ = 0;
  bool batch_ = false;  // activations are [1, S, width]
  OnnxRecognised recognised_;

  // ---- Input -----------------------------------------------------------------

  OnnxResult<void> read_input() {
    if (model_.inputs.size() != 1) {
      return refuse_graph(
          fmt::format("the graph has {} inputs besides its initializers; an encoder has one",
                      model_.inputs.size()));
    }
    if (model_.outputs.size() != 1)
      return refuse_graph(
          fmt::format("the graph has {} outputs; an encoder has one", model_.outputs.size()));
    const Port& input = model_.inputs.front();
    if (input.element_type != 1) {
      return refuse_graph(
          fmt::format("graph input '{}' has element type {}: only float (1) inputs are supported",
                      input.name, input.element_type));
    }
    // Sizes must fit the 16-bit fields of the encoder configuration; symbolic (-1) and zero sizes
    // are refused.
    const auto fixed = [](std::int64_t d) { return d > 0 && d <= 65535; };
    // Accepted shapes are [S, H] and [1, S, H]. Example: [1, 128, 768] sets batch_, a sequence of
    // 128 and a width of 768.
    const bool shaped = input.dims && (input.dims->size() == 2 ||
                                       (input.dims->size() == 3 && (*input.dims)[0] == 1));
    if (!shaped || !fixed(input.dims->end()[-1]) || !fixed(input.dims->end()[-2])) {
      std::string dims = "no shape";
      if (input.dims)
        dims = fmt::format("shape [{}]", fmt::join(*input.dims, ", "));
      return refuse_graph(fmt::format(
          "graph input '{}' has {}: an encoder takes [sequence, hidden] or [1, sequence, "
          "hidden] with fixed sizes of at most 65,535",
          input.name, dims));
    }
    batch_ = input.dims->size() == 3;
    sequence_ = static_cast<std::size_t>(input.dims->end()[-2]);
    recognised_.input_name = input.name;
    recognised_.input_shape = *input.dims;
    recognised_.output_name = model_.outputs.front().name;
    recognised_.opset = model_.opset;
    Block block;
    block.width = static_cast<std::size_t>(input.dims->back());
    blocks_.push_back(std::move(block));
    // Binds the input's name to block 0.
    values_.insert_or_assign(input.name, activation_value(0));
    return {};
  }

  static Value activation_value(int block) {
    Value v;
    v.kind = Kind::Activation;
    v.block = block;
    return v;
  }

  // first records where the pattern began; decomposed_norm uses it as the finished norm's node and
  // messages name it.
  Value partial(Kind kind, int block, const Node& first) const {
    Value v;
    v.kind = kind;
    v.block = block;
    v.first = &first;
    return v;
  }

  int add_block(Block block) {
    blocks_.push_back(std::move(block));
    return static_cast<int>(blocks_.size() - 1);
  }

  // ---- Operands ----------------------------------------------------------------

  OnnxResult<Value*> operand(const Node& node, std::size_t i) {
    // A missing or empty input name is refused for the node. An unbound name is a File error
    // instead, since no earlier node or initializer in graph order produces it.
    if (i >= node.inputs.size() || node.inputs[i].empty())
      return refuse(node, fmt::format("has no input {}", i + 1));
    const auto found = values_.find(node.inputs[i]);
    if (found == values_.end()) {
      return std::unexpected(OnnxError{OnnxError::File{
          fmt::format("node '{}' ({}) reads '{}', which no earlier node or initializer produces",
                      label(node), node.op, node.inputs[i])}});
    }
    return &found->second;
  }

  // The activation a value is, making a layer norm of a decomposed norm
  // without (or before) its shift; none for other forms.
  std::optional<int> activation(Value& v) {
    if (v.kind == Kind::Activation)
      return v.block;
    if (v.kind != Kind::Normed && v.kind != Kind::Scaled)
      return std::nullopt;
    v = activation_value(decomposed_norm(v, nullptr));
    return v.block;
  }

  // The layer norm a decomposed norm `v` (Normed or Scaled) completes, with
  // `shift` or none.
  int decomposed_norm(const Value& v, const Constant* shift) {
    const std::size_t width = blocks_[static_cast<std::size_t>(v.block)].width;
    Block norm;
    norm.kind = BlockKind::LayerNorm;
    norm.width = width;
    norm.node = v.first;
    norm.a = v.block;
    // A norm with no Mul gets a scale of ones and one with no Add a shift of zeros.
    norm.scale = v.scale != nullptr ? floats(*v.scale) : std::vector<float>(width, 1.0f);
    norm.shift = shift != nullptr ? floats(*shift) : std::vector<float>(width, 0.0f);
    norm.epsilon = v.epsilon;
    norm.decomposed = true;
    return add_block(std::move(norm));
  }

  static std::vector<float> floats(const Constant& c) {
    std::vector<float> out(c.values.size());
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<float>(c.values[i]);
    return out;
  }

  // Any one-element constant counts, whatever its dims, e.g. [1, 1].
  static std::optional<double> scalar(const Value& v) {
    if (v.kind != Kind::Constant || v.constant->values.size() != 1)
      return std::nullopt;
    return v.constant->values.front();
  }

  // A constant of `n` values along the last axis (every other axis 1).
  static const Constant* row_vector(const Value& v, std::size_t n) {
    // Example for n = 768: dims [768], [1, 768] and [1, 1, 768] pass; [768, 1] fails on its last
    // dimension, and integer constants fail as well.
    if (v.kind != Kind::Constant || v.constant->integral || v.constant->values.size() != n ||
        v.constant->dims.empty() || static_cast<std::size_t>(v.constant->dims.back()) != n)
      return nullptr;
    return v.constant;
  }

  // The last axis as a rank-`rank` tensor names it, or none.
  static bool last_axis(std::int64_t axis, std::size_t rank) {
    // Example for rank 3: only -1 and 2 pass.
    return axis == -1 || axis == static_cast<std::int64_t>(rank) - 1;
  }

  static std::optional<std::int64_t> int_attribute(const Node& node, const std::string& name) {
    const auto found = node.attributes.find(name);
    if (found == node.attributes.end() || !found->second.i)
      return std::nullopt;
    return found->second.i;
  }

  static std::optional<float> float_attribute(const Node& node, const std::string& name) {
    const auto found = node.attributes.find(name);
    if (found == node.attributes.end() || !found->second.f)
      return std::nullopt;
    return found->second.f;
  }

  // Activations are [S, width], or [1, S, width] when the input had a batch axis.
  std::size_t activation_rank() const { return batch_ ? 3 : 2; }

  // ---- Nodes -------------------------------------------------------------------

  OnnxResult<void> evaluate(const Node& node) {
    // Operators in any domain other than the standard one are refused before dispatch.
    if (!node.domain.empty()) {
      return refuse(node, fmt::format("is in domain '{}': only the standard operators are "
                                      "supported",
                                      node.domain));
    }
    if (node.outputs.empty() || node.outputs.front().empty())
      return refuse(node, "has no output");
    VORN_ASSIGN_OR_RETURN(Value out, compute(node));
    // Only the first output is bound; others, such as Dropout's mask, stay unbound, so a node
    // reading them fails in operand.
    values_.insert_or_assign(node.outputs.front(), std::move(out));
    return {};
  }

  OnnxResult<Value> compute(const Node& node) {
    const std::string& op = node.op;
    if (op == "Constant")
      return constant_node(node);
    if (op == "Identity" || op == "Dropout") {
      // A training-mode input is refused; otherwise both operators pass their operand's Value
      // through unchanged, so patterns continue across them.
      if (op == "Dropout" && node.inputs.size() > 2 && !node.inputs[2].empty())
        return refuse(node, "has a training-mode input: only inference is supported");
      VORN_ASSIGN_OR_RETURN(Value * v, operand(node, 0));
      return *v;
    }
    if (op == "MatMul")
      return matmul(node);
    if (op == "Gemm")
      return gemm(node);
    if (op == "Add")
      return add(node);
    if (op == "Sub")
      return sub(node);
    if (op == "Mul")
      return mul(node);
    if (op == "Div")
      return div(node);
    if (op == "Pow")
      return pow(node);
    if (op == "Sqrt" || op == "Erf" || op == "Tanh")
      return unary(node);
    if (op == "ReduceMean")
      return reduce_mean(node);
    if (op == "LayerNormalization")
      return layer_norm(node);
    if (op == "Reshape")
      return reshape(node);
    if (op == "Transpose")
      return transpose(node);
    if (op == "Softmax")
      return softmax(node);
    if (op == "Gelu")
      return gelu_operator(node);
    return refuse(node,
                  "is not supported: an encoder layer is built from MatMul, Gemm, Add, Sub, "
                  "Mul, Div, Pow, Sqrt, Erf, Tanh, ReduceMean, LayerNormalization, Reshape, "
                  "Transpose, Softmax, Gelu, Identity, Dropout and Constant");
  }

  OnnxResult<Value> constant_node(const Node& node) {
    // The first attribute present wins, in the order value, value_float, value_floats, value_int,
    // value_ints; value_float and value_int make scalars with empty dims, and the list forms make
    // 1-D constants.
    const auto has = [&](const char* name) { return node.attributes.contains(name); };
    Constant c;
    if (has("value") && node.attributes.at("value").tensor) {
      c = *node.attributes.at("value").tensor;
    } else if (has("value_float") && node.attributes.at("value_float").f) {
      c.values = {*node.attributes.at("value_float").f};
    } else if (has("value_floats")) {
      for (const float f : node.attributes.at("value_floats").floats)
        c.values.push_back(f);
      c.dims = {static_cast<std::int64_t>(c.values.size())};
    } else if (has("value_int") && node.attributes.at("value_int").i) {
      c.values = {static_cast<double>(*node.attributes.at("value_int").i)};
      c.integral = true;
    } else if (has("value_ints")) {
      for (const std::int64_t i : node.attributes.at("value_ints").ints)
        c.values.push_back(static_cast<double>(i));
      c.dims = {static_cast<std::int64_t>(c.values.size())};
      c.integral = true;
    } else {
      return refuse(node, "holds no tensor, float or int value");
    }
    // Stored in folded_ so the returned pointer outlives this call.
    folded_.push_back(std::move(c));
    return Value{Kind::Constant, &folded_.back()};
  }

  // Three forms: activation × constant becomes a linear, query heads × key heads become scores,
  // and probabilities × value heads become the context.
  OnnxResult<Value> matmul(const Node& node) {
    VORN_ASSIGN_OR_RETURN(Value * left, operand(node, 0));
    VORN_ASSIGN_OR_RETURN(Value * right, operand(node, 1));
    // activation() also finishes a pending decomposed norm, so a norm feeding a linear becomes a
    // block at this point.
    if (const auto x = activation(*left)) {
      if (right->kind != Kind::Constant) {
        return refuse(node,
                      "multiplies an activation by something other than an initializer: "
                      "only linears with constant weights are supported");
      }
      return linear(node, *x, *right->constant, false);
    }
    if (left->kind == Kind::Heads && right->kind == Kind::Heads) {
      // Keys must already be transposed: queries [h, s, d] times keys [h, d, s], with matching
      // head counts and batch axes.
      if (left->layout != "hsd" || right->layout != "hds" || left->heads != right->heads ||
          left->batch != right->batch) {
        return refuse(node, fmt::format("multiplies heads laid out as [{}] and [{}]: attention "
                                        "scores need queries [h, s, d] and keys [h, d, s]",
                                        left->layout, right->layout));
      }
      // The scores keep the query's head count and batch flag and name the query and key blocks;
      // the layout is cleared because later steps do not read the scores' layout.
      Value v = *left;
      v.kind = Kind::Scores;
      v.query = left->block;
      v.key = right->block;
      v.layout.clear();
      v.first = &node;
      return v;
    }
    if (left->kind == Kind::Probs && right->kind == Kind::Heads) {
      if (right->layout != "hsd" || right->heads != left->heads || right->batch != left->batch) {
        return refuse(node, fmt::format("multiplies attention probabilities by heads laid out as "
                                        "[{}]: values must be [h, s, d]",
                                        right->layout));
      }
      // The context inherits query, key, factor and mask from the probabilities and adds the value
      // block; its "hsd" layout must be transposed to "shd" before the Reshape that completes
      // attention.
      Value v = *left;
      v.kind = Kind::Context;
      v.value = right->block;
      v.layout = "hsd";
      return v;
    }
    return refuse(node,
                  "is neither a linear (an activation times an initializer), attention "
                  "scores (query heads times key heads) nor attention's weighted values");
  }

  // `x` × `w` ([in, out], or [out, in] when `transposed`).
  OnnxResult<Value> linear(const Node& node, int x, const Constant& w, bool transposed) {
    // The weights are stored as [in, out] row-major floats however the initializer held them.
    // Example: a transposed Gemm weight [3072, 768] for a 768-column input gives rows 768 and
    // columns 3072, and element (r, c) is read from values[c × 768 + r].
    const std::size_t in = blocks_[static_cast<std::size_t>(x)].width;
    if (w.dims.size() != 2 || w.integral) {
      return refuse(node, fmt::format("has weights of shape [{}]: a linear takes a 2-D float "
                                      "initializer",
                                      fmt::join(w.dims, ", ")));
    }
    const auto rows = static_cast<std::size_t>(w.dims[transposed ? 1 : 0]);
    const auto columns = static_cast<std::size_t>(w.dims[transposed ? 0 : 1]);
    if (rows != in || columns == 0) {
      return refuse(node, fmt::format("multiplies a {}-column activation by weights of shape "
                                      "[{}]",
                                      in, fmt::join(w.dims, ", ")));
    }
    Block block;
    block.kind = BlockKind::Linear;
    block.width = columns;
    block.node = &node;
    block.a = x;
    block.weights.resize(rows * columns);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < columns; ++c) {
        block.weights[r * columns + c] =
            static_cast<float>(transposed ? w.values[c * rows + r] : w.values[r * columns + c]);
      }
    }
    return activation_value(add_block(std::move(block)));
  }

  OnnxResult<Value> gemm(const Node& node) {
    VORN_ASSIGN_OR_RETURN(Value * left, operand(node, 0));
    VORN_ASSIGN_OR_RETURN(Value * right, operand(node, 1));
    const auto x = activation(*left);
    if (!x || right->kind != Kind::Constant)
      return refuse(node, "is not a linear: a Gemm must multiply an activation by an initializer");
    // Gemm is accepted only on 2-D activations, so a batched input refuses it.
    if (batch_)
      return refuse(node, "multiplies a 3-D activation: Gemm takes [sequence, hidden] inputs");
    const float alpha = float_attribute(node, "alpha").value_or(1.0f);
    const float beta = float_attribute(node, "beta").value_or(1.0f);
    if (alpha != 1.0f || beta != 1.0f || int_attribute(node, "transA").value_or(0) != 0)
      return refuse(node,
                    "has alpha or beta other than 1, or transA: only plain linears are "
                    "supported");
    VORN_ASSIGN_OR_RETURN(Value v, linear(node, *x, *right->constant,
                                          int_attribute(node, "transB").value_or(0) != 0));
    // The reference is taken after linear() returns; add_block can reallocate blocks_, so a
    // reference held across it would dangle.
    Block& block = blocks_[static_cast<std::size_t>(v.block)];
    block.gemm = true;
    if (node.inputs.size() > 2 && !node.inputs[2].empty()) {
      VORN_ASSIGN_OR_RETURN(Value * c, operand(node, 2));
      const Constant* bias = row_vector(*c, block.width);
      // C must be a bias of width values with rank at most 2, e.g. [768] or [1, 768].
      if (bias == nullptr || bias->dims.size() > 2)
        return refuse(node, fmt::format("adds C that is not a bias of {} values", block.width));
      block.bias = floats(*bias);
    }
    return v;
  }

  // The order of tests matters: first forms with a constant operand (trying both operand orders),
  // then the tanh GeLU's inner sum, and only then a residual between two activations.
  OnnxResult<Value> add(const Node& node) {
    VORN_ASSIGN_OR_RETURN(Value * p, operand(node, 0));
    VORN_ASSIGN_OR_RETURN(Value * q, operand(node, 1));
    // Forms with a constant operand, in either order.
    for (auto [x, c] : {std::pair{p, q}, std::pair{q, p}}) {
      if (c->kind != Kind::Constant)
        continue;
      const std::optional<double> s = scalar(*c);
      switch (x->kind) {
        case Kind::Activation: {
          Block& block = blocks_[static_cast<std::size_t>(x->block)];
          const Constant* bias = row_vector(*c, block.width);
          // The bias goes into a copy of a bias-free Linear as a new block, so a name still bound
          // to the unbiased output keeps its meaning. The copy's node becomes the Add. Example:
          // MatMul by [768, 3072] then Add of a [3072] constant.
          if (block.kind == BlockKind::Linear && block.bias.empty() && bias != nullptr) {
            Block biased = block;
            biased.bias = floats(*bias);
            biased.node = &node;
            return activation_value(add_block(std::move(biased)));
          }
          break;
        }
        case Kind::Variance:
          // Adding a scalar to the variance supplies the norm's epsilon.
          if (s) {
            Value v = *x;
            v.kind = Kind::VarianceEps;
            v.epsilon = static_cast<float>(*s);
            return v;
          }
          break;
        case Kind::Scaled:
        case Kind::Normed: {
          const std::size_t width = blocks_[static_cast<std::size_t>(x->block)].width;
          const Constant* shift = row_vector(*c, width);
          // A constant that is not a row vector falls through to the later tests instead of being
          // refused here.
          if (shift == nullptr)
            break;
          return activation_value(decomposed_norm(*x, shift));
        }
        case Kind::Scores: {
          // Any all-zero constant is accepted as a mask whatever its shape; the scores only get
          // flagged as masked.
          if (!std::ranges::all_of(c->constant->values, [](double m) { return m == 0.0; }))
            return refuse(node,
                          "adds an attention mask with nonzero values: only a mask of "
                          "zeros (no masking) is supported");
          Value v = *x;
          v.masked = true;
          return v;
        }
        case Kind::Erf:
          // Only an exact 1 continues the GeLU; 1 + tanh is handled the same way just below.
          if (s && *s == 1.0)
            return partial(Kind::ErfPlusOne, x->block, *x->first);
          break;
        case Kind::Tanh:
          if (s && *s == 1.0)
            return partial(Kind::TanhPlusOne, x->block, *x->first);
          break;
        default:
          break;
      }
    }
    for (auto [x, y] : {std::pair{p, q}, std::pair{q, p}}) {
      // x + 0.044715 x³ must add the same activation whose cube was taken.
      if (y->kind == Kind::CubeScaled && x->kind == Kind::Activation && x->block == y->block)
        return partial(Kind::Inner, y->block, *y->first);
    }
    // activation() may finish a pending decomposed norm on either side before the residual is
    // built.
    const auto a = activation(*p);
    const auto b = activation(*q);
    if (a && b) {
      const std::size_t width = blocks_[static_cast<std::size_t>(*a)].width;
      if (blocks_[static_cast<std::size_t>(*b)].width != width) {
        return refuse(node, fmt::format("adds activations of {} and {} columns", width,
                                        blocks_[static_cast<std::size_t>(*b)].width));
      }
      Block residual;
      residual.kind = BlockKind::Residual;
      residual.width = width;
      residual.node = &node;
      residual.a = *a;
      residual.b = *b;
      return activation_value(add_block(std::move(residual)));
    }
    return refuse(node,
                  "is not a bias, a residual add, a layer norm's epsilon or shift, a mask "
                  "of zeros or a GeLU term");
  }

  OnnxResult<Value> sub(const Node& node) {
    VORN_ASSIGN_OR_RETURN(Value * p, operand(node, 0));
    VORN_ASSIGN_OR_RETURN(Value * q, operand(node, 1));
    const auto x = activation(*p);
    // The mean must be of the same activation block that is being centred.
    if (x && q->kind == Kind::Mean && q->block == *x)
      return partial(Kind::Centred, *x, *q->first);
    return refuse(node, "is not a layer norm's x − mean(x)");
  }

  OnnxResult<Value> mul(const Node& node) {
    VORN_ASSIGN_OR_RETURN(Value * p, operand(node, 0));
    VORN_ASSIGN_OR_RETURN(Value * q, operand(node, 1));
    // Centred × itself is the square, an alternative to Pow by 2.
    if (p->kind == Kind::Centred && q->kind == Kind::Centred && p->block == q->block)
      return partial(Kind::Square, p->block, *p->first);
    for (auto [x, c] : {std::pair{p, q}, std::pair{q, p}}) {
      if (c->kind != Kind::Constant)
        continue;
      const std::optional<double> s = scalar(*c);
      switch (x->kind) {
        case Kind::Normed: {
          const Constant* scale = row_vector(*c, blocks_[static_cast<std::size_t>(x->block)].width);
          if (scale == nullptr)
            break;
          Value v = *x;
          v.kind = Kind::Scaled;
          v.scale = scale;
          return v;
        }
        // Scalars multiply into factor, which conclude checks against 1/√(head size).
        case Kind::Scores:
          if (s) {
            Value v = *x;
            v.factor *= *s;
            v.factor_node = &node;
            return v;
          }
          break;
        case Kind::Activation:
          // 0.5 must be exact; 1/√2 only within close().
          if (s && *s == 0.5)
            return partial(Kind::HalfX, x->block, node);
          if (s && close(*s, 1.0 / SQRT2))
            return partial(Kind::ErfArg, x->block, node);
          break;
        case Kind::XErf:
        case Kind::XTanh:
          // Halving after x (1 + erf or tanh) completes the GeLU; the loop below handles halving x
          // first.
          if (s && *s == 0.5)
            return gelu_block(node, *x, x->kind == Kind::XErf);
          break;
        case Kind::Cube:
          if (s && close(*s, GELU_CUBIC))
            return partial(Kind::CubeScaled, x->block, *x->first);
          break;
        case Kind::Inner:
          if (s && close(*s, SQRT_2_OVER_PI))
            return partial(Kind::TanhArg, x->block, *x->first);
          break;
        default:
          break;
      }
    }
    // x × (1 + erf or tanh) gives XErf or XTanh, still to be halved, while 0.5x × (1 + …)
    // completes the GeLU at once; both need the same activation block.
    for (auto [x, y] : {std::pair{p, q}, std::pair{q, p}}) {
      const bool erf = y->kind == Kind::ErfPlusOne;
      if (!erf && y->kind != Kind::TanhPlusOne)
        continue;
      if (x->kind == Kind::Activation && x->block == y->block)
        return partial(erf ? Kind::XErf : Kind::XTanh, y->block, *y->first);
      if (x->kind == Kind::HalfX && x->block == y->block)
        return gelu_block(node, *y, erf);
    }
    return refuse(node, "is not a layer norm's scale, an attention scale or a GeLU term");
  }

  // The GeLU block reads the activation the pattern started from and keeps its width.
  OnnxResult<Value> gelu_block(const Node& node, const Value& of, bool erf) {
    Block block;
    block.kind = BlockKind::Gelu;
    block.width = blocks_[static_cast<std::size_t>(of.block)].width;
    block.node = &node;
    block.a = of.block;
    block.gelu = erf ? GeluFunction::Erf : GeluFunction::Tanh;
    return activation_value(add_block(std::move(block)));
  }

  OnnxResult<Value> div(const Node& node) {
    VORN_ASSIGN_OR_RETURN(Value * p, operand(node, 0));
    VORN_ASSIGN_OR_RETURN(Value * q, operand(node, 1));
    // Centred / Deviation gives the normalised value, keeping the epsilon carried by the
    // Deviation.
    if (p->kind == Kind::Centred && q->kind == Kind::Deviation && p->block == q->block) {
      Value v = *q;
      v.kind = Kind::Normed;
      return v;
    }
    const std::optional<double> s = scalar(*q);
    // Dividing by a nonzero scalar divides factor. Example: Div by 8 with head size 64 gives
    // 0.125.
    if (s && *s != 0.0 && p->kind == Kind::Scores) {
      Value v = *p;
      v.factor /= *s;
      v.factor_node = &node;
      return v;
    }
    // x / √2 within tolerance, the same step as a Mul by 1/√2.
    if (s && close(*s, SQRT2) && p->kind == Kind::Activation)
      return partial(Kind::ErfArg, p->block, node);
    return refuse(node,
                  "is not a layer norm's division by the deviation, an attention scale or "
                  "a GeLU's x / √2");
  }

  OnnxResult<Value> pow(const Node& node) {
    VORN_ASSIGN_OR_RETURN(Value * p, operand(node, 0));
    VORN_ASSIGN_OR_RETURN(Value * q, operand(node, 1));
    const std::optional<double> s = scalar(*q);
    // Exponents must be exactly 2 for a norm's square and 3 for a GeLU's cube.
    if (s && *s == 2.0 && p->kind == Kind::Centred)
      return partial(Kind::Square, p->block, *p->first);
    if (s && *s == 3.0 && p->kind == Kind::Activation)
      return partial(Kind::Cube, p->block, node);
    return refuse(node, "is not a layer norm's square or a GeLU's cube");
  }

  OnnxResult<Value> unary(const Node& node) {
    VORN_ASSIGN_OR_RETURN(Value * p, operand(node, 0));
    if (node.op == "Sqrt" && p->kind == Kind::VarianceEps) {
      Value v = *p;
      v.kind = Kind::Deviation;
      return v;
    }
    if (node.op == "Erf" && p->kind == Kind::ErfArg)
      return partial(Kind::Erf, p->block, *p->first);
    if (node.op == "Tanh" && p->kind == Kind::TanhArg)
      return partial(Kind::Tanh, p->block, *p->first);
    return refuse(node,
                  node.op == "Sqrt" ? "is not a layer norm's deviation" : "is not part of a GeLU");
  }

  OnnxResult<Value> reduce_mean(const Node& node) {
    VORN_ASSIGN_OR_RETURN(Value * p, operand(node, 0));
    std::vector<std::int64_t> axes;
    // Axes come from the second input (the later operator form) or else the attribute. An integer
    // a shape cannot hold becomes INT64_MAX, which last_axis rejects.
    if (node.inputs.size() > 1 && !node.inputs[1].empty()) {
      VORN_ASSIGN_OR_RETURN(Value * a, operand(node, 1));
      if (a->kind != Kind::Constant || !a->constant->integral)
        return refuse(node, "has axes that are not constant integers");
      for (const double d : a->constant->values)
        axes.push_back(small_integer(d).value_or(std::numeric_limits<std::int64_t>::max()));
    } else if (node.attributes.contains("axes")) {
      axes = node.attributes.at("axes").ints;
    }
    // Exactly one axis, the last one, with keepdims left at its default of 1.
    if (axes.size() != 1 || !last_axis(axes.front(), activation_rank()) ||
        int_attribute(node, "keepdims").value_or(1) != 1) {
      return refuse(node, fmt::format("over axes [{}]: only a mean over the last axis, keeping "
                                      "it, is supported",
                                      fmt::join(axes, ", ")));
    }
    // A mean of an activation starts a norm; a mean of the square gives the variance. activation()
    // leaves a Square unchanged, so the second test still sees it.
    if (const auto x = activation(*p); x)
      return partial(Kind::Mean, *x, node);
    if (p->kind == Kind::Square)
      return partial(Kind::Variance, p->block, *p->first);
    return refuse(node, "is not a layer norm's mean or variance");
  }

  OnnxResult<Value> layer_norm(const Node& node) {
    VORN_ASSIGN_OR_RETURN(Value * p, operand(node, 0));
    const auto x = activation(*p);
    if (!x)
      return refuse(node, "normalises something other than an activation");
    const std::int64_t axis = int_attribute(node, "axis").value_or(-1);
    if (!last_axis(axis, activation_rank()))
      return refuse(node, fmt::format("over axis {}: only the last axis is supported", axis));
    const std::size_t width = blocks_[static_cast<std::size_t>(*x)].width;
    VORN_ASSIGN_OR_RETURN(Value * s, operand(node, 1));
    // The scale input is required; the bias is optional and defaults to zeros.
    const Constant* scale = row_vector(*s, width);
    if (scale == nullptr)
      return refuse(node, fmt::format("has a scale that is not a constant of {} values", width));
    Block norm;
    norm.kind = BlockKind::LayerNorm;
    norm.width = width;
    norm.node = &node;
    norm.a = *x;
    norm.scale = floats(*scale);
    norm.shift.assign(width, 0.0f);
    if (node.inputs.size() > 2 && !node.inputs[2].empty()) {
      VORN_ASSIGN_OR_RETURN(Value * b, operand(node, 2));
      const Constant* shift = row_vector(*b, width);
      if (shift == nullptr)
        return refuse(node, fmt::format("has a bias that is not a constant of {} values", width));
      norm.shift = floats(*shift);
    }
    // The operator's default epsilon of 1e-5 applies when the attribute is absent.
    norm.epsilon = float_attribute(node, "epsilon").value_or(1e-5f);
    return activation_value(add_block(std::move(norm)));
  }

  // The shape a Reshape asks for, with 0 (copy) and one −1 (infer) resolved
  // against `from`.
  static std::optional<std::vector<std::int64_t>> resolve(const std::vector<std::int64_t>& from,
                                                          const Constant& shape) {
    std::vector<std::int64_t> out;
    std::optional<std::size_t> infer;
    std::int64_t known = 1;
    // At most four dimensions of at most 65,535 each: products stay exact.
    if (shape.values.size() > 4 || from.size() > 4)
      return std::nullopt;
    for (std::size_t i = 0; i < shape.values.size(); ++i) {
      const std::optional<std::int64_t> given = small_integer(shape.values[i]);
      if (!given)
        return std::nullopt;
      std::int64_t d = *given;
      // 0 copies the dimension at the same index of from, and an index beyond from's rank is
      // refused.
      if (d == 0) {
        if (i >= from.size())
          return std::nullopt;
        d = from[i];
      }
      if (d == -1) {
        if (infer)
          return std::nullopt;
        infer = i;
        // 1 stands in for the inferred dimension so that the product below includes it once it is
        // resolved.
        out.push_back(1);
        continue;
      }
      // After copying, any size other than -1 must lie in 1..65,535, so -2 is refused.
      if (d <= 0 || d > 65535)
        return std::nullopt;
      known *= d;
      out.push_back(d);
    }
    std::int64_t total = 1;
    for (const std::int64_t d : from)
      total *= d;
    // Example: from [128, 768] and shape [128, -1, 64] give a known product of 8192 and a total of
    // 98,304, so the inferred dimension is 12.
    if (infer) {
      if (known == 0 || total % known != 0)
        return std::nullopt;
      out[*infer] = total / known;
    }
    std::int64_t product = 1;
    for (const std::int64_t d : out)
      product *= d;
    if (product != total)
      return std::nullopt;
    return out;
  }

  // The current activation shape, with the batch axis when the input had one.
  std::vector<std::int64_t> activation_dims(std::size_t width) const {
    const auto s = static_cast<std::int64_t>(sequence_);
    const auto w = static_cast<std::int64_t>(width);
    return batch_ ? std::vector<std::int64_t>{1, s, w} : std::vector<std::int64_t>{s, w};
  }

  OnnxResult<Value> reshape(const Node& node) {
    VORN_ASSIGN_OR_RETURN(Value * p, operand(node, 0));
    VORN_ASSIGN_OR_RETURN(Value * q, operand(node, 1));
    if (q->kind != Kind::Constant || !q->constant->integral)
      return refuse(node, "takes a shape that is not a constant of integers");
    if (int_attribute(node, "allowzero").value_or(0) != 0)
      return refuse(node, "has allowzero set: only the default is supported");
    const auto s = static_cast<std::int64_t>(sequence_);
    if (const auto x = activation(*p)) {
      const std::size_t width = blocks_[static_cast<std::size_t>(*x)].width;
      const auto to = resolve(activation_dims(width), *q->constant);
      // A split into heads adds one axis, keeps the token count third from last, has its last two
      // sizes multiply to the width, and applies only to a Linear's output. Example: [128, 768]
      // into [128, 12, 64] gives 12 heads laid out "shd".
      if (to && to->size() == activation_rank() + 1 && to->end()[-3] == s &&
          static_cast<std::size_t>(to->end()[-2] * to->end()[-1]) == width &&
          blocks_[static_cast<std::size_t>(*x)].kind == BlockKind::Linear) {
        Value v;
        v.kind = Kind::Heads;
        v.block = *x;
        v.first = &node;
        v.layout = "shd";
        v.batch = batch_;
        v.heads = static_cast<std::size_t>(to->end()[-2]);
        if (v.heads == 0)
          return refuse(node, "reshapes into zero heads");
        return v;
      }
      // A reshape to the activation's own shape passes the value through.
      if (to && *to == activation_dims(width))
        return *p;
      return refuse(
          node, fmt::format("reshapes a {}-column activation to [{}]: only a linear's "
                            "output into [{}, heads, head size] is supported",
                            width, fmt::join(to.value_or(std::vector<std::int64_t>{}), ", "), s));
    }
    // Merging heads back needs the context transposed to "shd" and a target equal to the
    // activation shape of the value width. Example: [128, 12, 64] into [128, 768] completes the
    // attention block.
    if (p->kind == Kind::Context) {
      const std::size_t width = blocks_[static_cast<std::size_t>(p->value)].width;
      std::vector<std::int64_t> from = {s, static_cast<std::int64_t>(p->heads),
                                        static_cast<std::int64_t>(width / p->heads)};
      if (p->batch)
        from.insert(from.begin(), 1);
      const auto to = resolve(from, *q->constant);
      if (p->layout != "shd" || !to || *to != activation_dims(width)) {
        return refuse(node, fmt::format("reshapes attention output laid out as [{}]: only "
                                        "[s, h, d] into [{}, {}] is supported",
                                        p->layout, s, width));
      }
      return attention_block(node, *p);
    }
    return refuse(node,
                  "reshapes something other than a linear's output into heads or the "
                  "attention output back");
  }

  OnnxResult<Value> attention_block(const Node& node, const Value& context) {
    Block block;
    block.kind = BlockKind::Attention;
    // The attention output takes the value linear's width.
    block.width = blocks_[static_cast<std::size_t>(context.value)].width;
    block.node = &node;
    block.a = context.query;
    block.b = context.key;
    block.c = context.value;
    block.heads = context.heads;
    block.factor = context.factor;
    block.factor_node = context.factor_node;
    block.masked = context.masked;
    return activation_value(add_block(std::move(block)));
  }

  OnnxResult<Value> transpose(const Node& node) {
    VORN_ASSIGN_OR_RETURN(Value * p, operand(node, 0));
    std::vector<std::int64_t> perm;
    if (node.attributes.contains("perm"))
      perm = node.attributes.at("perm").ints;
    // A 2-D float constant is transposed into folded_, so a MatMul by a Transpose of weights still
    // sees a constant. Example: [768, 3072] becomes [3072, 768], with element (r, c) moved to (c,
    // r).
    if (p->kind == Kind::Constant && p->constant->dims.size() == 2 && !p->constant->integral) {
      if (!perm.empty() && perm != std::vector<std::int64_t>{1, 0})
        return refuse(node, "permutes a 2-D initializer other than by [1, 0]");
      const Constant& c = *p->constant;
      const auto rows = static_cast<std::size_t>(c.dims[0]);
      const auto columns = static_cast<std::size_t>(c.dims[1]);
      Constant t{{c.dims[1], c.dims[0]}, std::vector<double>(c.values.size()), false};
      for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t col = 0; col < columns; ++col)
          t.values[col * rows + r] = c.values[r * columns + col];
      }
      folded_.push_back(std::move(t));
      return Value{Kind::Constant, &folded_.back()};
    }
    if (p->kind != Kind::Heads && p->kind != Kind::Context)
      return refuse(node, "transposes something other than attention heads or a 2-D initializer");
    const std::size_t rank = p->batch ? 4 : 3;
    // An empty perm reverses the axes, which is the operator's default.
    if (perm.empty()) {
      for (std::size_t i = rank; i-- > 0;)
        perm.push_back(static_cast<std::int64_t>(i));
    }
    std::vector<std::int64_t> axes = perm;
    // With a batch axis the perm must keep axis 0 first; the rest are shifted down by one.
    // Example: [0, 2, 1, 3] becomes [1, 0, 2].
    if (p->batch) {
      if (perm.size() != 4 || perm[0] != 0)
        return refuse(node, fmt::format("permutes heads by [{}]: the batch axis must stay first",
                                        fmt::join(perm, ", ")));
      axes.erase(axes.begin());
      for (std::int64_t& a : axes)
        --a;
    }
    std::vector<std::int64_t> sorted = axes;
    std::ranges::sort(sorted);
    if (sorted != std::vector<std::int64_t>{0, 1, 2})
      return refuse(node, fmt::format("has permutation [{}] for a rank-{} tensor",
                                      fmt::join(perm, ", "), rank));
    Value v = *p;
    // New axis i takes old axis axes[i]. Example: "shd" with [1, 0, 2] gives "hsd", and "hsd" with
    // [0, 2, 1] gives "hds".
    for (std::size_t i = 0; i < 3; ++i)
      v.layout[i] = p->layout[static_cast<std::size_t>(axes[i])];
    return v;
  }

  OnnxResult<Value> softmax(const Node& node) {
    VORN_ASSIGN_OR_RETURN(Value * p, operand(node, 0));
    if (p->kind != Kind::Scores)
      return refuse(node, "is not the softmax of attention scores");
    const std::size_t rank = p->batch ? 4 : 3;
    // The default axis is -1 from opset 13 and 1 before it, so an older model must set the last
    // axis explicitly.
    const std::int64_t axis = int_attribute(node, "axis").value_or(model_.opset >= 13 ? -1 : 1);
    if (!last_axis(axis, rank))
      return refuse(node, fmt::format("over axis {}: only the last axis is supported", axis));
    Value v = *p;
    v.kind = Kind::Probs;
    // An unscaled attention blames its softmax when conclude refuses the factor.
    if (v.factor_node == nullptr)
      v.factor_node = &node;
    return v;
  }

  OnnxResult<Value> gelu_operator(const Node& node) {
    VORN_ASSIGN_OR_RETURN(Value * p, operand(node, 0));
    const auto x = activation(*p);
    if (!x)
      return refuse(node, "applies GeLU to something other than an activation");
    // "none" selects the erf form and "tanh" the tanh form.
    std::string approximate = "none";
    if (node.attributes.contains("approximate") && node.attributes.at("approximate").s)
      approximate = *node.attributes.at("approximate").s;
    if (approximate != "none" && approximate != "tanh")
      return refuse(node,
                    fmt::format("has approximate '{}': only 'none' and 'tanh' exist", approximate));
    VORN_ASSIGN_OR_RETURN(Value v, gelu_block(node, activation_value(*x), approximate == "none"));
    blocks_[static_cast<std::size_t>(v.block)].gelu_operator = true;
    return v;
  }

  // ---- Layers ------------------------------------------------------------------

  struct Layer {
    // Block indices of one layer's parts; -1 until a match fills them.
    int input = -1;
    NormPlacement norm = NormPlacement::Pre;
    int norm1 = -1;
    int norm2 = -1;
    int attention = -1;
    int projection = -1;
    int up = -1;
    int gelu = -1;
    int down = -1;
  };

  const Block& at(int b) const { return blocks_[static_cast<std::size_t>(b)]; }
  // Also false for -1, so pattern tests can follow operand links without first checking that they
  // exist.
  bool is(int b, BlockKind kind) const { return b >= 0 && at(b).kind == kind; }

  // Down(GeLU(Up(from))) ending in `down`, or none.
  bool feed_forward(int down, int from, Layer& layer) const {
    if (!is(down, BlockKind::Linear) || !is(at(down).a, BlockKind::Gelu))
      return false;
    const int gelu = at(down).a;
    const int up = at(gelu).a;
    if (!is(up, BlockKind::Linear) || at(up).a != from)
      return false;
    layer.down = down;
    layer.gelu = gelu;
    layer.up = up;
    return true;
  }

  // Projection(Attention(q, k, v of `from`)) ending in `projection`, or none.
  bool attention(int projection, int from, Layer& layer) const {
    if (!is(projection, BlockKind::Linear) || !is(at(projection).a, BlockKind::Attention))
      return false;
    const Block& a = at(at(projection).a);
    for (const int x : {a.a, a.b, a.c}) {
      if (!is(x, BlockKind::Linear) || at(x).a != from)
        return false;
    }
    layer.projection = projection;
    layer.attention = at(projection).a;
    return true;
  }

  // Matches y = h + Down(GeLU(Up(LN2(h)))) with h = x + Projection(Attention(LN1(x))), trying both
  // operand orders of each residual.
  std::optional<Layer> pre_layer(int y) const {
    if (!is(y, BlockKind::Residual))
      return std::nullopt;
    for (const auto& [h, d] : {std::pair{at(y).a, at(y).b}, std::pair{at(y).b, at(y).a}}) {
      Layer layer;
      if (!is(d, BlockKind::Linear) || !is(at(d).a, BlockKind::Gelu))
        continue;
      const int up = at(at(d).a).a;
      if (!is(up, BlockKind::Linear) || !is(at(up).a, BlockKind::LayerNorm))
        continue;
      const int norm2 = at(up).a;
      if (at(norm2).a != h || !feed_forward(d, norm2, layer) || !is(h, BlockKind::Residual))
        continue;
      for (const auto& [x, o] : {std::pair{at(h).a, at(h).b}, std::pair{at(h).b, at(h).a}}) {
        if (!is(o, BlockKind::Linear) || !is(at(o).a, BlockKind::Attention))
          continue;
        const int q = at(at(o).a).a;
        if (!is(q, BlockKind::Linear) || !is(at(q).a, BlockKind::LayerNorm))
          continue;
        const int norm1 = at(q).a;
        if (at(norm1).a != x || !attention(o, norm1, layer))
          continue;
        layer.input = x;
        layer.norm = NormPlacement::Pre;
        layer.norm1 = norm1;
        layer.norm2 = norm2;
        return layer;
      }
    }
    return std::nullopt;
  }

  // Matches y = LN2(h + Down(GeLU(Up(h)))) with h = LN1(x + Projection(Attention(x))), trying both
  // operand orders of each residual.
  std::optional<Layer> post_layer(int y) const {
    if (!is(y, BlockKind::LayerNorm) || !is(at(y).a, BlockKind::Residual))
      return std::nullopt;
    const int r = at(y).a;
    for (const auto& [h, d] : {std::pair{at(r).a, at(r).b}, std::pair{at(r).b, at(r).a}}) {
      Layer layer;
      if (!is(h, BlockKind::LayerNorm) || !feed_forward(d, h, layer))
        continue;
      const int r1 = at(h).a;
      if (!is(r1, BlockKind::Residual))
        continue;
      for (const auto& [x, o] : {std::pair{at(r1).a, at(r1).b}, std::pair{at(r1).b, at(r1).a}}) {
        if (!attention(o, x, layer))
          continue;
        layer.input = x;
        layer.norm = NormPlacement::Post;
        layer.norm1 = h;
        layer.norm2 = y;
        return layer;
      }
    }
    return std::nullopt;
  }

  OnnxResult<std::vector<Layer>> layers(int output) const {
    std::vector<Layer> out;
    int y = output;
    // Each layer's input becomes the next y, and that index is below y, so the walk ends at block
    // 0, the graph input.
    while (y != 0) {
      std::optional<Layer> layer = pre_layer(y);
      if (!layer)
        layer = post_layer(y);
      if (!layer) {
        const std::string what = out.empty() ? "computes the graph's output"
                                             : fmt::format(
                                                   "computes the input of layer {} "
                                                   "(counted from the output)",
                                                   out.size());
        return refuse(*at(y).node,
                      fmt::format("{}, which is not an encoder layer: expected h + FFN(LN(h)) "
                                  "with h = x + Attention(LN(x)) (pre-normalisation) or LN(h + "
                                  "FFN(h)) with h = LN(x + Attention(x)) (post-normalisation)",
                                  what));
      }
      out.push_back(*layer);
      y = layer->input;
    }
    if (out.empty())
      return refuse_graph("the graph's output is its input: there is no encoder layer");
    // Reversed so the first layer the input feeds is index 0.
    std::ranges::reverse(out);
    return out;
  }

  // ---- The result ----------------------------------------------------------------

  static emulator::HostMatrix matrix(std::size_t rows, std::size_t columns,
                                     std::vector<float> values) {
    return emulator::HostMatrix{rows, columns, std::move(values)};
  }

  emulator::HostMatrix bias_of(int linear) const {
    const Block& b = at(linear);
    // A linear without a bias gets a row of zeros.
    return matrix(1, b.width, b.bias.empty() ? std::vector<float>(b.width, 0.0f) : b.bias);
  }

  emulator::HostMatrix norm_of(int norm) const {
    const Block& b = at(norm);
    std::vector<float> values = b.scale;
    values.insert(values.end(), b.shift.begin(), b.shift.end());
    // Two rows of width: row 0 holds the scale and row 1 the shift.
    return matrix(2, b.width, std::move(values));
  }

  OnnxResult<OnnxEncoder> conclude() {
    const std::string& output_name = model_.outputs.front().name;
    const auto found = values_.find(output_name);
    if (found == values_.end())
      return refuse_graph(fmt::format("graph output '{}' is produced by no node", output_name));
    // activation() finishes a decomposed norm that ends the graph, so a post-normalised output is
    // a block too.
    const auto output = activation(found->second);
    if (!output)
      return refuse_graph(
          fmt::format("graph output '{}' is not an activation of the encoder", output_name));
    VORN_ASSIGN_OR_RETURN(const std::vector<Layer> stack, layers(*output));

    const std::size_t hidden = at(0).width;
    const Layer& first = stack.front();
    const Block& attention0 = at(first.attention);
    const std::size_t heads = attention0.heads;
    const std::size_t feed_forward = at(first.up).width;
    // Layer 0's first norm gives the reference epsilon, and each norm must match it bit for bit.
    const float epsilon = at(first.norm1).epsilon;
    const GeluFunction gelu = at(first.gelu).gelu;
    for (std::size_t n = 0; n < stack.size(); ++n) {
      const Layer& layer = stack[n];
      const Block& a = at(layer.attention);
      const auto differs = [&](const Node* node, std::string_view what) {
        return refuse(*node, fmt::format("gives layer {} a different {} from layer 0's: a stack's "
                                         "layers share one",
                                         n, what));
      };
      // Heads must be the same in each layer and divide the hidden width, e.g. 768 / 12 = 64
      // columns per head.
      if (heads == 0 || a.heads != heads || hidden % heads != 0)
        return differs(a.node, "number of heads");
      if (at(layer.up).width != feed_forward)
        return differs(at(layer.up).node, "feed-forward width");
      if (layer.norm != first.norm)
        return differs(at(layer.norm2).node, "norm placement");
      if (at(layer.gelu).gelu != gelu)
        return differs(at(layer.gelu).node, "GeLU");
      for (const int norm : {layer.norm1, layer.norm2}) {
        const float e = at(norm).epsilon;
        if (std::bit_cast<std::uint32_t>(e) != std::bit_cast<std::uint32_t>(epsilon))
          return differs(at(norm).node, "layer norm epsilon");
        if (!accepts_layer_norm_epsilon(std::bit_cast<std::uint32_t>(e))) {
          return refuse(*at(norm).node,
                        fmt::format("has epsilon {}: the layer norm takes epsilons from 2^-31 to "
                                    "2^-10",
                                    e));
        }
      }
      // Example: head size 64 expects 0.125, and the accumulated factor must match it within
      // close().
      const double expected = 1.0 / std::sqrt(static_cast<double>(hidden / heads));
      if (!close(a.factor, expected)) {
        return refuse(*a.factor_node,
                      fmt::format("scales the attention scores by {}: only 1/√(head size) = {} "
                                  "is supported",
                                  a.factor, expected));
      }
    }
    // The configuration's 16-bit fields bound these; sequence and hidden were already limited to
    // 65,535 in read_input.
    const auto fits = [](std::size_t v) { return v >= 1 && v <= 65535; };
    if (!fits(feed_forward) || !fits(heads) || stack.size() > 65535) {
      return refuse_graph(
          fmt::format("{} layers with feed-forward width {} and {} heads: sizes "
                      "above 65,535 are not supported",
                      stack.size(), feed_forward, heads));
    }

    OnnxEncoder out;
    EncoderLayerConfig& c = out.config;
    c.sequence = static_cast<std::uint16_t>(sequence_);
    c.hidden = static_cast<std::uint16_t>(hidden);
    c.heads = static_cast<std::uint16_t>(heads);
    c.feed_forward = static_cast<std::uint16_t>(feed_forward);
    c.tile_count = options_.tile_count;
    c.weight_type = options_.weight_type;
    c.norm = first.norm;
    c.epsilon_bits = std::bit_cast<std::uint32_t>(epsilon);
    c.gelu = gelu;
    out.layers = static_cast<std::uint16_t>(stack.size());
    for (const Layer& layer : stack) {
      const Block& a = at(layer.attention);
      emulator::EncoderParameters p;
      // Packed as [hidden, 3 × hidden]: row r holds query row r, then key row r, then value row r.
      // Example for hidden 768: key row r starts at r × 2304 + 768.
      std::vector<float> qkv(hidden * 3 * hidden);
      for (std::size_t part = 0; part < 3; ++part) {
        const Block& w = at(part == 0 ? a.a : part == 1 ? a.b : a.c);
        for (std::size_t r = 0; r < hidden; ++r) {
          std::copy_n(w.weights.begin() + static_cast<std::ptrdiff_t>(r * hidden), hidden,
                      qkv.begin() + static_cast<std::ptrdiff_t>(r * 3 * hidden + part * hidden));
        }
      }
      p.qkv_weights = matrix(hidden, 3 * hidden, std::move(qkv));
      std::vector<float> qkv_bias;
      for (const int x : {a.a, a.b, a.c}) {
        const emulator::HostMatrix b = bias_of(x);
        qkv_bias.insert(qkv_bias.end(), b.values.begin(), b.values.end());
      }
      p.qkv_bias = matrix(1, 3 * hidden, std::move(qkv_bias));
      p.projection_weights = matrix(hidden, hidden, at(layer.projection).weights);
      p.projection_bias = bias_of(layer.projection);
      p.up_weights = matrix(hidden, feed_forward, at(layer.up).weights);
      p.up_bias = bias_of(layer.up);
      p.down_weights = matrix(feed_forward, hidden, at(layer.down).weights);
      p.down_bias = bias_of(layer.down);
      p.norm1 = norm_of(layer.norm1);
      p.norm2 = norm_of(layer.norm2);
      out.parameters.push_back(std::move(p));

      // biases counts every linear with a bias across all layers; c.biases is then set when any
      // linear had one.
      for (const int x : {a.a, a.b, a.c, layer.projection, layer.up, layer.down}) {
        recognised_.biases += at(x).bias.empty() ? 0 : 1;
        recognised_.gemm_linears = recognised_.gemm_linears || at(x).gemm;
      }
      for (const int norm : {layer.norm1, layer.norm2})
        recognised_.decomposed_norms = recognised_.decomposed_norms || at(norm).decomposed;
      // These flags are true if any layer had the feature.
      recognised_.gelu_operator = recognised_.gelu_operator || at(layer.gelu).gelu_operator;
      recognised_.masked = recognised_.masked || a.masked;
    }
    c.biases = recognised_.biases > 0;
    out.recognised = recognised_;
    return out;
  }
};

}  // namespace

OnnxResult<OnnxEncoder> recognise(const Model& model, const OnnxImportOptions& options) {
  // Each call uses a fresh Recogniser, so no state carries over between imports.
  return Recogniser(model, options).run();
}

}  // namespace vorn::onnx_detail
