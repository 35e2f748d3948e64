// The graph IR and the generic graph compiler.
#include <vorn/compile/compile.hpp>
#include <vorn/compile/options.hpp>
#include <vorn/graph/graph.hpp>

#include "bindings.hpp"

namespace vorn::python {

void bind_graph(py::module_& m) {
  // This is exposed as a Python enum whose members compare with Tensor.kind.
  py::enum_<TensorKind>(m, "TensorKind", "The role of a graph tensor.")
      .value("Input", TensorKind::Input)
      .value("Weight", TensorKind::Weight)
      .value("Intermediate", TensorKind::Intermediate)
      .value("Output", TensorKind::Output);

  // Every field is read-only from Python, so tensors change only through Graph's builders.
  // elements and bytes are computed by Tensor's own methods.
  py::class_<Tensor> tensor(m, "Tensor", "One single-precision tensor of a graph.");
  tensor.def_readonly("id", &Tensor::id)
      .def_readonly("name", &Tensor::name)
      .def_readonly("shape", &Tensor::shape)
      .def_readonly("kind", &Tensor::kind)
      .def_readonly("producer", &Tensor::producer, "The producing operation; None for inputs.")
      .def_property_readonly("elements", &Tensor::elements)
      .def_property_readonly("bytes", &Tensor::bytes);
  record_methods(tensor);

  py::class_<OpKind> kind(m, "OpKind", "The kind of a graph operation and its parameters.");
  // Each factory wraps one alternative of OpKind, and the parameterised ones copy their converted
  // argument (shape, permutation, epsilon or axis) into it.
  kind.def_static("matmul", [] { return OpKind(OpKind::MatMul{}); })
      .def_static("add", [] { return OpKind(OpKind::Add{}); })
      .def_static("mul", [] { return OpKind(OpKind::Mul{}); })
      .def_static("gelu", [] { return OpKind(OpKind::Gelu{}); })
      .def_static(
          "reshape", [](std::vector<std::size_t> shape) { return OpKind(OpKind::Reshape{shape}); },
          py::arg("shape"))
      .def_static(
          "transpose",
          [](std::vector<std::size_t> permutation) {
            return OpKind(OpKind::Transpose{permutation});
          },
          py::arg("permutation"))
      .def_static(
          "layer_norm", [](float epsilon) { return OpKind(OpKind::LayerNorm{epsilon}); },
          py::arg("epsilon"))
      .def_static(
          "softmax", [](std::size_t axis) { return OpKind(OpKind::Softmax{axis}); },
          py::arg("axis"))
      .def_property_readonly(
          "name", [](const OpKind& k) { return std::string(operation_name(k)); },
          "The kernel operation name: \"matmul\", \"add\", \"mul\", \"reshape\", "
          "\"transpose\", \"layer_norm\", \"softmax\" or \"gelu\".");
  record_methods(kind);

  py::class_<Op> op(m, "Op", "One graph operation.");
  op.def_readonly("id", &Op::id)
      .def_readonly("name", &Op::name)
      .def_readonly("kind", &Op::kind)
      .def_readonly("inputs", &Op::inputs)
      .def_readonly("output", &Op::output);
  record_methods(op);

  py::class_<Graph> graph(m, "Graph",
                          "An append-only dataflow graph of single-precision tensors. Builders "
                          "return the new tensor's id and raise vorn.Error (variant \"Graph\") "
                          "for bad operands, leaving the graph unchanged.");
  // The Graph starts empty. Its tensors, ops and outputs are read-only from Python, so it grows
  // only through the builders below.
  graph.def(py::init<>())
      .def_readonly("tensors", &Graph::tensors)
      .def_readonly("ops", &Graph::ops)
      .def_readonly("outputs", &Graph::outputs)
      .def("input", &Graph::input, py::arg("name"), py::arg("shape"), "Appends an input tensor.")
      .def("weight", &Graph::weight, py::arg("name"), py::arg("shape"), "Appends a weight tensor.")
      .def(
          "op",
          [](Graph& g, std::string name, OpKind k, std::vector<TensorId> inputs,
             std::vector<std::size_t> shape) {
            // The converted arguments are moved into the graph call. A refused operation raises
            // vorn.Error through unwrap, and otherwise the new tensor's id is returned.
            return unwrap(g.op(std::move(name), std::move(k), std::move(inputs), std::move(shape)));
          },
          py::arg("name"), py::arg("kind"), py::arg("inputs"), py::arg("shape"),
          "Appends an operation of any kind with the given result shape.")
      .def(
          "binary",
          [](Graph& g, std::string name, OpKind k, TensorId left, TensorId right) {
            // No result shape is passed, so binary and the named builders below leave the result
            // shape to the graph.
            return unwrap(g.binary(std::move(name), std::move(k), left, right));
          },
          py::arg("name"), py::arg("kind"), py::arg("left"), py::arg("right"),
          "Appends an element-wise operation of two operands of equal shape.")
      .def(
          "add",
          [](Graph& g, std::string name, TensorId left, TensorId right) {
            return unwrap(g.add(std::move(name), left, right));
          },
          py::arg("name"), py::arg("left"), py::arg("right"))
      .def(
          "matmul",
          [](Graph& g, std::string name, TensorId left, TensorId right) {
            return unwrap(g.matmul(std::move(name), left, right));
          },
          py::arg("name"), py::arg("left"), py::arg("right"))
      .def(
          "gelu",
          [](Graph& g, std::string name, TensorId input) {
            return unwrap(g.gelu(std::move(name), input));
          },
          py::arg("name"), py::arg("input"))
      .def(
          "layer_norm",
          [](Graph& g, std::string name, TensorId input, float epsilon) {
            return unwrap(g.layer_norm(std::move(name), input, epsilon));
          },
          py::arg("name"), py::arg("input"), py::arg("epsilon"))
      .def(
          "softmax",
          [](Graph& g, std::string name, TensorId input, std::size_t axis) {
            return unwrap(g.softmax(std::move(name), input, axis));
          },
          py::arg("name"), py::arg("input"), py::arg("axis"))
      .def(
          "transpose",
          [](Graph& g, std::string name, TensorId input, std::vector<std::size_t> permutation) {
            return unwrap(g.transpose(std::move(name), input, std::move(permutation)));
          },
          py::arg("name"), py::arg("input"), py::arg("permutation"))
      .def(
          "mark_output", [](Graph& g, TensorId t) { unwrap(g.mark_output(t)); }, py::arg("tensor"),
          "Makes the tensor an output of the graph.")
      .def(
          "validate", [](const Graph& g) { unwrap(g.validate()); },
          "Raises vorn.Error for the first broken graph invariant.");
  record_methods(graph);

  py::class_<MemoryArena> arena(m, "MemoryArena", "A per-tile address window [base, limit).");
  // The window is half-open, as its docstring states. MemoryArena(0xA0000, 0xE8000) covers 0x48000
  // = 294,912 bytes, and 0xE8000 itself lies outside it.
  arena.def(py::init<std::uint32_t, std::uint32_t>(), py::arg("base"), py::arg("limit"))
      .def_readwrite("base", &MemoryArena::base)
      .def_readwrite("limit", &MemoryArena::limit);
  record_methods(arena);

  py::class_<CompilerOptions> options(m, "CompilerOptions",
                                      "Options of the graph compiler; the defaults are valid.");
  // Fields can be reassigned with no check at assignment time. valid() reports whether the
  // combination still meets every rule.
  options.def(py::init<>())
      .def_readwrite("tile_count", &CompilerOptions::tile_count)
      .def_readwrite("exchange_base", &CompilerOptions::exchange_base)
      .def_readwrite("exchange_limit", &CompilerOptions::exchange_limit)
      .def_readwrite("data_arenas", &CompilerOptions::data_arenas)
      .def("valid", &CompilerOptions::valid, "True when every validity rule holds.");
  record_methods(options);

  // The default CompilerOptions{} is built once, when the function is bound. The graph is taken by
  // const reference and is not modified.
  m.def(
      "compile", [](const Graph& g, const CompilerOptions& o) { return unwrap(compile(g, o)); },
      py::arg("graph"), py::arg("options") = CompilerOptions{},
      "Compiles a valid graph into a complete schedule; raises vorn.Error otherwise.");
}

}  // namespace vorn::python
