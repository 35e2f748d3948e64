/*
 * Public entry points of the ONNX importer. import_onnx first decodes the bytes into plain records
 * with read_model, then hands them to recognise, so a File error stops the import before any
 * recognition runs. import_onnx_file only loads the whole file into memory and then takes the same
 * path. The render_debug overloads and OnnxError::display turn errors and results into text.
 */
#include "vorn/importer/onnx.hpp"

#include <fstream>
#include <iterator>

#include "importer/reading.hpp"
#include "importer/recognition.hpp"
#include "vorn/support/overloaded.hpp"

namespace vorn {

std::string OnnxError::display() const {
  // The prefix follows the alternative held: File errors read as unreadable models, Model errors
  // as unsupported ones.
  return std::visit(Overloaded{
                        [](const File& e) { return "cannot read ONNX model: " + e.message; },
                        [](const Model& e) { return "unsupported ONNX model: " + e.message; },
                    },
                    value);
}

void render_debug(std::string& out, const OnnxError& error) {
  std::visit(Overloaded{
                 [&](const OnnxError::File& e) { render_debug_tuple(out, "File", e.message); },
                 [&](const OnnxError::Model& e) {
                   // A Model error also carries the node label and operator that recognition
                   // filled in; graph-wide refusals leave both empty.
                   DebugRecord(out, "Model")
                       .field("message", e.message)
                       .field("node", e.node)
                       .field("op", e.op);
                 },
             },
             error.value);
}

void render_debug(std::string& out, const OnnxRecognised& r) {
  DebugRecord(out, "OnnxRecognised")
      .field("input_name", r.input_name)
      .field("input_shape", r.input_shape)
      .field("output_name", r.output_name)
      .field("opset", r.opset)
      .field("gemm_linears", r.gemm_linears)
      .field("decomposed_norms", r.decomposed_norms)
      .field("gelu_operator", r.gelu_operator)
      .field("masked", r.masked)
      .field("biases", r.biases);
}

void render_debug(std::string& out, const OnnxEncoder& e) {
  DebugRecord(out, "OnnxEncoder")
      .field("config", e.config)
      .field("layers", e.layers)
      .field("parameters", e.parameters)
      .field("recognised", e.recognised);
}

void render_debug(std::string& out, const OnnxImportOptions& o) {
  DebugRecord(out, "OnnxImportOptions")
      .field("tile_count", o.tile_count)
      .field("weight_type", o.weight_type);
}

OnnxResult<OnnxEncoder> import_onnx(std::span<const std::uint8_t> bytes,
                                    const OnnxImportOptions& options) {
  // A decoding failure returns here as a File error, and recognise is not called.
  VORN_ASSIGN_OR_RETURN(const onnx_detail::Model model, onnx_detail::read_model(bytes));
  return onnx_detail::recognise(model, options);
}

OnnxResult<OnnxEncoder> import_onnx_file(const std::string& path,
                                         const OnnxImportOptions& options) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(OnnxError{OnnxError::File{"cannot open '" + path + "'"}});
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  // Only an unrecoverable stream error is reported here; an empty file reaches read_model as zero
  // bytes and is judged there.
  if (in.bad())
    return std::unexpected(OnnxError{OnnxError::File{"cannot read '" + path + "'"}});
  return import_onnx(bytes, options);
}

}  // namespace vorn
