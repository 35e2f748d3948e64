// Phase emission of the blocked GEMM planner: per wave, the operand exchanges,
// optional FP8 expansions and GEMM phases of every inner block, then the
// evacuation exchange and the copy phase.
#include <algorithm>

#include <fmt/format.h>

#include "blocked_gemm_geometry.hpp"
#include "vorn/common/numeric.hpp"

namespace vorn::gemm_detail {
namespace {

constexpr std::uint8_t WORKERS = 6;

// One evacuation chunk waiting for its copy command.
struct Chunk {
  TensorId tensor;
  std::uint16_t home_tile = 0;
  std::size_t wave = 0;
  const BlockPlacement* block = nullptr;
  std::uint32_t row_offset = 0;
  std::uint32_t rows = 0;
  std::uint32_t bytes = 0;
};

KernelCommand expansion_command(const BlockedGemmConfig& c, const BlockedGemmGeometry& g,
                                std::uint16_t tile, TensorId right, TensorId expanded,
                                std::size_t wave, std::size_t k) {
  KernelCommand command;
  command.tile = tile;
  command.output = expanded;
  command.inputs = {right, right};
  command.arguments = {std::uint32_t{c.inner_block_dimension} * c.block_dimension,
                       static_cast<std::uint8_t>(c.data_type.weight_scale())};
  command.specialization = SpecializationKey{"expand_f8_f143_to_f16",
                                             {c.inner_block_dimension, c.block_dimension},
                                             WORKERS,
                                             fmt::format("inner-block-{}", k),
                                             4};
  command.metadata = Metadata{
      {"label", "expand FP8 weights to FP16"},
      {"wave", fmt::format("{}", wave)},
      {"inner_block", fmt::format("{}", k)},
      {"bytes", fmt::format("{}", g.expanded_right_block_bytes)},
  };
  return command;
}

KernelCommand gemm_command(const BlockedGemmConfig& c, const BlockedGemmGeometry& g,
                           std::uint16_t tile, const BlockPlacement& block, TensorId left,
                           TensorId right, TensorId accumulator, std::size_t wave, std::size_t k) {
  KernelCommand command;
  command.tile = tile;
  command.output = accumulator;
  command.inputs = {left, right};
  command.specialization = SpecializationKey{
      fmt::format("{}_{}_{}", c.data_type.kernel_name(), k == 0 ? "init" : "accumulate",
                  block.rows == g.base_rows ? "small_rows" : "large_rows"),
      {block.rows, c.inner_block_dimension, c.block_dimension},
      WORKERS,
      fmt::format("inner-block-{}", k),
      32};
  command.metadata = Metadata{
      {"label",
       fmt::format("GEMM block ({}, {}) inner block {}", block.block_row, block.block_column, k)},
      {"wave", fmt::format("{}", wave)},
      {"output_block_row", fmt::format("{}", block.block_row)},
      {"output_block_column", fmt::format("{}", block.block_column)},
      {"inner_block", fmt::format("{}", k)},
      {"row_start", fmt::format("{}", block.row_start)},
      {"rows", fmt::format("{}", block.rows)},
      {"output_bytes",
       fmt::format("{}", std::uint32_t{c.block_dimension} * block.rows * g.element_bytes)},
      {"block_dimension", fmt::format("{}", c.block_dimension)},
      {"inner_block_dimension", fmt::format("{}", c.inner_block_dimension)},
  };
  return command;
}

KernelCommand copy_command(const Chunk& chunk) {
  const std::uint32_t units = chunk.bytes / 8;
  // A u32 word count always fits the machine-word shape entry.
  static_assert(sizeof(std::size_t) >= sizeof(std::uint32_t), "GEMM output copy size overflow");
  const BlockPlacement& block = *chunk.block;
  KernelCommand command;
  command.tile = chunk.home_tile;
  command.output = chunk.tensor;
  command.inputs = {chunk.tensor, chunk.tensor};
  command.arguments = {units, units / WORKERS, units % WORKERS};
  command.specialization =
      SpecializationKey{"copy_u64",
                        {units},
                        WORKERS,
                        fmt::format("output-wave-{}-rows-{}..{}", chunk.wave, chunk.row_offset,
                                    chunk.row_offset + chunk.rows),
                        8};
  command.metadata = Metadata{
      {"label", fmt::format("store GEMM block ({}, {}) rows {}..{}", block.block_row,
                            block.block_column, chunk.row_offset, chunk.row_offset + chunk.rows)},
      {"wave", fmt::format("{}", chunk.wave)},
      {"output_block_row", fmt::format("{}", block.block_row)},
      {"output_block_column", fmt::format("{}", block.block_column)},
      {"row_start", fmt::format("{}", block.row_start + chunk.row_offset)},
      {"rows", fmt::format("{}", chunk.rows)},
      {"bytes", fmt::format("{}", chunk.bytes)},
  };
  return command;
}

}  // namespace

Result<void> emit_blocked_gemm_phases(const BlockedGemmConfig& c, const BlockedGemmGeometry& g,
                                      BlockedGemmPlan& plan) {
  Schedule& schedule = plan.schedule;
  const std::size_t tile_count = c.tile_count;
  const bool expands = c.data_type.expands_weights();
  const std::size_t phases_per_inner = expands ? 3 : 2;
  const std::size_t waves = div_ceil(g.output_block_count, tile_count);
  const std::uint32_t row_bytes = std::uint32_t{c.block_dimension} * g.element_bytes;

  for (std::size_t w = 0; w < waves; ++w) {
    const std::size_t first = tile_count * w;
    const std::size_t count = std::min(tile_count, g.output_block_count - first);
    const std::size_t wave_start = schedule.phases.size();
    std::vector<std::uint16_t> wave_tiles(count);
    for (std::size_t t = 0; t < count; ++t) {
      const auto tile = checked_cast<std::uint16_t>(t);
      if (!tile)
        return graph_error("GEMM wave tile overflow");
      wave_tiles[t] = *tile;
      const BlockPlacement& block = plan.output[first + t];
      // Live up to and including the wave's evacuation exchange.
      schedule.allocations.push_back(
          Allocation{TensorId{g.scratch_tensor_base + first + t}, *tile,
                     VORN21_INTERLEAVED_MEMORY_BASE, row_bytes * block.rows, wave_start,
                     wave_start + phases_per_inner * g.inner_grid + 1, AllocationKind::home()});
    }

    for (std::size_t k = 0; k < g.inner_grid; ++k) {
      const std::size_t exchange_phase = schedule.phases.size();
      std::vector<Transfer> transfers;
      std::vector<TensorId> rights(count);
      for (std::size_t t = 0; t < count; ++t) {
        const std::uint16_t tile = wave_tiles[t];
        const BlockPlacement& block = plan.output[first + t];
        const BlockPlacement& left = plan.left[g.inner_grid * block.block_row + k];
        if (left.tile != tile) {
          const std::uint32_t bytes =
              std::uint32_t{c.inner_block_dimension} * left.rows * g.element_bytes;
          transfers.push_back(Transfer{left.tile, tile, left.tensor, bytes});
          // With FP8 weights the expansion phase sits between the exchange and
          // the GEMM that reads the left block.
          schedule.allocations.push_back(
              Allocation{left.tensor, tile, g.left_exchange_address, bytes, exchange_phase,
                         exchange_phase + (expands ? 2 : 1),
                         AllocationKind::exchange_staging(exchange_phase)});
        }
        const BlockPlacement& right = plan.right[g.column_grid * k + block.block_column];
        rights[t] = right.tensor;
        if (right.tile != tile) {
          transfers.push_back(Transfer{right.tile, tile, right.tensor, g.right_block_bytes});
          schedule.allocations.push_back(Allocation{
              right.tensor, tile, g.right_exchange_address, g.right_block_bytes, exchange_phase,
              exchange_phase + 1, AllocationKind::exchange_staging(exchange_phase)});
        }
      }
      schedule.phases.push_back(Phase::exchange(std::move(transfers)));

      if (expands) {
        const std::size_t expansion_phase = schedule.phases.size();
        std::vector<KernelCommand> commands;
        for (std::size_t t = 0; t < count; ++t) {
          const TensorId expanded{g.expanded_right_tensor_base + first + t};
          schedule.allocations.push_back(Allocation{
              expanded, wave_tiles[t], g.expanded_right_address, g.expanded_right_block_bytes,
              expansion_phase, expansion_phase + 1, AllocationKind::home()});
          commands.push_back(expansion_command(c, g, wave_tiles[t], rights[t], expanded, w, k));
          rights[t] = expanded;
        }
        schedule.phases.push_back(Phase::compute(OpId{expansion_phase}, std::move(commands)));
      }

      const std::size_t gemm_phase = schedule.phases.size();
      std::vector<KernelCommand> commands;
      for (std::size_t t = 0; t < count; ++t) {
        const BlockPlacement& block = plan.output[first + t];
        const BlockPlacement& left = plan.left[g.inner_grid * block.block_row + k];
        commands.push_back(gemm_command(c, g, wave_tiles[t], block, left.tensor, rights[t],
                                        TensorId{g.scratch_tensor_base + first + t}, w, k));
      }
      schedule.phases.push_back(Phase::compute(OpId{gemm_phase}, std::move(commands)));
    }

    const std::size_t evacuation_phase = schedule.phases.size();
    std::vector<Transfer> transfers;
    std::vector<Chunk> chunks;
    for (std::size_t t = 0; t < count; ++t) {
      const std::size_t i = first + t;
      const BlockPlacement& block = plan.output[i];
      std::uint32_t row_offset = 0;
      for (std::size_t j = 0; row_offset < block.rows; ++j) {
        const std::uint32_t rows =
            std::min<std::uint32_t>(block.rows - row_offset, g.max_transfer_rows);
        const std::uint32_t byte_offset = row_offset * row_bytes;
        const std::uint32_t bytes = rows * row_bytes;
        const TensorId tensor{g.evacuation_tensor_base + 2 * i + j};
        // The chunk's source: a name for part of the accumulator.
        schedule.allocations.push_back(
            Allocation{tensor, wave_tiles[t], VORN21_INTERLEAVED_MEMORY_BASE + byte_offset, bytes,
                       evacuation_phase, evacuation_phase, AllocationKind::home()});
        schedule.allocations.push_back(Allocation{
            tensor, block.tile, EXCHANGE_WINDOW_BASE + byte_offset, bytes, evacuation_phase,
            evacuation_phase + 1, AllocationKind::exchange_staging(evacuation_phase)});
        // The chunk's destination: a name for part of the output block's home.
        schedule.allocations.push_back(Allocation{tensor, block.tile, block.address + byte_offset,
                                                  bytes, evacuation_phase + 1, LIVE_TO_END,
                                                  AllocationKind::home()});
        transfers.push_back(Transfer{wave_tiles[t], block.tile, tensor, bytes});
        chunks.push_back(Chunk{tensor, block.tile, w, &block, row_offset, rows, bytes});
        row_offset += rows;
      }
    }
    schedule.phases.push_back(Phase::exchange(std::move(transfers)));

    const std::size_t copy_phase = schedule.phases.size();
    std::vector<KernelCommand> commands;
    for (const Chunk& chunk : chunks)
      commands.push_back(copy_command(chunk));
    schedule.phases.push_back(Phase::compute(OpId{copy_phase}, std::move(commands)));
  }
  return {};
}

}  // namespace vorn::gemm_detail
