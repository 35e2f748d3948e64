#include "vorn/gemm/blocked_gemm.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "blocked_gemm_geometry.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/exchange/error.hpp"
#include "vorn/gemm/row_block.hpp"

namespace vorn {

using gemm_detail::BlockedGemmGeometry;

namespace {

constexpr std::uint32_t MAX_TRANSFER_BYTES = exchange::MAX_TRANSFER_WORDS * 4;

std::uint16_t inner_micro_dimension(GemmDataType type) {
  return type.element_bytes() == 2 ? 16 : 8;
}

bool supported_block_dimension(const BlockedGemmConfig& config) {
  if (config.data_type.as<GemmDataType::F32>() != nullptr)
    return config.block_dimension == 64;
  return config.block_dimension == 64 || config.block_dimension == 128;
}

// Checks the shape and derives the block grid, sizes and fixed addresses.
[[nodiscard]] Result<BlockedGemmGeometry> derive_geometry(const BlockedGemmConfig& c) {
  const std::uint16_t micro = inner_micro_dimension(c.data_type);
  if (c.rows == 0 || c.inner_dimension == 0 || c.columns == 0 || !supported_block_dimension(c) ||
      c.inner_block_dimension % micro != 0 || c.columns % c.block_dimension != 0 ||
      c.inner_block_dimension == 0 || c.inner_dimension % c.inner_block_dimension != 0 ||
      c.data_base >= c.data_limit)
    return graph_error(fmt::format(
        "blocked GEMM requires a supported column block and inner blocks divisible by {}", micro));
  // Row blocking and the round-robin placement divide by these.
  if (c.row_block_dimension == 0)
    return graph_error("blocked GEMM requires a non-zero row block dimension");
  // An output block lives one tile past the tile computing it; with a single
  // tile the evacuation would copy from a tile to itself.
  if (c.tile_count < 2)
    return graph_error("blocked GEMM requires at least two tiles");

  BlockedGemmGeometry g;
  g.column_grid = c.columns / c.block_dimension;
  g.inner_grid = c.inner_dimension / c.inner_block_dimension;
  g.row_grid = div_ceil<std::size_t>(c.rows, c.row_block_dimension);
  g.base_rows = static_cast<std::uint16_t>(c.rows / g.row_grid);
  g.larger_row_shards = static_cast<std::uint16_t>(c.rows % g.row_grid);
  if (g.base_rows < MIN_GEMM_SHARD_ROWS)
    return graph_error(fmt::format(
        "blocked GEMM requires at least {} rows in every balanced row shard", MIN_GEMM_SHARD_ROWS));
  const std::uint32_t maximum_rows = g.base_rows + (g.larger_row_shards > 0 ? 1u : 0u);
  g.output_block_count = g.column_grid * g.row_grid;
  g.element_bytes = c.data_type.element_bytes();

  const std::uint32_t inner_by_column =
      std::uint32_t{c.inner_block_dimension} * std::uint32_t{c.block_dimension};
  const auto right_bytes = checked_mul(inner_by_column, c.data_type.weight_element_bytes());
  if (!right_bytes)
    return memory_error("GEMM block size overflow");
  g.right_block_bytes = *right_bytes;
  const auto expanded_bytes = checked_mul(inner_by_column, g.element_bytes);
  if (!expanded_bytes)
    return memory_error("expanded GEMM block size overflow");
  g.expanded_right_block_bytes = *expanded_bytes;
  if (g.right_block_bytes > MAX_TRANSFER_BYTES)
    return graph_error(
        fmt::format("{}-byte GEMM blocks exceed one exchange transfer", g.right_block_bytes));
  const auto left_bytes =
      checked_mul(maximum_rows * std::uint32_t{c.inner_block_dimension}, g.element_bytes);
  if (!left_bytes)
    return memory_error("GEMM left block size overflow");
  g.max_left_bytes = *left_bytes;
  const auto output_bytes =
      checked_mul(maximum_rows * std::uint32_t{c.block_dimension}, g.element_bytes);
  if (!output_bytes)
    return memory_error("GEMM output block size overflow");
  g.max_output_bytes = *output_bytes;
  std::optional<std::uint32_t> tile_data_end = checked_add(c.data_base, g.max_left_bytes);
  if (tile_data_end)
    tile_data_end = checked_add(*tile_data_end, g.right_block_bytes);
  if (!tile_data_end)
    return memory_error("GEMM per-tile data address overflow");
  const auto output_end = checked_add(VORN21_INTERLEAVED_MEMORY_BASE, g.max_output_bytes);
  if (!output_end)
    return memory_error("GEMM output address overflow");
  g.output_end = *output_end;
  const auto expanded_address = checked_align_u32(g.output_end, 32);
  if (!expanded_address)
    return memory_error("expanded GEMM block address overflow");
  g.expanded_right_address = *expanded_address;
  g.interleaved_scratch_end = g.output_end;
  if (c.data_type.expands_weights()) {
    const auto scratch_end = checked_add(g.expanded_right_address, g.expanded_right_block_bytes);
    if (!scratch_end)
      return memory_error("expanded GEMM scratch overflow");
    g.interleaved_scratch_end = *scratch_end;
  }

  if (c.data_base % 32 != 0 || *tile_data_end > c.data_limit ||
      g.interleaved_scratch_end > VORN21_INTERLEAVED_MEMORY_LIMIT ||
      (c.data_base<g.output_end&& * tile_data_end> VORN21_INTERLEAVED_MEMORY_BASE))
    return memory_error("GEMM operands do not fit their required VORN21 memory elements");

  // The fit bounds the tallest block to 256 rows, so the exchange-window
  // addresses below stay far inside 32 bits.
  g.left_exchange_address = VORN21_EXCHANGE_WINDOW_BASE;
  g.right_exchange_address = VORN21_EXCHANGE_WINDOW_BASE + g.max_left_bytes;
  g.exchange_window_end = VORN21_EXCHANGE_WINDOW_BASE +
                          std::max(g.max_left_bytes + g.right_block_bytes, g.max_output_bytes);
  g.left_count = g.row_grid * g.inner_grid;
  g.right_count = g.column_grid * g.inner_grid;
  g.output_tensor_base = g.left_count + g.right_count;
  g.scratch_tensor_base = g.output_tensor_base + g.output_block_count;
  g.expanded_right_tensor_base = g.scratch_tensor_base + g.output_block_count;
  g.evacuation_tensor_base = g.expanded_right_tensor_base + g.output_block_count;
  const auto transfer_rows = checked_cast<std::uint16_t>(
      MAX_TRANSFER_BYTES / (std::uint32_t{c.block_dimension} * g.element_bytes));
  if (!transfer_rows)
    return graph_error("GEMM evacuation row limit overflow");
  g.max_transfer_rows = *transfer_rows;
  return g;
}

// The home tile of the block dealt at position `index` of the round-robin.
[[nodiscard]] Result<std::uint16_t> round_robin_tile(std::size_t index, std::uint16_t tile_count) {
  const auto tile = checked_cast<std::uint16_t>(index % tile_count);
  if (!tile)
    return graph_error("GEMM tile index overflow");
  return *tile;
}

// Packs one block at the cursor of its tile and records its resident home.
[[nodiscard]] Result<std::uint32_t> place_resident(Schedule& schedule,
                                                   std::vector<std::uint32_t>& cursors,
                                                   TensorId tensor, std::uint16_t tile,
                                                   std::uint32_t size) {
  const std::uint32_t address = cursors[tile];
  const auto end = checked_add(address, size);
  if (!end)
    return memory_error("GEMM data address overflow");
  cursors[tile] = *end;
  schedule.allocations.push_back(
      Allocation{tensor, tile, address, size, 0, LIVE_TO_END, AllocationKind::home()});
  return address;
}

// Gives every left, right and output block its home, in that order, packed per
// tile from `data_base`.
[[nodiscard]] Result<void> place_blocks(const BlockedGemmConfig& c, const BlockedGemmGeometry& g,
                                        BlockedGemmPlan& plan) {
  std::vector<std::uint32_t> cursors(c.tile_count, c.data_base);
  Schedule& schedule = plan.schedule;
  plan.left.reserve(g.left_count);
  plan.right.reserve(g.right_count);
  plan.output.reserve(g.output_block_count);

  for (std::size_t r = 0; r < g.row_grid; ++r) {
    const std::uint16_t rows = g.row_block_rows(r);
    for (std::size_t k = 0; k < g.inner_grid; ++k) {
      const std::size_t index = g.inner_grid * r + k;
      VORN_ASSIGN_OR_RETURN(const std::uint16_t tile, round_robin_tile(index, c.tile_count));
      const std::uint32_t size = std::uint32_t{c.inner_block_dimension} * rows * g.element_bytes;
      VORN_ASSIGN_OR_RETURN(const std::uint32_t address,
                            place_resident(schedule, cursors, TensorId{index}, tile, size));
      plan.left.push_back(BlockPlacement{
          TensorId{index}, tile, address, static_cast<std::uint16_t>(r),
          static_cast<std::uint16_t>(k), g.row_block_start(r), rows,
          static_cast<std::uint16_t>(c.inner_block_dimension * k), c.inner_block_dimension});
    }
  }
  for (std::size_t k = 0; k < g.inner_grid; ++k) {
    for (std::size_t n = 0; n < g.column_grid; ++n) {
      const std::size_t index = g.column_grid * k + n;
      const TensorId tensor{g.left_count + index};
      VORN_ASSIGN_OR_RETURN(const std::uint16_t tile,
                            round_robin_tile(g.left_count + index, c.tile_count));
      VORN_ASSIGN_OR_RETURN(const std::uint32_t address,
                            place_resident(schedule, cursors, tensor, tile, g.right_block_bytes));
      plan.right.push_back(BlockPlacement{
          tensor, tile, address, static_cast<std::uint16_t>(k), static_cast<std::uint16_t>(n),
          static_cast<std::uint16_t>(c.inner_block_dimension * k), c.inner_block_dimension,
          static_cast<std::uint16_t>(c.block_dimension * n), c.block_dimension});
    }
  }
  for (std::size_t r = 0; r < g.row_grid; ++r) {
    const std::uint16_t rows = g.row_block_rows(r);
    for (std::size_t n = 0; n < g.column_grid; ++n) {
      const std::size_t index = g.column_grid * r + n;
      const TensorId tensor{g.output_tensor_base + index};
      // One tile past the tile that computes the block in its wave.
      VORN_ASSIGN_OR_RETURN(const std::uint16_t tile, round_robin_tile(index + 1, c.tile_count));
      const std::uint32_t size = std::uint32_t{c.block_dimension} * rows * g.element_bytes;
      VORN_ASSIGN_OR_RETURN(const std::uint32_t address,
                            place_resident(schedule, cursors, tensor, tile, size));
      plan.output.push_back(BlockPlacement{tensor, tile, address, static_cast<std::uint16_t>(r),
                                           static_cast<std::uint16_t>(n), g.row_block_start(r),
                                           rows, static_cast<std::uint16_t>(c.block_dimension * n),
                                           c.block_dimension});
    }
  }

  for (std::size_t tile = 0; tile < cursors.size(); ++tile) {
    if (cursors[tile] > c.data_limit)
      return memory_error(fmt::format("GEMM resident data exhausts tile {}: 0x{:x} exceeds 0x{:x}",
                                      tile, cursors[tile], c.data_limit));
  }
  // The fit check compares only one left and one right block with the fixed
  // areas; a tile holding more blocks could still grow its resident data into
  // the staging buffers or the accumulators, which are rewritten every wave.
  for (std::size_t tile = 0; tile < cursors.size(); ++tile) {
    const std::uint32_t end = cursors[tile];
    if (end == c.data_base)
      continue;
    if (c.data_base < g.exchange_window_end && end > VORN21_EXCHANGE_WINDOW_BASE)
      return memory_error(
          fmt::format("GEMM resident data of tile {} overlaps the exchange window: 0x{:x}..0x{:x}",
                      tile, c.data_base, end));
    if (c.data_base < g.interleaved_scratch_end && end > VORN21_INTERLEAVED_MEMORY_BASE)
      return memory_error(fmt::format(
          "GEMM resident data of tile {} overlaps the interleaved scratch: 0x{:x}..0x{:x}", tile,
          c.data_base, end));
  }
  return {};
}

}  // namespace

[[nodiscard]] Result<BlockedGemmPlan> plan_blocked_gemm(const BlockedGemmConfig& config) {
  VORN_ASSIGN_OR_RETURN(const BlockedGemmGeometry geometry, derive_geometry(config));
  BlockedGemmPlan plan;
  plan.schedule.tile_count = config.tile_count;
  plan.schedule.allocations.reserve(geometry.left_count + geometry.right_count +
                                    geometry.output_block_count +
                                    gemm_detail::emitted_allocation_bound(config, geometry));
  VORN_TRY(place_blocks(config, geometry, plan));
  VORN_TRY(gemm_detail::emit_blocked_gemm_phases(config, geometry, plan));
  return plan;
}

void render_debug(std::string& out, const BlockedGemmConfig& c) {
  DebugRecord(out, "BlockedGemmConfig")
      .field("rows", c.rows)
      .field("inner_dimension", c.inner_dimension)
      .field("columns", c.columns)
      .field("block_dimension", c.block_dimension)
      .field("inner_block_dimension", c.inner_block_dimension)
      .field("row_block_dimension", c.row_block_dimension)
      .field("tile_count", c.tile_count)
      .field("data_base", c.data_base)
      .field("data_limit", c.data_limit)
      .field("data_type", c.data_type);
}

void render_debug(std::string& out, const BlockPlacement& p) {
  DebugRecord(out, "BlockPlacement")
      .field("tensor", p.tensor)
      .field("tile", p.tile)
      .field("address", p.address)
      .field("block_row", p.block_row)
      .field("block_column", p.block_column)
      .field("row_start", p.row_start)
      .field("rows", p.rows)
      .field("column_start", p.column_start)
      .field("columns", p.columns);
}

void render_debug(std::string& out, const BlockedGemmPlan& plan) {
  DebugRecord(out, "BlockedGemmPlan")
      .field("schedule", plan.schedule)
      .field("left", plan.left)
      .field("right", plan.right)
      .field("output", plan.output);
}

}  // namespace vorn
