// Blocked ("flash") multi-head attention on FP16 data as one static schedule.
//
// Every (batch, head, query block) is a task on its own tile (task t on tile
// t). The keys and values of each head are cut into key blocks, stored once on
// owner tiles and streamed block by block to every task of the head: per key
// block one exchange phase and four compute phases (scores, block softmax,
// weighted values, FP32 merge into the running accumulator), then one last
// compute phase turns every accumulator into the FP16 output. The planner picks
// the query and key blocking when the caller leaves them at 0: the finest query
// blocking of at least 6 rows that gives every task a tile, and key blocks that
// each move in one exchange transfer with the least padded storage. A key
// block must also move in one transfer when it is packed out of row shards
// of all heads (a head's whole 16-column panels, wider than its padded width
// when it starts inside a panel), so that what the planner picks always
// composes (see attention_composition.hpp).
//
// Memory: a per-tile bump cursor packs every buffer into [data_base,
// data_limit) with 8-byte alignment, except the score block of each task,
// which lives at the base of the tile's interleaved memory [0x80000,
// 0x88000); received key and value matrices land at the base of the exchange
// window. The data range may overlap neither of those regions. The score
// block also holds the weighted values of a key block, so it is sized for the
// larger of the two. Task outputs stay resident to the end of the schedule so
// that a following step may read them.
//
// Buffers of one task of `rows` query rows, as the emitted kernels use them:
//   query        rows × padded_head_dimension FP16 (padding columns zero)
//   accumulator  rows × 8 bytes of running row state, then rows ×
//                head_dimension FP32 values
//   scores       rows × max(key_block_columns, padded_head_dimension) FP16
//   weights      rows × 8 bytes of block row state, then rows ×
//                key_block_columns FP16 weights
//   output       rows × head_dimension FP16
// A key or value matrix holds key_block_columns rows of padded_head_dimension
// FP16 values.
//
// Errors are `CompileError`s with fixed messages; validation comes first and
// a failure returns no partial plan. Cost: linear in tasks × key blocks (one
// command per task per compute phase) plus the automatic key blocking's scan
// of at most `maximum_key_rows` candidates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vorn/common/error.hpp"
#include "vorn/common/ids.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

struct FlashAttentionConfig {
  std::uint16_t batch_size = 0;             // independent sequences
  std::uint16_t query_sequence_length = 0;  // query rows per sequence; 0 = sequence_length
  std::uint16_t sequence_length = 0;        // key/value rows per sequence
  std::uint16_t hidden_size = 0;            // model width; hidden / heads = head dimension
  std::uint16_t attention_heads = 0;        // heads per sequence
  std::uint16_t query_block_rows = 0;       // query rows per task; 0 = automatic
  std::uint16_t key_block_rows = 0;         // key rows per key block; 0 = automatic
  std::uint16_t tile_count = 0;             // tiles available
  std::uint32_t data_base = 0;              // first usable SRAM byte on every tile
  std::uint32_t data_limit = 0;             // end (exclusive) of the usable range

  bool operator==(const FlashAttentionConfig&) const = default;
};

void render_debug(std::string& out, const FlashAttentionConfig& config);

// One task: one query block of one head of one batch, on its own tile.
struct AttentionTaskPlacement {
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t query_row_start = 0;
  std::uint16_t query_rows = 0;
  std::uint16_t tile = 0;
  TensorId query;
  TensorId accumulator;
  TensorId scores;
  TensorId weights;
  TensorId output;
  std::uint32_t query_address = 0;
  std::uint32_t accumulator_address = 0;
  std::uint32_t scores_address = 0;
  std::uint32_t weights_address = 0;
  std::uint32_t output_address = 0;

  bool operator==(const AttentionTaskPlacement&) const = default;
};

void render_debug(std::string& out, const AttentionTaskPlacement& task);

// One key block of one head and the owner tile that stores its key and value
// matrices.
struct AttentionKeyValuePlacement {
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t key_row_start = 0;
  std::uint16_t key_rows = 0;
  std::uint16_t tile = 0;
  TensorId key_tensor;
  TensorId value_tensor;
  std::uint32_t key_address = 0;
  std::uint32_t value_address = 0;
  std::uint32_t matrix_size = 0;  // bytes of the key matrix, equal to the value matrix's

  bool operator==(const AttentionKeyValuePlacement&) const = default;
};

void render_debug(std::string& out, const AttentionKeyValuePlacement& block);

struct FlashAttentionPlan {
  Schedule schedule;
  std::vector<AttentionTaskPlacement> tasks;           // in task order (task t on tile t)
  std::vector<AttentionKeyValuePlacement> key_values;  // batch, then head, then key block
  std::uint16_t head_dimension = 0;
  std::uint16_t padded_head_dimension = 0;
  std::uint16_t query_block_rows = 0;  // as used
  std::uint16_t key_block_rows = 0;    // as used
  std::uint16_t key_block_columns = 0;

  bool operator==(const FlashAttentionPlan&) const = default;
};

void render_debug(std::string& out, const FlashAttentionPlan& plan);

// Plans the attention. Messages (Graph unless noted):
//   "flash attention requires non-zero dimensions, integral heads, and aligned memory"
//   "flash attention data range overlaps the exchange window or the interleaved score memory"
//   "FP16 attention finalization requires an even head dimension"
//   "attention padded head dimension overflow"
//   "attention needs at least {heads} tiles, one for each batch/head"
//   "attention needs {tasks} query tasks but only {tiles} tiles are available; increase
//   query_block_rows" "one attention key row exceeds the exchange limit" "attention key blocks may
//   contain at most {rows} rows for head dimension {d}" "attention tile index overflow", "attention
//   owner tile overflow" Memory: "attention buffer size overflow", "attention allocation overflow",
//   "attention score block for tile {t} exceeds interleaved SRAM",
//   "flash attention data range extends past the tile's memory" (a data limit
//   above 0xE8000, checked once the buffers are sized),
//   "attention data exhausts tile {t}: 0x{cursor} exceeds 0x{limit}"
[[nodiscard]] Result<FlashAttentionPlan> plan_flash_attention(const FlashAttentionConfig& config);

}  // namespace vorn
