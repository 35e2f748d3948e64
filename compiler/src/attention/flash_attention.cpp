// The blocked attention planner: task and key-block placement, then one
// exchange and four compute phases per key block and the finalising phase.
//
// A board-sized plan emits about a hundred thousand commands. Every string
// they repeat (kernel names, each task's and key block's annotation values and
// role prefixes) is rendered once and copied, each command's annotations are
// written straight into one metadata arena (bulk blocks, no allocation per
// command), commands are built in place in lists reserved to their final
// size, and each phase's commands are built together so that the lowering,
// which walks them phase by phase, reads neighbouring memory.
#include "vorn/attention/flash_attention.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "attention/attention_blocking.hpp"
#include "planning/append.hpp"
#include "planning/partition.hpp"
#include "schedule/metadata_arena.hpp"
#include "vorn/common/kernels.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/exchange/error.hpp"
#include "vorn/memory/policy.hpp"
#include "vorn/support/debug.hpp"

namespace vorn {
namespace {

using attention_detail::matrix_storage_bytes;
using attention_detail::select_key_block_rows;
using attention_detail::validate;
using attention_detail::widest_head_source_columns;

constexpr std::uint32_t ALIGNMENT = 8;

// Part `index` of `total` rows cut into `parts` balanced parts, as 16-bit
// (start, rows): every part lies inside `total`, so both fit.
std::pair<std::uint16_t, std::uint16_t> balanced_partition(std::uint16_t total, std::uint16_t parts,
                                                           std::uint16_t index) {
  const auto [start, rows] = planning::balanced_part(total, parts, index);
  return {static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(rows)};
}
// Bytes of running (or block) row state the kernels keep per query row: the
// row maximum and the row sum, both FP32.
constexpr std::uint32_t ROW_STATE_BYTES = 8;

// Takes `size` bytes at the next multiple of `alignment` above `cursor`.
[[nodiscard]] Result<std::uint32_t> allocate(std::uint32_t& cursor, std::uint32_t size,
                                             std::uint32_t alignment) {
  const auto address = checked_align_u32(cursor, alignment);
  if (!address)
    return memory_error("attention allocation overflow");
  const auto end = checked_add(*address, size);
  if (!end)
    return memory_error("attention allocation overflow");
  cursor = *end;
  return *address;
}

Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::size_t live_from, std::size_t live_until) {
  return Allocation{tensor, tile, address, size, live_from, live_until, AllocationKind::home()};
}

// A byte count computed in 64 bits, narrowed to an SRAM size.
[[nodiscard]] Result<std::uint32_t> buffer_size(std::uint64_t bytes) {
  const auto narrow = checked_cast<std::uint32_t>(bytes);
  if (!narrow)
    return memory_error("attention buffer size overflow");
  return *narrow;
}

// The byte sizes of one task's buffers.
struct TaskSizes {
  std::uint32_t query = 0;
  std::uint32_t accumulator = 0;
  std::uint32_t scores = 0;
  std::uint32_t weights = 0;
  std::uint32_t output = 0;
};

struct Blocking {
  std::uint16_t lq = 0;
  std::uint16_t head_dimension = 0;
  std::uint16_t padded_head_dimension = 0;
  std::size_t head_count = 0;
  std::uint16_t query_block_rows = 0;
  std::uint16_t query_blocks = 0;
  std::size_t task_count = 0;
  std::uint16_t key_block_rows = 0;
  std::uint16_t key_blocks = 0;
  std::uint16_t key_block_columns = 0;
  std::uint32_t matrix_size = 0;
};

[[nodiscard]] Result<TaskSizes> task_sizes(const Blocking& b, std::uint16_t rows) {
  TaskSizes s;
  VORN_ASSIGN_OR_RETURN(s.query, buffer_size(std::uint64_t{b.padded_head_dimension} * rows * 2));
  VORN_ASSIGN_OR_RETURN(
      s.accumulator, buffer_size((std::uint64_t{b.head_dimension} * 4 + ROW_STATE_BYTES) * rows));
  // The score block is reused for the weighted values of the block.
  const std::uint64_t score_columns =
      std::max(std::uint64_t{b.key_block_columns}, std::uint64_t{b.padded_head_dimension});
  VORN_ASSIGN_OR_RETURN(s.scores, buffer_size(score_columns * rows * 2));
  VORN_ASSIGN_OR_RETURN(
      s.weights, buffer_size((std::uint64_t{b.key_block_columns} * 2 + ROW_STATE_BYTES) * rows));
  VORN_ASSIGN_OR_RETURN(s.output, buffer_size(std::uint64_t{b.head_dimension} * rows * 2));
  return s;
}

bool ranges_overlap(std::uint32_t a_base, std::uint32_t a_limit, std::uint32_t b_base,
                    std::uint32_t b_limit) {
  return a_base < b_limit && b_base < a_limit;
}

[[nodiscard]] Result<Blocking> derive_blocking(const FlashAttentionConfig& c) {
  VORN_TRY(validate(c));
  // The planner's own buffers may never share bytes with received copies or
  // with the score blocks, which it places at fixed addresses.
  if (ranges_overlap(c.data_base, c.data_limit, VORN21_EXCHANGE_WINDOW_BASE,
                     VORN21_EXCHANGE_WINDOW_LIMIT) ||
      ranges_overlap(c.data_base, c.data_limit, VORN21_INTERLEAVED_MEMORY_BASE,
                     VORN21_INTERLEAVED_MEMORY_LIMIT))
    return graph_error(
        "flash attention data range overlaps the exchange window or the interleaved score memory");
  Blocking b;
  b.lq = c.query_sequence_length != 0 ? c.query_sequence_length : c.sequence_length;
  b.head_dimension = static_cast<std::uint16_t>(c.hidden_size / c.attention_heads);
  if (b.head_dimension % 2 != 0)
    return graph_error("FP16 attention finalization requires an even head dimension");
  const auto padded = checked_cast<std::uint16_t>(div_ceil<std::uint32_t>(b.head_dimension, 16) *
                                                  std::uint32_t{16});
  if (!padded)
    return graph_error("attention padded head dimension overflow");
  b.padded_head_dimension = *padded;
  b.head_count = std::size_t{c.attention_heads} * c.batch_size;

  std::uint16_t chosen = c.query_block_rows;
  if (chosen == 0) {
    bool found = false;
    for (std::uint32_t rows = std::min<std::uint32_t>(6, b.lq); rows <= b.lq; ++rows) {
      if (b.head_count * div_ceil<std::uint32_t>(b.lq, rows) <= c.tile_count) {
        chosen = static_cast<std::uint16_t>(rows);
        found = true;
        break;
      }
    }
    if (!found)
      return graph_error(
          fmt::format("attention needs at least {} tiles, one for each batch/head", b.head_count));
  }
  b.query_block_rows = std::min(chosen, b.lq);
  b.query_blocks = div_ceil(b.lq, b.query_block_rows);
  b.task_count = b.head_count * b.query_blocks;
  if (b.task_count > c.tile_count)
    return graph_error(
        fmt::format("attention needs {} query tasks but only {} tiles are available; increase "
                    "query_block_rows",
                    b.task_count, c.tile_count));

  // Key rows come in whole 16-row groups, so the largest block that fits one
  // transfer is a whole number of groups.
  const std::uint64_t group_bytes = matrix_storage_bytes(16, b.padded_head_dimension);
  const std::uint64_t groups = MAX_TRANSFER_BYTES / group_bytes;
  if (groups == 0)
    return graph_error("one attention key row exceeds the exchange limit");
  const auto maximum_key_rows =
      static_cast<std::uint16_t>(std::min<std::uint64_t>(groups * 16, c.sequence_length));
  // Composed on row shards, a key block is also cut out of its shard: each
  // head's whole panels, for every row of the block, in one transfer. A head
  // that starts inside a panel spans more than its padded width, so the
  // automatic choice keeps to that bound too, which every composition
  // checks; a given blocking is left to the composition's own check.
  const std::uint64_t pack_rows =
      MAX_TRANSFER_BYTES /
      (std::uint64_t{2} * widest_head_source_columns(c.hidden_size, c.attention_heads));
  const auto automatic_key_rows = static_cast<std::uint16_t>(
      std::min<std::uint64_t>(maximum_key_rows, std::max<std::uint64_t>(pack_rows, 1)));
  const std::uint16_t key_rows = c.key_block_rows != 0
                                     ? c.key_block_rows
                                     : select_key_block_rows(c.sequence_length, automatic_key_rows);
  b.key_block_rows = std::min(key_rows, c.sequence_length);
  if (b.key_block_rows == 0 || b.key_block_rows > maximum_key_rows)
    return graph_error(
        fmt::format("attention key blocks may contain at most {} rows for head "
                    "dimension {}",
                    maximum_key_rows, b.head_dimension));
  b.key_blocks = div_ceil(c.sequence_length, b.key_block_rows);
  b.key_block_columns =
      static_cast<std::uint16_t>(div_ceil<std::uint32_t>(b.key_block_rows, 16) * std::uint32_t{16});
  b.matrix_size = static_cast<std::uint32_t>(
      matrix_storage_bytes(b.key_block_columns, b.padded_head_dimension));
  return b;
}

kernels::SizeClass size_class(bool large) {
  return large ? kernels::SizeClass::Large : kernels::SizeClass::Small;
}

kernels::MergeRole merge_role(std::uint16_t key_block, std::uint16_t key_blocks) {
  if (key_blocks == 1)
    return kernels::MergeRole::Single;
  if (key_block == 0)
    return kernels::MergeRole::Initial;
  if (key_block + 1 == key_blocks)
    return kernels::MergeRole::Final;
  return kernels::MergeRole::Middle;
}

// The annotation keys of each command kind, in the order their values are
// given.
struct CommandKeys {
  MetadataKeys qk{"batch", "head", "key_rows", "label", "query_rows"};
  // The softmax, weighted-value and merge commands.
  MetadataKeys block{"batch",         "causal",         "head",  "head_dimension",
                     "key_row_start", "key_rows",       "label", "query_row_start",
                     "query_rows",    "sequence_length"};
  MetadataKeys output{"batch", "head", "label", "query_row_start", "query_rows"};
};

// The text a task's commands repeat in every key block, rendered once.
struct TaskText {
  std::string batch;
  std::string head;
  std::string query_row_start;
  std::string query_rows;
  std::string queries;       // "batch-…-head-…-queries-…-…", the output command's role
  std::string qk_role;       // "attention-qk-" and `queries` and "-keys-": the key range follows
  std::string softmax_role;  // the same for the softmax
  std::string pv_role;
  std::string merge_role;
};

TaskText task_text(const AttentionTaskPlacement& task) {
  std::string queries = fmt::format("batch-{}-head-{}-queries-{}-{}", task.batch, task.head,
                                    task.query_row_start, task.query_row_start + task.query_rows);
  const std::string head = fmt::format("batch-{}-head-{}", task.batch, task.head);
  TaskText out{std::to_string(task.batch),
               std::to_string(task.head),
               std::to_string(task.query_row_start),
               std::to_string(task.query_rows),
               {},
               "attention-qk-" + queries + "-keys-",
               "attention-softmax-" + queries + "-keys-",
               "attention-pv-" + head,
               "attention-merge-" + head};
  out.queries = std::move(queries);
  return out;
}

// The text of the key blocks at one position in every head (their rows are
// the same in each).
struct KeyBlockText {
  std::string key_row_start;
  std::string key_rows;
  std::string keys;  // "first-end", ending the QK and softmax roles
};

// `prefix` followed by `suffix`, allocated once.
std::string joined(std::string_view prefix, std::string_view suffix) {
  std::string out;
  out.reserve(prefix.size() + suffix.size());
  out.append(prefix).append(suffix);
  return out;
}

// Appends a command reading `first` and `second` to `list`, built in place.
void add_command(std::vector<KernelCommand>& list, std::uint16_t tile, TensorId output,
                 TensorId first, TensorId second, const std::string& operation,
                 SmallList<std::size_t> shape, std::string role, Metadata metadata) {
  KernelCommand& c = list.emplace_back();
  c.tile = tile;
  c.output = output;
  c.inputs = {first, second};
  c.specialization.operation = operation;
  c.specialization.shape = std::move(shape);
  c.specialization.worker_count = VORN21_WORKERS;
  c.specialization.role = std::move(role);
  c.specialization.alignment = ALIGNMENT;
  c.metadata = std::move(metadata);
}

}  // namespace

namespace attention_detail {

Result<void> validate(const FlashAttentionConfig& c) {
  const bool query_rows_ok = c.query_sequence_length == 0 || c.query_sequence_length >= 6;
  if (c.batch_size == 0 || c.sequence_length == 0 || c.hidden_size == 0 || c.attention_heads == 0 ||
      c.tile_count == 0 || !query_rows_ok || c.hidden_size % c.attention_heads != 0 ||
      c.data_base >= c.data_limit || c.data_base % 8 != 0)
    return graph_error(
        "flash attention requires non-zero dimensions, integral heads, and aligned memory");
  return {};
}

std::uint16_t select_key_block_rows(std::uint16_t sequence_length, std::uint16_t maximum_rows) {
  using Cost = std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>;
  std::uint16_t best = 1;
  Cost best_cost{std::numeric_limits<std::uint64_t>::max(), 0, 0};
  for (std::uint32_t rows = 1; rows <= maximum_rows; ++rows) {
    const std::uint64_t blocks = div_ceil<std::uint32_t>(sequence_length, rows);
    const std::uint64_t padded = div_ceil<std::uint32_t>(rows, 16) * std::uint64_t{16};
    const Cost cost{padded * blocks + 16 * blocks, padded * blocks, maximum_rows - rows};
    if (cost < best_cost) {
      best_cost = cost;
      best = static_cast<std::uint16_t>(rows);
    }
  }
  return best;
}

std::uint32_t head_source_columns(std::uint32_t hidden, std::uint32_t head_dimension,
                                  std::uint32_t head) {
  const std::uint32_t first_column = head * head_dimension;
  const std::uint32_t panel_start = first_column / 16 * 16;
  const std::uint32_t panel_columns = div_ceil(first_column % 16 + head_dimension, 16u) * 16;
  return std::min(panel_columns, hidden > panel_start ? hidden - panel_start : 0);
}

std::uint32_t widest_head_source_columns(std::uint32_t hidden, std::uint32_t heads) {
  std::uint32_t widest = 0;
  if (heads == 0)
    return widest;
  for (std::uint32_t head = 0; head < heads; ++head)
    widest = std::max(widest, head_source_columns(hidden, hidden / heads, head));
  return widest;
}

std::uint64_t matrix_storage_bytes(std::uint64_t storage_rows, std::uint64_t padded_dimension) {
  return storage_rows * padded_dimension * 2;
}

std::uint64_t key_value_block_bytes(std::uint64_t rows, std::uint64_t padded_dimension) {
  return matrix_storage_bytes(div_ceil<std::uint64_t>(rows, 16) * 16, padded_dimension);
}

}  // namespace attention_detail

Result<FlashAttentionPlan> plan_flash_attention(const FlashAttentionConfig& c) {
  VORN_ASSIGN_OR_RETURN(const Blocking b, derive_blocking(c));
  FlashAttentionPlan plan;
  plan.head_dimension = b.head_dimension;
  plan.padded_head_dimension = b.padded_head_dimension;
  plan.query_block_rows = b.query_block_rows;
  plan.key_block_rows = b.key_block_rows;
  plan.key_block_columns = b.key_block_columns;

  std::vector<std::uint32_t> cursors(c.tile_count, c.data_base);
  std::size_t next_tensor = 0;
  plan.tasks.reserve(b.task_count);
  std::vector<TaskSizes> sizes;
  sizes.reserve(b.task_count);
  for (std::uint16_t batch = 0; batch < c.batch_size; ++batch) {
    for (std::uint16_t head = 0; head < c.attention_heads; ++head) {
      for (std::uint16_t block = 0; block < b.query_blocks; ++block) {
        AttentionTaskPlacement task;
        task.batch = batch;
        task.head = head;
        std::tie(task.query_row_start, task.query_rows) =
            balanced_partition(b.lq, b.query_blocks, block);
        const auto tile = checked_cast<std::uint16_t>(plan.tasks.size());
        if (!tile)
          return graph_error("attention tile index overflow");
        task.tile = *tile;
        VORN_ASSIGN_OR_RETURN(const TaskSizes s, task_sizes(b, task.query_rows));
        std::uint32_t& cursor = cursors[task.tile];
        VORN_ASSIGN_OR_RETURN(task.query_address, allocate(cursor, s.query, ALIGNMENT));
        VORN_ASSIGN_OR_RETURN(task.accumulator_address, allocate(cursor, s.accumulator, ALIGNMENT));
        task.scores_address = VORN21_INTERLEAVED_MEMORY_BASE;
        if (s.scores > VORN21_INTERLEAVED_MEMORY_LIMIT - VORN21_INTERLEAVED_MEMORY_BASE)
          return memory_error_on(
              task.tile,
              fmt::format("attention score block for tile {} exceeds interleaved SRAM", task.tile));
        VORN_ASSIGN_OR_RETURN(task.weights_address, allocate(cursor, s.weights, ALIGNMENT));
        VORN_ASSIGN_OR_RETURN(task.output_address, allocate(cursor, s.output, ALIGNMENT));
        task.query = TensorId{next_tensor++};
        task.accumulator = TensorId{next_tensor++};
        task.scores = TensorId{next_tensor++};
        task.weights = TensorId{next_tensor++};
        task.output = TensorId{next_tensor++};
        plan.tasks.push_back(task);
        sizes.push_back(s);
      }
    }
  }

  plan.key_values.reserve(b.head_count * b.key_blocks);
  for (std::uint16_t batch = 0; batch < c.batch_size; ++batch) {
    for (std::uint16_t head = 0; head < c.attention_heads; ++head) {
      const std::size_t global_head = std::size_t{c.attention_heads} * batch + head;
      const std::size_t first_task = global_head * b.query_blocks;
      for (std::uint16_t key_block = 0; key_block < b.key_blocks; ++key_block) {
        AttentionKeyValuePlacement kv;
        kv.batch = batch;
        kv.head = head;
        if (b.query_blocks == 1) {
          // A head with one task would hold all its blocks on one tile;
          // striping them over the machine spreads the stored data.
          const auto owner = checked_cast<std::uint16_t>(
              (std::size_t{b.key_blocks} * global_head + key_block) % c.tile_count);
          if (!owner)
            return graph_error("attention owner tile overflow");
          kv.tile = *owner;
        } else {
          kv.tile = plan.tasks[first_task + key_block % b.query_blocks].tile;
        }
        std::tie(kv.key_row_start, kv.key_rows) =
            balanced_partition(c.sequence_length, b.key_blocks, key_block);
        kv.matrix_size = b.matrix_size;
        VORN_ASSIGN_OR_RETURN(kv.key_address, allocate(cursors[kv.tile], b.matrix_size, ALIGNMENT));
        VORN_ASSIGN_OR_RETURN(kv.value_address,
                              allocate(cursors[kv.tile], b.matrix_size, ALIGNMENT));
        kv.key_tensor = TensorId{next_tensor++};
        kv.value_tensor = TensorId{next_tensor++};
        plan.key_values.push_back(kv);
      }
    }
  }

  // Nothing past the tile's memory can be held or sent from.
  if (c.data_limit > VORN21_ORDINARY_HIGH_MEMORY_LIMIT)
    return memory_error("flash attention data range extends past the tile's memory");
  for (std::size_t tile = 0; tile < cursors.size(); ++tile) {
    if (cursors[tile] > c.data_limit)
      return memory_error_on(static_cast<std::uint16_t>(tile),
                             fmt::format("attention data exhausts tile {}: 0x{:x} exceeds 0x{:x}",
                                         tile, cursors[tile], c.data_limit));
  }

  Schedule& schedule = plan.schedule;
  const std::size_t final_phase = 5 * std::size_t{b.key_blocks} + 1;
  schedule.allocations.reserve(5 * b.task_count + 2 * plan.key_values.size() +
                               2 * b.task_count * b.key_blocks);
  for (std::size_t t = 0; t < plan.tasks.size(); ++t) {
    const AttentionTaskPlacement& task = plan.tasks[t];
    const TaskSizes& s = sizes[t];
    schedule.allocations.push_back(
        home(task.query, task.tile, task.query_address, s.query, 0, final_phase));
    schedule.allocations.push_back(
        home(task.accumulator, task.tile, task.accumulator_address, s.accumulator, 0, final_phase));
    schedule.allocations.push_back(
        home(task.scores, task.tile, task.scores_address, s.scores, 0, final_phase));
    schedule.allocations.push_back(
        home(task.weights, task.tile, task.weights_address, s.weights, 0, final_phase));
    // The result stays for whoever reads it after the finalising phase.
    schedule.allocations.push_back(
        home(task.output, task.tile, task.output_address, s.output, final_phase - 1, LIVE_TO_END));
  }
  for (const AttentionKeyValuePlacement& kv : plan.key_values) {
    schedule.allocations.push_back(
        home(kv.key_tensor, kv.tile, kv.key_address, kv.matrix_size, 0, final_phase));
    schedule.allocations.push_back(
        home(kv.value_tensor, kv.tile, kv.value_address, kv.matrix_size, 0, final_phase));
  }

  // Every string the commands repeat is rendered once: the kernel names, each
  // task's and each key block's text, and the annotations' constant values;
  // the annotations are written into one metadata arena.
  const auto kernel_name = [](kernels::KernelName kernel) {
    return kernels::format_kernel_name(kernel);
  };
  std::array<std::string, 2> qk_names;
  std::array<std::string, 2> pv_names;
  std::array<std::array<std::string, 2>, 2> softmax_names;
  for (const bool large_query : {false, true}) {
    qk_names[large_query] = kernel_name(kernels::AttentionQkInit{size_class(large_query)});
    pv_names[large_query] = kernel_name(kernels::AttentionPvInit{size_class(large_query)});
    for (const bool large_key : {false, true})
      softmax_names[large_query][large_key] =
          kernel_name(kernels::AttentionSoftmax{size_class(large_query), size_class(large_key)});
  }
  std::vector<TaskText> texts;
  texts.reserve(plan.tasks.size());
  for (const AttentionTaskPlacement& task : plan.tasks)
    texts.push_back(task_text(task));
  std::vector<KeyBlockText> key_texts;
  key_texts.reserve(b.key_blocks);
  for (std::uint16_t key_block = 0; key_block < b.key_blocks; ++key_block) {
    const auto [start, rows] = balanced_partition(c.sequence_length, b.key_blocks, key_block);
    key_texts.push_back(KeyBlockText{std::to_string(start), std::to_string(rows),
                                     fmt::format("{}-{}", start, std::uint32_t{start} + rows)});
  }
  const std::string head_dimension = std::to_string(b.head_dimension);
  const std::string sequence_length = std::to_string(c.sequence_length);
  const CommandKeys keys;
  MetadataArena arena;

  schedule.phases.reserve(final_phase);
  for (std::uint16_t key_block = 0; key_block < b.key_blocks; ++key_block) {
    const std::size_t e = schedule.phases.size();
    const KeyBlockText& key_text = key_texts[key_block];
    const auto block_of = [&](const AttentionTaskPlacement& task) -> const auto& {
      const std::size_t global_head = std::size_t{c.attention_heads} * task.batch + task.head;
      return plan.key_values[global_head * b.key_blocks + key_block];
    };
    // The key is read by the scores (e + 1), the value by the weighted
    // values (e + 3); both land side by side in the task's window.
    planning::ExchangeStep exchange(schedule, "attention key/value");
    for (const AttentionTaskPlacement& task : plan.tasks) {
      const AttentionKeyValuePlacement& block = block_of(task);
      if (block.tile == task.tile)
        continue;
      VORN_TRY(exchange.send(block.tile, task.tile, block.key_tensor, block.matrix_size, e + 1));
      VORN_TRY(exchange.send(block.tile, task.tile, block.value_tensor, block.matrix_size, e + 3));
    }
    exchange.finish();

    // Each phase's commands are built together, so that the strings of one
    // phase lie side by side for the lowering that walks them in turn.
    std::array<std::string, 2> merge_names;
    for (const bool large_query : {false, true})
      merge_names[large_query] = kernel_name(
          kernels::AttentionMerge{size_class(large_query), merge_role(key_block, b.key_blocks)});
    const auto block_metadata = [&](const TaskText& text, std::string_view label) {
      return arena.make(keys.block, {text.batch, "false", text.head, head_dimension,
                                     key_text.key_row_start, key_text.key_rows, label,
                                     text.query_row_start, text.query_rows, sequence_length});
    };
    // The QK annotations name no query or key position, so the tasks of a
    // head with as many query rows share one map (a head's tasks are
    // consecutive, with at most two row counts).
    std::size_t qk_head = std::numeric_limits<std::size_t>::max();
    std::vector<std::pair<std::uint16_t, Metadata>> qk_maps;
    const auto qk_metadata = [&](const AttentionTaskPlacement& task,
                                 const TaskText& text) -> const Metadata& {
      const std::size_t global_head = std::size_t{c.attention_heads} * task.batch + task.head;
      if (global_head != qk_head) {
        qk_head = global_head;
        qk_maps.clear();
      }
      for (const auto& [rows, metadata] : qk_maps) {
        if (rows == task.query_rows)
          return metadata;
      }
      return qk_maps
          .emplace_back(task.query_rows,
                        arena.make(keys.qk, {text.batch, text.head, key_text.key_rows,
                                             "FlashAttention QK AMP", text.query_rows}))
          .second;
    };
    for (int kind = 0; kind < 4; ++kind) {
      std::vector<KernelCommand> commands;
      commands.reserve(plan.tasks.size());
      for (std::size_t t = 0; t < plan.tasks.size(); ++t) {
        const AttentionTaskPlacement& task = plan.tasks[t];
        const TaskText& text = texts[t];
        const AttentionKeyValuePlacement& block = block_of(task);
        const bool large_query = task.query_rows == b.query_block_rows;
        const bool large_key = block.key_rows == b.key_block_rows;
        switch (kind) {
          case 0:
            add_command(commands, task.tile, task.scores, task.query, block.key_tensor,
                        qk_names[large_query],
                        {task.query_rows, b.padded_head_dimension, b.key_block_columns},
                        joined(text.qk_role, key_text.keys), qk_metadata(task, text));
            break;
          case 1:
            add_command(commands, task.tile, task.weights, task.scores, task.scores,
                        softmax_names[large_query][large_key], {task.query_rows, block.key_rows},
                        joined(text.softmax_role, key_text.keys),
                        block_metadata(text, "FlashAttention block softmax"));
            break;
          case 2:
            add_command(commands, task.tile, task.scores, task.weights, block.value_tensor,
                        pv_names[large_query],
                        {task.query_rows, b.key_block_columns, b.padded_head_dimension},
                        text.pv_role, block_metadata(text, "FlashAttention PV AMP"));
            break;
          default:
            add_command(commands, task.tile, task.accumulator, task.scores, task.weights,
                        merge_names[large_query], {task.query_rows, b.head_dimension},
                        text.merge_role, block_metadata(text, "FlashAttention FP32 block merge"));
            break;
        }
      }
      const std::size_t phase = schedule.phases.size();
      schedule.phases.push_back(Phase::compute(OpId{phase}, std::move(commands)));
    }
  }

  std::vector<KernelCommand> finalise;
  finalise.reserve(plan.tasks.size());
  const std::string output_name = kernel_name(kernels::AttentionF32ToF16{});
  for (std::size_t t = 0; t < plan.tasks.size(); ++t) {
    const AttentionTaskPlacement& task = plan.tasks[t];
    const TaskText& text = texts[t];
    const std::uint32_t halves =
        div_ceil<std::uint32_t>(std::uint32_t{b.head_dimension} * task.query_rows, 2);
    add_command(finalise, task.tile, task.output, task.accumulator, task.query, output_name,
                {task.query_rows, b.head_dimension}, text.queries,
                arena.make(keys.output, {text.batch, text.head, "Attention FP16 output",
                                         text.query_row_start, text.query_rows}));
    finalise.back().arguments = {halves};
  }
  const std::size_t last = schedule.phases.size();
  schedule.phases.push_back(Phase::compute(OpId{last}, std::move(finalise)));

  schedule.tile_count = c.tile_count;
  for (std::size_t tile = 0; tile < cursors.size(); ++tile) {
    if (cursors[tile] > c.data_base)
      schedule.peak_sram[static_cast<std::uint16_t>(tile)] = cursors[tile] - c.data_base;
  }
  return plan;
}

void render_debug(std::string& out, const FlashAttentionConfig& c) {
  DebugRecord(out, "FlashAttentionConfig")
      .field("batch_size", c.batch_size)
      .field("query_sequence_length", c.query_sequence_length)
      .field("sequence_length", c.sequence_length)
      .field("hidden_size", c.hidden_size)
      .field("attention_heads", c.attention_heads)
      .field("query_block_rows", c.query_block_rows)
      .field("key_block_rows", c.key_block_rows)
      .field("tile_count", c.tile_count)
      .field("data_base", c.data_base)
      .field("data_limit", c.data_limit);
}

void render_debug(std::string& out, const AttentionTaskPlacement& t) {
  DebugRecord(out, "AttentionTaskPlacement")
      .field("batch", t.batch)
      .field("head", t.head)
      .field("query_row_start", t.query_row_start)
      .field("query_rows", t.query_rows)
      .field("tile", t.tile)
      .field("query", t.query)
      .field("accumulator", t.accumulator)
      .field("scores", t.scores)
      .field("weights", t.weights)
      .field("output", t.output)
      .field("query_address", t.query_address)
      .field("accumulator_address", t.accumulator_address)
      .field("scores_address", t.scores_address)
      .field("weights_address", t.weights_address)
      .field("output_address", t.output_address);
}

void render_debug(std::string& out, const AttentionKeyValuePlacement& kv) {
  DebugRecord(out, "AttentionKeyValuePlacement")
      .field("batch", kv.batch)
      .field("head", kv.head)
      .field("key_row_start", kv.key_row_start)
      .field("key_rows", kv.key_rows)
      .field("tile", kv.tile)
      .field("key_tensor", kv.key_tensor)
      .field("value_tensor", kv.value_tensor)
      .field("key_address", kv.key_address)
      .field("value_address", kv.value_address)
      .field("matrix_size", kv.matrix_size);
}

void render_debug(std::string& out, const FlashAttentionPlan& plan) {
  DebugRecord(out, "FlashAttentionPlan")
      .field("schedule", plan.schedule)
      .field("tasks", plan.tasks)
      .field("key_values", plan.key_values)
      .field("head_dimension", plan.head_dimension)
      .field("padded_head_dimension", plan.padded_head_dimension)
      .field("query_block_rows", plan.query_block_rows)
      .field("key_block_rows", plan.key_block_rows)
      .field("key_block_columns", plan.key_block_columns);
}

}  // namespace vorn
