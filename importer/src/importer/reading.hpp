// Internal to the importer: a serialized ONNX model decoded into plain
// records, so recognition never touches protobuf.
//
// Every initializer and every tensor attribute is decoded once to doubles
// (FP32, FP16 and FP64 exactly; int64 and int32 shapes and axes exactly up to
// 2^53), after checking that its data holds exactly the values its dims
// name. Errors are File errors: "the bytes are not an ONNX model", "the model
// has no graph", "initializer '{name}' …" (dims, data size, external data,
// element type), "graph input '{name}' …" for an input that declares no
// tensor type. Cost: linear in the model's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorn/importer/onnx.hpp"

namespace vorn::onnx_detail {

// A constant tensor: an initializer, a `Constant` node's value or a tensor
// attribute.
struct Constant {
  std::vector<std::int64_t> dims;  // empty for a scalar
  std::vector<double> values;      // row-major, one per element
  bool integral = false;           // int64 or int32 elements
};

// A node attribute, whichever of its fields the model set.
struct Attribute {
  std::optional<std::int64_t> i;
  std::optional<float> f;
  std::optional<std::string> s;
  std::vector<std::int64_t> ints;
  std::vector<float> floats;
  std::optional<Constant> tensor;
};

struct Node {
  std::size_t index = 0;            // position in the graph
  std::string name;                 // as given; may be empty
  std::string op;                   // op_type
  std::string domain;               // "" for the standard operators
  std::vector<std::string> inputs;  // "" for an absent optional input
  std::vector<std::string> outputs;
  std::map<std::string, Attribute> attributes;
};

// A graph input or output.
struct Port {
  std::string name;
  std::int32_t element_type = 0;                  // TensorProto.DataType, 0 when undeclared
  std::optional<std::vector<std::int64_t>> dims;  // -1 for a dimension without a fixed size
};

struct Model {
  std::int64_t opset = 0;  // of the default domain; 0 when the model names none
  std::map<std::string, Constant> initializers;
  std::vector<Port> inputs;  // graph inputs that are not initializers
  std::vector<Port> outputs;
  std::vector<Node> nodes;  // in the graph's order
};

[[nodiscard]] OnnxResult<Model> read_model(std::span<const std::uint8_t> bytes);

// The FP32 value of FP16 bits.
float f16_to_float(std::uint16_t bits);

}  // namespace vorn::onnx_detail
