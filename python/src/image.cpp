// Program images: loaded from files or bytes, listed, run with numpy arrays,
// and built from a planned encoder stack.
#include <vorn/emulator/image.hpp>

#include "bindings.hpp"

namespace vorn::python {

namespace {

using emulator::ImageTensor;
using emulator::ImageTensorRole;
using emulator::ProgramImage;

// Renders an element encoding as text. F8 becomes "f8:" followed by its scale through
// std::to_string, F32 becomes "f32", and every other encoding becomes "f16".
std::string encoding_name(const emulator::ElementEncoding& encoding) {
  if (const auto* f8 = encoding.as<emulator::ElementEncoding::F8>())
    return "f8:" + std::to_string(f8->scale);
  return encoding.as<emulator::ElementEncoding::F32>() != nullptr ? "f32" : "f16";
}

// Copies a Python bytes object into a byte vector. The intermediate std::string takes the bytes
// together with their length, so zero bytes inside the data are kept.
std::vector<std::uint8_t> bytes_of(const py::bytes& bytes) {
  const std::string text = bytes;
  return {text.begin(), text.end()};
}

}  // namespace

void bind_image(py::module_& m) {
  py::class_<ImageTensor> tensor(m, "ImageTensor", "A named input or output of a program image.");
  tensor.def_readonly("name", &ImageTensor::name)
      .def_property_readonly(
          "role",
          [](const ImageTensor& t) {
            // Any role other than Input is reported as "output".
            return t.role == ImageTensorRole::Input ? "input" : "output";
          },
          "\"input\" or \"output\".")
      .def_property_readonly(
          "shape", [](const ImageTensor& t) { return py::make_tuple(t.rows(), t.columns()); },
          "(rows, columns) of the host matrix.")
      .def_property_readonly(
          "encoding", [](const ImageTensor& t) { return encoding_name(t.encoding); },
          "How the tiles store each element: \"f32\", \"f16\" or \"f8:SCALE\".")
      .def_property_readonly(
          "placement",
          [](const ImageTensor& t) {
            // Reports which alternative t.placements holds, and anything other than the row-shard
            // list reads as "blocks".
            return std::holds_alternative<std::vector<RowShardPlacement>>(t.placements)
                       ? "row shards"
                       : "blocks";
          },
          "\"row shards\" or \"blocks\".")
      .def_property_readonly(
          "values",
          [](const ImageTensor& t) -> py::object {
            // An empty optional becomes None rather than an empty array.
            if (!t.values)
              return py::none();
            return numpy_matrix(*t.values);
          },
          "The values the image holds for this input (a model's weights), or None.");
  record_methods(tensor);

  py::class_<ProgramImage> image_class(
      m, "ProgramImage",
      "Lowered tile programs with their board and named inputs and outputs, as vornc --image "
      "writes them.");
  image_class
      .def_property_readonly(
          "tiles", [](const ProgramImage& i) { return i.programs.size(); },
          "Tiles of the machine the programs run on.")
      .def_readonly("tensors", &ProgramImage::tensors, "The named inputs and outputs, in order.")
      .def_readonly("programs", &ProgramImage::programs, "One lowered program per tile.")
      .def(
          "to_bytes",
          [](const ProgramImage& i) {
            // Encoding can fail, and a failure raises vorn.Error before any bytes object is
            // created.
            const auto bytes = unwrap(emulator::encode_image(i));
            return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          },
          "The image file's bytes.")
      .def(
          "save",
          [](const ProgramImage& i, const py::object& path) {
            // The path goes through str(), so a pathlib.Path and a plain string both work. The
            // written size is returned from write_image_file.
            return unwrap(emulator::write_image_file(py::str(path).cast<std::string>(), i));
          },
          py::arg("path"), "Writes the image file; returns its size in bytes.");
  record_methods(image_class);

  m.def(
      "load_image",
      [](const py::object& source) {
        // Only a true bytes object is decoded in memory. Anything else, including a bytearray, is
        // turned into its str and read as a file path.
        if (py::isinstance<py::bytes>(source))
          return unwrap(emulator::decode_image(bytes_of(source.cast<py::bytes>())));
        return unwrap(emulator::read_image_file(py::str(source).cast<std::string>()));
      },
      py::arg("image"),
      "The program image in a file (a path) or in bytes. Raises vorn.Error (origin \"image\": "
      "Format, Truncated, Checksum, Content or File) for anything that is not a whole, "
      "undamaged image.");

  m.def(
      "run_image",
      [](const ProgramImage& image, const std::optional<py::dict>& inputs,
         std::optional<std::uint64_t> seed, std::size_t threads) {
        std::vector<emulator::NamedMatrix> given;
        if (inputs) {
          for (const auto& [name, array] : *inputs) {
            // Every key is turned into its str, and every value is cast to a float array. A value
            // that cannot be converted raises during the cast, before the run.
            const std::string n = py::str(name).cast<std::string>();
            FloatArray values = array.cast<FloatArray>();
            // An activation as ONNX models take it, [1, rows, columns].
            if (values.ndim() == 3 && values.shape(0) == 1)
              values = values.reshape({values.shape(1), values.shape(2)}).cast<FloatArray>();
            given.push_back({n, host_matrix(values, n.c_str())});
          }
        }
        // Without a seed, inputs that were not given are left to run_image. With a seed, they are
        // filled with random values before the run.
        if (seed)
          given = emulator::fill_missing_inputs(image, std::move(given), *seed);
        // The GIL is released only for the run itself, which touches C++ values alone. The guard
        // ends when the lambda returns, so unwrap and the dict building below run with the GIL
        // held again.
        auto ran = [&] {
          const py::gil_scoped_release release;
          return emulator::run_image(image, given, emulator::RunOptions{threads});
        }();
        const emulator::ImageRun run = unwrap(std::move(ran));
        py::dict out;
        // Outputs are inserted in the order the run reports them, keyed by name.
        for (const auto& output : run.outputs)
          out[py::str(output.name)] = numpy_matrix(output.matrix);
        return out;
      },
      py::arg("image"), py::arg("inputs") = py::none(), py::kw_only(), py::arg("seed") = py::none(),
      py::arg("threads") = 0,
      "Runs the image on the emulator: `inputs` maps input names to 2-D arrays (or [1, rows, "
      "columns]); an input not "
      "given takes the values the image holds for it, or with `seed` random values. Returns "
      "{output name: float32 array}. Raises vorn.Error (origin \"emulation\") for a missing, "
      "unknown or misshapen input or a failed run.");

  m.def(
      "encoder_image",
      [](const EncoderPlan& plan, const std::optional<py::list>& layers) {
        std::vector<emulator::EncoderParameters> parameters;
        if (layers) {
          // Each dict is converted against plan.config as it is read, so a malformed dict raises
          // before the count check below.
          for (const py::handle layer : *layers)
            parameters.push_back(parameters_of(plan.config, layer.cast<py::dict>()));
          // The count is checked only when layers were given. For a 12-layer plan, 11 dicts raise
          // a ValueError ending "12 in all".
          if (parameters.size() != plan.layers.size()) {
            throw py::value_error("layers: one dict per layer of the plan, " +
                                  std::to_string(plan.layers.size()) + " in all");
          }
        }
        // The image is always lowered for the k720 topology, which is also stored as the image's
        // board.
        const exchange::Topology k720 = exchange::Topology::k720();
        auto programs = unwrap(lower_tile_programs(plan.schedule, k720));
        // With layers None, parameters is still empty when the image tensors are built.
        return ProgramImage{k720, emulator::encoder_image_tensors(plan, parameters),
                            std::move(programs)};
      },
      py::arg("plan"), py::arg("layers") = py::none(),
      "The planned stack lowered for k720 as a program image: \"input\", each layer's weights, "
      "biases and norms (holding the values of `layers`, one dict per layer as emulate_encoder "
      "takes them, when given) and \"output\".");
}

}  // namespace vorn::python
