// Test fixture: ONNX encoder models built node by node with the format's
// protobuf classes, in the forms exporters emit, together with the parameters
// the importer must find in them.
#pragma once

#include <onnx/onnx_pb.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vorn/emulator/encoder.hpp"

namespace vorn::testing {

// Each field selects one exported form, and the defaults give one pre-norm layer with biases, a
// batched [1, S, H] input, a fused LayerNormalization and the erf GeLU. The head size is hidden /
// heads by integer division: 64 / 4 = 16 by default, so the default score scale is √16 = 4.
struct OnnxBuild {
  std::uint16_t sequence = 32;
  std::uint16_t hidden = 64;
  std::uint16_t heads = 4;
  std::uint16_t feed_forward = 256;
  // Each layer appends one EncoderParameters to the builder's `parameters`, in the order the
  // layers are built.
  std::uint16_t layers = 1;
  bool post_norm = false;
  bool biases = true;
  bool batch = true;             // [1, S, H] rather than [S, H]
  bool decomposed_norm = false;  // ReduceMean … instead of LayerNormalization
  bool gemm = false;             // Gemm with transB instead of MatMul + Add (needs !batch)
  bool mask = false;             // add a mask of zeros to the scores
  // The "op" form also raises the model to IR version 9 and opset 20 in build().
  std::string gelu = "erf";      // "erf", "tanh" or "op" (the opset-20 operator)
  float epsilon = 1e-5f;
  // Written unchanged as the Softmax node's axis attribute; -1 is the last axis, and with a
  // batched input 1 is the sequence axis of [heads, S, S] scores.
  std::int64_t softmax_axis = -1;
  double score_scale = 0;           // 0: 1 / √(head size)
  std::string extra_op;             // an operator applied to the output, e.g. "Sin"
  bool transposed_weights = false;  // MatMul by Transpose(Wᵀ initializer)
  bool scale_by_mul = false;        // scores times 1/√d instead of divided by √d
  bool dropout = false;             // inference Dropout after each linear's output
};

// Builds `model` node by node and records, in `parameters`, the weights it drew for every layer.
// That record is what the importer must hand back. Each call to build() or bytes() appends a new
// opset, input, nodes and parameters to the same model, so a builder is built once.
class OnnxModelBuilder {
 public:
  // Every weight, bias and norm value is drawn from rng_ in the order the nodes are made, so the
  // same build and seed give the same model and parameters.
  explicit OnnxModelBuilder(OnnxBuild build, std::uint64_t seed = 1)
      : b_(std::move(build)), rng_(seed) {}

  ::onnx::ModelProto model;
  // One entry per layer in layer order, with weights row-major in × out, as the importer is
  // expected to return them.
  std::vector<emulator::EncoderParameters> parameters;

  ::onnx::ModelProto& build() {
    // The Gelu operator needs opset 20 and IR 9, while the other forms stay at opset 17, the first
    // with LayerNormalization.
    model.set_ir_version(b_.gelu == "op" ? 9 : 8);
    auto* opset = model.add_opset_import();
    opset->set_domain("");
    opset->set_version(b_.gelu == "op" ? 20 : 17);
    g_ = model.mutable_graph();
    g_->set_name("encoder");
    // Input and output share these dims because every layer maps [S, H] rows to [S, H] rows.
    std::vector<std::int64_t> dims = {b_.sequence, b_.hidden};
    if (b_.batch)
      dims.insert(dims.begin(), 1);
    port(g_->add_input(), "input", dims);
    std::string x = "input";
    // Each layer reads the previous layer's output name; the "layer0/", "layer1/" prefixes keep
    // node and initializer names unique, e.g. "layer0/attention/Softmax_3".
    for (std::uint16_t l = 0; l < b_.layers; ++l)
      x = layer(x, "layer" + std::to_string(l) + "/");
    // An optional unary node after the last layer, named e.g. "extra/Sin", which becomes the
    // graph's output.
    if (!b_.extra_op.empty())
      x = node(b_.extra_op, {x}, "extra/" + b_.extra_op);
    auto* out = g_->add_output();
    port(out, x, dims);
    return model;
  }

  // Builds the model, then returns its protobuf serialisation as bytes.
  std::vector<std::uint8_t> bytes() {
    build();
    const std::string s = model.SerializeAsString();
    return {s.begin(), s.end()};
  }

 private:
  OnnxBuild b_;
  std::mt19937_64 rng_;
  ::onnx::GraphProto* g_ = nullptr;

  // Declares a FLOAT tensor value with every dimension fixed, as a graph input or output.
  static void port(::onnx::ValueInfoProto* p, const std::string& name,
                   const std::vector<std::int64_t>& dims) {
    p->set_name(name);
    auto* t = p->mutable_type()->mutable_tensor_type();
    t->set_elem_type(::onnx::TensorProto::FLOAT);
    for (const std::int64_t d : dims)
      t->mutable_shape()->add_dim()->set_dim_value(d);
  }

  // Draws n floats uniformly from [center − spread, center + spread), advancing rng_ once per
  // value.
  std::vector<float> uniform(std::size_t n, double center, double spread) {
    std::uniform_real_distribution<double> d(center - spread, center + spread);
    std::vector<float> out(n);
    for (float& v : out)
      v = static_cast<float>(d(rng_));
    return out;
  }

  // Stores the floats' in-memory bytes, 4 per value, as raw_data; empty dims make a scalar. The
  // name comes back so the call can sit inline as a node input.
  std::string init(const std::string& name, std::vector<std::int64_t> dims,
                   const std::vector<float>& values) {
    auto* t = g_->add_initializer();
    t->set_name(name);
    t->set_data_type(::onnx::TensorProto::FLOAT);
    for (const std::int64_t d : dims)
      t->add_dims(d);
    t->set_raw_data(std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4));
    return name;
  }

  // A 1-D INT64 initializer in int64_data, used here as Reshape target shapes.
  std::string ints(const std::string& name, const std::vector<std::int64_t>& values) {
    auto* t = g_->add_initializer();
    t->set_name(name);
    t->set_data_type(::onnx::TensorProto::INT64);
    t->add_dims(static_cast<std::int64_t>(values.size()));
    for (const std::int64_t v : values)
      t->add_int64_data(v);
    return name;
  }

  std::string scalar(const std::string& name, float v) { return init(name, {}, {v}); }

  ::onnx::NodeProto* last_ = nullptr;

  // Appends a node with a single output named name + ":0" and makes it last_, so attribute_* calls
  // right after it attach to this node and not to a later one.
  std::string node(const std::string& op, const std::vector<std::string>& inputs,
                   const std::string& name) {
    last_ = g_->add_node();
    last_->set_op_type(op);
    last_->set_name(name);
    for (const std::string& i : inputs)
      last_->add_input(i);
    last_->add_output(name + ":0");
    return name + ":0";
  }

  // The attribute helpers below all write to last_, the most recently added node.
  void attribute_ints(const std::string& name, const std::vector<std::int64_t>& values) {
    auto* a = last_->add_attribute();
    a->set_name(name);
    a->set_type(::onnx::AttributeProto::INTS);
    for (const std::int64_t v : values)
      a->add_ints(v);
  }
  void attribute_int(const std::string& name, std::int64_t v) {
    auto* a = last_->add_attribute();
    a->set_name(name);
    a->set_type(::onnx::AttributeProto::INT);
    a->set_i(v);
  }
  void attribute_float(const std::string& name, float v) {
    auto* a = last_->add_attribute();
    a->set_name(name);
    a->set_type(::onnx::AttributeProto::FLOAT);
    a->set_f(v);
  }

  // The out × in transpose of the row-major in × out `w`.
  static std::vector<float> transposed(const std::vector<float>& w, std::size_t in,
                                       std::size_t out) {
    // Element (r, c) of the in × out matrix moves to (c, r): with in = 2, out = 3, w[1 * 3 + 2]
    // lands at t[2 * 2 + 1].
    std::vector<float> t(in * out);
    for (std::size_t r = 0; r < in; ++r) {
      for (std::size_t c = 0; c < out; ++c)
        t[c * in + r] = w[r * out + c];
    }
    return t;
  }

  // x W (+ b); W is in × out in `weights` (row-major) and in the returned
  // parameters; Gemm stores it transposed.
  std::string linear(const std::string& x, const std::string& p, std::size_t in, std::size_t out,
                     std::vector<float>& weights, std::vector<float>& bias) {
    // Weights spread ±1/√in, e.g. ±0.125 for in = 64. Without biases no bias values are drawn and
    // the recorded bias is all zeros, so parameters always hold a full-length bias.
    weights = uniform(in * out, 0, 1 / std::sqrt(static_cast<double>(in)));
    bias = b_.biases ? uniform(out, 0, 0.125) : std::vector<float>(out, 0.0f);
    const auto i = static_cast<std::int64_t>(in);
    const auto o = static_cast<std::int64_t>(out);
    // Gemm form: the weight is stored out × in and transB = 1 transposes it back, so Gemm computes
    // x W + b with the bias as an optional third input; this path adds no Dropout.
    if (b_.gemm) {
      std::vector<std::string> inputs = {x,
                                         init(p + "weight", {o, i}, transposed(weights, in, out))};
      if (b_.biases)
        inputs.push_back(init(p + "bias", {o}, bias));
      const std::string y = node("Gemm", inputs, p + "Gemm");
      attribute_int("transB", 1);
      return y;
    }
    std::string w;
    // The weight is stored out × in and a Transpose with no perm attribute, which reverses the
    // axes, restores in × out before the MatMul.
    if (b_.transposed_weights) {
      w = node("Transpose", {init(p + "weight_t", {o, i}, transposed(weights, in, out))},
               p + "weight/Transpose");
    } else {
      w = init(p + "weight", {i, o}, weights);
    }
    std::string y = node("MatMul", {x, w}, p + "MatMul");
    // The order is MatMul, then Add of the bias, then Dropout, so the bias sits between the
    // product and the Dropout.
    if (b_.biases)
      y = node("Add", {y, init(p + "bias", {o}, bias)}, p + "Add");
    if (b_.dropout)
      y = node("Dropout", {y}, p + "Dropout");
    return y;
  }

  // `pair` is 2 × h with the scale in row 0 and the shift in row 1. The scale is drawn near 1
  // (±0.25) and the shift near 0 (±0.125).
  std::string norm(const std::string& x, const std::string& p, emulator::HostMatrix& pair) {
    const std::size_t h = b_.hidden;
    std::vector<float> scale = uniform(h, 1, 0.25);
    std::vector<float> shift = uniform(h, 0, 0.125);
    pair = emulator::HostMatrix{2, h, scale};
    pair.values.insert(pair.values.end(), shift.begin(), shift.end());
    const auto hd = static_cast<std::int64_t>(h);
    if (!b_.decomposed_norm) {
      const std::string y = node(
          "LayerNormalization", {x, init(p + "scale", {hd}, scale), init(p + "shift", {hd}, shift)},
          p + "LayerNormalization");
      attribute_int("axis", -1);
      attribute_float("epsilon", b_.epsilon);
      return y;
    }
    // Decomposed form: (x − mean) / √(mean((x − mean)²) + ε) · scale + shift, with both means over
    // the last axis given as an `axes` attribute.
    const std::string mean = node("ReduceMean", {x}, p + "ReduceMean");
    attribute_ints("axes", {-1});
    const std::string d = node("Sub", {x, mean}, p + "Sub");
    const std::string sq = node("Pow", {d, scalar(p + "two", 2.0f)}, p + "Pow");
    const std::string var = node("ReduceMean", {sq}, p + "ReduceMean_1");
    attribute_ints("axes", {-1});
    const std::string ve = node("Add", {var, scalar(p + "epsilon", b_.epsilon)}, p + "Add");
    const std::string sd = node("Sqrt", {ve}, p + "Sqrt");
    const std::string n = node("Div", {d, sd}, p + "Div");
    const std::string s = node("Mul", {n, init(p + "scale", {hd}, scale)}, p + "Mul");
    return node("Add", {s, init(p + "shift", {hd}, shift)}, p + "Add_1");
  }

  // Prepends the batch dimension of 1 when batched, e.g. {S, heads, d} becomes {1, S, heads, d}.
  std::vector<std::int64_t> with_batch(std::vector<std::int64_t> dims) const {
    if (b_.batch)
      dims.insert(dims.begin(), 1);
    return dims;
  }
  // Shifts every axis by one and keeps the batch axis 0 in front, e.g. {1, 0, 2} becomes {0, 2, 1,
  // 3}.
  std::vector<std::int64_t> perm(std::vector<std::int64_t> p) const {
    if (!b_.batch)
      return p;
    for (std::int64_t& a : p)
      ++a;
    p.insert(p.begin(), 0);
    return p;
  }

  // Per head: query and value heads are [heads, S, d], while the key gets perm {1, 2, 0} and
  // becomes [heads, d, S]. That way scores = Q · K is [heads, S, S] with no separate key
  // transpose. After Softmax, probs · V is transposed back to [S, heads, d] and reshaped to [S, H]
  // for the output projection.
  std::string attention(const std::string& x, const std::string& p,
                        emulator::EncoderParameters& e) {
    const std::size_t h = b_.hidden;
    const std::int64_t d = b_.hidden / b_.heads;
    std::vector<float> w[3];
    std::vector<float> bias[3];
    std::string heads[3];
    const char* names[3] = {"query", "key", "value"};
    const std::string shape = ints(p + "heads_shape", with_batch({b_.sequence, b_.heads, d}));
    for (int i = 0; i < 3; ++i) {
      const std::string q = p + names[i] + "/";
      const std::string y = linear(x, q, h, h, w[i], bias[i]);
      const std::string r = node("Reshape", {y, shape}, q + "Reshape");
      heads[i] = node("Transpose", {r}, q + "Transpose");
      attribute_ints("perm", perm(i == 1 ? std::vector<std::int64_t>{1, 2, 0}
                                         : std::vector<std::int64_t>{1, 0, 2}));
    }
    // Packs the query, key and value weights side by side into H × 3H: with H = 64, key weight (r,
    // c) goes to index r * 192 + 64 + c. The biases are concatenated in the same order into 1 ×
    // 3H.
    e.qkv_weights = emulator::HostMatrix{h, 3 * h, std::vector<float>(3 * h * h)};
    e.qkv_bias = emulator::HostMatrix{1, 3 * h, {}};
    for (int i = 0; i < 3; ++i) {
      for (std::size_t r = 0; r < h; ++r) {
        for (std::size_t c = 0; c < h; ++c)
          e.qkv_weights.values[r * 3 * h + static_cast<std::size_t>(i) * h + c] = w[i][r * h + c];
      }
      e.qkv_bias.values.insert(e.qkv_bias.values.end(), bias[i].begin(), bias[i].end());
    }
    std::string scores = node("MatMul", {heads[0], heads[1]}, p + "scores/MatMul");
    // With the default d = 16 the scores are divided by 4, or multiplied by 0.25 with the constant
    // as the first operand. score_scale = 2 gives a factor of 0.5 instead.
    const double scale = b_.score_scale != 0 ? b_.score_scale : std::sqrt(static_cast<double>(d));
    if (b_.scale_by_mul) {
      scores =
          node("Mul", {scalar(p + "scale", static_cast<float>(1.0 / scale)), scores}, p + "Mul");
    } else {
      scores = node("Div", {scores, scalar(p + "scale", static_cast<float>(scale))}, p + "Div");
    }
    // A zero mask of shape [1, 1, S] ([1, 1, 1, S] batched) broadcasts over heads and query rows
    // and leaves the scores unchanged.
    if (b_.mask) {
      scores = node("Add",
                    {scores, init(p + "mask", with_batch({1, 1, b_.sequence}),
                                  std::vector<float>(b_.sequence, 0.0f))},
                    p + "mask/Add");
    }
    const std::string probs = node("Softmax", {scores}, p + "Softmax_3");
    attribute_int("axis", b_.softmax_axis);
    const std::string context = node("MatMul", {probs, heads[2]}, p + "context/MatMul");
    const std::string back = node("Transpose", {context}, p + "context/Transpose");
    attribute_ints("perm", perm({1, 0, 2}));
    const std::string merged =
        node("Reshape", {back, ints(p + "merged_shape", with_batch({b_.sequence, b_.hidden}))},
             p + "context/Reshape");
    std::vector<float> ow;
    std::vector<float> ob;
    const std::string out = linear(merged, p + "output/", h, h, ow, ob);
    e.projection_weights = emulator::HostMatrix{h, h, ow};
    e.projection_bias = emulator::HostMatrix{1, h, ob};
    return out;
  }

  // erf form: x · (1 + erf(x / √2)) · 0.5. tanh form: 0.5x · (1 + tanh(0.7978846 · (x +
  // 0.044715x³))). The two forms place the 0.5 factor at different points of the product chain.
  std::string gelu(const std::string& x, const std::string& p) {
    if (b_.gelu == "op")
      return node("Gelu", {x}, p + "Gelu");
    if (b_.gelu == "erf") {
      const std::string a = node("Div", {x, scalar(p + "sqrt2", 1.4142135f)}, p + "Div");
      const std::string e = node("Erf", {a}, p + "Erf");
      const std::string one = node("Add", {e, scalar(p + "one", 1.0f)}, p + "Add");
      const std::string m = node("Mul", {x, one}, p + "Mul");
      return node("Mul", {m, scalar(p + "half", 0.5f)}, p + "Mul_1");
    }
    const std::string cube = node("Pow", {x, scalar(p + "three", 3.0f)}, p + "Pow");
    const std::string c = node("Mul", {cube, scalar(p + "c", 0.044715f)}, p + "Mul");
    const std::string inner = node("Add", {x, c}, p + "Add");
    const std::string arg = node("Mul", {inner, scalar(p + "k", 0.7978846f)}, p + "Mul_1");
    const std::string t = node("Tanh", {arg}, p + "Tanh");
    const std::string one = node("Add", {t, scalar(p + "one", 1.0f)}, p + "Add_1");
    const std::string half = node("Mul", {x, scalar(p + "half", 0.5f)}, p + "Mul_2");
    return node("Mul", {half, one}, p + "Mul_3");
  }

  // Pre-norm: h = x + Attn(LN1(x)), then y = h + FFN(LN2(h)). Post-norm: n1 = LN1(Attn(x) + x),
  // then y = LN2(n1 + FFN(n1)). The two forms also order the residual Add operands differently.
  // The order of the calls fixes the order of draws from rng_.
  std::string layer(const std::string& x, const std::string& p) {
    emulator::EncoderParameters e;
    const std::size_t h = b_.hidden;
    const std::size_t f = b_.feed_forward;
    const auto ffn = [&](const std::string& in) {
      std::vector<float> uw, ub, dw, db;
      const std::string up = linear(in, p + "up/", h, f, uw, ub);
      const std::string act = gelu(up, p + "gelu/");
      const std::string down = linear(act, p + "down/", f, h, dw, db);
      e.up_weights = emulator::HostMatrix{h, f, uw};
      e.up_bias = emulator::HostMatrix{1, f, ub};
      e.down_weights = emulator::HostMatrix{f, h, dw};
      e.down_bias = emulator::HostMatrix{1, h, db};
      return down;
    };
    std::string y;
    if (!b_.post_norm) {
      const std::string n1 = norm(x, p + "norm1/", e.norm1);
      const std::string hres = node("Add", {x, attention(n1, p + "attention/", e)}, p + "Add");
      const std::string n2 = norm(hres, p + "norm2/", e.norm2);
      y = node("Add", {hres, ffn(n2)}, p + "Add_1");
    } else {
      const std::string r1 = node("Add", {attention(x, p + "attention/", e), x}, p + "Add");
      const std::string n1 = norm(r1, p + "norm1/", e.norm1);
      const std::string r2 = node("Add", {n1, ffn(n1)}, p + "Add_1");
      y = norm(r2, p + "norm2/", e.norm2);
    }
    // Pushed after the layer's nodes are made, so parameters[l] belongs to layer l.
    parameters.push_back(std::move(e));
    return y;
  }
};

}  // namespace vorn::testing
