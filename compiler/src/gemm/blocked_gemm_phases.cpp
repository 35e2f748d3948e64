// Phase emission of the blocked GEMM planner: per wave, the operand exchanges,
// optional FP8 expansions and GEMM phases of every inner block, then the
// evacuation exchange and the copy phase.
//
// A board-sized product emits hundreds of thousands of GEMM commands, each
// owning its strings, shape, inputs and metadata. The annotation text a
// command shares with the other commands of its block or wave is rendered
// once and copied, each GEMM and expansion command's metadata is written
// straight into the plan's metadata arena (bulk blocks, no allocation per
// command), and every list is reserved to its final size.
#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "blocked_gemm_geometry.hpp"
#include "schedule/metadata_arena.hpp"
#include "vorn/common/kernels.hpp"
#include "vorn/common/machine.hpp"
#include "vorn/common/numeric.hpp"

namespace vorn::gemm_detail {
namespace {

// One evacuation chunk waiting for its copy command.
struct Chunk {
  TensorId tensor;
  std::uint16_t home_tile = 0;
  const BlockPlacement* block = nullptr;
  std::uint32_t row_offset = 0;
  std::uint32_t rows = 0;
  std::uint32_t bytes = 0;
};

// The kernel names of the product, formatted once: GEMM init or accumulate,
// for the shorter (`base_rows`) or the taller row blocks, the FP8 expansion
// and the output copy.
struct GemmOperations {
  std::string init_small;
  std::string init_large;
  std::string accumulate_small;
  std::string accumulate_large;
  std::string expand;
  std::string copy;

  const std::string& name(bool init, bool small_rows) const {
    if (init)
      return small_rows ? init_small : init_large;
    return small_rows ? accumulate_small : accumulate_large;
  }
};

GemmOperations gemm_operations(GemmDataType type) {
  using kernels::GemmPhase;
  using kernels::SizeClass;
  const auto name = [element = type.kernel_element()](GemmPhase phase, SizeClass rows) {
    return kernels::format_kernel_name(kernels::Gemm{element, phase, rows});
  };
  return {name(GemmPhase::Init, SizeClass::Small),
          name(GemmPhase::Init, SizeClass::Large),
          name(GemmPhase::Accumulate, SizeClass::Small),
          name(GemmPhase::Accumulate, SizeClass::Large),
          kernels::format_kernel_name(kernels::ExpandF8ToF16{}),
          kernels::format_kernel_name(kernels::CopyU64{})};
}

std::string role_of_inner_block(std::size_t k) {
  return "inner-block-" + std::to_string(k);
}

// The annotation text of one output block, rendered once per wave and shared
// by its GEMM commands of every inner block.
struct BlockText {
  std::string block_row;
  std::string block_column;
  std::string row_start;
  std::string rows;
  std::string output_bytes;
  std::string label_prefix;  // "GEMM block (r, n) inner block "
};

BlockText block_text(const BlockedGemmConfig& c, const BlockedGemmGeometry& g,
                     const BlockPlacement& block, std::string_view annotation_prefix) {
  return BlockText{std::to_string(block.block_row),
                   std::to_string(block.block_column),
                   std::to_string(block.row_start),
                   std::to_string(block.rows),
                   std::to_string(std::uint32_t{c.block_dimension} * block.rows * g.element_bytes),
                   fmt::format("{}GEMM block ({}, {}) inner block ", annotation_prefix,
                               block.block_row, block.block_column)};
}

// The annotation keys of each command kind, in the order their values are
// given.
// An annotated plan's keys add "layer", whose value is given last (and
// ignored by the plain keys).
struct CommandKeys {
  explicit CommandKeys(bool layered)
      : expansion(layered ? MetadataKeys{"bytes", "inner_block", "label", "wave", "layer"}
                          : MetadataKeys{"bytes", "inner_block", "label", "wave"}),
        gemm(layered ? MetadataKeys{"block_dimension", "inner_block", "inner_block_dimension",
                                    "label", "output_block_column", "output_block_row",
                                    "output_bytes", "row_start", "rows", "wave", "layer"}
                     : MetadataKeys{"block_dimension", "inner_block", "inner_block_dimension",
                                    "label", "output_block_column", "output_block_row",
                                    "output_bytes", "row_start", "rows", "wave"}) {}
  MetadataKeys expansion;
  MetadataKeys gemm;
};

KernelCommand expansion_command(const BlockedGemmConfig& c, const std::string& operation,
                                std::uint16_t tile, TensorId right, TensorId expanded,
                                const std::string& role, Metadata metadata) {
  KernelCommand command;
  command.tile = tile;
  command.output = expanded;
  command.inputs = {right, right};
  // The scale's 8 bits read as an unsigned number.
  command.arguments = {std::uint32_t{c.inner_block_dimension} * c.block_dimension,
                       static_cast<std::uint8_t>(c.data_type.weight_scale())};
  command.specialization = SpecializationKey{
      operation, {c.inner_block_dimension, c.block_dimension}, VORN21_WORKERS, role, 4};
  command.metadata = std::move(metadata);
  return command;
}

// The copy commands, a few thousand even on the largest board, keep one map
// each rather than arena maps: with every map of a plan in arena blocks,
// glibc gave the freed plan's heap back to the system after each plan, and a
// process planning again faulted all of it in anew.
KernelCommand copy_command(const Chunk& chunk, const std::string& operation,
                           const std::string& wave, const CommandAnnotation* annotation) {
  const std::uint32_t units = chunk.bytes / 8;
  // A u32 word count always fits the machine-word shape entry.
  static_assert(sizeof(std::size_t) >= sizeof(std::uint32_t), "GEMM output copy size overflow");
  const BlockPlacement& block = *chunk.block;
  const std::uint32_t row_end = chunk.row_offset + chunk.rows;
  KernelCommand command;
  command.tile = chunk.home_tile;
  command.output = chunk.tensor;
  command.inputs = {chunk.tensor, chunk.tensor};
  command.arguments = {units, units / VORN21_WORKERS, units % VORN21_WORKERS};
  command.specialization =
      SpecializationKey{operation,
                        {units},
                        VORN21_WORKERS,
                        fmt::format("output-wave-{}-rows-{}..{}", wave, chunk.row_offset, row_end),
                        8};
  const std::string label =
      fmt::format("{}store GEMM block ({}, {}) rows {}..{}",
                  annotation != nullptr ? annotation->label_prefix : std::string_view{},
                  block.block_row, block.block_column, chunk.row_offset, row_end);
  const std::string output_block_row = std::to_string(block.block_row);
  const std::string output_block_column = std::to_string(block.block_column);
  const std::string row_start = std::to_string(block.row_start + chunk.row_offset);
  const std::string rows = std::to_string(chunk.rows);
  const std::string bytes = std::to_string(chunk.bytes);
  const Metadata::value_type entries[] = {
      {"label", label},
      {"wave", wave},
      {"output_block_row", output_block_row},
      {"output_block_column", output_block_column},
      {"row_start", row_start},
      {"rows", rows},
      {"bytes", bytes},
      {"layer", annotation != nullptr ? annotation->layer : std::string_view{}},
  };
  command.metadata = Metadata(std::span(entries).first(annotation != nullptr ? 8 : 7));
  return command;
}

// The homes the emission adds, each made in one place so that
// `emitted_homes` lists exactly what the phases hold.

// Output block i's accumulator on its computing tile, live from its wave's
// first phase up to and including the wave's evacuation exchange.
Allocation accumulator_home(const BlockedGemmGeometry& g, std::size_t i, std::uint16_t tile,
                            std::uint32_t bytes, std::size_t wave_start,
                            std::size_t phases_per_inner) {
  return Allocation{TensorId{g.scratch_tensor_base + i},
                    tile,
                    VORN21_INTERLEAVED_MEMORY_BASE,
                    bytes,
                    wave_start,
                    wave_start + phases_per_inner * g.inner_grid + 1,
                    AllocationKind::home()};
}

// Output block i's expanded weights for the GEMM phase after `expansion_phase`.
Allocation expanded_home(const BlockedGemmGeometry& g, std::size_t i, std::uint16_t tile,
                         std::size_t expansion_phase) {
  return Allocation{TensorId{g.expanded_right_tensor_base + i},
                    tile,
                    g.expanded_right_address,
                    g.expanded_right_block_bytes,
                    expansion_phase,
                    expansion_phase + 1,
                    AllocationKind::home()};
}

// One evacuation chunk of an output block: `rows` accumulator rows from
// `row_offset`, `bytes` long at `byte_offset` in the accumulator and the block.
struct ChunkExtent {
  TensorId tensor;
  std::uint32_t row_offset = 0;
  std::uint32_t rows = 0;
  std::uint32_t byte_offset = 0;
  std::uint32_t bytes = 0;
};

// Calls visit(chunk) for every chunk of output block i, in row order.
template <class Visit>
void for_each_chunk(const BlockedGemmGeometry& g, std::uint32_t row_bytes, std::size_t i,
                    const BlockPlacement& block, Visit&& visit) {
  std::uint32_t row_offset = 0;
  for (std::size_t j = 0; row_offset < block.rows; ++j) {
    const std::uint32_t rows =
        std::min<std::uint32_t>(block.rows - row_offset, g.max_transfer_rows);
    visit(ChunkExtent{TensorId{g.evacuation_tensor_base + 2 * i + j}, row_offset, rows,
                      row_offset * row_bytes, rows * row_bytes});
    row_offset += rows;
  }
}

// The chunk's source: a name for part of the accumulator on the computing
// tile, live in the evacuation exchange only.
Allocation chunk_source_home(const ChunkExtent& chunk, std::uint16_t tile,
                             std::size_t evacuation_phase) {
  return Allocation{chunk.tensor,
                    tile,
                    VORN21_INTERLEAVED_MEMORY_BASE + chunk.byte_offset,
                    chunk.bytes,
                    evacuation_phase,
                    evacuation_phase,
                    AllocationKind::home()};
}

// The chunk's destination: a name for part of the output block's home, from
// the copy phase on.
Allocation chunk_destination_home(const ChunkExtent& chunk, const BlockPlacement& block,
                                  std::size_t evacuation_phase) {
  return Allocation{chunk.tensor,          block.tile,           block.address + chunk.byte_offset,
                    chunk.bytes,           evacuation_phase + 1, LIVE_TO_END,
                    AllocationKind::home()};
}

// What every wave of the product shares: the configuration, the placed plan
// and the text its commands repeat.
struct Emission {
  const BlockedGemmConfig& c;
  const BlockedGemmGeometry& g;
  BlockedGemmPlan& plan;
  bool expands = false;
  std::size_t phases_per_inner = 0;
  std::uint32_t row_bytes = 0;  // bytes of one accumulator row
  GemmOperations operations;
  std::string block_dimension;
  std::string inner_block_dimension;
  std::string expanded_bytes;
  const CommandAnnotation* annotation = nullptr;  // added to every command, when there is one
  std::string_view layer;                         // the annotation's layer, or empty
  std::string expansion_label;                    // the expansion commands' label
  std::string label;  // reused: each label is copied into its command's metadata
  CommandKeys keys;
  MetadataArena metadata;  // the GEMM and expansion commands' annotations, in bulk
};

Emission start_emission(const BlockedGemmConfig& c, const BlockedGemmGeometry& g,
                        BlockedGemmPlan& plan, const CommandAnnotation* annotation) {
  const bool expands = c.data_type.expands_weights();
  const std::string_view prefix =
      annotation != nullptr ? annotation->label_prefix : std::string_view{};
  return Emission{c,
                  g,
                  plan,
                  expands,
                  std::size_t{expands ? 3U : 2U},
                  std::uint32_t{c.block_dimension} * g.element_bytes,
                  gemm_operations(c.data_type),
                  std::to_string(c.block_dimension),
                  std::to_string(c.inner_block_dimension),
                  std::to_string(g.expanded_right_block_bytes),
                  annotation,
                  annotation != nullptr ? annotation->layer : std::string_view{},
                  fmt::format("{}expand FP8 weights to FP16", prefix),
                  {},
                  CommandKeys(annotation != nullptr),
                  {}};
}

// One wave's blocks: positions first … first + count − 1 of `plan.output`,
// block first + t computed on tile t. The lists are reused from wave to wave.
struct Wave {
  std::size_t first = 0;
  std::size_t count = 0;
  std::string number;                // the wave number as metadata text
  std::vector<std::uint16_t> tiles;  // computing tile of each block
  std::vector<BlockText> texts;      // annotation text of each block
  std::vector<TensorId> rights;      // right operand each block's GEMM reads
};

// One inner block's number as metadata text and its commands' role.
struct InnerBlock {
  std::size_t k = 0;
  std::string number;
  std::string role;
};

// Step 1: the wave's blocks, their tiles and their accumulators, live up to
// and including the wave's evacuation exchange.
[[nodiscard]] Result<void> start_wave(Emission& e, std::size_t w, Wave& wave) {
  Schedule& schedule = e.plan.schedule;
  const std::size_t tile_count = e.c.tile_count;
  wave.first = tile_count * w;
  wave.count = std::min(tile_count, e.g.output_block_count - wave.first);
  wave.number = std::to_string(w);
  const std::size_t wave_start = schedule.phases.size();
  wave.tiles.assign(wave.count, 0);
  wave.texts.clear();
  wave.texts.reserve(wave.count);
  for (std::size_t t = 0; t < wave.count; ++t) {
    const auto tile = checked_cast<std::uint16_t>(t);
    if (!tile)
      return graph_error("GEMM wave tile overflow");
    wave.tiles[t] = *tile;
    const BlockPlacement& block = e.plan.output[wave.first + t];
    schedule.allocations.push_back(accumulator_home(
        e.g, wave.first + t, *tile, e.row_bytes * block.rows, wave_start, e.phases_per_inner));
    wave.texts.push_back(
        block_text(e.c, e.g, block,
                   e.annotation != nullptr ? e.annotation->label_prefix : std::string_view{}));
  }
  return {};
}

// Step 2: brings each block's left and right operands of inner block k to its
// tile; operands already there are read at home. Records the right operands.
void emit_operand_exchange(Emission& e, Wave& wave, std::size_t k) {
  Schedule& schedule = e.plan.schedule;
  const BlockedGemmGeometry& g = e.g;
  const std::size_t exchange_phase = schedule.phases.size();
  std::vector<Transfer> transfers;
  transfers.reserve(2 * wave.count);
  wave.rights.assign(wave.count, TensorId{});
  for (std::size_t t = 0; t < wave.count; ++t) {
    const std::uint16_t tile = wave.tiles[t];
    const BlockPlacement& block = e.plan.output[wave.first + t];
    const BlockPlacement& left = e.plan.left[g.inner_grid * block.block_row + k];
    if (left.tile != tile) {
      const std::uint32_t bytes =
          std::uint32_t{e.c.inner_block_dimension} * left.rows * g.element_bytes;
      transfers.push_back(Transfer{left.tile, tile, left.tensor, bytes});
      // With FP8 weights the expansion phase sits between the exchange and
      // the GEMM that reads the left block.
      schedule.allocations.push_back(Allocation{
          left.tensor, tile, g.left_exchange_address, bytes, exchange_phase,
          exchange_phase + (e.expands ? 2 : 1), AllocationKind::exchange_staging(exchange_phase)});
    }
    const BlockPlacement& right = e.plan.right[g.column_grid * k + block.block_column];
    wave.rights[t] = right.tensor;
    if (right.tile != tile) {
      transfers.push_back(Transfer{right.tile, tile, right.tensor, g.right_block_bytes});
      schedule.allocations.push_back(Allocation{
          right.tensor, tile, g.right_exchange_address, g.right_block_bytes, exchange_phase,
          exchange_phase + 1, AllocationKind::exchange_staging(exchange_phase)});
    }
  }
  schedule.phases.push_back(Phase::exchange(std::move(transfers)));
}

// Step 3 (FP8 weights only): expands each block's right operand; the GEMM
// then reads the expanded block.
void emit_expansion_phase(Emission& e, Wave& wave, const InnerBlock& inner) {
  Schedule& schedule = e.plan.schedule;
  const BlockedGemmGeometry& g = e.g;
  const std::size_t expansion_phase = schedule.phases.size();
  std::vector<KernelCommand> commands;
  commands.reserve(wave.count);
  for (std::size_t t = 0; t < wave.count; ++t) {
    const TensorId expanded{g.expanded_right_tensor_base + wave.first + t};
    schedule.allocations.push_back(
        expanded_home(g, wave.first + t, wave.tiles[t], expansion_phase));
    commands.push_back(expansion_command(
        e.c, e.operations.expand, wave.tiles[t], wave.rights[t], expanded, inner.role,
        e.metadata.make(e.keys.expansion, {e.expanded_bytes, inner.number, e.expansion_label,
                                           wave.number, e.layer})));
    wave.rights[t] = expanded;
  }
  schedule.phases.push_back(Phase::compute(OpId{expansion_phase}, std::move(commands)));
}

// Step 4: each block's product of inner block k into its accumulator.
void emit_gemm_phase(Emission& e, const Wave& wave, const InnerBlock& inner) {
  Schedule& schedule = e.plan.schedule;
  const BlockedGemmGeometry& g = e.g;
  const std::size_t gemm_phase = schedule.phases.size();
  std::vector<KernelCommand> commands;
  commands.reserve(wave.count);
  for (std::size_t t = 0; t < wave.count; ++t) {
    const BlockPlacement& block = e.plan.output[wave.first + t];
    const BlockPlacement& left = e.plan.left[g.inner_grid * block.block_row + inner.k];
    const BlockText& text = wave.texts[t];
    KernelCommand& command = commands.emplace_back();
    command.tile = wave.tiles[t];
    command.output = TensorId{g.scratch_tensor_base + wave.first + t};
    command.inputs = {left.tensor, wave.rights[t]};
    SpecializationKey& key = command.specialization;
    key.operation = e.operations.name(inner.k == 0, block.rows == g.base_rows);
    key.shape = {block.rows, e.c.inner_block_dimension, e.c.block_dimension};
    key.worker_count = VORN21_WORKERS;
    key.role = inner.role;
    key.alignment = 32;
    e.label.assign(text.label_prefix).append(inner.number);
    command.metadata =
        e.metadata.make(e.keys.gemm, {e.block_dimension, inner.number, e.inner_block_dimension,
                                      e.label, text.block_column, text.block_row, text.output_bytes,
                                      text.row_start, text.rows, wave.number, e.layer});
  }
  schedule.phases.push_back(Phase::compute(OpId{gemm_phase}, std::move(commands)));
}

// Step 5: moves every accumulator in row chunks of at most one transfer to its
// output block's home tile; returns the chunks in the order they were made.
std::vector<Chunk> emit_evacuation_exchange(Emission& e, const Wave& wave) {
  Schedule& schedule = e.plan.schedule;
  const BlockedGemmGeometry& g = e.g;
  const std::size_t evacuation_phase = schedule.phases.size();
  std::vector<Transfer> transfers;
  std::vector<Chunk> chunks;
  transfers.reserve(2 * wave.count);
  chunks.reserve(2 * wave.count);
  for (std::size_t t = 0; t < wave.count; ++t) {
    const std::size_t i = wave.first + t;
    const BlockPlacement& block = e.plan.output[i];
    for_each_chunk(g, e.row_bytes, i, block, [&](const ChunkExtent& chunk) {
      schedule.allocations.push_back(chunk_source_home(chunk, wave.tiles[t], evacuation_phase));
      schedule.allocations.push_back(
          Allocation{chunk.tensor, block.tile, VORN21_EXCHANGE_WINDOW_BASE + chunk.byte_offset,
                     chunk.bytes, evacuation_phase, evacuation_phase + 1,
                     AllocationKind::exchange_staging(evacuation_phase)});
      schedule.allocations.push_back(chunk_destination_home(chunk, block, evacuation_phase));
      transfers.push_back(Transfer{wave.tiles[t], block.tile, chunk.tensor, chunk.bytes});
      chunks.push_back(
          Chunk{chunk.tensor, block.tile, &block, chunk.row_offset, chunk.rows, chunk.bytes});
    });
  }
  schedule.phases.push_back(Phase::exchange(std::move(transfers)));
  return chunks;
}

// Step 6: copies every evacuated chunk into its output block.
void emit_copy_phase(Emission& e, const Wave& wave, const std::vector<Chunk>& chunks) {
  Schedule& schedule = e.plan.schedule;
  const std::size_t copy_phase = schedule.phases.size();
  std::vector<KernelCommand> commands;
  commands.reserve(chunks.size());
  for (const Chunk& chunk : chunks)
    commands.push_back(copy_command(chunk, e.operations.copy, wave.number, e.annotation));
  schedule.phases.push_back(Phase::compute(OpId{copy_phase}, std::move(commands)));
}

}  // namespace

std::size_t emitted_allocation_bound(const BlockedGemmConfig& c, const BlockedGemmGeometry& g) {
  // Per output block: its accumulator; per inner block a left and a right
  // staging (fewer when a source is local) and with FP8 an expanded block;
  // three allocations per evacuation chunk.
  const std::size_t per_inner = c.data_type.expands_weights() ? 3 : 2;
  std::size_t chunks = 0;
  for (std::size_t r = 0; r < g.row_grid; ++r)
    chunks += div_ceil<std::size_t>(g.row_block_rows(r), g.max_transfer_rows);
  return g.output_block_count * (1 + per_inner * g.inner_grid) + 3 * chunks * g.column_grid;
}

std::vector<Allocation> emitted_homes(const BlockedGemmConfig& c, const BlockedGemmGeometry& g,
                                      const BlockedGemmPlan& plan) {
  const bool expands = c.data_type.expands_weights();
  const std::size_t phases_per_inner = expands ? 3 : 2;
  const std::uint32_t row_bytes = std::uint32_t{c.block_dimension} * g.element_bytes;
  const std::size_t per_wave = phases_per_inner * g.inner_grid + 2;
  const std::size_t waves = div_ceil(g.output_block_count, std::size_t{c.tile_count});
  std::vector<Allocation> out;
  for (std::size_t w = 0; w < waves; ++w) {
    const std::size_t first = std::size_t{c.tile_count} * w;
    const std::size_t count = std::min<std::size_t>(c.tile_count, g.output_block_count - first);
    const std::size_t wave_start = plan.schedule.phases.size() + w * per_wave;
    // Block first + t is computed on tile t, which fits 16 bits as the tile
    // count does.
    const auto tile = [](std::size_t t) { return static_cast<std::uint16_t>(t); };
    for (std::size_t t = 0; t < count; ++t) {
      out.push_back(accumulator_home(g, first + t, tile(t), row_bytes * plan.output[first + t].rows,
                                     wave_start, phases_per_inner));
    }
    if (expands) {
      for (std::size_t k = 0; k < g.inner_grid; ++k) {
        const std::size_t expansion_phase = wave_start + phases_per_inner * k + 1;
        for (std::size_t t = 0; t < count; ++t)
          out.push_back(expanded_home(g, first + t, tile(t), expansion_phase));
      }
    }
    const std::size_t evacuation_phase = wave_start + phases_per_inner * g.inner_grid;
    for (std::size_t t = 0; t < count; ++t) {
      const BlockPlacement& block = plan.output[first + t];
      for_each_chunk(g, row_bytes, first + t, block, [&](const ChunkExtent& chunk) {
        out.push_back(chunk_source_home(chunk, tile(t), evacuation_phase));
        out.push_back(chunk_destination_home(chunk, block, evacuation_phase));
      });
    }
  }
  return out;
}

Result<void> emit_blocked_gemm_phases(const BlockedGemmConfig& c, const BlockedGemmGeometry& g,
                                      BlockedGemmPlan& plan, const CommandAnnotation* annotation) {
  Emission e = start_emission(c, g, plan, annotation);
  const std::size_t waves = div_ceil(g.output_block_count, std::size_t{c.tile_count});
  Schedule& schedule = plan.schedule;
  schedule.phases.reserve(schedule.phases.size() + waves * (e.phases_per_inner * g.inner_grid + 2));
  Wave wave;
  for (std::size_t w = 0; w < waves; ++w) {
    VORN_TRY(start_wave(e, w, wave));
    for (std::size_t k = 0; k < g.inner_grid; ++k) {
      const InnerBlock inner{k, std::to_string(k), role_of_inner_block(k)};
      emit_operand_exchange(e, wave, k);
      if (e.expands)
        emit_expansion_phase(e, wave, inner);
      emit_gemm_phase(e, wave, inner);
    }
    emit_copy_phase(e, wave, emit_evacuation_exchange(e, wave));
  }
  return {};
}

}  // namespace vorn::gemm_detail
