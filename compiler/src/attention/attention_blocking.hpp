// Internal to the attention planner: the configuration checks and the
// blocking arithmetic it shares with the attention composition and its tests.
#pragma once

#include <cstdint>

#include "vorn/attention/flash_attention.hpp"
#include "vorn/common/error.hpp"

namespace vorn::attention_detail {

// The configuration checks that come before any blocking: Graph "flash
// attention requires non-zero dimensions, integral heads, and aligned
// memory".
[[nodiscard]] Result<void> validate(const FlashAttentionConfig& config);

// The key rows in 1 .. maximum_rows (> 0) with the least padded storage plus
// 16 rows per block, then the least padded storage, then the most rows.
std::uint16_t select_key_block_rows(std::uint16_t sequence_length, std::uint16_t maximum_rows);

// The columns a pack step reads for head `head` (of `head_dimension`
// columns) out of a row shard `hidden` columns wide: the whole 16-column
// panels from the head's first column through its last, never past the
// shard. A head that starts inside a panel spans more columns than its
// padded width, up to 15 more.
std::uint32_t head_source_columns(std::uint32_t hidden, std::uint32_t head_dimension,
                                  std::uint32_t head);

// The most `head_source_columns` over the `heads` heads of a shard.
std::uint32_t widest_head_source_columns(std::uint32_t hidden, std::uint32_t heads);

// Bytes of `storage_rows` rows of `padded_dimension` FP16 values, and of a
// key or value block of `rows` rows (rounded up to whole 16-row groups).
std::uint64_t matrix_storage_bytes(std::uint64_t storage_rows, std::uint64_t padded_dimension);
std::uint64_t key_value_block_bytes(std::uint64_t rows, std::uint64_t padded_dimension);

}  // namespace vorn::attention_detail
