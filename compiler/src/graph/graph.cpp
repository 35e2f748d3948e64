/*
 * Builds a tensor dataflow graph, checks operand shapes as each op is added, and renders debug
 * records of its parts. `Graph` keeps tensors and ops in vectors whose positions are their ids.
 * Each builder (`add`, `matmul`, `gelu`, `layer_norm`, `softmax`, `transpose`) looks up its
 * operands, derives the output shape and calls `op`. `op` appends an Intermediate tensor whose
 * producer is the new op, then the op itself. `mark_output` and `validate` come after building:
 * one records results, the other rechecks the id and producer links.
 */
#include "vorn/graph/graph.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorn/common/kernels.hpp"
#include "vorn/support/overloaded.hpp"

namespace vorn {

// The parameter is unnamed, so every value renders as "F32"; `Graph::tensor` only ever creates F32
// tensors.
void render_debug(std::string& out, DType) {
  out += "F32";
}

void render_debug(std::string& out, TensorKind kind) {
  switch (kind) {
    case TensorKind::Input:
      out += "Input";
      return;
    case TensorKind::Weight:
      out += "Weight";
      return;
    case TensorKind::Intermediate:
      out += "Intermediate";
      return;
    case TensorKind::Output:
      out += "Output";
      return;
  }
}

// Multiplies the dimensions; an empty shape gives 1 and [2, 3, 4] gives 24. On overflow the count
// saturates to SIZE_MAX instead of wrapping to a small number.
std::size_t Tensor::elements() const {
  std::size_t product = 1;
  for (std::size_t d : shape) {
    if (__builtin_mul_overflow(product, d, &product))
      return SIZE_MAX;
  }
  return product;
}

// If the element count times the element size overflows, the result also saturates to SIZE_MAX, so
// oversized tensors never report a small byte count.
std::size_t Tensor::bytes() const {
  std::size_t out = 0;
  if (__builtin_mul_overflow(elements(), dtype_size(dtype), &out))
    return SIZE_MAX;
  return out;
}

void render_debug(std::string& out, const Tensor& t) {
  DebugRecord(out, "Tensor")
      .field("id", t.id)
      .field("name", t.name)
      .field("dtype", t.dtype)
      .field("shape", t.shape)
      .field("kind", t.kind)
      .field("producer", t.producer);
}

void render_debug(std::string& out, const OpKind& kind) {
  std::visit(
      Overloaded{
          [&](const OpKind::MatMul&) { out += "MatMul"; },
          [&](const OpKind::Add&) { out += "Add"; },
          [&](const OpKind::Mul&) { out += "Mul"; },
          [&](const OpKind::Reshape& k) { DebugRecord(out, "Reshape").field("shape", k.shape); },
          [&](const OpKind::Transpose& k) {
            DebugRecord(out, "Transpose").field("permutation", k.permutation);
          },
          [&](const OpKind::LayerNorm& k) {
            DebugRecord(out, "LayerNorm").field("epsilon", k.epsilon);
          },
          [&](const OpKind::Softmax& k) { DebugRecord(out, "Softmax").field("axis", k.axis); },
          [&](const OpKind::Gelu&) { out += "Gelu"; },
      },
      kind.value);
}

namespace {

// `kernel_name` and `operation_name` both go through this one mapping, so they always agree.
// `std::visit` needs a lambda for every alternative, so a new OpKind fails to compile here until
// it is mapped.
kernels::GraphOperation graph_operation(const OpKind& kind) {
  using kernels::GraphOperation;
  return std::visit(Overloaded{
                        [](const OpKind::MatMul&) { return GraphOperation::MatMul; },
                        [](const OpKind::Add&) { return GraphOperation::Add; },
                        [](const OpKind::Mul&) { return GraphOperation::Mul; },
                        [](const OpKind::Reshape&) { return GraphOperation::Reshape; },
                        [](const OpKind::Transpose&) { return GraphOperation::Transpose; },
                        [](const OpKind::LayerNorm&) { return GraphOperation::LayerNorm; },
                        [](const OpKind::Softmax&) { return GraphOperation::Softmax; },
                        [](const OpKind::Gelu&) { return GraphOperation::Gelu; },
                    },
                    kind.value);
}

}  // namespace

kernels::KernelName kernel_name(const OpKind& kind) {
  return kernels::GraphKernel{graph_operation(kind)};
}

std::string_view operation_name(const OpKind& kind) {
  return kernels::graph_operation_name(graph_operation(kind));
}

void render_debug(std::string& out, const Op& op) {
  DebugRecord(out, "Op")
      .field("id", op.id)
      .field("name", op.name)
      .field("kind", op.kind)
      .field("inputs", op.inputs)
      .field("output", op.output);
}

void render_debug(std::string& out, const Graph& g) {
  DebugRecord(out, "Graph")
      .field("tensors", g.tensors)
      .field("ops", g.ops)
      .field("outputs", g.outputs);
}

// The new id is the vector's size before the push, so `tensors[id.value]` is this tensor;
// `find_tensor`, `op` and `validate` all index by that rule.
TensorId Graph::tensor(std::string name, std::vector<std::size_t> shape, TensorKind kind,
                       std::optional<OpId> producer) {
  TensorId id{tensors.size()};
  tensors.push_back(Tensor{id, std::move(name), DType::F32, std::move(shape), kind, producer});
  return id;
}

TensorId Graph::input(std::string name, std::vector<std::size_t> shape) {
  return tensor(std::move(name), std::move(shape), TensorKind::Input, std::nullopt);
}

TensorId Graph::weight(std::string name, std::vector<std::size_t> shape) {
  return tensor(std::move(name), std::move(shape), TensorKind::Weight, std::nullopt);
}

Result<TensorId> Graph::op(std::string name, OpKind kind, std::vector<TensorId> inputs,
                           std::vector<std::size_t> shape) {
  // Every input is checked before anything is appended, so a failed call leaves the graph
  // unchanged.
  for (TensorId in : inputs) {
    if (in.value >= tensors.size())
      return graph_error(fmt::format("{}: unknown input", name));
  }
  OpId op_id{ops.size()};
  // `name` is copied here because the Op below takes the moved string. The producer id is
  // `ops.size()` before the push, so it names the op appended on the next line.
  TensorId output = tensor(name, std::move(shape), TensorKind::Intermediate, op_id);
  ops.push_back(Op{op_id, std::move(name), std::move(kind), std::move(inputs), output});
  return output;
}

namespace {

// The operand's tensor, or nullptr when the id names none.
const Tensor* find_tensor(const Graph& g, TensorId id) {
  return id.value < g.tensors.size() ? &g.tensors[id.value] : nullptr;
}

// Same message as the input check in `op`, so every builder reports a bad operand alike.
std::unexpected<CompileError> unknown_input(const std::string& name) {
  return graph_error(fmt::format("{}: unknown input", name));
}

}  // namespace

Result<TensorId> Graph::binary(std::string name, OpKind kind, TensorId left, TensorId right) {
  const Tensor* l = find_tensor(*this, left);
  const Tensor* r = find_tensor(*this, right);
  if (l == nullptr || r == nullptr)
    return unknown_input(name);
  // Shapes must match exactly, with no broadcasting: [2, 3] with [2, 3] passes, [2, 3] with [3]
  // fails.
  if (l->shape != r->shape)
    return graph_error(fmt::format("{}: binary shapes differ", name));
  auto shape = l->shape;
  return op(std::move(name), std::move(kind), {left, right}, std::move(shape));
}

Result<TensorId> Graph::add(std::string name, TensorId left, TensorId right) {
  return binary(std::move(name), OpKind::Add{}, left, right);
}

Result<TensorId> Graph::matmul(std::string name, TensorId left, TensorId right) {
  const Tensor* l = find_tensor(*this, left);
  const Tensor* r = find_tensor(*this, right);
  if (l == nullptr || r == nullptr)
    return unknown_input(name);
  // Only rank-2 operands with matching inner dimensions pass: [2, 3] x [3, 4] gives [2, 4], while
  // [2, 3] x [4, 3] fails. The error prints both shapes.
  if (l->shape.size() != 2 || r->shape.size() != 2 || l->shape[1] != r->shape[0]) {
    return graph_error(fmt::format("{}: incompatible matmul [{}] x [{}]", name,
                                   fmt::join(l->shape, ", "), fmt::join(r->shape, ", ")));
  }
  std::vector<std::size_t> shape{l->shape[0], r->shape[1]};
  return op(std::move(name), OpKind::MatMul{}, {left, right}, std::move(shape));
}

Result<TensorId> Graph::gelu(std::string name, TensorId input) {
  const Tensor* in = find_tensor(*this, input);
  if (in == nullptr)
    return unknown_input(name);
  auto shape = in->shape;
  return op(std::move(name), OpKind::Gelu{}, {input}, std::move(shape));
}

Result<TensorId> Graph::layer_norm(std::string name, TensorId input, float epsilon) {
  const Tensor* in = find_tensor(*this, input);
  if (in == nullptr)
    return unknown_input(name);
  auto shape = in->shape;
  return op(std::move(name), OpKind::LayerNorm{epsilon}, {input}, std::move(shape));
}

Result<TensorId> Graph::softmax(std::string name, TensorId input, std::size_t axis) {
  const Tensor* in = find_tensor(*this, input);
  if (in == nullptr)
    return unknown_input(name);
  // The axis must index an existing dimension; for a [4, 8] input only 0 and 1 are accepted.
  if (axis >= in->shape.size()) {
    return graph_error(fmt::format("{}: softmax axis out of range", name));
  }
  auto shape = in->shape;
  return op(std::move(name), OpKind::Softmax{axis}, {input}, std::move(shape));
}

Result<TensorId> Graph::transpose(std::string name, TensorId input,
                                  std::vector<std::size_t> permutation) {
  const Tensor* in = find_tensor(*this, input);
  if (in == nullptr)
    return unknown_input(name);
  const std::size_t rank = in->shape.size();
  // A permutation is valid when its length equals the rank and it names each axis once. For rank
  // 3, {2, 0, 1} passes, while {0, 0, 1} fails at the repeated 0 and {0, 1, 3} fails on the
  // out-of-range 3.
  bool valid = permutation.size() == rank;
  if (valid) {
    std::vector<bool> seen(rank, false);
    for (std::size_t axis : permutation) {
      if (axis >= rank || seen[axis]) {
        valid = false;
        break;
      }
      seen[axis] = true;
    }
  }
  if (!valid)
    return graph_error(fmt::format("{}: invalid transpose permutation", name));
  std::vector<std::size_t> shape;
  shape.reserve(rank);
  // Output dimension i is input dimension permutation[i]: [2, 3, 4] under {2, 0, 1} becomes [4, 2,
  // 3].
  for (std::size_t axis : permutation)
    shape.push_back(in->shape[axis]);
  return op(std::move(name), OpKind::Transpose{std::move(permutation)}, {input}, std::move(shape));
}

// Any tensor, an input or weight included, has its kind overwritten. Marking the same id twice
// appends it to `outputs` twice.
Result<void> Graph::mark_output(TensorId id) {
  if (id.value >= tensors.size()) {
    return graph_error(fmt::format("unknown output tensor {}", id.value));
  }
  tensors[id.value].kind = TensorKind::Output;
  outputs.push_back(id);
  return {};
}

Result<void> Graph::validate() const {
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const Tensor& t = tensors[i];
    bool zero_dim = false;
    for (std::size_t d : t.shape)
      zero_dim = zero_dim || d == 0;
    // `tensor` accepts empty shapes and zero dimensions, so they are rejected only here. An id
    // that differs from the tensor's position also fails.
    if (t.id.value != i || t.shape.empty() || zero_dim) {
      return graph_error(fmt::format("invalid tensor {}", t.name));
    }
  }
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op& o = ops[i];
    bool bad = o.id.value != i || o.output.value >= tensors.size();
    for (TensorId in : o.inputs)
      bad = bad || in.value >= tensors.size();
    // The producer is read only after the output id is known to be in range, so the indexing below
    // stays inside `tensors`.
    if (!bad) {
      const auto& producer = tensors[o.output.value].producer;
      // The output tensor must name this very op as its producer, which keeps the link that `op`
      // builds in both directions.
      bad = !producer || producer->value != i;
    }
    if (bad)
      return graph_error(fmt::format("invalid op {}", o.name));
  }
  // A graph with no marked outputs fails even when its tensors and ops are all consistent.
  if (outputs.empty())
    return graph_error("graph has no outputs");
  return {};
}

std::uint8_t worker_count(const Tensor& tensor) {
  // Tensors of at least 96 elements get 6 workers, smaller ones 1. [8, 12] is 96 elements and gets
  // 6, [5, 19] is 95 and gets 1, and a saturated count of SIZE_MAX also gets 6.
  return tensor.elements() >= 96 ? 6 : 1;
}

}  // namespace vorn
