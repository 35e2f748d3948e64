/*
 * Chooses how many rows each left GEMM block gets. The candidate list runs the target height
 * upward from MIN_GEMM_SHARD_ROWS to a memory bound and keeps only the first target for each
 * distinct shard count. The chooser scores each candidate by waves times tallest shard, then by
 * waves, then by unused tiles. The overloads without a data type use F32.
 */
#include "vorn/gemm/row_block.hpp"
#include "vorn/common/machine.hpp"

#include <algorithm>
#include <tuple>

#include "vorn/common/numeric.hpp"
#include "vorn/exchange/error.hpp"

namespace vorn {
namespace {

// Size of the interleaved memory region, which must hold one accumulator block.
constexpr std::uint32_t INTERLEAVED_BYTES =
    VORN21_INTERLEAVED_MEMORY_LIMIT - VORN21_INTERLEAVED_MEMORY_BASE;

}  // namespace

std::vector<std::uint16_t> gemm_row_block_candidates_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type) {
  std::vector<std::uint16_t> candidates;
  // Zero sizes, or columns that block_dimension does not divide, give no candidates.
  if (rows == 0 || columns == 0 || block_dimension == 0 || inner_block_dimension == 0 ||
      tile_count == 0 || columns % block_dimension != 0)
    return candidates;
  const std::uint32_t element_bytes = data_type.element_bytes();
  // One left block must fit one exchange transfer and one accumulator the
  // interleaved region. Both quotients are at most 16592 / 2, so they fit.
  const auto maximum_rows = static_cast<std::uint16_t>(
      std::min(MAX_TRANSFER_BYTES / (element_bytes * inner_block_dimension),
               INTERLEAVED_BYTES / (element_bytes * block_dimension)));
  // The shard count never grows with the target, so a repeated count is always
  // the last one kept.
  std::size_t last_shards = 0;
  // For example, with 100 rows, targets 34 through 49 all give 3 shards, so only the first of
  // these in range is kept, and 50 then gives 2.
  for (std::uint32_t target = MIN_GEMM_SHARD_ROWS; target <= maximum_rows; ++target) {
    const std::uint32_t row_shards = div_ceil<std::uint32_t>(rows, target);
    // rows / row_shards, rounded down, is the shortest shard; a target is dropped when even that
    // falls below the minimum.
    if (rows / row_shards < MIN_GEMM_SHARD_ROWS || row_shards == last_shards)
      continue;
    last_shards = row_shards;
    candidates.push_back(static_cast<std::uint16_t>(target));
  }
  return candidates;
}

std::vector<std::uint16_t> gemm_row_block_candidates(std::uint16_t rows,
                                                     std::uint16_t inner_block_dimension,
                                                     std::uint16_t columns,
                                                     std::uint16_t block_dimension,
                                                     std::uint16_t tile_count) {
  // F32 is the widest element type, so it gives the smallest memory-bound row limit.
  return gemm_row_block_candidates_for(rows, inner_block_dimension, columns, block_dimension,
                                       tile_count, GemmDataType::f32());
}

std::optional<std::uint16_t> choose_gemm_row_block_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type) {
  const auto candidates = gemm_row_block_candidates_for(rows, inner_block_dimension, columns,
                                                        block_dimension, tile_count, data_type);
  if (candidates.empty())
    return std::nullopt;
  // Candidates exist only for non-zero dimensions and tile counts.
  const std::size_t column_blocks = columns / block_dimension;
  using Key = std::tuple<std::size_t, std::size_t, std::size_t>;
  std::optional<std::pair<Key, std::uint16_t>> best;
  for (const std::uint16_t target : candidates) {
    const std::size_t row_shards = div_ceil<std::size_t>(rows, target);
    const std::size_t tallest_shard = div_ceil<std::size_t>(rows, row_shards);
    const std::size_t output_blocks = column_blocks * row_shards;
    // For example, 4 column blocks and 100 rows in 3 shards give 12 output blocks. On 8 tiles that
    // is 2 waves with 4 tiles idle in the last wave; the tallest shard is 34 rows, so the key is
    // (68, 2, 4).
    const std::size_t waves = div_ceil<std::size_t>(output_blocks, tile_count);
    const std::size_t unused_tiles = waves * tile_count - output_blocks;
    const Key key{waves * tallest_shard, waves, unused_tiles};
    // Strictly smaller only: the first (smallest) candidate wins a tie.
    if (!best || key < best->first)
      best = {key, target};
  }
  // best is always set here, because the candidate list is non-empty.
  return best->second;
}

std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows,
                                                   std::uint16_t inner_block_dimension,
                                                   std::uint16_t columns,
                                                   std::uint16_t block_dimension,
                                                   std::uint16_t tile_count) {
  // F32 is the default data type here, matching gemm_row_block_candidates.
  return choose_gemm_row_block_for(rows, inner_block_dimension, columns, block_dimension,
                                   tile_count, GemmDataType::f32());
}

}  // namespace vorn
