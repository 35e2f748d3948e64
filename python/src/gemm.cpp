// The blocked GEMM planner, the GEMM appended to distributed A16 blocks and
// its bias add.
#include <vorn/gemm/appended_gemm.hpp>
#include <vorn/gemm/blocked_gemm.hpp>
#include <vorn/gemm/gemm_types.hpp>
#include <vorn/gemm/row_block.hpp>
#include <vorn/memory/policy.hpp>

#include "bindings.hpp"

namespace vorn::python {

namespace {

// The row block of a configuration built without one: the planner's own
// choice for the other dimensions, or `vorn.Error` naming why there is none.
std::uint16_t chosen_row_block(const BlockedGemmConfig& config) {
  // The config's own row_block_dimension is not consulted. That lets the constructor below call
  // this on a config still holding its placeholder 0, and a refusal reaches Python as vorn.Error
  // through unwrap.
  return unwrap(choose_gemm_row_block_for_config(config));
}

}  // namespace

void bind_gemm(py::module_& m) {
  // The VORN21 address windows are exported as plain module integers, each as a BASE and LIMIT
  // pair, for building MemoryArena values or a data_base/data_limit range.
  m.attr("VORN21_EXCHANGE_WINDOW_BASE") = VORN21_EXCHANGE_WINDOW_BASE;
  m.attr("VORN21_EXCHANGE_WINDOW_LIMIT") = VORN21_EXCHANGE_WINDOW_LIMIT;
  m.attr("VORN21_ORDINARY_LOW_MEMORY_BASE") = VORN21_ORDINARY_LOW_MEMORY_BASE;
  m.attr("VORN21_ORDINARY_LOW_MEMORY_LIMIT") = VORN21_ORDINARY_LOW_MEMORY_LIMIT;
  m.attr("VORN21_INTERLEAVED_MEMORY_BASE") = VORN21_INTERLEAVED_MEMORY_BASE;
  m.attr("VORN21_INTERLEAVED_MEMORY_LIMIT") = VORN21_INTERLEAVED_MEMORY_LIMIT;
  m.attr("VORN21_ORDINARY_HIGH_MEMORY_BASE") = VORN21_ORDINARY_HIGH_MEMORY_BASE;
  m.attr("VORN21_ORDINARY_HIGH_MEMORY_LIMIT") = VORN21_ORDINARY_HIGH_MEMORY_LIMIT;

  // There is no Python constructor. A value is made only through the three static factories, and
  // all four properties are read-only.
  py::class_<GemmDataType> type(m, "GemmDataType", "The element types of a blocked product.");
  type.def_static("f32", &GemmDataType::f32, "Everything in FP32.")
      .def_static("f16", &GemmDataType::f16, "Activations, weights and results in FP16.")
      .def_static("f16_f8_weights", &GemmDataType::f16_f8_weights, py::arg("scale"),
                  "FP16 activations and results; FP8 weights expanded with 2^scale.")
      .def_property_readonly("element_bytes", &GemmDataType::element_bytes,
                             "Bytes of a left, accumulator and output element.")
      .def_property_readonly("weight_element_bytes", &GemmDataType::weight_element_bytes,
                             "Stored bytes of a weight element.")
      .def_property_readonly("expands_weights", &GemmDataType::expands_weights)
      .def_property_readonly("weight_scale", &GemmDataType::weight_scale);
  record_methods(type);

  py::class_<BlockedGemmConfig> config(
      m, "BlockedGemmConfig",
      "Dimensions, blocking, tiles and resident SRAM range of one blocked product. The "
      "defaults are vornc gemm's; a row_block_dimension of None is the planner's choice "
      "(choose_gemm_row_block_for_config), and a vorn.Error naming the cause when there is "
      "none.");
  // Assigning row_block_dimension after construction bypasses the planner's choice, and nothing
  // here checks the new value. plan_blocked_gemm then uses whatever value is stored.
  config
      .def(py::init([](std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t columns,
                       std::uint16_t block_dimension, std::uint16_t inner_block_dimension,
                       std::optional<std::uint16_t> row_block_dimension, std::uint16_t tile_count,
                       std::uint32_t data_base, std::uint32_t data_limit,
                       const GemmDataType& data_type) {
             // The config is first built with row_block_dimension 0, because the planner needs
             // every other field before it can choose a height. The braced list follows the member
             // order, with the 0 in row_block_dimension's slot.
             BlockedGemmConfig made{
                 rows, inner_dimension, columns,   block_dimension, inner_block_dimension,
                 0,    tile_count,      data_base, data_limit,      data_type};
             // The placeholder is replaced before return, so a None argument never yields a stored
             // 0. With the defaults, only rows, inner_dimension and columns are needed. The
             // planner then sees 64-wide blocks, 32-wide inner blocks, 64 tiles, FP32 and the
             // range 0xA0000 to 0xE8000, which spans 0x48000 = 294,912 bytes. If no height fits,
             // the constructor raises and no config is made.
             made.row_block_dimension =
                 row_block_dimension ? *row_block_dimension : chosen_row_block(made);
             return made;
           }),
           py::kw_only(), py::arg("rows"), py::arg("inner_dimension"), py::arg("columns"),
           py::arg("block_dimension") = 64, py::arg("inner_block_dimension") = 32,
           py::arg("row_block_dimension") = py::none(), py::arg("tile_count") = 64,
           py::arg("data_base") = 0xA0000, py::arg("data_limit") = 0xE8000,
           py::arg("data_type") = GemmDataType::f32())
      .def_readwrite("rows", &BlockedGemmConfig::rows)
      .def_readwrite("inner_dimension", &BlockedGemmConfig::inner_dimension)
      .def_readwrite("columns", &BlockedGemmConfig::columns)
      .def_readwrite("block_dimension", &BlockedGemmConfig::block_dimension)
      .def_readwrite("inner_block_dimension", &BlockedGemmConfig::inner_block_dimension)
      .def_readwrite("row_block_dimension", &BlockedGemmConfig::row_block_dimension)
      .def_readwrite("tile_count", &BlockedGemmConfig::tile_count)
      .def_readwrite("data_base", &BlockedGemmConfig::data_base)
      .def_readwrite("data_limit", &BlockedGemmConfig::data_limit)
      .def_readwrite("data_type", &BlockedGemmConfig::data_type);
  record_methods(config);

  py::class_<BlockPlacement> placement(
      m, "BlockPlacement",
      "Where one block of a matrix lives: its tensor, tile and address, and the rows and "
      "columns of the matrix it covers.");
  // All nine fields are keyword-only and required, with no defaults, in the order of the C++
  // constructor's parameters.
  placement
      .def(py::init<TensorId, std::uint16_t, std::uint32_t, std::uint16_t, std::uint16_t,
                    std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t>(),
           py::kw_only(), py::arg("tensor"), py::arg("tile"), py::arg("address"),
           py::arg("block_row"), py::arg("block_column"), py::arg("row_start"), py::arg("rows"),
           py::arg("column_start"), py::arg("columns"))
      .def_readwrite("tensor", &BlockPlacement::tensor)
      .def_readwrite("tile", &BlockPlacement::tile)
      .def_readwrite("address", &BlockPlacement::address)
      .def_readwrite("block_row", &BlockPlacement::block_row)
      .def_readwrite("block_column", &BlockPlacement::block_column)
      .def_readwrite("row_start", &BlockPlacement::row_start)
      .def_readwrite("rows", &BlockPlacement::rows)
      .def_readwrite("column_start", &BlockPlacement::column_start)
      .def_readwrite("columns", &BlockPlacement::columns);
  record_methods(placement);

  // The plan is read-only from Python and is obtained only from plan_blocked_gemm, with
  // wave_starts kept alongside the schedule and the three placement lists.
  py::class_<BlockedGemmPlan> plan(m, "BlockedGemmPlan",
                                   "A planned product: its schedule and block placements.");
  plan.def_readonly("schedule", &BlockedGemmPlan::schedule)
      .def_readonly("left", &BlockedGemmPlan::left)
      .def_readonly("right", &BlockedGemmPlan::right)
      .def_readonly("output", &BlockedGemmPlan::output)
      .def_readonly("wave_starts", &BlockedGemmPlan::wave_starts);
  record_methods(plan);

  // The config's row_block_dimension is used exactly as stored, including a value set by hand
  // after construction.
  m.def(
      "plan_blocked_gemm", [](const BlockedGemmConfig& c) { return unwrap(plan_blocked_gemm(c)); },
      py::arg("config"),
      "Plans output = left x right as a complete schedule; raises vorn.Error for a "
      "configuration the planner refuses.");

  // This is bound directly and takes neither inner_dimension nor the SRAM range, only the six
  // keyword arguments listed.
  m.def("gemm_row_block_candidates_for", &gemm_row_block_candidates_for, py::kw_only(),
        py::arg("rows"), py::arg("inner_block_dimension"), py::arg("columns"),
        py::arg("block_dimension"), py::arg("tile_count"), py::arg("data_type"),
        "The feasible row-block heights, strictly increasing.");
  // Unlike the _for_config form below, a missing height comes back as None rather than as an
  // exception.
  m.def("choose_gemm_row_block_for", &choose_gemm_row_block_for, py::kw_only(), py::arg("rows"),
        py::arg("inner_block_dimension"), py::arg("columns"), py::arg("block_dimension"),
        py::arg("tile_count"), py::arg("data_type"),
        "The row-block height with the cheapest modelled cost, or None.");
  // This is bound to the local wrapper rather than the library function, so an error result is
  // turned into vorn.Error here instead of being returned.
  m.def("choose_gemm_row_block_for_config", &chosen_row_block, py::arg("config"),
        "The row block the planner would choose for the configuration (its own row block is "
        "not read); raises vorn.Error naming the cause when no height fits.");

  py::class_<MemoryPolicy> policy(m, "MemoryPolicy",
                                  "Where a planner places long-lived and short-lived data.");
  // Neither list is checked on construction, so an empty list or an empty arena is accepted until
  // validate is called or an append refuses the policy.
  policy
      .def(py::init<std::vector<MemoryArena>, std::vector<MemoryArena>>(), py::arg("resident"),
           py::arg("transient"))
      .def_readwrite("resident", &MemoryPolicy::resident)
      .def_readwrite("transient", &MemoryPolicy::transient)
      .def(
          "validate", [](const MemoryPolicy& p) { unwrap(p.validate()); },
          "Raises vorn.Error unless both lists are non-empty and every arena is non-empty.");
  record_methods(policy);

  py::class_<AppendedBlockedGemm> appended(
      m, "AppendedBlockedGemm",
      "The weight and output blocks of a GEMM appended to a schedule, in its tensor numbers.");
  // This is the read-only result of the append functions. Its right and output blocks use the
  // tensor numbers of the schedule that was appended to.
  appended.def_readonly("right", &AppendedBlockedGemm::right)
      .def_readonly("output", &AppendedBlockedGemm::output);
  record_methods(appended);

  m.def(
      "append_blocked_gemm_f16_with_a16_blocks",
      [](Schedule& s, const std::vector<BlockPlacement>& input, const BlockedGemmConfig& c) {
        // The Schedule is taken by reference, so the Python object passed in is the one modified.
        // The returned AppendedBlockedGemm is the only report of the new blocks' tensors.
        return unwrap(append_blocked_gemm_f16_with_a16_blocks(s, input, c));
      },
      py::arg("schedule"), py::arg("input"), py::arg("config"),
      "Appends, in place, the FP16 product of the distributed A16 `input` blocks with fresh "
      "weights; the config's SRAM range holds every block. A failed call leaves the schedule "
      "unchanged.");
  m.def(
      "append_blocked_gemm_f16_with_a16_blocks_in_arenas",
      [](Schedule& s, const std::vector<BlockPlacement>& input, const BlockedGemmConfig& c,
         const std::vector<MemoryArena>& arenas) {
        // This follows the same path as the plain append, but the weights are placed in the given
        // arenas, tried in order, instead of the config's own range.
        return unwrap(append_blocked_gemm_f16_with_a16_blocks_in_arenas(s, input, c, arenas));
      },
      py::arg("schedule"), py::arg("input"), py::arg("config"), py::arg("arenas"),
      "The same with weights in `arenas`, in order of preference.");
  m.def(
      "append_blocked_gemm_f16_with_a16_blocks_with_memory_policy",
      [](Schedule& s, const std::vector<BlockPlacement>& input, const BlockedGemmConfig& c,
         const MemoryPolicy& memory) {
        // Weights go to memory.resident, while left and output blocks go to memory.transient.
        return unwrap(
            append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(s, input, c, memory));
      },
      py::arg("schedule"), py::arg("input"), py::arg("config"), py::arg("memory"),
      "The same with weights in memory.resident and left and output blocks in "
      "memory.transient.");
  m.def(
      "plan_appended_blocked_gemm_with_memory_policy",
      [](const Schedule& parent, const BlockedGemmConfig& c, const MemoryPolicy& memory) {
        // The parent is taken by const reference and nothing is appended. The call returns the
        // plan that an append would use, so placements can be inspected before any schedule is
        // changed.
        return unwrap(plan_appended_blocked_gemm_with_memory_policy(parent, c, memory));
      },
      py::arg("parent"), py::arg("config"), py::arg("memory"),
      "The GEMM plan an append to `parent` uses, every block moved to bytes free there.");
  m.def(
      "append_bias_f16_c16",
      [](Schedule& s, const std::vector<BlockPlacement>& output, std::uint32_t data_base,
         std::uint32_t data_limit) {
        // The bias homes come from the data_base to data_limit range here, while the _in_arenas
        // form below takes arenas instead.
        return unwrap(append_bias_f16_c16(s, output, data_base, data_limit));
      },
      py::arg("schedule"), py::arg("output"), py::arg("data_base"), py::arg("data_limit"),
      "Appends, in place, the C16 bias add of the GEMM `output` blocks; returns the bias "
      "blocks (one row each) in column order.");
  m.def(
      "append_bias_f16_c16_in_arenas",
      [](Schedule& s, const std::vector<BlockPlacement>& output,
         const std::vector<MemoryArena>& arenas) {
        // The arenas are tried in the order given, and the same vorn.Error path applies when none
        // can hold the bias.
        return unwrap(append_bias_f16_c16_in_arenas(s, output, arenas));
      },
      py::arg("schedule"), py::arg("output"), py::arg("arenas"),
      "The same with the bias homes in `arenas`, in order of preference.");
}

}  // namespace vorn::python
