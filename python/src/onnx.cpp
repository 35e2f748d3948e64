// ONNX models imported as encoder stacks, with numpy parameters.
#include <vorn/importer/onnx.hpp>

#include "bindings.hpp"

namespace vorn::python {

namespace {

// Turns one layer's parameters into a dict with ten entries: four weight matrices, four biases and
// two norm matrices, each converted by numpy_matrix. These keys are the only link between the C++
// field names and what Python code looks up, so renaming one here changes the Python interface.
py::dict parameters_dict(const emulator::EncoderParameters& p) {
  py::dict out;
  out["qkv_weights"] = numpy_matrix(p.qkv_weights);
  out["projection_weights"] = numpy_matrix(p.projection_weights);
  out["up_weights"] = numpy_matrix(p.up_weights);
  out["down_weights"] = numpy_matrix(p.down_weights);
  out["qkv_bias"] = numpy_matrix(p.qkv_bias);
  out["projection_bias"] = numpy_matrix(p.projection_bias);
  out["up_bias"] = numpy_matrix(p.up_bias);
  out["down_bias"] = numpy_matrix(p.down_bias);
  out["norm1"] = numpy_matrix(p.norm1);
  out["norm2"] = numpy_matrix(p.norm2);
  return out;
}

}  // namespace

void bind_onnx(py::module_& m) {
  py::class_<OnnxRecognised> recognised(m, "OnnxRecognised",
                                        "What the importer recognised besides the configuration.");
  recognised.def_readonly("input_name", &OnnxRecognised::input_name)
      .def_readonly("input_shape", &OnnxRecognised::input_shape)
      .def_readonly("output_name", &OnnxRecognised::output_name)
      .def_readonly("opset", &OnnxRecognised::opset)
      .def_readonly("gemm_linears", &OnnxRecognised::gemm_linears)
      .def_readonly("decomposed_norms", &OnnxRecognised::decomposed_norms)
      .def_readonly("gelu_operator", &OnnxRecognised::gelu_operator)
      .def_readonly("masked", &OnnxRecognised::masked)
      .def_readonly("biases", &OnnxRecognised::biases);
  record_methods(recognised);

  py::class_<OnnxEncoder> encoder(m, "OnnxEncoder",
                                  "An encoder stack imported from an ONNX model.");
  encoder.def_readonly("config", &OnnxEncoder::config)
      .def_readonly("layers", &OnnxEncoder::layers)
      .def_property_readonly(
          "parameters",
          [](const OnnxEncoder& e) {
            // A new list, and a new dict for each layer, is built on every read of this property,
            // so a caller that reads it more than once should keep the result in a variable.
            py::list out;
            for (const auto& p : e.parameters)
              out.append(parameters_dict(p));
            return out;
          },
          "One dict of float32 arrays per layer, as emulate_encoder takes them.")
      .def_readonly("recognised", &OnnxEncoder::recognised);
  record_methods(encoder);

  m.def(
      "import_onnx",
      [](const py::object& model, std::uint16_t tiles, const GemmDataType& weight_type) {
        // Braced in the order of OnnxImportOptions' members: tiles first, then weight_type.
        const OnnxImportOptions options{tiles, weight_type};
        // Only a bytes object takes the in-memory path. A bytearray or memoryview is not bytes
        // here, so it falls through to the file branch below.
        if (py::isinstance<py::bytes>(model)) {
          // The std::string holds its own copy of the bytes and outlives the import call, so the
          // span built over it stays valid for the whole call.
          const std::string bytes = model.cast<std::string>();
          return unwrap(import_onnx(
              std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
              options));
        }
        // Any other object, such as a str or a pathlib.Path, becomes a file name through Python's
        // str().
        return unwrap(import_onnx_file(py::str(model).cast<std::string>(), options));
      },
      py::arg("model"), py::kw_only(), py::arg("tiles") = 1472,
      py::arg("weight_type") = GemmDataType::f16(),
      "The encoder stack an ONNX model computes: `model` is a path or the serialized bytes. "
      "Plan it with plan_encoder_stack(result.config, result.layers) and run it with "
      "emulate_encoder(plan, result.parameters, x). Raises vorn.Error (origin \"onnx\") for a "
      "file that is not a model or a model outside what the importer recognises.");
}

}  // namespace vorn::python
