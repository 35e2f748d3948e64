/*
 * Plans transformer encoder layers over tiles. It first picks a row-block height that every step's
 * transfer and tile limits accept, then cuts the sequence into balanced row shards, with shard r
 * on tile r. Each layer is appended as a fixed chain: layer norm, a fused QKV GEMM split into
 * query, key and value, flash attention, a projection GEMM, a residual add, an up GEMM with GeLU,
 * a down GEMM and a second residual add. The norms come before or after the residual adds as the
 * config asks. LayerBuilder runs one layer's appends through one transaction and ends each
 * intermediate as soon as its last reader is appended; commit is reached only when every step
 * succeeds. plan_encoder_stack makes the resident input, appends the layers in order with earlier
 * allocations archived between them, restores them, and reports per-tile memory use as the union
 * of allocation ranges.
 */
#include "vorn/encoder/encoder_layer.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "planning/append.hpp"
#include "planning/archive.hpp"
#include "planning/partition.hpp"
#include "vorn/attention/attention_composition.hpp"
#include "vorn/common/machine.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/gemm/appended_gemm.hpp"
#include "vorn/gemm/gelu_transition.hpp"
#include "vorn/gemm/row_block.hpp"
#include "vorn/memory/policy.hpp"
#include "vorn/rowwise/layer_norm.hpp"
#include "vorn/rowwise/layout_transitions.hpp"
#include "vorn/rowwise/residual_add.hpp"
#include "vorn/support/debug.hpp"

namespace vorn {
namespace {

// Every GEMM of a layer uses 64-column blocks and 64-deep inner blocks, so a
// GeLU's output blocks are exactly the next GEMM's left blocks.
constexpr std::uint16_t LAYER_BLOCK = 64;

constexpr MemoryArena LOW{VORN21_ORDINARY_LOW_MEMORY_BASE, VORN21_ORDINARY_LOW_MEMORY_LIMIT};
constexpr MemoryArena HIGH{VORN21_ORDINARY_HIGH_MEMORY_BASE, VORN21_ORDINARY_HIGH_MEMORY_LIMIT};

// Weights from the top of high memory, activations from the bottom of low
// memory: the two grow towards each other only when a tile is nearly full.
MemoryPolicy layer_memory() {
  return MemoryPolicy{{HIGH, LOW}, {LOW, HIGH}};
}

[[nodiscard]] Result<void> check_shape(const EncoderLayerConfig& c) {
  // Any type other than F32 counts as FP16 here.
  const bool fp16 = c.weight_type.as<GemmDataType::F32>() == nullptr;
  // Example: hidden 768 with 12 heads gives head size 64, which is even, so it passes; 12 heads
  // over hidden 704 gives no whole head and fails.
  if (c.sequence < MIN_GEMM_SHARD_ROWS || c.hidden == 0 || c.hidden % LAYER_BLOCK != 0 ||
      c.feed_forward == 0 || c.feed_forward % LAYER_BLOCK != 0 || c.heads == 0 ||
      c.hidden % c.heads != 0 || (c.hidden / c.heads) % 2 != 0 || !fp16 || c.tile_count == 0)
    return graph_error(
        "encoder layer requires a sequence of at least 12 rows, a hidden width and feed-forward "
        "width divisible by 64, heads dividing the hidden width into even head sizes, an FP16 "
        "type and tiles");
  // The fused projection's width must stay a 16-bit column count.
  if (std::uint32_t{c.hidden} * 3 > std::numeric_limits<std::uint16_t>::max())
    return graph_error(
        "encoder layer requires a sequence of at least 12 rows, a hidden width and feed-forward "
        "width divisible by 64, heads dividing the hidden width into even head sizes, an FP16 "
        "type and tiles");
  return {};
}

// Whether rows cut with the target height `row_block` suit every step.
bool row_block_fits(const EncoderLayerConfig& c, std::uint32_t row_block) {
  if (row_block == 0)
    return false;
  // Example: sequence 128 and target 48 give 3 blocks, with shortest 42 and tallest 43 rows. The
  // checks below use the real heights, not the target.
  const std::uint32_t blocks = div_ceil<std::uint32_t>(c.sequence, row_block);
  const std::uint32_t shortest = c.sequence / blocks;
  const std::uint32_t tallest = div_ceil<std::uint32_t>(c.sequence, blocks);
  const std::uint32_t head = c.hidden / c.heads;
  // Example: a head of 40 columns pads to 48.
  const std::uint32_t padded_head = div_ceil<std::uint32_t>(head, 16) * 16;
  // Key blocks move whole, in 16-row groups of padded heads.
  const std::uint32_t key_groups = MAX_TRANSFER_BYTES / (16 * padded_head * 2);
  // A head's panels, packed from a shard, move in one transfer; at worst the
  // head starts at column 15 of a panel.
  const std::uint32_t head_panels = div_ceil<std::uint32_t>(15 + head, 16) * 16;
  // Each row block takes its own tile, and row blocks times heads must also fit the tile count.
  // The 64-bit widenings keep the byte products from wrapping. A head's panels are capped at the
  // full hidden width, since a row holds no more than that.
  return shortest >= MIN_GEMM_SHARD_ROWS && blocks <= c.tile_count &&
         std::uint64_t{blocks} * c.heads <= c.tile_count &&
         std::uint64_t{tallest} * c.hidden * 2 <= VORN21_EXCHANGE_WINDOW_BYTES &&
         tallest * LAYER_BLOCK * 2 <= MAX_TRANSFER_BYTES && tallest <= key_groups * 16 &&
         std::uint64_t{std::min(head_panels, std::uint32_t{c.hidden})} * tallest * 2 <=
             MAX_TRANSFER_BYTES;
}

// The GEMM of one linear: `rows` × `inner` times `inner` × `columns`.
BlockedGemmConfig gemm_config(const EncoderLayerConfig& c, std::uint16_t row_block,
                              std::uint16_t inner, std::uint16_t columns) {
  // Every linear spans the whole sequence and keeps its blocks inside the high arena's bounds.
  return BlockedGemmConfig{c.sequence, inner,        columns,   LAYER_BLOCK, LAYER_BLOCK,
                           row_block,  c.tile_count, HIGH.base, HIGH.limit,  c.weight_type};
}

// The left blocks of a GEMM over `inner` columns of the row cut.
std::vector<BlockPlacement> left_extents(std::span<const RowShardPlacement> cut,
                                         std::uint16_t inner) {
  // One block per row shard per 64-column slice, in row-major order. check_shape makes inner a
  // multiple of 64, so no slice is partial. Example: 3 shards over inner 768 give 36 blocks. Only
  // the tile and the extents are set; the tensor stays empty and the address 0.
  std::vector<BlockPlacement> out;
  out.reserve(cut.size() * (inner / LAYER_BLOCK));
  for (std::size_t r = 0; r < cut.size(); ++r) {
    for (std::uint16_t k = 0; k < inner / LAYER_BLOCK; ++k)
      out.push_back(BlockPlacement{TensorId{}, cut[r].tile, 0, static_cast<std::uint16_t>(r), k,
                                   cut[r].row_start, cut[r].rows,
                                   static_cast<std::uint16_t>(k * LAYER_BLOCK), LAYER_BLOCK});
  }
  return out;
}

std::vector<TensorId> tensors_of(std::span<const BlockPlacement> blocks) {
  std::vector<TensorId> out;
  out.reserve(blocks.size());
  for (const BlockPlacement& b : blocks)
    out.push_back(b.tensor);
  return out;
}

// The steps of one layer, appended through one transaction.
class LayerBuilder {
 public:
  // first_allocation_ holds the allocation count when the layer starts. end() passes it and
  // end_earlier() passes 0, and this is what separates this layer's tensors from older ones.
  LayerBuilder(Schedule& schedule, const EncoderLayerConfig& config, std::uint16_t row_block,
               std::vector<RowShardPlacement> cut)
      : schedule_(schedule),
        config_(config),
        row_block_(row_block),
        cut_(std::move(cut)),
        memory_(layer_memory()),
        append_(schedule, CompileError::graph("encoder layer tensor ID overflow")),
        first_allocation_(schedule.allocations.size()) {}

  Schedule& schedule() { return schedule_; }
  void commit() { append_.commit(); }

  // Ends `tensors`, all made by this layer.
  [[nodiscard]] Result<void> end(std::span<const TensorId> tensors) {
    return append_.end_lifetimes(tensors, first_allocation_);
  }
  [[nodiscard]] Result<void> end(std::span<const RowShardPlacement> shards) {
    return end(shard_tensors(shards));
  }
  // Ends tensors made before this layer.
  [[nodiscard]] Result<void> end_earlier(std::span<const RowShardPlacement> shards) {
    return append_.end_lifetimes(shard_tensors(shards), 0);
  }

  [[nodiscard]] Result<AppendedAffineLayerNorm> norm(std::span<const RowShardPlacement> input) {
    return append_affine_layer_norm_f16_with_memory_policy(
        schedule_, input, AppendAffineLayerNormConfig{HIGH.base, HIGH.limit, config_.epsilon_bits},
        memory_);
  }

  // The A16 blocks a GEMM over the shards' columns reads.
  [[nodiscard]] Result<std::vector<BlockPlacement>> to_blocks(
      std::span<const RowShardPlacement> shards) {
    // front() needs at least one shard. The extents follow the cut rather than the shards' own
    // rows, so the shards must match the cut.
    return append_row_shards_to_a16_blocks_f16(schedule_, shards,
                                               left_extents(cut_, shards.front().columns), memory_);
  }

  // The linear `input` × W (+ b), `inner` × `columns`; the input blocks are
  // ended once the GEMM has read them.
  [[nodiscard]] Result<EncoderLinear> linear(std::span<const BlockPlacement> input,
                                             std::uint16_t inner, std::uint16_t columns) {
    VORN_ASSIGN_OR_RETURN(
        AppendedBlockedGemm gemm,
        append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
            schedule_, input, gemm_config(config_, row_block_, inner, columns), memory_));
    // The input is ended only after the GEMM is appended, so the blocks stay live while its
    // prelude copies them.
    VORN_TRY(end(tensors_of(input)));
    EncoderLinear out{std::move(gemm.right), {}, std::move(gemm.output)};
    // The bias blocks are placed in the resident arenas, one per output column block.
    if (config_.biases) {
      VORN_ASSIGN_OR_RETURN(out.bias,
                            append_bias_f16_c16_in_arenas(schedule_, out.output, memory_.resident));
    }
    return out;
  }

  // Columns [first, first + columns) of a linear's output as row shards of
  // the cut.
  [[nodiscard]] Result<std::vector<RowShardPlacement>> to_shards(const EncoderLinear& linear,
                                                                 std::uint16_t first,
                                                                 std::uint16_t columns) {
    return append_c16_blocks_to_row_shards_f16(schedule_, linear.output, cut_, first, columns,
                                               memory_);
  }

  // Multi-head attention on Q, K and V, gathered into row shards; Q, K, V
  // and the heads' outputs are ended.
  [[nodiscard]] Result<std::vector<RowShardPlacement>> attention(
      std::span<const RowShardPlacement> query, std::span<const RowShardPlacement> key,
      std::span<const RowShardPlacement> value) {
    const FlashAttentionConfig attention{1, 0, config_.sequence,   config_.hidden, config_.heads,
                                         0, 0, config_.tile_count, HIGH.base,      HIGH.limit};
    VORN_ASSIGN_OR_RETURN(
        const FlashAttentionPlan plan,
        append_flash_attention_from_a16_qkv(schedule_, query, key, value, attention));
    VORN_ASSIGN_OR_RETURN(
        std::vector<RowShardPlacement> gathered,
        append_flash_attention_to_a16_row_shards(schedule_, plan, HIGH.base, HIGH.limit));
    // Q, K, V and every task's output are ended only after the gather is appended, because the
    // gather reads the task outputs.
    std::vector<TensorId> ended;
    for (auto shards : {query, key, value}) {
      for (const RowShardPlacement& s : shards)
        ended.push_back(s.tensor);
    }
    for (const AttentionTaskPlacement& task : plan.tasks)
      ended.push_back(task.output);
    VORN_TRY(end(ended));
    return gathered;
  }

  const std::vector<RowShardPlacement>& cut() const { return cut_; }
  const MemoryPolicy& memory() const { return memory_; }

 private:
  Schedule& schedule_;
  // A reference: the config must outlive the builder, as it does inside append_encoder_layer.
  const EncoderLayerConfig& config_;
  std::uint16_t row_block_ = 0;
  std::vector<RowShardPlacement> cut_;
  MemoryPolicy memory_;
  planning::AppendTransaction append_;
  std::size_t first_allocation_ = 0;
};

// The input shards must be the row cut: the same tiles and rows, `hidden`
// columns.
bool matches_cut(std::span<const RowShardPlacement> input, std::span<const RowShardPlacement> cut,
                 std::uint16_t hidden) {
  // Only the count, tiles, rows and width are compared; tensors and addresses may differ.
  if (input.size() != cut.size())
    return false;
  for (std::size_t i = 0; i < cut.size(); ++i) {
    if (input[i].tile != cut[i].tile || input[i].row_start != cut[i].row_start ||
        input[i].rows != cut[i].rows || input[i].columns != hidden)
      return false;
  }
  return true;
}

// Per tile, the bytes of ordinary memory some allocation holds at some
// phase: the union of the allocations' ranges there.
std::map<std::uint16_t, std::uint32_t> peak_of(const Schedule& schedule) {
  std::map<std::uint16_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> ranges;
  for (const Allocation& a : schedule.allocations) {
    // Widened so that address + size cannot wrap. The parts of an allocation outside both arenas
    // are not counted.
    const std::uint64_t end = std::uint64_t{a.address} + a.size;
    for (const MemoryArena& arena : {LOW, HIGH}) {
      const std::uint64_t start = std::max<std::uint64_t>(a.address, arena.base);
      const std::uint64_t stop = std::min<std::uint64_t>(end, arena.limit);
      if (start < stop)
        ranges[a.tile].emplace_back(static_cast<std::uint32_t>(start),
                                    static_cast<std::uint32_t>(stop));
    }
  }
  std::map<std::uint16_t, std::uint32_t> peak;
  for (auto& [tile, list] : ranges) {
    // Sorted by start, overlaps are counted once. Example: [0,100), [50,120) and [200,210) add
    // 100, then 20, then 10, giving 130.
    std::ranges::sort(list);
    std::uint32_t bytes = 0;
    std::uint32_t covered = 0;  // the end of the union so far
    for (const auto& [start, stop] : list) {
      const std::uint32_t from = std::max(start, covered);
      if (stop > from)
        bytes += stop - from;
      covered = std::max(covered, stop);
    }
    peak[tile] = bytes;
  }
  return peak;
}

// X as resident shards of the cut, packed from the base of low memory.
[[nodiscard]] Result<std::vector<RowShardPlacement>> resident_input(
    Schedule& schedule, std::span<const RowShardPlacement> cut, std::uint16_t hidden) {
  std::vector<RowShardPlacement> input;
  input.reserve(cut.size());
  for (std::size_t r = 0; r < cut.size(); ++r) {
    // Each shard keeps the cut's tile, so every tile holds at most one shard at LOW.base. The
    // tensors are numbered 0, 1, … in cut order, and each allocation is live from phase 0 to the
    // end.
    RowShardPlacement shard = cut[r];
    shard.columns = hidden;
    shard.tensor = TensorId{r};
    shard.address = LOW.base;
    const std::uint64_t bytes = row_shard_bytes(shard);
    // The 64-bit byte count keeps the sum from wrapping before it is compared.
    if (LOW.base + bytes > LOW.limit) {
      return memory_error_on(
          shard.tile, fmt::format("encoder input shard exceeds tile {} low memory", shard.tile), 0);
    }
    schedule.allocations.push_back(Allocation{shard.tensor, shard.tile, shard.address,
                                              static_cast<std::uint32_t>(bytes), 0, LIVE_TO_END,
                                              AllocationKind::home()});
    input.push_back(shard);
  }
  return input;
}

// `error` with "encoder layer {n}: " before its message; its variant, tile
// and phase kept.
CompileError in_layer(CompileError error, std::size_t layer) {
  const std::string prefix = fmt::format("encoder layer {}: ", layer);
  // Error variants other than Graph and Memory are returned unchanged.
  if (auto* graph = std::get_if<CompileError::Graph>(&error.value))
    graph->message = prefix + graph->message;
  else if (auto* memory = std::get_if<CompileError::Memory>(&error.value))
    memory->message = prefix + memory->message;
  return error;
}

}  // namespace

void render_debug(std::string& out, NormPlacement placement) {
  out += placement == NormPlacement::Pre ? "Pre" : "Post";
}

EncoderLayerConfig EncoderLayerConfig::of(const EncoderConfig& config, std::uint16_t tile_count) {
  // Saturates instead of wrapping: a sequence of 70000 becomes 65535. The fields not set here keep
  // their defaults.
  const auto narrow = [](std::size_t value) {
    return static_cast<std::uint16_t>(
        std::min<std::size_t>(value, std::numeric_limits<std::uint16_t>::max()));
  };
  EncoderLayerConfig out;
  out.sequence = narrow(config.sequence);
  out.hidden = narrow(config.hidden);
  out.heads = narrow(config.heads);
  out.feed_forward = narrow(config.feed_forward);
  out.tile_count = tile_count;
  return out;
}

void render_debug(std::string& out, const EncoderLayerConfig& c) {
  DebugRecord(out, "EncoderLayerConfig")
      .field("sequence", c.sequence)
      .field("hidden", c.hidden)
      .field("heads", c.heads)
      .field("feed_forward", c.feed_forward)
      .field("tile_count", c.tile_count)
      .field("weight_type", c.weight_type)
      .field("biases", c.biases)
      .field("norm", c.norm)
      .field("epsilon_bits", c.epsilon_bits)
      .field("row_block", c.row_block)
      .field("gelu", c.gelu);
}

void render_debug(std::string& out, const EncoderLinear& linear) {
  DebugRecord(out, "EncoderLinear")
      .field("weights", linear.weights)
      .field("bias", linear.bias)
      .field("output", linear.output);
}

void render_debug(std::string& out, const EncoderLayerBuffers& b) {
  DebugRecord(out, "EncoderLayerBuffers")
      .field("input", b.input)
      .field("norm1", b.norm1)
      .field("qkv", b.qkv)
      .field("projection", b.projection)
      .field("norm2", b.norm2)
      .field("up", b.up)
      .field("down", b.down)
      .field("output", b.output)
      .field("first_phase", b.first_phase)
      .field("end_phase", b.end_phase);
}

void render_debug(std::string& out, const EncoderPlan& plan) {
  DebugRecord(out, "EncoderPlan")
      .field("schedule", plan.schedule)
      .field("config", plan.config)
      .field("input", plan.input)
      .field("layers", plan.layers)
      .field("output", plan.output)
      .field("peak_sram", plan.peak_sram);
}

Result<std::uint16_t> choose_encoder_row_block(const EncoderLayerConfig& config) {
  VORN_TRY(check_shape(config));
  const auto none = [&] {
    return graph_error(fmt::format(
        "encoder layer has no row block for {} rows of width {} with {} heads on {} tiles",
        config.sequence, config.hidden, config.heads, config.tile_count));
  };
  // An explicit row block is only checked, never replaced by another height.
  if (config.row_block != 0)
    return row_block_fits(config, config.row_block) ? Result<std::uint16_t>(config.row_block)
                                                    : none();
  // The candidates give each distinct number of row blocks once, shortest
  // height first.
  for (const std::uint16_t height :
       gemm_row_block_candidates_for(config.sequence, LAYER_BLOCK, config.feed_forward, LAYER_BLOCK,
                                     config.tile_count, GemmDataType::f16())) {
    if (row_block_fits(config, height))
      return height;
  }
  return none();
}

Result<std::vector<RowShardPlacement>> encoder_row_cut(const EncoderLayerConfig& config) {
  VORN_ASSIGN_OR_RETURN(const std::uint16_t row_block, choose_encoder_row_block(config));
  // Shard r goes to tile r, with its start and rows taken from balanced_part. The tensor is left
  // empty and the address 0, since the cut describes extents only.
  const std::uint32_t blocks = div_ceil<std::uint32_t>(config.sequence, row_block);
  std::vector<RowShardPlacement> cut;
  cut.reserve(blocks);
  for (std::uint32_t r = 0; r < blocks; ++r) {
    const auto [start, rows] = planning::balanced_part(config.sequence, blocks, r);
    cut.push_back(
        RowShardPlacement{static_cast<std::uint16_t>(r), static_cast<std::uint16_t>(start),
                          static_cast<std::uint16_t>(rows), config.hidden, TensorId{}, 0});
  }
  return cut;
}

Result<EncoderLayerBuffers> append_encoder_layer(Schedule& schedule,
                                                 std::span<const RowShardPlacement> input,
                                                 const EncoderLayerConfig& config,
                                                 bool keep_input) {
  VORN_ASSIGN_OR_RETURN(const std::uint16_t row_block, choose_encoder_row_block(config));
  // The cut is rebuilt from the same config, so it agrees with the row block chosen just above.
  VORN_ASSIGN_OR_RETURN(std::vector<RowShardPlacement> cut, encoder_row_cut(config));
  if (!matches_cut(input, cut, config.hidden))
    return graph_error("encoder layer input does not match the row blocks");
  if (config.tile_count != schedule.tile_count)
    return graph_error("composed schedules have different tile counts");

  LayerBuilder layer(schedule, config, row_block, std::move(cut));
  EncoderLayerBuffers out;
  out.input.assign(input.begin(), input.end());
  out.first_phase = schedule.phases.size();
  const std::uint16_t h = config.hidden;
  const bool pre = config.norm == NormPlacement::Pre;

  // Attention half.
  std::vector<RowShardPlacement> attended_input(input.begin(), input.end());
  if (pre) {
    VORN_ASSIGN_OR_RETURN(AppendedAffineLayerNorm norm1, layer.norm(input));
    out.norm1 = std::move(norm1.affine);
    attended_input = std::move(norm1.output);
  }
  VORN_ASSIGN_OR_RETURN(std::vector<BlockPlacement> a16, layer.to_blocks(attended_input));
  // Pre-norm's normalized shards are made by this layer and are no longer needed once converted.
  // The raw input must stay, because the residual add reads it.
  if (pre)
    VORN_TRY(layer.end(attended_input));
  // The fused output holds query in columns [0, h), key in [h, 2h) and value in [2h, 3h).
  VORN_ASSIGN_OR_RETURN(out.qkv, layer.linear(a16, h, static_cast<std::uint16_t>(3 * h)));
  VORN_ASSIGN_OR_RETURN(const auto query, layer.to_shards(out.qkv, 0, h));
  VORN_ASSIGN_OR_RETURN(const auto key, layer.to_shards(out.qkv, h, h));
  VORN_ASSIGN_OR_RETURN(const auto value,
                        layer.to_shards(out.qkv, static_cast<std::uint16_t>(2 * h), h));
  // The C16 blocks are ended only after all three slices have been copied out.
  VORN_TRY(layer.end(tensors_of(out.qkv.output)));
  VORN_ASSIGN_OR_RETURN(const auto attended, layer.attention(query, key, value));
  VORN_ASSIGN_OR_RETURN(a16, layer.to_blocks(attended));
  VORN_TRY(layer.end(attended));
  VORN_ASSIGN_OR_RETURN(out.projection, layer.linear(a16, h, h));
  VORN_ASSIGN_OR_RETURN(const auto projected, layer.to_shards(out.projection, 0, h));
  VORN_TRY(layer.end(tensors_of(out.projection.output)));
  // The residual sum lands in the projection's shards.
  VORN_ASSIGN_OR_RETURN(auto residual,
                        append_add_f16_row_shards_in_place(schedule, projected, input));
  // plan_encoder_stack passes true only for layer 0, so the resident X lives to the end. Later
  // layers end their input, which is the previous layer's output, and therefore use end_earlier.
  if (!keep_input)
    VORN_TRY(layer.end_earlier(input));
  if (!pre) {
    VORN_ASSIGN_OR_RETURN(AppendedAffineLayerNorm norm1, layer.norm(residual));
    out.norm1 = std::move(norm1.affine);
    VORN_TRY(layer.end(residual));
    residual = std::move(norm1.output);
  }

  // Feed-forward half.
  std::vector<RowShardPlacement> fed = residual;
  if (pre) {
    VORN_ASSIGN_OR_RETURN(AppendedAffineLayerNorm norm2, layer.norm(residual));
    out.norm2 = std::move(norm2.affine);
    fed = std::move(norm2.output);
  }
  VORN_ASSIGN_OR_RETURN(a16, layer.to_blocks(fed));
  if (pre)
    VORN_TRY(layer.end(fed));
  VORN_ASSIGN_OR_RETURN(out.up, layer.linear(a16, h, config.feed_forward));
  // GeLU writes A16 blocks straight into the transient arenas, so the down GEMM reads them without
  // a to_blocks step.
  VORN_ASSIGN_OR_RETURN(const auto activated,
                        append_c16_to_a16_blocks_gelu_f16_in_arenas(
                            schedule, out.up.output, layer.memory().transient, config.gelu));
  VORN_TRY(layer.end(tensors_of(out.up.output)));
  VORN_ASSIGN_OR_RETURN(out.down, layer.linear(activated, config.feed_forward, h));
  VORN_ASSIGN_OR_RETURN(const auto down, layer.to_shards(out.down, 0, h));
  VORN_TRY(layer.end(tensors_of(out.down.output)));
  // The sum lands in the down projection's shards, after which the residual can be ended.
  VORN_ASSIGN_OR_RETURN(auto result, append_add_f16_row_shards_in_place(schedule, down, residual));
  VORN_TRY(layer.end(residual));
  if (!pre) {
    VORN_ASSIGN_OR_RETURN(AppendedAffineLayerNorm norm2, layer.norm(result));
    out.norm2 = std::move(norm2.affine);
    VORN_TRY(layer.end(result));
    result = std::move(norm2.output);
  }
  out.output = std::move(result);
  out.end_phase = schedule.phases.size();
  // Every early return above skips this commit.
  layer.commit();
  return out;
}

Result<EncoderPlan> plan_encoder_layer(const EncoderLayerConfig& config) {
  return plan_encoder_stack(config, 1);
}

Result<EncoderPlan> plan_encoder_stack(const EncoderLayerConfig& config, std::uint16_t layers) {
  if (layers == 0)
    return graph_error("encoder stack requires at least one layer");
  VORN_ASSIGN_OR_RETURN(const std::uint16_t row_block, choose_encoder_row_block(config));
  EncoderPlan plan;
  plan.config = config;
  // The chosen height is stored, so each later call to choose_encoder_row_block only checks it.
  plan.config.row_block = row_block;
  VORN_ASSIGN_OR_RETURN(const std::vector<RowShardPlacement> cut, encoder_row_cut(plan.config));
  plan.schedule.tile_count = config.tile_count;
  VORN_ASSIGN_OR_RETURN(plan.input, resident_input(plan.schedule, cut, config.hidden));
  plan.layers.reserve(layers);
  std::vector<RowShardPlacement> input = plan.input;
  // Each layer reads only the one before's output, so what earlier layers
  // left is archived between layers: every layer then plans against a
  // schedule of about its own size, and a stack costs its depth times a
  // layer.
  planning::AllocationArchive archive;
  for (std::uint16_t n = 0; n < layers; ++n) {
    // The current input's tensors are what the next layer reads.
    archive.settle(plan.schedule, shard_tensors(input));
    auto layer = append_encoder_layer(plan.schedule, input, plan.config, n == 0);
    if (!layer)
      return std::unexpected(in_layer(std::move(layer).error(), n));
    input = layer->output;
    plan.layers.push_back(std::move(*layer));
  }
  // The archived allocations are restored before peak_of, so the peak counts every layer.
  archive.restore(plan.schedule);
  plan.output = std::move(input);
  plan.peak_sram = peak_of(plan.schedule);
  return plan;
}

}  // namespace vorn
