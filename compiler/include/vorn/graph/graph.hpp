// The graph IR: an append-only dataflow graph of single-precision tensors.
//
// Identifiers are dense indices in creation order, so the same builder calls
// always give the same graph. The shape-deriving builders check their operands
// before anything is appended: a failed call leaves the graph unchanged and
// returns a `Graph` error naming the operation. Unknown tensor ids are reported
// as "{name}: unknown input" (or "unknown output tensor {id}" for
// `mark_output`), never read out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorn/common/error.hpp"
#include "vorn/common/ids.hpp"
#include "vorn/common/kernels.hpp"

namespace vorn {

enum class DType : std::uint8_t { F32 };

// Bytes of one element: 4.
constexpr std::size_t dtype_size(DType) {
  return 4;
}

enum class TensorKind : std::uint8_t { Input, Weight, Intermediate, Output };

void render_debug(std::string& out, DType dtype);
void render_debug(std::string& out, TensorKind kind);

struct Tensor {
  TensorId id;                     // position in Graph::tensors
  std::string name;                // free text, need not be unique
  DType dtype = DType::F32;        // always F32
  std::vector<std::size_t> shape;  // outermost first; rank 2 is [rows, columns]
  TensorKind kind = TensorKind::Input;
  std::optional<OpId> producer;  // absent for inputs and weights

  // Product of the dimensions (1 for an empty shape), saturating at SIZE_MAX.
  std::size_t elements() const;
  // Bytes of the whole tensor, saturating at SIZE_MAX.
  std::size_t bytes() const;

  bool operator==(const Tensor&) const = default;
};

void render_debug(std::string& out, const Tensor& tensor);

// The kind of an operation; a tagged union whose variants carry their
// parameters.
struct OpKind {
  struct MatMul {
    bool operator==(const MatMul&) const = default;
  };
  struct Add {
    bool operator==(const Add&) const = default;
  };
  struct Mul {
    bool operator==(const Mul&) const = default;
  };
  struct Reshape {
    std::vector<std::size_t> shape;  // the new shape
    bool operator==(const Reshape&) const = default;
  };
  struct Transpose {
    std::vector<std::size_t> permutation;  // result axis i is input axis permutation[i]
    bool operator==(const Transpose&) const = default;
  };
  struct LayerNorm {
    float epsilon = 0.0f;  // added to the variance
    bool operator==(const LayerNorm&) const = default;
  };
  struct Softmax {
    std::size_t axis = 0;  // axis normalised over
    bool operator==(const Softmax&) const = default;
  };
  struct Gelu {
    bool operator==(const Gelu&) const = default;
  };

  std::variant<MatMul, Add, Mul, Reshape, Transpose, LayerNorm, Softmax, Gelu> value;

  // NOLINTBEGIN(google-explicit-constructor): each variant is a kind.
  OpKind(MatMul v) : value(v) {}
  OpKind(Add v) : value(v) {}
  OpKind(Mul v) : value(v) {}
  OpKind(Reshape v) : value(std::move(v)) {}
  OpKind(Transpose v) : value(std::move(v)) {}
  OpKind(LayerNorm v) : value(v) {}
  OpKind(Softmax v) : value(v) {}
  OpKind(Gelu v) : value(v) {}
  // NOLINTEND(google-explicit-constructor)

  template <class V>
  const V* as() const {
    return std::get_if<V>(&value);
  }

  bool operator==(const OpKind&) const = default;
};

void render_debug(std::string& out, const OpKind& kind);

// The kernel a compiled operation of this kind runs on each of its tiles.
kernels::KernelName kernel_name(const OpKind& kind);
// The kernel operation name of a kind: "matmul", "add", "mul", "reshape",
// "transpose", "layer_norm", "softmax" or "gelu".
std::string_view operation_name(const OpKind& kind);

struct Op {
  OpId id;                       // position in Graph::ops
  std::string name;              // also the name of the output tensor
  OpKind kind;                   // what the operation computes
  std::vector<TensorId> inputs;  // operands, left operand first
  TensorId output;               // the tensor created for the result

  bool operator==(const Op&) const = default;
};

void render_debug(std::string& out, const Op& op);

struct Graph {
  std::vector<Tensor> tensors;    // indexed by TensorId
  std::vector<Op> ops;            // indexed by OpId
  std::vector<TensorId> outputs;  // in marking order, duplicates kept

  // Appends a tensor; the shape is not checked here (validate does).
  TensorId tensor(std::string name, std::vector<std::size_t> shape, TensorKind kind,
                  std::optional<OpId> producer);
  TensorId input(std::string name, std::vector<std::size_t> shape);
  TensorId weight(std::string name, std::vector<std::size_t> shape);

  // Generic builder: appends the output tensor (named after the operation,
  // kind Intermediate) and then the operation. Fails with "{name}: unknown
  // input" when an input names no tensor.
  [[nodiscard]] Result<TensorId> op(std::string name, OpKind kind, std::vector<TensorId> inputs,
                                    std::vector<std::size_t> shape);

  // Element-wise operation of two operands of equal shape.
  [[nodiscard]] Result<TensorId> binary(std::string name, OpKind kind, TensorId left,
                                        TensorId right);
  Result<TensorId> add(std::string name, TensorId left, TensorId right);
  [[nodiscard]] Result<TensorId> matmul(std::string name, TensorId left, TensorId right);
  Result<TensorId> gelu(std::string name, TensorId input);
  [[nodiscard]] Result<TensorId> layer_norm(std::string name, TensorId input, float epsilon);
  Result<TensorId> softmax(std::string name, TensorId input, std::size_t axis);
  [[nodiscard]] Result<TensorId> transpose(std::string name, TensorId input,
                                           std::vector<std::size_t> permutation);

  // Sets the tensor's kind to Output and lists it in `outputs` (no dedup).
  // Fails with "unknown output tensor {id}" for an id that names no tensor.
  [[nodiscard]] Result<void> mark_output(TensorId tensor);

  // Checks the graph's invariants and reports the first failure.
  [[nodiscard]] Result<void> validate() const;

  bool operator==(const Graph&) const = default;
};

void render_debug(std::string& out, const Graph& graph);

// Worker threads a kernel producing `tensor` is specialised for: 6 from 96
// elements on, else 1.
std::uint8_t worker_count(const Tensor& tensor);

}  // namespace vorn

template <>
struct std::hash<vorn::TensorId> {
  std::size_t operator()(vorn::TensorId id) const noexcept {
    return std::hash<std::size_t>{}(id.value);
  }
};

template <>
struct std::hash<vorn::OpId> {
  std::size_t operator()(vorn::OpId id) const noexcept {
    return std::hash<std::size_t>{}(id.value);
  }
};
