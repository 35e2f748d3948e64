// Row shards: the record by which the row-wise operators, and the operators
// that hand data to them, describe an FP16 matrix spread over tiles in
// contiguous ranges of whole rows.
//
// A shard is one block of `rows` whole rows (each `columns` FP16 values wide)
// on one tile, named by one schedule tensor and held at `address` in that
// tile's SRAM: rows × columns × 2 bytes. The order of the values inside the
// block is whatever its producer and consumers agree on (the attention
// operators use 16-column panels); the row-wise planners never depend on it.
// Plain copyable value with field-wise equality; the lifetime edits by shard
// fail as their tensor forms do.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vorn/common/error.hpp"
#include "vorn/common/ids.hpp"
#include "vorn/schedule/lifetimes.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

// One contiguous block of whole rows of an FP16 matrix held on one tile.
struct RowShardPlacement {
  std::uint16_t tile = 0;       // logical tile that holds the block
  std::uint16_t row_start = 0;  // first matrix row in the block
  std::uint16_t rows = 0;       // rows in the block
  std::uint16_t columns = 0;    // full row width; a shard always holds whole rows
  TensorId tensor;              // schedule tensor that names the block
  std::uint32_t address = 0;    // byte address of the block in the tile's SRAM

  bool operator==(const RowShardPlacement&) const = default;
};

// `RowShardPlacement { tile: 0, row_start: 0, rows: 4, columns: 16, tensor: TensorId(1), address:
// 655360 }`.
void render_debug(std::string& out, const RowShardPlacement& shard);

// rows × columns × 2: at most 2^33, so always exact in 64 bits. Callers that
// need it as an SRAM size narrow it with their own overflow message.
constexpr std::uint64_t row_shard_bytes(const RowShardPlacement& shard) {
  return std::uint64_t{shard.rows} * shard.columns * 2;
}

// The tensors of `shards`, in order.
std::vector<TensorId> shard_tensors(std::span<const RowShardPlacement> shards);

// `end_tensor_lifetimes` and `make_tensors_resident` (vorn/schedule/lifetimes.hpp)
// for the tensors of the given shards.
[[nodiscard]] Result<void> end_tensor_lifetimes(Schedule& schedule,
                                                std::span<const RowShardPlacement> shards);
[[nodiscard]] Result<void> make_tensors_resident(Schedule& schedule,
                                                 std::span<const RowShardPlacement> shards);

}  // namespace vorn
