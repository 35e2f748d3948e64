#include "vorn/gemm/blocked_gemm.hpp"
#include "vorn/common/machine.hpp"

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

std::uint16_t inner_micro_dimension(GemmDataType type) {
  return type.element_bytes() == 2 ? 16 : 8;
}

bool supported_block_dimension(const BlockedGemmConfig& config) {
  if (config.data_type.as<GemmDataType::F32>() != nullptr)
    return config.block_dimension == 64;
  return config.block_dimension == 64 || config.block_dimension == 128;
}

// The checks that come before any sizing and do not depend on the row
// block, in the planner's order around the row block's own: the shape, the
// row block (when `row_block`) and the tiles.
[[nodiscard]] Result<void> check_config(const BlockedGemmConfig& c, bool row_block) {
  const std::uint16_t micro = inner_micro_dimension(c.data_type);
  if (c.rows == 0 || c.inner_dimension == 0 || c.columns == 0 || !supported_block_dimension(c) ||
      c.inner_block_dimension % micro != 0 || c.columns % c.block_dimension != 0 ||
      c.inner_block_dimension == 0 || c.inner_dimension % c.inner_block_dimension != 0 ||
      c.data_base >= c.data_limit)
    return graph_error(fmt::format(
        "blocked GEMM requires a supported column block and inner blocks divisible by {}", micro));
  // Row blocking and the round-robin placement divide by these.
  if (row_block && c.row_block_dimension == 0)
    return graph_error("blocked GEMM requires a non-zero row block dimension");
  // An output block lives one tile past the tile computing it; with a single
  // tile the evacuation would copy from a tile to itself.
  if (c.tile_count < 2)
    return graph_error("blocked GEMM requires at least two tiles");
  return {};
}

// Checks the shape and derives the block grid, sizes and fixed addresses.
[[nodiscard]] Result<BlockedGemmGeometry> derive_geometry(const BlockedGemmConfig& c) {
  VORN_TRY(check_config(c, true));

  BlockedGemmGeometry g;
  g.column_grid = c.columns / c.block_dimension;
  g.inner_grid = c.inner_dimension / c.inner_block_dimension;
  g.row_grid = div_ceil<std::size_t>(c.rows, c.row_block_dimension);
  g.base_rows = static_cast<std::uint16_t>(c.rows / g.row_grid);
  g.larger_row_shards = static_cast<std::uint16_t>(c.rows % g.row_grid);
  g.rows = c.rows;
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
  // Left blocks travel whole, like the weights; an explicit row block can make
  // them taller than one exchange moves, which no lowering could encode.
  if (g.max_left_bytes > MAX_TRANSFER_BYTES)
    return graph_error(
        fmt::format("{}-byte GEMM blocks exceed one exchange transfer", g.max_left_bytes));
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

// Every left, right and output block in placement order (left, right, output)
// with its tensor, home tile and size: `visit(kind, row, column, tensor, tile,
// size)` with the block coordinates of `BlockPlacement`. The fit check and the
// placement walk the same order, so the check sees the cursors placement will
// reach. Stops at the first error `visit` returns.
enum class BlockKind : std::uint8_t { Left, Right, Output };

template <class Visit>
[[nodiscard]] Result<void> for_each_block(const BlockedGemmConfig& c, const BlockedGemmGeometry& g,
                                          Visit&& visit) {
  for (std::size_t r = 0; r < g.row_grid; ++r) {
    const std::uint32_t size =
        std::uint32_t{c.inner_block_dimension} * g.row_block_rows(r) * g.element_bytes;
    for (std::size_t k = 0; k < g.inner_grid; ++k) {
      const std::size_t index = g.inner_grid * r + k;
      VORN_ASSIGN_OR_RETURN(const std::uint16_t tile, round_robin_tile(index, c.tile_count));
      VORN_TRY(visit(BlockKind::Left, r, k, TensorId{index}, tile, size));
    }
  }
  for (std::size_t k = 0; k < g.inner_grid; ++k) {
    for (std::size_t n = 0; n < g.column_grid; ++n) {
      const std::size_t index = g.left_count + g.column_grid * k + n;
      VORN_ASSIGN_OR_RETURN(const std::uint16_t tile, round_robin_tile(index, c.tile_count));
      VORN_TRY(visit(BlockKind::Right, k, n, TensorId{index}, tile, g.right_block_bytes));
    }
  }
  for (std::size_t r = 0; r < g.row_grid; ++r) {
    const std::uint32_t size =
        std::uint32_t{c.block_dimension} * g.row_block_rows(r) * g.element_bytes;
    for (std::size_t n = 0; n < g.column_grid; ++n) {
      const std::size_t index = g.column_grid * r + n;
      // One tile past the tile that computes the block in its wave.
      VORN_ASSIGN_OR_RETURN(const std::uint16_t tile, round_robin_tile(index + 1, c.tile_count));
      VORN_TRY(visit(BlockKind::Output, r, n, TensorId{g.output_tensor_base + index}, tile, size));
    }
  }
  return {};
}

// The address of the next `size` bytes at `tile`'s cursor, which moves past
// them.
[[nodiscard]] Result<std::uint32_t> take_cursor(std::vector<std::uint32_t>& cursors,
                                                std::uint16_t tile, std::uint32_t size) {
  const std::uint32_t address = cursors[tile];
  const auto end = checked_add(address, size);
  if (!end)
    return memory_error("GEMM data address overflow");
  cursors[tile] = *end;
  return address;
}

// A byte range [begin, end) of one tile; empty when begin == end.
struct ByteRange {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;

  void cover(std::uint32_t at, std::uint32_t size) {
    begin = at;
    end = std::max(end, at + size);
  }
  bool meets(std::uint32_t first, std::uint32_t last) const {
    return begin < end && first < last && first < end && begin < last;
  }
};

// The scratch one tile uses at some point of the plan: the staging buffers
// it receives into and the interleaved buffers it computes in. Each starts at
// a fixed address and grows with the largest block the tile handles there.
struct TileScratch {
  ByteRange left_staging;
  ByteRange right_staging;
  ByteRange evacuation_staging;
  ByteRange accumulator;
  ByteRange expanded_right;
};

// What every tile receives and computes over all waves: block i of the output
// is computed on tile i mod tile_count and stored one tile further. The
// addresses were checked against 32 bits with the largest blocks.
std::vector<TileScratch> tile_scratch(const BlockedGemmConfig& c, const BlockedGemmGeometry& g) {
  std::vector<TileScratch> out(c.tile_count);
  const std::uint32_t row_bytes = std::uint32_t{c.block_dimension} * g.element_bytes;
  for (std::size_t i = 0; i < g.output_block_count; ++i) {
    const std::size_t r = i / g.column_grid;
    const std::size_t n = i % g.column_grid;
    const std::uint32_t rows = g.row_block_rows(r);
    TileScratch& computing = out[i % c.tile_count];
    computing.accumulator.cover(VORN21_INTERLEAVED_MEMORY_BASE, rows * row_bytes);
    if (c.data_type.expands_weights())
      computing.expanded_right.cover(g.expanded_right_address, g.expanded_right_block_bytes);
    out[(i + 1) % c.tile_count].evacuation_staging.cover(VORN21_EXCHANGE_WINDOW_BASE,
                                                         rows * row_bytes);
    const std::size_t tile = i % c.tile_count;
    for (std::size_t k = 0; k < g.inner_grid; ++k) {
      if ((g.inner_grid * r + k) % c.tile_count != tile) {
        computing.left_staging.cover(
            g.left_exchange_address,
            std::uint32_t{c.inner_block_dimension} * rows * g.element_bytes);
      }
      if ((g.left_count + g.column_grid * k + n) % c.tile_count != tile)
        computing.right_staging.cover(g.right_exchange_address, g.right_block_bytes);
    }
  }
  return out;
}

// Checks, before anything is sized, that the blocks fit: every tile's
// resident data ends within `data_limit`, and none of it meets the staging
// buffers or interleaved scratch that the same tile uses (resident data stays
// live throughout, so any shared byte would be overwritten). A tile that never
// receives or computes may keep resident data there.
[[nodiscard]] Result<void> check_resident_fit(const BlockedGemmConfig& c,
                                              const BlockedGemmGeometry& g) {
  std::vector<std::uint32_t> cursors(c.tile_count, c.data_base);
  auto advance = [&](BlockKind, std::size_t, std::size_t, TensorId, std::uint16_t tile,
                     std::uint32_t size) -> Result<void> {
    VORN_TRY(take_cursor(cursors, tile, size));
    return {};
  };
  VORN_TRY(for_each_block(c, g, advance));
  // Nothing past the tile's memory can be held, and a block homed there
  // could never be sent.
  if (c.data_limit > VORN21_ORDINARY_HIGH_MEMORY_LIMIT)
    return memory_error("GEMM data range extends past the tile's memory");
  for (std::size_t tile = 0; tile < cursors.size(); ++tile) {
    if (cursors[tile] > c.data_limit)
      return memory_error_on(
          static_cast<std::uint16_t>(tile),
          fmt::format("GEMM resident data exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile,
                      cursors[tile], c.data_limit));
  }
  // The geometry's fit check compares only one left and one right block with
  // the fixed areas; a tile holding more blocks could still grow its resident
  // data into buffers that are rewritten every wave.
  const std::vector<TileScratch> scratch = tile_scratch(c, g);
  for (std::size_t tile = 0; tile < cursors.size(); ++tile) {
    const std::uint32_t end = cursors[tile];
    const TileScratch& s = scratch[tile];
    if (s.left_staging.meets(c.data_base, end) || s.right_staging.meets(c.data_base, end) ||
        s.evacuation_staging.meets(c.data_base, end))
      return memory_error_on(
          static_cast<std::uint16_t>(tile),
          fmt::format("GEMM resident data of tile {} overlaps the exchange window: 0x{:x}..0x{:x}",
                      tile, c.data_base, end));
    if (s.accumulator.meets(c.data_base, end) || s.expanded_right.meets(c.data_base, end))
      return memory_error_on(
          static_cast<std::uint16_t>(tile),
          fmt::format(
              "GEMM resident data of tile {} overlaps the interleaved scratch: 0x{:x}..0x{:x}",
              tile, c.data_base, end));
  }
  return {};
}

// Gives every left, right and output block its home, packed per tile from
// `data_base`, once `check_resident_fit` has passed.
[[nodiscard]] Result<void> place_blocks(const BlockedGemmConfig& c, const BlockedGemmGeometry& g,
                                        BlockedGemmPlan& plan) {
  std::vector<std::uint32_t> cursors(c.tile_count, c.data_base);
  plan.left.reserve(g.left_count);
  plan.right.reserve(g.right_count);
  plan.output.reserve(g.output_block_count);
  return for_each_block(
      c, g,
      [&](BlockKind kind, std::size_t row, std::size_t column, TensorId tensor, std::uint16_t tile,
          std::uint32_t size) -> Result<void> {
        VORN_ASSIGN_OR_RETURN(const std::uint32_t address, take_cursor(cursors, tile, size));
        plan.schedule.allocations.push_back(
            Allocation{tensor, tile, address, size, 0, LIVE_TO_END, AllocationKind::home()});
        const auto block_row = static_cast<std::uint16_t>(row);
        const auto block_column = static_cast<std::uint16_t>(column);
        if (kind == BlockKind::Right) {
          plan.right.push_back(BlockPlacement{
              tensor, tile, address, block_row, block_column,
              static_cast<std::uint16_t>(c.inner_block_dimension * row), c.inner_block_dimension,
              static_cast<std::uint16_t>(c.block_dimension * column), c.block_dimension});
        } else {
          // Left and output blocks span a row block; a left block is one
          // inner block wide, an output block one column block.
          const std::uint16_t width =
              kind == BlockKind::Left ? c.inner_block_dimension : c.block_dimension;
          (kind == BlockKind::Left ? plan.left : plan.output)
              .push_back(BlockPlacement{tensor, tile, address, block_row, block_column,
                                        g.row_block_start(row), g.row_block_rows(row),
                                        static_cast<std::uint16_t>(width * column), width});
        }
        return {};
      });
}

// Reserves room for `count` elements unless that is more than a plan that
// fits any board could need: a larger list grows as it fills instead of
// asking for all its memory up front.
template <class T>
void reserve_bounded(std::vector<T>& list, std::size_t count) {
  constexpr std::size_t LIMIT = std::size_t{1} << 24;
  list.reserve(std::min(count, LIMIT));
}

// The plan's buffers in tensor order, numbered as `derive_geometry` laid
// them out.
std::vector<PlanBuffer> plan_buffers(const BlockedGemmConfig& c, const BlockedGemmGeometry& g,
                                     const BlockedGemmPlan& plan) {
  std::vector<PlanBuffer> out;
  out.reserve(g.evacuation_tensor_base + 2 * g.output_block_count);
  const auto add_blocks = [&out](std::span<const BlockPlacement> blocks, BufferRole role) {
    for (std::size_t i = 0; i < blocks.size(); ++i)
      out.push_back(PlanBuffer{blocks[i].tensor, role, i});
  };
  add_blocks(plan.left, BufferRole::Input);
  add_blocks(plan.right, BufferRole::Weight);
  add_blocks(plan.output, BufferRole::Output);
  for (std::size_t i = 0; i < g.output_block_count; ++i)
    out.push_back(PlanBuffer{TensorId{g.scratch_tensor_base + i}, BufferRole::Accumulator, i});
  if (c.data_type.expands_weights()) {
    for (std::size_t i = 0; i < g.output_block_count; ++i)
      out.push_back(PlanBuffer{TensorId{g.expanded_right_tensor_base + i}, BufferRole::Scratch, i});
  }
  for (std::size_t i = 0; i < g.output_block_count; ++i) {
    const std::size_t chunks = div_ceil<std::size_t>(plan.output[i].rows, g.max_transfer_rows);
    for (std::size_t j = 0; j < chunks; ++j)
      out.push_back(
          PlanBuffer{TensorId{g.evacuation_tensor_base + 2 * i + j}, BufferRole::OutputChunk, i});
  }
  return out;
}

}  // namespace

Result<BlockedGemmPlan> plan_blocked_gemm(const BlockedGemmConfig& config) {
  return gemm_detail::plan_annotated_blocked_gemm(config, nullptr);
}

Result<gemm_detail::PlacedBlockedGemm> gemm_detail::place_blocked_gemm(
    const BlockedGemmConfig& config) {
  VORN_ASSIGN_OR_RETURN(const BlockedGemmGeometry geometry, derive_geometry(config));
  // Every memory check comes before the first list is sized: a request far
  // too large for the tiles must fail with its error, not run out of memory.
  VORN_TRY(check_resident_fit(config, geometry));
  PlacedBlockedGemm placed{geometry, {}};
  BlockedGemmPlan& plan = placed.plan;
  plan.schedule.tile_count = config.tile_count;
  reserve_bounded(plan.schedule.allocations,
                  geometry.left_count + geometry.right_count + geometry.output_block_count +
                      gemm_detail::emitted_allocation_bound(config, geometry));
  VORN_TRY(place_blocks(config, geometry, plan));
  plan.buffers = plan_buffers(config, geometry, plan);
  return placed;
}

Result<void> gemm_detail::finish_blocked_gemm(const BlockedGemmConfig& config,
                                              const BlockedGemmGeometry& geometry,
                                              BlockedGemmPlan& plan,
                                              const CommandAnnotation* annotation) {
  VORN_TRY(gemm_detail::emit_blocked_gemm_phases(config, geometry, plan, annotation));
  // Each wave emits the same number of phases: an exchange and a GEMM phase
  // per inner block (and an expansion with FP8 weights), then the evacuation
  // exchange and the copy.
  const std::size_t per_wave =
      (config.data_type.expands_weights() ? 3 : 2) * geometry.inner_grid + 2;
  const std::size_t waves = div_ceil(geometry.output_block_count, std::size_t{config.tile_count});
  plan.wave_starts.reserve(waves);
  plan.evacuations.reserve(waves);
  for (std::size_t w = 0; w < waves; ++w) {
    plan.wave_starts.push_back(w * per_wave);
    plan.evacuations.push_back((w + 1) * per_wave - 2);
  }
  return {};
}

Result<BlockedGemmPlan> gemm_detail::plan_annotated_blocked_gemm(
    const BlockedGemmConfig& config, const CommandAnnotation* annotation) {
  VORN_ASSIGN_OR_RETURN(PlacedBlockedGemm placed, place_blocked_gemm(config));
  VORN_TRY(finish_blocked_gemm(config, placed.geometry, placed.plan, annotation));
  return std::move(placed.plan);
}

Result<std::uint16_t> choose_gemm_row_block_for_config(const BlockedGemmConfig& config) {
  VORN_TRY(check_config(config, false));
  if (const auto chosen =
          choose_gemm_row_block_for(config.rows, config.inner_block_dimension, config.columns,
                                    config.block_dimension, config.tile_count, config.data_type))
    return *chosen;
  // No height keeps every shard at its least rows within the limits: say
  // which limit, as the planner would for the lowest shards there are.
  if (config.rows < MIN_GEMM_SHARD_ROWS)
    return graph_error(fmt::format(
        "blocked GEMM requires at least {} rows in every balanced row shard", MIN_GEMM_SHARD_ROWS));
  const std::uint64_t inner = config.inner_block_dimension;
  const std::uint64_t right_bytes =
      inner * config.block_dimension * config.data_type.weight_element_bytes();
  if (right_bytes > MAX_TRANSFER_BYTES)
    return graph_error(
        fmt::format("{}-byte GEMM blocks exceed one exchange transfer", right_bytes));
  const std::uint64_t lowest_shard =
      div_ceil<std::uint64_t>(config.rows, config.rows / MIN_GEMM_SHARD_ROWS);
  const std::uint64_t left_bytes = lowest_shard * inner * config.data_type.element_bytes();
  if (left_bytes > MAX_TRANSFER_BYTES)
    return graph_error(fmt::format("{}-byte GEMM blocks exceed one exchange transfer", left_bytes));
  return memory_error("GEMM operands do not fit their required VORN21 memory elements");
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
      .field("output", plan.output)
      .field("wave_starts", plan.wave_starts)
      .field("evacuations", plan.evacuations)
      .field("buffers", plan.buffers);
}

}  // namespace vorn
