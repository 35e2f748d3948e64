// The `_vorn` extension module: the library's graph compiler, planners,
// lowering and emulator for Python, in the `vorn` package.
#include "bindings.hpp"

PYBIND11_MODULE(_vorn, m) {
  m.doc() =
      "Build, compile and plan workloads for the Vorn21 tiled processor, verify and lower "
      "their schedules to per-tile programs, and run those on the emulator with numpy "
      "arrays in and out.";
  vorn::python::register_errors(m);
  vorn::python::bind_schedule(m);
  vorn::python::bind_graph(m);
  vorn::python::bind_gemm(m);
  vorn::python::bind_emulator(m);
  vorn::python::bind_rowwise(m);
  vorn::python::bind_attention(m);
  vorn::python::bind_mlp(m);
  vorn::python::bind_encoder(m);
  vorn::python::bind_onnx(m);
  vorn::python::bind_image(m);
}
