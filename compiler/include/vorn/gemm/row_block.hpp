// Row-block selection for blocked matrix products.
//
// A product's rows are cut into balanced row shards. The candidates are the
// smallest heights that give each distinct shard count whose shards keep at
// least `MIN_GEMM_SHARD_ROWS` rows, a left block within one exchange transfer
// and an accumulator within the interleaved region. The choice minimises the
// modelled critical path (waves × tallest shard), then the waves, then the
// idle tiles of the last wave; ties go to the smallest height. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vorn/gemm/gemm_types.hpp"

namespace vorn {

// No balanced row shard of a blocked GEMM may hold fewer rows.
inline constexpr std::uint16_t MIN_GEMM_SHARD_ROWS = 12;

// The feasible row-block heights of a product with `rows` output rows and
// `columns` output columns, strictly increasing, each giving a different
// number of row shards. Empty when a dimension or `tile_count` is zero or
// `columns` is not a multiple of `block_dimension`.
std::vector<std::uint16_t> gemm_row_block_candidates_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type);

// `gemm_row_block_candidates_for` in FP32.
std::vector<std::uint16_t> gemm_row_block_candidates(std::uint16_t rows,
                                                     std::uint16_t inner_block_dimension,
                                                     std::uint16_t columns,
                                                     std::uint16_t block_dimension,
                                                     std::uint16_t tile_count);

// The candidate with the cheapest modelled cost, or nullopt without candidates.
std::optional<std::uint16_t> choose_gemm_row_block_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type);

// `choose_gemm_row_block_for` in FP32.
std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows,
                                                   std::uint16_t inner_block_dimension,
                                                   std::uint16_t columns,
                                                   std::uint16_t block_dimension,
                                                   std::uint16_t tile_count);

}  // namespace vorn
