// The blocked MLP planner and its emulated check.
#include <vorn/emulator/mlp.hpp>
#include <vorn/mlp/blocked_mlp.hpp>

#include "bindings.hpp"

namespace vorn::python {

void bind_mlp(py::module_& m) {
  py::class_<BlockedMlpConfig> config(
      m, "BlockedMlpConfig",
      "A stack of square fully connected layers, each a blocked product followed by a GeLU.");
  // All ten fields are keyword-only. Unlike BlockedGemmConfig, row_block_dimension has no default
  // and no planner choice, so it must be given. The range and element type default to the same
  // 0xA0000 to 0xE8000 and FP32.
  config
      .def(py::init<std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t,
                    std::uint16_t, std::uint16_t, std::uint32_t, std::uint32_t, GemmDataType>(),
           py::kw_only(), py::arg("batch"), py::arg("width"), py::arg("layers"),
           py::arg("block_dimension"), py::arg("inner_block_dimension"),
           py::arg("row_block_dimension"), py::arg("tile_count"), py::arg("data_base") = 0xA0000,
           py::arg("data_limit") = 0xE8000, py::arg("data_type") = GemmDataType::f32())
      .def_readwrite("batch", &BlockedMlpConfig::batch)
      .def_readwrite("width", &BlockedMlpConfig::width)
      .def_readwrite("layers", &BlockedMlpConfig::layers)
      .def_readwrite("block_dimension", &BlockedMlpConfig::block_dimension)
      .def_readwrite("inner_block_dimension", &BlockedMlpConfig::inner_block_dimension)
      .def_readwrite("row_block_dimension", &BlockedMlpConfig::row_block_dimension)
      .def_readwrite("tile_count", &BlockedMlpConfig::tile_count)
      .def_readwrite("data_base", &BlockedMlpConfig::data_base)
      .def_readwrite("data_limit", &BlockedMlpConfig::data_limit)
      .def_readwrite("data_type", &BlockedMlpConfig::data_type);
  record_methods(config);

  py::class_<BlockedMlpPlan> plan(m, "BlockedMlpPlan",
                                  "A planned MLP: its schedule, input, per-layer weight and "
                                  "output blocks.");
  // These fields are read-only, and weights holds one list of blocks per layer.
  plan.def_readonly("schedule", &BlockedMlpPlan::schedule)
      .def_readonly("input", &BlockedMlpPlan::input)
      .def_readonly("weights", &BlockedMlpPlan::weights, "Per layer, its weight blocks.")
      .def_readonly("output", &BlockedMlpPlan::output);
  record_methods(plan);

  // All layers are planned into one schedule, using the config's row_block_dimension exactly as
  // given, and a refusal raises vorn.Error.
  m.def(
      "plan_blocked_mlp", [](const BlockedMlpConfig& c) { return unwrap(plan_blocked_mlp(c)); },
      py::arg("config"), "Plans the whole stack as one schedule.");

  py::class_<emulator::MlpExtents> extents(m, "MlpExtents", "What an MLP emulation covered.");
  extents.def_readonly("batch", &emulator::MlpExtents::batch, "Rows of every activation.")
      .def_readonly("width", &emulator::MlpExtents::width, "Columns of every activation.")
      .def_readonly("layers", &emulator::MlpExtents::layers);
  record_methods(extents);
  using emulator::MlpEmulationReport;
  py::class_<MlpEmulationReport> report(
      m, "MlpEmulationReport",
      "How far an emulated MLP lies from the host MLP, each output against its propagated "
      "bound, and from the model rounding as the tiles do, exactly.");
  // check compares with the double-precision MLP under a propagated bound. model compares with the
  // tiles' rounding, where the bound is 0, so any difference fails.
  report.def_readonly("extents", &MlpEmulationReport::extents, "The stack's shape.")
      .def_readonly("check", &MlpEmulationReport::check,
                    "The output against the double-precision MLP and its propagated bound.")
      .def_readonly("model", &MlpEmulationReport::model,
                    "The output against the model rounding as the tiles do (bound 0).")
      .def_readonly("run", &MlpEmulationReport::run, "What the emulation did.")
      .def("within_bound", &MlpEmulationReport::within_bound, "True when both checks hold.");
  record_methods(report);

  // The programs must already be lowered by the caller, and data_type is passed separately from
  // the plan. The seed chooses the random data, and unlike run_image the GIL stays held
  // throughout.
  m.def(
      "emulate_mlp",
      [](const BlockedMlpPlan& p, const std::vector<LoweredTileProgram>& programs,
         const GemmDataType& type,
         std::uint64_t seed) { return unwrap(emulator::emulate_mlp(p, programs, type, seed)); },
      py::arg("plan"), py::arg("programs"), py::arg("data_type"), py::arg("seed"),
      "Runs the plan's k720 programs on random data and compares with the host MLP.");
}

}  // namespace vorn::python
