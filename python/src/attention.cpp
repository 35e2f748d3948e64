// The attention planner, its composition on A16 row shards and into the
// attention half of an encoder layer, and attention operands on the emulator.
#include <bit>

#include <vorn/attention/attention_composition.hpp>
#include <vorn/attention/composed_attention.hpp>
#include <vorn/attention/flash_attention.hpp>
#include <vorn/emulator/attention.hpp>

#include "bindings.hpp"

namespace vorn::python {

// Registers the attention types and functions on module m. The config and placement classes come
// first because the planning and emulation functions below take and return them.
void bind_attention(py::module_& m) {
  // Construction is keyword-only. Required arguments may follow defaulted ones because none can be
  // passed by position.
  py::class_<FlashAttentionConfig> config(
      m, "FlashAttentionConfig",
      "Blocked multi-head attention; query and key blocking of 0 are the planner's choice.");
  // The py::init type list maps in order onto the ten keywords: batch_size through tile_count as
  // 16-bit values, then data_base and data_limit as 32-bit values. Their defaults give a window
  // from 0xA0000 to 0xE8000.
  config
      .def(py::init<std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t,
                    std::uint16_t, std::uint16_t, std::uint16_t, std::uint32_t, std::uint32_t>(),
           py::kw_only(), py::arg("batch_size"), py::arg("query_sequence_length") = 0,
           py::arg("sequence_length"), py::arg("hidden_size"), py::arg("attention_heads"),
           py::arg("query_block_rows") = 0, py::arg("key_block_rows") = 0, py::arg("tile_count"),
           py::arg("data_base") = 0xA0000, py::arg("data_limit") = 0xE8000)
      .def_readwrite("batch_size", &FlashAttentionConfig::batch_size)
      .def_readwrite("query_sequence_length", &FlashAttentionConfig::query_sequence_length)
      .def_readwrite("sequence_length", &FlashAttentionConfig::sequence_length)
      .def_readwrite("hidden_size", &FlashAttentionConfig::hidden_size)
      .def_readwrite("attention_heads", &FlashAttentionConfig::attention_heads)
      .def_readwrite("query_block_rows", &FlashAttentionConfig::query_block_rows)
      .def_readwrite("key_block_rows", &FlashAttentionConfig::key_block_rows)
      .def_readwrite("tile_count", &FlashAttentionConfig::tile_count)
      .def_readwrite("data_base", &FlashAttentionConfig::data_base)
      .def_readwrite("data_limit", &FlashAttentionConfig::data_limit);
  record_methods(config);

  // Read-only view of one query block's placement: its tile, its tensors and the address of each
  // buffer.
  py::class_<AttentionTaskPlacement> task(
      m, "AttentionTaskPlacement", "One query block of one head of one batch, on its own tile.");
  task.def_readonly("batch", &AttentionTaskPlacement::batch)
      .def_readonly("head", &AttentionTaskPlacement::head)
      .def_readonly("query_row_start", &AttentionTaskPlacement::query_row_start)
      .def_readonly("query_rows", &AttentionTaskPlacement::query_rows)
      .def_readonly("tile", &AttentionTaskPlacement::tile)
      .def_readonly("query", &AttentionTaskPlacement::query)
      .def_readonly("accumulator", &AttentionTaskPlacement::accumulator)
      .def_readonly("scores", &AttentionTaskPlacement::scores)
      .def_readonly("weights", &AttentionTaskPlacement::weights)
      .def_readonly("output", &AttentionTaskPlacement::output)
      .def_readonly("query_address", &AttentionTaskPlacement::query_address)
      .def_readonly("accumulator_address", &AttentionTaskPlacement::accumulator_address)
      .def_readonly("scores_address", &AttentionTaskPlacement::scores_address)
      .def_readonly("weights_address", &AttentionTaskPlacement::weights_address)
      .def_readonly("output_address", &AttentionTaskPlacement::output_address);
  record_methods(task);

  // Read-only view of one key block's placement: its key and value tensors, their addresses and
  // matrix_size.
  py::class_<AttentionKeyValuePlacement> kv(m, "AttentionKeyValuePlacement",
                                            "One key block of one head and its owner tile.");
  kv.def_readonly("batch", &AttentionKeyValuePlacement::batch)
      .def_readonly("head", &AttentionKeyValuePlacement::head)
      .def_readonly("key_row_start", &AttentionKeyValuePlacement::key_row_start)
      .def_readonly("key_rows", &AttentionKeyValuePlacement::key_rows)
      .def_readonly("tile", &AttentionKeyValuePlacement::tile)
      .def_readonly("key_tensor", &AttentionKeyValuePlacement::key_tensor)
      .def_readonly("value_tensor", &AttentionKeyValuePlacement::value_tensor)
      .def_readonly("key_address", &AttentionKeyValuePlacement::key_address)
      .def_readonly("value_address", &AttentionKeyValuePlacement::value_address)
      .def_readonly("matrix_size", &AttentionKeyValuePlacement::matrix_size);
  record_methods(kv);

  // Read-only: the schedule plus the task and key-block lists, head sizes and the blocking rows
  // chosen.
  py::class_<FlashAttentionPlan> plan(m, "FlashAttentionPlan",
                                      "A planned attention: its schedule, tasks and key blocks.");
  plan.def_readonly("schedule", &FlashAttentionPlan::schedule)
      .def_readonly("tasks", &FlashAttentionPlan::tasks)
      .def_readonly("key_values", &FlashAttentionPlan::key_values)
      .def_readonly("head_dimension", &FlashAttentionPlan::head_dimension)
      .def_readonly("padded_head_dimension", &FlashAttentionPlan::padded_head_dimension)
      .def_readonly("query_block_rows", &FlashAttentionPlan::query_block_rows)
      .def_readonly("key_block_rows", &FlashAttentionPlan::key_block_rows)
      .def_readonly("key_block_columns", &FlashAttentionPlan::key_block_columns);
  record_methods(plan);

  // Every free function below passes its result through unwrap before returning to Python.
  m.def(
      "plan_flash_attention",
      [](const FlashAttentionConfig& c) { return unwrap(plan_flash_attention(c)); },
      py::arg("config"), "Plans the attention as one static schedule.");
  // The schedule is taken by non-const reference, so the Python Schedule object itself receives
  // the appended attention.
  m.def(
      "append_flash_attention_from_a16_qkv",
      [](Schedule& s, const std::vector<RowShardPlacement>& query,
         const std::vector<RowShardPlacement>& key, const std::vector<RowShardPlacement>& value,
         const FlashAttentionConfig& c) {
        return unwrap(append_flash_attention_from_a16_qkv(s, query, key, value, c));
      },
      py::arg("schedule"), py::arg("query"), py::arg("key"), py::arg("value"), py::arg("config"),
      "Appends, in place, the attention of A16 row-sharded Q, K and V; returns the plan in "
      "the schedule's tensor numbers.");
  // Unlike the config constructor, this binding gives data_base and data_limit no defaults.
  m.def(
      "append_flash_attention_to_a16_row_shards",
      [](Schedule& s, const FlashAttentionPlan& p, std::uint32_t data_base,
         std::uint32_t data_limit) {
        return unwrap(append_flash_attention_to_a16_row_shards(s, p, data_base, data_limit));
      },
      py::arg("schedule"), py::arg("plan"), py::arg("data_base"), py::arg("data_limit"),
      "Appends, in place, the gather of every head's output into A16 row shards.");

  // Each array is converted by host_matrix with its own label ("query", "key", "value"). The
  // machine is written in place and the call returns None.
  m.def(
      "write_attention_operands",
      [](emulator::Machine& machine, const FlashAttentionPlan& p, const FloatArray& query,
         const FloatArray& key, const FloatArray& value) {
        unwrap(emulator::write_attention_operands(
            machine, p,
            emulator::AttentionOperands{host_matrix(query, "query"), host_matrix(key, "key"),
                                        host_matrix(value, "value")}));
      },
      py::arg("machine"), py::arg("plan"), py::arg("query"), py::arg("key"), py::arg("value"),
      "Writes Q, K and V (all heads side by side, batch after batch) into the plan's buffers "
      "as FP16.");
  // Reads from a const machine and returns a new float32 array.
  m.def(
      "read_attention_output",
      [](const emulator::Machine& machine, const FlashAttentionPlan& p) {
        return numpy_matrix(unwrap(emulator::read_attention_output(machine, p)));
      },
      py::arg("machine"), py::arg("plan"),
      "The attention output (all heads side by side) as a float32 array.");

  // Read-only view of a composition: its schedule, its plan and the Q, K, V and output row shards.
  py::class_<ComposedAttention> composed(
      m, "ComposedAttention",
      "Attention on A16 row shards: the schedule, the plan, and the Q, K, V and output shards.");
  composed.def_readonly("schedule", &ComposedAttention::schedule)
      .def_readonly("plan", &ComposedAttention::plan)
      .def_readonly("query", &ComposedAttention::query)
      .def_readonly("key", &ComposedAttention::key)
      .def_readonly("value", &ComposedAttention::value)
      .def_readonly("output", &ComposedAttention::output);
  record_methods(composed);

  // Takes only a config; the schedule is built inside for one batch.
  m.def(
      "compose_attention",
      [](const FlashAttentionConfig& c) { return unwrap(compose_attention(c)); }, py::arg("config"),
      "A schedule holding Q, K and V as A16 row shards, the attention appended to them and "
      "the gather of its output into row shards (one batch).");

  // `affine` has the same two-row scale/shift layout the importer tests' builder uses for its
  // norms.
  py::class_<AttentionBlock> block(
      m, "AttentionBlock",
      "The attention half of an encoder layer: the composed attention (its schedule holds the "
      "whole block), the layer input, the norm's scale/shift pair and the normalised rows.");
  block.def_readonly("attention", &AttentionBlock::attention)
      .def_readonly("input", &AttentionBlock::input)
      .def_readonly("affine", &AttentionBlock::affine, "Scale (row 0) and shift (row 1).")
      .def_readonly("output", &AttentionBlock::output)
      .def_readonly("epsilon_q30", &AttentionBlock::epsilon_q30);
  record_methods(block);

  // Python's epsilon is narrowed to float, and its bit pattern is what compose_attention_block
  // receives. The default is the float nearest 1e-5.
  m.def(
      "compose_attention_block",
      [](const FlashAttentionConfig& c, float epsilon) {
        return unwrap(compose_attention_block(c, std::bit_cast<std::uint32_t>(epsilon)));
      },
      py::arg("config"), py::arg("epsilon") = 1e-5f,
      "compose_attention, then the residual add of the layer input into the gathered rows and "
      "the affine layer norm of the sum, as one schedule (one batch, width a multiple of 16).");

  // Read-only view of the sizes one attention plan covers, with row counts given per sequence.
  py::class_<emulator::AttentionExtents> extents(m, "AttentionExtents",
                                                 "The problem an attention plan covers.");
  extents.def_readonly("batch_size", &emulator::AttentionExtents::batch_size)
      .def_readonly("heads", &emulator::AttentionExtents::heads)
      .def_readonly("query_rows", &emulator::AttentionExtents::query_rows, "Per sequence.")
      .def_readonly("key_rows", &emulator::AttentionExtents::key_rows, "Per sequence.")
      .def_readonly("head_dimension", &emulator::AttentionExtents::head_dimension);
  record_methods(extents);
  // Also binds the report type for these extents under the name AttentionEmulationReport.
  bind_report<emulator::AttentionExtents>(m, "AttentionEmulationReport",
                                          "The attention's output against the host attention.");

  // The same seed gives the same random Q, K and V, so a run can be repeated.
  m.def(
      "emulate_attention",
      [](const FlashAttentionPlan& p, const std::vector<LoweredTileProgram>& programs,
         std::uint64_t seed) { return unwrap(emulator::emulate_attention(p, programs, seed)); },
      py::arg("plan"), py::arg("programs"), py::arg("seed"),
      "Runs the plan's k720 programs on random Q, K and V from `seed` and checks the output "
      "against a host softmax attention.");
  // Same programs-and-seed pattern as emulate_attention, but the operands go in and out through
  // the composition's row shards.
  m.def(
      "emulate_composed_attention",
      [](const ComposedAttention& c, const std::vector<LoweredTileProgram>& programs,
         std::uint64_t seed) {
        return unwrap(emulator::emulate_composed_attention(c, programs, seed));
      },
      py::arg("composed"), py::arg("programs"), py::arg("seed"),
      "The same for a composition on row shards, written and read through its shards.");
  // Same pattern, checked against LayerNorm(X + attention) computed on the host.
  m.def(
      "emulate_attention_block",
      [](const AttentionBlock& b, const std::vector<LoweredTileProgram>& programs,
         std::uint64_t seed) {
        return unwrap(emulator::emulate_attention_block(b, programs, seed));
      },
      py::arg("block"), py::arg("programs"), py::arg("seed"),
      "The same for the attention half of an encoder layer, checked against LayerNorm(X + "
      "attention) on the host.");
}

}  // namespace vorn::python
