/*
 * Decodes a serialized ONNX ModelProto into the plain Model records that recognition reads.
 * read_model parses with protobuf, takes the opset of the default domain, decodes every
 * initializer with decode_tensor, turns non-initializer graph inputs and all outputs into Ports
 * with decode_port, and copies each node with its attributes through decode_attribute. The first
 * failure returns a File error, so a Model comes back only when every part decoded. f16_to_float
 * widens FP16 bit patterns for decode_tensor.
 */
#include "importer/reading.hpp"

#include <onnx/onnx_pb.h>

#include <bit>
#include <climits>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace vorn::onnx_detail {
namespace {

// Far beyond any encoder the machine holds, and small enough that counts and
// byte sizes never overflow.
constexpr std::uint64_t ELEMENT_LIMIT = std::uint64_t{1} << 31;

std::unexpected<OnnxError> file_error(std::string message) {
  return std::unexpected(OnnxError{OnnxError::File{std::move(message)}});
}

// Little-endian element `i` of raw data of `Bytes`-byte elements.
template <class T>
T raw_element(const std::string& raw, std::size_t i) {
  T value;
  // The byte offset is i × sizeof(T); decode_tensor has already checked that the raw string holds
  // count × sizeof(T) bytes, so each i below count stays inside it. memcpy avoids a misaligned
  // direct read.
  std::memcpy(&value, raw.data() + i * sizeof(T), sizeof(T));
  return value;
}

[[nodiscard]] OnnxResult<Constant> decode_tensor(const ::onnx::TensorProto& tensor,
                                                 const std::string& what) {
  // Data outside the model is refused whether it is flagged by the location field or by any
  // external_data entry.
  if (tensor.data_location() == ::onnx::TensorProto::EXTERNAL || tensor.external_data_size() > 0)
    return file_error(
        fmt::format("{} keeps its data in an external file, which is not supported", what));
  Constant out;
  // count is the product of the dims; a tensor with no dims is a scalar and keeps count 1.
  // Example: dims [768, 3072] give 2,359,296 elements.
  std::uint64_t count = 1;
  for (const std::int64_t d : tensor.dims()) {
    if (d < 0)
      return file_error(fmt::format("{} has a negative dimension {}", what, d));
    // Dividing before multiplying keeps count × d at or below 2^31, so count × 8 bytes cannot
    // overflow later. A zero dimension skips the test and leaves count at 0 for the rest. Example:
    // count 2^30 and d 3 exceed 2^31 / 3 and are refused.
    if (d != 0 && count > ELEMENT_LIMIT / static_cast<std::uint64_t>(d))
      return file_error(fmt::format("{} has more than 2^31 elements", what));
    count *= static_cast<std::uint64_t>(d);
    out.dims.push_back(d);
  }
  const bool raw = tensor.has_raw_data();
  const std::string& bytes = tensor.raw_data();
  // Raw data is measured in bytes (count × element size), the typed fields in values (count).
  // Example: a FLOAT tensor of dims [2, 3] needs 24 raw bytes or 6 float_data entries.
  const auto sized = [&](std::size_t element, std::size_t given) -> OnnxResult<void> {
    const std::uint64_t have = raw ? bytes.size() : given;
    const std::uint64_t want = raw ? count * element : count;
    if (have != want) {
      return file_error(fmt::format("{} holds {} {}, its dims [{}] need {}", what, have,
                                    raw ? "bytes" : "values", fmt::join(out.dims, ", "), want));
    }
    return {};
  };
  // values is sized before the type switch so each branch fills it by index.
  out.values.resize(count);
  switch (tensor.data_type()) {
    case ::onnx::TensorProto::FLOAT: {
      VORN_TRY(sized(4, static_cast<std::size_t>(tensor.float_data_size())));
      for (std::size_t i = 0; i < count; ++i)
        out.values[i] = raw ? raw_element<float>(bytes, i) : tensor.float_data(static_cast<int>(i));
      break;
    }
    case ::onnx::TensorProto::FLOAT16: {
      // FP16 without raw data comes one element per int32_data entry; the cast keeps its low 16
      // bits as the half's bit pattern.
      VORN_TRY(sized(2, static_cast<std::size_t>(tensor.int32_data_size())));
      for (std::size_t i = 0; i < count; ++i) {
        const auto bits = raw ? raw_element<std::uint16_t>(bytes, i)
                              : static_cast<std::uint16_t>(tensor.int32_data(static_cast<int>(i)));
        out.values[i] = f16_to_float(bits);
      }
      break;
    }
    case ::onnx::TensorProto::DOUBLE: {
      VORN_TRY(sized(8, static_cast<std::size_t>(tensor.double_data_size())));
      for (std::size_t i = 0; i < count; ++i)
        out.values[i] =
            raw ? raw_element<double>(bytes, i) : tensor.double_data(static_cast<int>(i));
      break;
    }
    case ::onnx::TensorProto::INT64: {
      VORN_TRY(sized(8, static_cast<std::size_t>(tensor.int64_data_size())));
      // integral marks int64 and int32 constants, which recognition requires for shapes and axes;
      // their conversion to double is exact up to 2^53.
      out.integral = true;
      for (std::size_t i = 0; i < count; ++i) {
        out.values[i] = static_cast<double>(raw ? raw_element<std::int64_t>(bytes, i)
                                                : tensor.int64_data(static_cast<int>(i)));
      }
      break;
    }
    case ::onnx::TensorProto::INT32: {
      VORN_TRY(sized(4, static_cast<std::size_t>(tensor.int32_data_size())));
      out.integral = true;
      for (std::size_t i = 0; i < count; ++i) {
        out.values[i] = static_cast<double>(raw ? raw_element<std::int32_t>(bytes, i)
                                                : tensor.int32_data(static_cast<int>(i)));
      }
      break;
    }
    default:
      return file_error(
          fmt::format("{} has element type {}; only float, float16, double, "
                      "int64 and int32 are supported",
                      what, tensor.data_type()));
  }
  return out;
}

[[nodiscard]] OnnxResult<Port> decode_port(const ::onnx::ValueInfoProto& info,
                                           std::string_view kind) {
  // element_type starts at 0 and dims stays empty when the type declares no shape, so recognition
  // can tell "no shape" from "rank 0".
  Port port{info.name(), 0, std::nullopt};
  if (!info.has_type() || !info.type().has_tensor_type())
    return file_error(fmt::format("graph {} '{}' declares no tensor type", kind, info.name()));
  const auto& type = info.type().tensor_type();
  port.element_type = type.elem_type();
  if (type.has_shape()) {
    std::vector<std::int64_t> dims;
    for (const auto& d : type.shape().dim())
      dims.push_back(d.has_dim_value() ? d.dim_value() : -1);
    port.dims = std::move(dims);
  }
  return port;
}

[[nodiscard]] OnnxResult<Attribute> decode_attribute(const ::onnx::AttributeProto& a,
                                                     const std::string& where) {
  Attribute out;
  // Only the field that matches the attribute's declared type is set; the rest stay empty, so
  // readers test the one they need.
  switch (a.type()) {
    case ::onnx::AttributeProto::FLOAT:
      out.f = a.f();
      break;
    case ::onnx::AttributeProto::INT:
      out.i = a.i();
      break;
    case ::onnx::AttributeProto::STRING:
      out.s = a.s();
      break;
    case ::onnx::AttributeProto::TENSOR: {
      VORN_ASSIGN_OR_RETURN(
          out.tensor, decode_tensor(a.t(), fmt::format("attribute '{}' of {}", a.name(), where)));
      break;
    }
    case ::onnx::AttributeProto::FLOATS:
      out.floats.assign(a.floats().begin(), a.floats().end());
      break;
    case ::onnx::AttributeProto::INTS:
      out.ints.assign(a.ints().begin(), a.ints().end());
      break;
    default:
      // Graphs, sparse tensors and strings lists: no recognised operator
      // reads them; the node is refused when its operator is.
      break;
  }
  return out;
}

}  // namespace

float f16_to_float(std::uint16_t bits) {
  // FP16 layout: 1 sign bit, 5 exponent bits, 10 mantissa bits; the sign moves to bit 31 of the
  // float.
  const std::uint32_t sign = std::uint32_t{bits & 0x8000u} << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1fu;
  const std::uint32_t mantissa = bits & 0x3ffu;
  // Exponent 31 is infinity when the mantissa is 0, else NaN; shifting the mantissa into the
  // float's top mantissa bits keeps NaN payload bits.
  if (exponent == 0x1f)
    return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
  if (exponent == 0) {
    // Subnormal: mantissa × 2^-24, exact in float.
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
    // A zero mantissa yields 0 with the half's sign, since negating 0.0f gives -0.0f. Example:
    // mantissa 1 gives 2^-24.
    return sign != 0 ? -magnitude : magnitude;
  }
  // Normal numbers rebias the exponent from 15 to 127 by adding 112. Example: 0x3c00 has exponent
  // 15, which becomes 127 with a zero mantissa, giving 1.0f.
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

OnnxResult<Model> read_model(std::span<const std::uint8_t> bytes) {
  // ParseFromArray takes an int size, so anything above INT_MAX is refused before the cast.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX))
    return file_error("the model is larger than 2 GiB");
  ::onnx::ModelProto proto;
  if (!proto.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return file_error("the bytes are not an ONNX model (truncated or corrupt)");
  if (!proto.has_graph())
    return file_error("the model has no graph");
  Model model;
  // Both "" and "ai.onnx" name the default domain; when it is listed more than once, the last
  // version wins. Other domains are not recorded here, and nodes using them are refused during
  // recognition.
  for (const auto& opset : proto.opset_import()) {
    if (opset.domain().empty() || opset.domain() == "ai.onnx")
      model.opset = opset.version();
  }
  if (model.opset == 0)
    return file_error("the model imports no opset of the standard operators");
  const auto& graph = proto.graph();
  for (const auto& tensor : graph.initializer()) {
    VORN_ASSIGN_OR_RETURN(Constant c,
                          decode_tensor(tensor, fmt::format("initializer '{}'", tensor.name())));
    // A repeated initializer name keeps the last tensor.
    model.initializers.insert_or_assign(tensor.name(), std::move(c));
  }
  for (const auto& info : graph.input()) {
    // An input that an initializer of the same name supplies is kept as a constant, not a Port, so
    // Model::inputs lists only what a caller feeds.
    if (model.initializers.contains(info.name()))
      continue;
    VORN_ASSIGN_OR_RETURN(Port port, decode_port(info, "input"));
    model.inputs.push_back(std::move(port));
  }
  for (const auto& info : graph.output()) {
    VORN_ASSIGN_OR_RETURN(Port port, decode_port(info, "output"));
    model.outputs.push_back(std::move(port));
  }
  model.nodes.reserve(static_cast<std::size_t>(graph.node_size()));
  for (const auto& n : graph.node()) {
    Node node;
    // index is the node's position, used to label messages for unnamed nodes.
    node.index = model.nodes.size();
    node.name = n.name();
    node.op = n.op_type();
    // "ai.onnx" is folded to "" so that recognition's test for the standard operators has one
    // form.
    node.domain = n.domain() == "ai.onnx" ? "" : n.domain();
    node.inputs.assign(n.input().begin(), n.input().end());
    node.outputs.assign(n.output().begin(), n.output().end());
    const std::string where = node.name.empty() ? fmt::format("node #{}", node.index)
                                                : fmt::format("node '{}'", node.name);
    for (const auto& a : n.attribute()) {
      VORN_ASSIGN_OR_RETURN(Attribute attribute, decode_attribute(a, where));
      // A repeated attribute name keeps the last value.
      node.attributes.insert_or_assign(a.name(), std::move(attribute));
    }
    model.nodes.push_back(std::move(node));
  }
  return model;
}

}  // namespace vorn::onnx_detail
