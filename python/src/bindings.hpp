// Shared pieces of the `_vorn` extension: the conversions between library
// values and Python objects, the translation of library errors into
// `vorn.Error`, and the registration functions of each part of the module.
//
// Conversions: tensor and operation ids are Python ints, short lists are
// Python lists, command annotations are dicts of str to str, and a shared
// value converts as a copy of the value. A failed library call raises
// `vorn.Error` with the error's variant name, its own message (the text
// without the stage prefix that `display()` adds) and its origin
// ("compile", "exchange" or "emulation"); `str()` of the exception is the
// full display text. Nothing here decides anything the library decides.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vorn/common/error.hpp>
#include <vorn/common/ids.hpp>
#include <vorn/common/shared.hpp>
#include <vorn/common/small_list.hpp>
#include <vorn/emulator/bounded_errors.hpp>
#include <vorn/emulator/encoder.hpp>
#include <vorn/emulator/error.hpp>
#include <vorn/emulator/image.hpp>
#include <vorn/emulator/layout.hpp>
#include <vorn/exchange/topology.hpp>
#include <vorn/importer/onnx.hpp>
#include <vorn/schedule/metadata.hpp>
#include <vorn/support/debug.hpp>

namespace pybind11::detail {

// An id record as the plain int it wraps.
template <class Id>
struct id_caster {
  PYBIND11_TYPE_CASTER(Id, const_name("int"));
  bool load(handle src, bool convert) {
    make_caster<std::size_t> inner;
    if (!inner.load(src, convert))
      return false;
    value.value = cast_op<std::size_t>(inner);
    return true;
  }
  static handle cast(Id id, return_value_policy, handle) { return PyLong_FromSize_t(id.value); }
};

template <>
struct type_caster<vorn::TensorId> : id_caster<vorn::TensorId> {};
template <>
struct type_caster<vorn::OpId> : id_caster<vorn::OpId> {};

template <class T, std::size_t N, class A>
struct type_caster<absl::InlinedVector<T, N, A>> : list_caster<absl::InlinedVector<T, N, A>, T> {};

template <>
struct type_caster<vorn::Metadata> {
  PYBIND11_TYPE_CASTER(vorn::Metadata, const_name("dict[str, str]"));
  bool load(handle src, bool) {
    if (!isinstance<dict>(src))
      return false;
    vorn::Metadata out;
    for (auto [key, text] : reinterpret_borrow<dict>(src)) {
      if (!isinstance<str>(key) || !isinstance<str>(text))
        return false;
      out.insert_or_assign(key.cast<std::string>(), text.cast<std::string>());
    }
    value = std::move(out);
    return true;
  }
  static handle cast(const vorn::Metadata& metadata, return_value_policy, handle) {
    dict out;
    for (const auto& [key, text] : metadata)
      out[str(key.data(), key.size())] = str(text.data(), text.size());
    return out.release();
  }
};

template <class T>
struct type_caster<vorn::Shared<T>> {
  PYBIND11_TYPE_CASTER(vorn::Shared<T>, make_caster<T>::name);
  bool load(handle src, bool convert) {
    make_caster<T> inner;
    if (!inner.load(src, convert))
      return false;
    value = vorn::Shared<T>(cast_op<const T&>(inner));
    return true;
  }
  static handle cast(const vorn::Shared<T>& shared, return_value_policy, handle parent) {
    return make_caster<T>::cast(shared.get(), return_value_policy::copy, parent);
  }
};

}  // namespace pybind11::detail

namespace vorn::python {

namespace py = pybind11;

// Thrown by the helpers below and turned into `vorn.Error` by the module's
// translator.
struct LibraryError {
  std::string origin;   // "compile", "exchange", "emulation" or "onnx"
  std::string variant;  // the error's variant name, such as "Graph"
  std::string message;  // the variant's own message
  std::string display;  // the full one-line text
};

[[noreturn]] void raise(const CompileError& error);
[[noreturn]] void raise(const exchange::ExchangeError& error);
[[noreturn]] void raise(const emulator::EmulationError& error);
[[noreturn]] void raise(const OnnxError& error);
[[noreturn]] void raise(const emulator::ImageError& error);

// The value of a library result, or `vorn.Error` raised from its error.
template <class T, class E>
T unwrap(std::expected<T, E>&& result) {
  if (!result)
    raise(result.error());
  return std::move(*result);
}
template <class E>
void unwrap(std::expected<void, E>&& result) {
  if (!result)
    raise(result.error());
}

// A float32 view of any array-like value.
using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// A 2-D array (a 1-D array is one row) as a host matrix of its float values;
// ValueError for any other rank, naming the argument.
emulator::HostMatrix host_matrix(const FloatArray& array, const char* name);

// One encoder layer's parameters from a dict of arrays: the four weight
// matrices are required; biases default to zero, norms to scale 1 and
// shift 0.
emulator::EncoderParameters parameters_of(const EncoderLayerConfig& config, const py::dict& layer);

// A host matrix as a new float32 array.
py::array_t<float> numpy_matrix(const emulator::HostMatrix& matrix);

// The caller's topology, or the k720 board built into `k720`.
inline const exchange::Topology& topology_or_k720(const std::optional<exchange::Topology>& topology,
                                                  std::optional<exchange::Topology>& k720) {
  if (topology)
    return *topology;
  k720 = exchange::Topology::k720();
  return *k720;
}

// `__eq__`, `__repr__` (the debug rendering) and copying for a bound record.
template <class T, class... Options>
py::class_<T, Options...>& record_methods(py::class_<T, Options...>& cls) {
  cls.def(
         "__eq__",
         [](const T& self, py::object other) {
           if (!py::isinstance<T>(other))
             return false;
           return self == other.cast<const T&>();
         },
         py::is_operator())
      .def("__repr__", [](const T& self) { return debug_string(self); })
      .def("__copy__", [](const T& self) { return T(self); })
      .def(
          "__deepcopy__", [](const T& self, py::dict) { return T(self); }, py::arg("memo"));
  cls.attr("__hash__") = py::none();
  return cls;
}

// One emulation's report class, `name`, over its `Extents` (bound before).
template <class Extents>
void bind_report(py::module_& m, const char* name, const char* doc) {
  using Report = emulator::EmulationReport<Extents>;
  py::class_<Report> report(m, name, doc);
  report.def_readonly("extents", &Report::extents, "The workload's shape.")
      .def_readonly("check", &Report::check, "The output against the host reference.")
      .def_readonly("run", &Report::run, "What the emulation did.")
      .def("within_bound", &Report::within_bound,
           "True when every output is finite and within its bound.");
  record_methods(report);
}

void register_errors(py::module_& m);
void bind_schedule(py::module_& m);
void bind_graph(py::module_& m);
void bind_gemm(py::module_& m);
void bind_emulator(py::module_& m);
void bind_rowwise(py::module_& m);
void bind_attention(py::module_& m);
void bind_mlp(py::module_& m);
void bind_encoder(py::module_& m);
void bind_onnx(py::module_& m);
void bind_image(py::module_& m);

}  // namespace vorn::python
