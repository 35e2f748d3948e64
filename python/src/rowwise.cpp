// The row-wise planners (layer norm, GeLU transition, residual add), the
// feed-forward chain built from them, row shards on the emulator, and the
// emulated checks of both.
#include <bit>

#include <vorn/emulator/layout.hpp>
#include <vorn/emulator/rowwise.hpp>
#include <vorn/gemm/gelu_transition.hpp>
#include <vorn/mlp/feed_forward.hpp>
#include <vorn/rowwise/layer_norm.hpp>
#include <vorn/rowwise/residual_add.hpp>
#include <vorn/rowwise/row_shards.hpp>
#include <vorn/schedule/lifetimes.hpp>

#include "bindings.hpp"

namespace vorn::python {

namespace {

std::uint32_t float_bits(float value) {
  return std::bit_cast<std::uint32_t>(value);
}

// Inverse of float_bits: bits_float(float_bits(x)) gives back x bit for bit.
float bits_float(std::uint32_t bits) {
  return std::bit_cast<float>(bits);
}

}  // namespace

// Registers the row-shard and layer-norm types first, then the functions that plan row-wise stages
// or append them to a Schedule, then the feed-forward chain, and last the emulator helpers that
// write, read and check row shards.
void bind_rowwise(py::module_& m) {
  py::class_<RowShardPlacement> shard(
      m, "RowShardPlacement",
      "One contiguous block of whole rows of an FP16 matrix held on one tile.");
  // py::init with these template types builds the struct by brace-initialising its members in
  // declaration order, so the argument list must follow that order. kw_only forces Python callers
  // to name every argument.
  shard
      .def(py::init<std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, TensorId,
                    std::uint32_t>(),
           py::kw_only(), py::arg("tile"), py::arg("row_start"), py::arg("rows"),
           py::arg("columns"), py::arg("tensor"), py::arg("address"))
      .def_readwrite("tile", &RowShardPlacement::tile)
      .def_readwrite("row_start", &RowShardPlacement::row_start)
      .def_readwrite("rows", &RowShardPlacement::rows)
      .def_readwrite("columns", &RowShardPlacement::columns)
      .def_readwrite("tensor", &RowShardPlacement::tensor)
      .def_readwrite("address", &RowShardPlacement::address);
  record_methods(shard);

  py::class_<AffineLayerNormConfig> norm_config(
      m, "AffineLayerNormConfig",
      "A stand-alone affine layer norm: rows sharded over tiles 0, 1, ... (shard s on tile s).");
  // Python passes epsilon as a float but the struct keeps only its bits. epsilon_bits and the
  // epsilon property below read and write that one field, so setting either one changes what the
  // other reports.
  norm_config
      .def(py::init([](std::uint16_t rows, std::uint16_t columns, std::uint16_t row_block,
                       std::uint16_t tile_count, std::uint32_t data_base, std::uint32_t data_limit,
                       float epsilon) {
             // Members go in declaration order, so the Python argument row_block_dimension fills
             // the third one. data_base and data_limit take their defaults when the caller leaves
             // them out.
             return AffineLayerNormConfig{rows,      columns,    row_block,          tile_count,
                                          data_base, data_limit, float_bits(epsilon)};
           }),
           py::kw_only(), py::arg("rows"), py::arg("columns"), py::arg("row_block_dimension"),
           py::arg("tile_count"), py::arg("data_base") = 0xA0000, py::arg("data_limit") = 0xE8000,
           py::arg("epsilon") = 1e-5f)
      .def_readwrite("rows", &AffineLayerNormConfig::rows)
      .def_readwrite("columns", &AffineLayerNormConfig::columns)
      .def_readwrite("row_block_dimension", &AffineLayerNormConfig::row_block_dimension)
      .def_readwrite("tile_count", &AffineLayerNormConfig::tile_count)
      .def_readwrite("data_base", &AffineLayerNormConfig::data_base)
      .def_readwrite("data_limit", &AffineLayerNormConfig::data_limit)
      .def_readwrite("epsilon_bits", &AffineLayerNormConfig::epsilon_bits)
      .def_property(
          "epsilon", [](const AffineLayerNormConfig& c) { return bits_float(c.epsilon_bits); },
          [](AffineLayerNormConfig& c, float e) { c.epsilon_bits = float_bits(e); },
          "Epsilon as a float (its single-precision bits are `epsilon_bits`).");
  record_methods(norm_config);

  py::class_<AppendAffineLayerNormConfig> append_config(
      m, "AppendAffineLayerNormConfig", "Data range and epsilon of an appended layer norm.");
  // Holds no rows, columns or tile count, because the append functions get the shape from the
  // input shards passed next to it. Unlike AffineLayerNormConfig it has no float epsilon property,
  // only epsilon_bits.
  append_config
      .def(py::init([](std::uint32_t data_base, std::uint32_t data_limit, float epsilon) {
             // Uses the same float-to-bits conversion as the stand-alone config, so an equal
             // epsilon is stored as equal bits in both configs.
             return AppendAffineLayerNormConfig{data_base, data_limit, float_bits(epsilon)};
           }),
           py::kw_only(), py::arg("data_base") = 0xA0000, py::arg("data_limit") = 0xE8000,
           py::arg("epsilon") = 1e-5f)
      .def_readwrite("data_base", &AppendAffineLayerNormConfig::data_base)
      .def_readwrite("data_limit", &AppendAffineLayerNormConfig::data_limit)
      .def_readwrite("epsilon_bits", &AppendAffineLayerNormConfig::epsilon_bits);
  record_methods(append_config);

  py::class_<AffineLayerNormPlan> norm_plan(m, "AffineLayerNormPlan",
                                            "A planned stand-alone layer norm.");
  norm_plan.def_readonly("schedule", &AffineLayerNormPlan::schedule)
      .def_readonly("input", &AffineLayerNormPlan::input)
      .def_readonly("affine", &AffineLayerNormPlan::affine, "Scale (row 0) and shift (row 1).")
      .def_readonly("output", &AffineLayerNormPlan::output);
  record_methods(norm_plan);

  py::class_<AppendedAffineLayerNorm> appended_norm(
      m, "AppendedAffineLayerNorm", "The scale/shift pair and output shards of an appended norm.");
  appended_norm.def_readonly("affine", &AppendedAffineLayerNorm::affine)
      .def_readonly("output", &AppendedAffineLayerNorm::output);
  record_methods(appended_norm);

  // Hands the kernel conversion the float's bits rather than the float, so it sees exactly what a
  // config built from the same epsilon stores. The result is the epsilon_q30 that
  // emulate_layer_norm takes.
  m.def(
      "epsilon_q30", [](float epsilon) { return epsilon_q30(float_bits(epsilon)); },
      py::arg("epsilon"), "Epsilon as the layer-norm kernel receives it: epsilon x 2^30, rounded.");
  // Returns the whole plan: the schedule together with where its input, scale/shift pair and
  // output shards sit.
  m.def(
      "plan_affine_layer_norm_f16",
      [](const AffineLayerNormConfig& c) { return unwrap(plan_affine_layer_norm_f16(c)); },
      py::arg("config"), "Plans the FP16 affine layer norm of a row-sharded matrix.");
  // The Schedule is taken by reference, so the Python Schedule object passed in is itself changed,
  // not a copy of it. The returned AppendedAffineLayerNorm tells where the scale/shift pair and
  // the output shards were placed.
  m.def(
      "append_affine_layer_norm_f16",
      [](Schedule& s, const std::vector<RowShardPlacement>& input,
         const AppendAffineLayerNormConfig& c) {
        return unwrap(append_affine_layer_norm_f16(s, input, c));
      },
      py::arg("schedule"), py::arg("input"), py::arg("config"),
      "Appends, in place, the layer norm of the row shards `input`.");
  m.def(
      "append_affine_layer_norm_f16_in_arenas",
      [](Schedule& s, const std::vector<RowShardPlacement>& input,
         const AppendAffineLayerNormConfig& c, const std::vector<MemoryArena>& arenas) {
        return unwrap(append_affine_layer_norm_f16_in_arenas(s, input, c, arenas));
      },
      py::arg("schedule"), py::arg("input"), py::arg("config"), py::arg("affine_arenas"),
      "The same with the scale/shift pair in `affine_arenas`.");
  m.def(
      "append_affine_layer_norm_f16_with_memory_policy",
      [](Schedule& s, const std::vector<RowShardPlacement>& input,
         const AppendAffineLayerNormConfig& c, const MemoryPolicy& memory) {
        return unwrap(append_affine_layer_norm_f16_with_memory_policy(s, input, c, memory));
      },
      py::arg("schedule"), py::arg("input"), py::arg("config"), py::arg("memory"),
      "The same with the pair in memory.resident and the outputs in memory.transient.");
  // Also takes the schedule by reference. The returned A16 blocks line up one to one with
  // `source`, so index i of the result is the GeLU of source[i].
  m.def(
      "append_c16_to_a16_blocks_gelu_f16",
      [](Schedule& s, const std::vector<BlockPlacement>& source, std::uint32_t data_base,
         std::uint32_t data_limit) {
        return unwrap(append_c16_to_a16_blocks_gelu_f16(s, source, data_base, data_limit));
      },
      py::arg("schedule"), py::arg("source"), py::arg("data_base"), py::arg("data_limit"),
      "Appends, in place, the GeLU of C16 GEMM output blocks into A16 blocks of the same "
      "geometry; returns them in source order.");
  // The destination shards are overwritten by the sum, so any later stage that needs their old
  // values has to be appended before this add.
  m.def(
      "append_add_f16_row_shards_in_place",
      [](Schedule& s, const std::vector<RowShardPlacement>& destination,
         const std::vector<RowShardPlacement>& source) {
        return unwrap(append_add_f16_row_shards_in_place(s, destination, source));
      },
      py::arg("schedule"), py::arg("destination"), py::arg("source"),
      "Appends, in place, the residual add of `source` into `destination`; returns the "
      "destination shards, which hold the sum.");
  // Two overloads share this Python name, and pybind11 tries them in the order they are
  // registered. A list of TensorId matches this one, a list of RowShardPlacement falls through to
  // the next, and an empty list matches this one.
  m.def(
      "end_tensor_lifetimes",
      [](Schedule& s, const std::vector<TensorId>& tensors) {
        // Nothing is returned to Python: the result goes through unwrap and is then dropped, so
        // the call returns None.
        unwrap(end_tensor_lifetimes(s, tensors));
      },
      py::arg("schedule"), py::arg("tensors"),
      "Declares the tensors dead from the schedule's current end on.");
  m.def(
      "end_tensor_lifetimes",
      [](Schedule& s, const std::vector<RowShardPlacement>& shards) {
        unwrap(end_tensor_lifetimes(s, shards));
      },
      py::arg("schedule"), py::arg("shards"), "The same for the tensors of the shards.");
  // Overloaded the same way as end_tensor_lifetimes: tensor ids first, shards second, with an
  // empty list taking the tensor-id form.
  m.def(
      "make_tensors_resident",
      [](Schedule& s, const std::vector<TensorId>& tensors) {
        unwrap(make_tensors_resident(s, tensors));
      },
      py::arg("schedule"), py::arg("tensors"), "Pins the tensors' homes for the whole schedule.");
  m.def(
      "make_tensors_resident",
      [](Schedule& s, const std::vector<RowShardPlacement>& shards) {
        unwrap(make_tensors_resident(s, shards));
      },
      py::arg("schedule"), py::arg("shards"), "The same for the tensors of the shards.");

  py::class_<FeedForwardConfig> ff_config(
      m, "FeedForwardConfig", "A feed-forward chain: GEMM, bias, GeLU, GEMM, bias, in FP16.");
  // Brace-initialised like RowShardPlacement, so the six types and names follow the struct's
  // member order: rows, hidden, feed_forward, tile_count, data_base, data_limit.
  ff_config
      .def(py::init<std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, std::uint32_t,
                    std::uint32_t>(),
           py::kw_only(), py::arg("rows"), py::arg("hidden"), py::arg("feed_forward"),
           py::arg("tile_count"), py::arg("data_base") = 0xA0000, py::arg("data_limit") = 0xE8000)
      .def_readwrite("rows", &FeedForwardConfig::rows)
      .def_readwrite("hidden", &FeedForwardConfig::hidden)
      .def_readwrite("feed_forward", &FeedForwardConfig::feed_forward)
      .def_readwrite("tile_count", &FeedForwardConfig::tile_count)
      .def_readwrite("data_base", &FeedForwardConfig::data_base)
      .def_readwrite("data_limit", &FeedForwardConfig::data_limit);
  record_methods(ff_config);

  // Records where each stage of the chain is placed, from input through up, up_bias, activation
  // and down to down_bias. emulate_feed_forward takes it together with the lowered programs of the
  // plan's schedule.
  py::class_<FeedForwardChain> chain(m, "FeedForwardChain", "Where the schedule keeps each stage.");
  chain.def_readonly("input", &FeedForwardChain::input)
      .def_readonly("up", &FeedForwardChain::up)
      .def_readonly("up_bias", &FeedForwardChain::up_bias)
      .def_readonly("activation", &FeedForwardChain::activation)
      .def_readonly("down", &FeedForwardChain::down)
      .def_readonly("down_bias", &FeedForwardChain::down_bias);
  record_methods(chain);

  py::class_<FeedForwardPlan> ff_plan(m, "FeedForwardPlan", "A planned feed-forward chain.");
  // row_block_dimension is output only. FeedForwardConfig has no such field, so the value is the
  // one plan_feed_forward_f16 chose.
  ff_plan.def_readonly("schedule", &FeedForwardPlan::schedule)
      .def_readonly("chain", &FeedForwardPlan::chain)
      .def_readonly("row_block_dimension", &FeedForwardPlan::row_block_dimension);
  record_methods(ff_plan);

  m.def(
      "plan_feed_forward_f16",
      [](const FeedForwardConfig& c) { return unwrap(plan_feed_forward_f16(c)); },
      py::arg("config"), "Plans the whole feed-forward chain as one schedule.");

  // The machine is taken by reference, so the write goes into the emulator state the caller holds.
  // host_matrix first turns the numpy array into the host matrix the emulator writes from.
  m.def(
      "write_row_shards",
      [](emulator::Machine& machine, const std::vector<RowShardPlacement>& shards,
         const FloatArray& matrix) {
        unwrap(emulator::write_row_shards(machine, shards, host_matrix(matrix, "matrix")));
      },
      py::arg("machine"), py::arg("shards"), py::arg("matrix"),
      "Writes a 2-D array covering every shard into the shards as FP16, in 16-column panels "
      "(a last panel narrower than 16 columns at its own width).");
  m.def(
      "read_row_shards",
      [](const emulator::Machine& machine, const std::vector<RowShardPlacement>& shards) {
        // Reads into a host matrix and converts it with numpy_matrix into the float32 array Python
        // gets.
        return numpy_matrix(unwrap(emulator::read_row_shards(machine, shards)));
      },
      py::arg("machine"), py::arg("shards"),
      "The shards' values as one float32 array; rows no shard covers are NaN.");

  py::class_<emulator::LayerNormStage> stage(
      m, "LayerNormStage", "One norm of a chain: its scale/shift pair and its output shards.");
  // Unlike most constructors here this one is not keyword-only, so LayerNormStage(affine, output)
  // also works positionally in that order.
  stage
      .def(py::init<std::vector<RowShardPlacement>, std::vector<RowShardPlacement>>(),
           py::arg("affine"), py::arg("output"))
      .def_readwrite("affine", &emulator::LayerNormStage::affine,
                     "Scale (row 0) and shift (row 1).")
      .def_readwrite("output", &emulator::LayerNormStage::output);
  record_methods(stage);

  py::class_<emulator::LayerNormExtents> norm_extents(m, "LayerNormExtents",
                                                      "What a layer-norm emulation covered.");
  norm_extents.def_readonly("rows", &emulator::LayerNormExtents::rows)
      .def_readonly("columns", &emulator::LayerNormExtents::columns)
      .def_readonly("stages", &emulator::LayerNormExtents::stages);
  record_methods(norm_extents);
  bind_report<emulator::LayerNormExtents>(m, "LayerNormEmulationReport",
                                          "Every stage's outputs against the host layer norm.");

  // programs has the type of LoweredSchedule.programs, so lower_schedule(schedule).programs can be
  // passed straight in. epsilon_q30 is the integer that epsilon_q30() returns, not the float
  // epsilon.
  m.def(
      "emulate_layer_norm",
      [](const std::vector<LoweredTileProgram>& programs, std::uint16_t tile_count,
         const std::vector<RowShardPlacement>& input,
         const std::vector<emulator::LayerNormStage>& stages, std::uint32_t q30,
         std::uint64_t seed) {
        return unwrap(emulator::emulate_layer_norm(programs, tile_count, input, stages, q30, seed));
      },
      py::arg("programs"), py::arg("tile_count"), py::arg("input"), py::arg("stages"),
      py::arg("epsilon_q30"), py::arg("seed"),
      "Runs the k720 programs of a chain of norms over `input` on random data from `seed` and "
      "checks every stage against the host layer norm of its input.");

  py::class_<emulator::FeedForwardExtents> ff_extents(m, "FeedForwardExtents",
                                                      "What a feed-forward emulation covered.");
  ff_extents.def_readonly("rows", &emulator::FeedForwardExtents::rows)
      .def_readonly("hidden", &emulator::FeedForwardExtents::hidden)
      .def_readonly("feed_forward", &emulator::FeedForwardExtents::feed_forward);
  record_methods(ff_extents);
  bind_report<emulator::FeedForwardExtents>(m, "FeedForwardEmulationReport",
                                            "The chain's output against the host chain.");

  // Takes the chain record rather than the plan: pass plan.chain together with the programs
  // lowered from plan.schedule, so that both describe the same schedule.
  m.def(
      "emulate_feed_forward",
      [](const FeedForwardChain& c, const std::vector<LoweredTileProgram>& programs,
         std::uint16_t tile_count, std::uint64_t seed) {
        return unwrap(emulator::emulate_feed_forward(c, programs, tile_count, seed));
      },
      py::arg("chain"), py::arg("programs"), py::arg("tile_count"), py::arg("seed"),
      "Runs the k720 programs of a schedule holding `chain` on random data from `seed` and "
      "checks the output against the host chain.");
}

}  // namespace vorn::python
