/*
 * Fits a flash-attention plan into a schedule that already holds query, key and value as FP16 row
 * shards, and gathers the plan's per-head outputs back into row shards.
 * append_flash_attention_from_a16_qkv checks the shard layouts against the configuration, plans
 * with block rows equal to the largest shards, moves the plan's buffers into the parent's free
 * data arena, and renumbers its tensors past the parent's. It then appends three pack steps
 * (query, key, value), each an exchange phase and a compute phase, ahead of the plan's own phases.
 * append_flash_attention_to_a16_row_shards then sends each head output to one destination tile per
 * query row range and unpacks it there. Both append through an AppendTransaction and commit only
 * after every step succeeded.
 */
#include "vorn/attention/attention_composition.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "attention/attention_blocking.hpp"
#include "attention/attention_steps.hpp"
#include "planning/append.hpp"
#include "planning/arenas.hpp"
#include "planning/homes.hpp"
#include "planning/relocation.hpp"
#include "planning/renumbering.hpp"
#include "vorn/common/kernels.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/memory/arena.hpp"
#include "vorn/memory/region.hpp"
#include "vorn/schedule/composition.hpp"
#include "vorn/support/debug.hpp"

namespace vorn {
namespace {

using attention_detail::PackKind;

// Built once and handed out by reference; the transactions and the tensor remapping all report ID
// overflow with this same error.
const CompileError& tensor_overflow() {
  static const CompileError error = CompileError::graph("attention tensor ID overflow");
  return error;
}

// One item a pack step fills: a head's rows of one operand on one tile.
struct PackItem {
  // With rows, the exact row range of the source shard; the pack step looks the shard up by this
  // pair, so a block that spans or splits shards is not found.
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t head = 0;
  // The tile whose compute phase writes `output`; when it differs from the shard's tile the panel
  // is sent there first.
  std::uint16_t tile = 0;
  TensorId output;
};

// Sums in 64 bits, so many 16-bit row counts cannot wrap before they are compared with a sequence
// length; zero for no shards.
std::uint64_t sum_rows(std::span<const RowShardPlacement> shards) {
  std::uint64_t sum = 0;
  for (const RowShardPlacement& s : shards)
    sum += s.rows;
  return sum;
}

// Zero for no shards; the composition uses the result as the plan's block rows.
std::uint16_t largest_rows(std::span<const RowShardPlacement> shards) {
  std::uint16_t rows = 0;
  for (const RowShardPlacement& s : shards)
    rows = std::max(rows, s.rows);
  return rows;
}

}  // namespace

void attention_detail::render_debug(std::string& out, PackKind kind) {
  switch (kind) {
    case PackKind::Query:
      out += "Query";
      return;
    case PackKind::Key:
      out += "Key";
      return;
    case PackKind::Value:
      out += "Value";
      return;
  }
}

Result<void> attention_detail::relocate_appended_attention(const Schedule& parent,
                                                           FlashAttentionPlan& plan,
                                                           std::uint32_t data_base,
                                                           std::uint32_t data_limit) {
  // The appended attention runs from the parent's current phase count on, so only parent data live
  // from here to the end can clash with it.
  const std::size_t live_from = parent.phases.size();
  for (const AttentionTaskPlacement& task : plan.tasks) {
    // Tiles are checked first, because the interval lists below are indexed by these tiles.
    if (task.tile >= parent.tile_count)
      return graph_error(
          fmt::format("attention task on tile {} beyond {} tiles", task.tile, parent.tile_count));
  }
  for (const AttentionKeyValuePlacement& kv : plan.key_values) {
    if (kv.tile >= parent.tile_count)
      return graph_error(
          fmt::format("attention task on tile {} beyond {} tiles", kv.tile, parent.tile_count));
  }
  // Home sizes by tensor; the score blocks keep their fixed address, so the
  // parent may hold nothing there from now on.
  std::unordered_map<std::size_t, std::uint32_t> sizes;
  // Each home's size by tensor number; lookups below for the score blocks and the moved buffers
  // read from it.
  for (const Allocation& a : plan.schedule.allocations)
    if (a.kind.is_home())
      sizes.emplace(a.tensor.value, a.size);
  // Per-tile parent intervals in the interleaved range that are live from `live_from` to the end.
  const auto interleaved =
      occupied_intervals_by_tile(parent.allocations, parent.tile_count, live_from, LIVE_TO_END,
                                 VORN21_INTERLEAVED_MEMORY_BASE, VORN21_INTERLEAVED_MEMORY_LIMIT);
  for (const AttentionTaskPlacement& task : plan.tasks) {
    // Half-open block [address, address + size): at 4096 with 1024 bytes it ends at 5120, and an
    // interval overlaps when each starts before the other ends.
    const std::uint32_t end = task.scores_address + sizes[task.scores.value];
    for (const OccupiedInterval& i : interleaved[task.tile]) {
      if (i.start < end && task.scores_address < i.end)
        return memory_error_on(
            task.tile,
            fmt::format("attention score block on tile {} overlaps live data", task.tile),
            live_from);
    }
  }

  // Everything the attention holds is its own writing: transient buffers.
  std::vector<planning::MovedBuffer> moved;
  // Four buffers per task (query, accumulator, weights, output) and two per key/value pair; the
  // scores are left out and keep their address.
  moved.reserve(4 * plan.tasks.size() + 2 * plan.key_values.size());
  auto add = [&](TensorId tensor, std::uint16_t tile) {
    moved.push_back(planning::MovedBuffer{tensor, tile, sizes[tensor.value], false, 0});
  };
  for (const AttentionTaskPlacement& task : plan.tasks) {
    add(task.query, task.tile);
    add(task.accumulator, task.tile);
    add(task.weights, task.tile);
    add(task.output, task.tile);
  }
  for (const AttentionKeyValuePlacement& kv : plan.key_values) {
    add(kv.key_tensor, kv.tile);
    add(kv.value_tensor, kv.tile);
  }
  // A single arena [data_base, data_limit) receives every moved buffer.
  const MemoryArena arena{data_base, data_limit};
  VORN_TRY(planning::relocate_buffers(
      parent, moved, planning::RelocationArenas{{}, std::span(&arena, 1), 8}, {},
      [live_from](const planning::MovedBuffer& buffer, const CompileError& error) {
        // Memory errors are re-raised on the failing buffer's tile at `live_from`; any other error
        // passes through unchanged.
        const auto* memory = error.as<CompileError::Memory>();
        return memory != nullptr ? CompileError::memory_on(buffer.tile, memory->message, live_from)
                                 : error;
      }));
  // The plan is written only after relocation succeeded, so a failure leaves it untouched.
  std::unordered_map<std::size_t, std::uint32_t> addresses;
  addresses.reserve(moved.size());
  for (const planning::MovedBuffer& buffer : moved)
    addresses.emplace(buffer.tensor.value, buffer.address);
  for (AttentionTaskPlacement& task : plan.tasks) {
    task.query_address = addresses[task.query.value];
    task.accumulator_address = addresses[task.accumulator.value];
    task.weights_address = addresses[task.weights.value];
    task.output_address = addresses[task.output.value];
  }
  for (AttentionKeyValuePlacement& kv : plan.key_values) {
    kv.key_address = addresses[kv.key_tensor.value];
    kv.value_address = addresses[kv.value_tensor.value];
  }
  // Home allocations of the moved tensors take their new addresses; the score homes are not in the
  // map and keep theirs.
  for (Allocation& a : plan.schedule.allocations) {
    if (!a.kind.is_home())
      continue;
    if (const auto it = addresses.find(a.tensor.value); it != addresses.end())
      a.address = it->second;
  }
  plan.schedule.peak_sram.clear();
  return {};
}

Result<void> attention_detail::remap_attention_tensors(FlashAttentionPlan& plan, std::size_t base) {
  // The largest number over the schedule's allocations and every tensor a task or key/value
  // placement names.
  std::size_t largest = planning::largest_allocated_tensor(plan.schedule).value_or(0);
  for (const AttentionTaskPlacement& t : plan.tasks)
    largest = std::max({largest, t.query.value, t.accumulator.value, t.scores.value,
                        t.weights.value, t.output.value});
  for (const AttentionKeyValuePlacement& kv : plan.key_values)
    largest = std::max({largest, kv.key_tensor.value, kv.value_tensor.value});
  // One check on the largest number covers every shift: with largest 40 and base 100 the numbers
  // 0..40 become 100..140, so nothing is shifted when the check fails.
  if (!checked_add(largest, base))
    return std::unexpected(tensor_overflow());
  // Checked above: no shift below can fail.
  for (AttentionTaskPlacement& t : plan.tasks) {
    for (TensorId* id : {&t.query, &t.accumulator, &t.scores, &t.weights, &t.output})
      planning::shift_tensor(*id, base);
  }
  for (AttentionKeyValuePlacement& kv : plan.key_values) {
    planning::shift_tensor(kv.key_tensor, base);
    planning::shift_tensor(kv.value_tensor, base);
  }
  // The schedule's own numbers are shifted last and report failure with the same error.
  return planning::shift_tensors(plan.schedule, base, tensor_overflow());
}

Result<void> attention_detail::append_attention_pack_phase(
    planning::AppendTransaction& append, std::span<const RowShardPlacement> source,
    const FlashAttentionPlan& plan, PackKind kind) {
  Schedule& schedule = append.schedule();
  std::vector<PackItem> items;
  // Each task packs its own query rows; key and value items both use a pair's key row range and
  // differ only in the buffer they fill.
  if (kind == PackKind::Query) {
    items.reserve(plan.tasks.size());
    for (const AttentionTaskPlacement& t : plan.tasks)
      items.push_back(PackItem{t.query_row_start, t.query_rows, t.head, t.tile, t.query});
  } else {
    items.reserve(plan.key_values.size());
    for (const AttentionKeyValuePlacement& kv : plan.key_values)
      items.push_back(PackItem{kv.key_row_start, kv.key_rows, kv.head, kv.tile,
                               kind == PackKind::Key ? kv.key_tensor : kv.value_tensor});
  }
  const kernels::AttentionOperand operand =
      kind == PackKind::Query ? kernels::AttentionOperand::Query
      : kind == PackKind::Key ? kernels::AttentionOperand::Key
                              : kernels::AttentionOperand::Value;
  // One kernel name per pack step, shared by all its commands.
  const std::string operation = kernels::format_kernel_name(kernels::AttentionPack{operand});
  // The first shard of each (row start, rows), and the lifetime of its
  // home, which the head aliases cut from it share.
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::size_t> shards;
  // `emplace` keeps the first index when several shards share a row range.
  for (std::size_t i = 0; i < source.size(); ++i)
    shards.emplace(std::pair{source[i].row_start, source[i].rows}, i);
  std::vector<std::pair<TensorId, std::uint16_t>> homes;
  homes.reserve(source.size());
  for (const RowShardPlacement& s : source)
    homes.emplace_back(s.tensor, s.tile);
  // Lifetimes come back in `homes` order, so index i belongs to source[i].
  const auto lifetimes = planning::home_lifetimes(schedule, homes);

  planning::ExchangeStep exchange(schedule, "attention pack");
  // The compute phase directly follows the exchange phase, and every send targets it.
  planning::ComputeStep compute(exchange.phase() + 1, items.size());
  const std::uint32_t hd = plan.head_dimension;
  for (const PackItem& item : items) {
    const auto found = shards.find({item.row_start, item.rows});
    if (found == shards.end())
      return graph_error(kind == PackKind::Query ? "attention query shard is missing"
                                                 : "attention key/value shard is missing");
    const RowShardPlacement& shard = source[found->second];
    const auto& lifetime = lifetimes[found->second];
    if (!lifetime) {
      return graph_error(fmt::format("attention row shard tensor {} has no home on tile {}",
                                     shard.tensor.value, shard.tile));
    }
    // Example: head_dimension 40, head 1 starts at column 40, panel 2, offset 8; its last column
    // 79 ends panel 4, so it reads columns 32..79, 48 columns, and 48 >= 8 + 40 passes.
    const std::uint32_t first_column = item.head * hd;
    const std::uint32_t source_panel = first_column / 16;
    const std::uint32_t source_offset = first_column % 16;
    // Whole panels up to the head's last column, but never past the shard.
    const std::uint32_t source_columns =
        attention_detail::head_source_columns(shard.columns, hd, item.head);
    if (source_columns < source_offset + hd)
      return graph_error(
          fmt::format("attention source shard lacks the columns of head {}", item.head));
    // Two bytes per FP16 value, counted in 64 bits before the transfer limit check.
    const std::uint64_t bytes = std::uint64_t{source_columns} * shard.rows * 2;
    if (bytes > MAX_TRANSFER_BYTES)
      return graph_error(fmt::format(
          "attention source shard is {} bytes, larger than one exchange transfer", bytes));
    // Shards are stored panel after panel, each 16-column panel holding rows × 16 FP16 values,
    // rows × 32 bytes; panel 2 of a 64-row shard starts 4096 bytes in.
    const std::uint64_t address =
        std::uint64_t{shard.address} + std::uint64_t{source_panel} * shard.rows * 32;
    // The alias's end must still be a 32-bit address before the narrowing casts below.
    if (address + bytes > 0xFFFFFFFFull)
      return memory_error("attention source address overflow");
    VORN_ASSIGN_OR_RETURN(const TensorId alias, append.fresh());
    const auto size = static_cast<std::uint32_t>(bytes);
    // The alias is a home at the panel's address with the shard home's lifetime, naming part of
    // the shard rather than new storage.
    schedule.allocations.push_back(
        Allocation{alias, shard.tile, static_cast<std::uint32_t>(address), size, lifetime->from,
                   lifetime->until, AllocationKind::home()});
    // Items on the shard's own tile read the alias in place with no send.
    if (item.tile != shard.tile)
      VORN_TRY(exchange.send(shard.tile, item.tile, alias, size, compute.phase()));
    KernelCommand& c = compute.add();
    c.tile = item.tile;
    c.output = item.output;
    c.inputs = {alias, alias};
    // Rows, columns staged and the head's offset inside the first panel tell the kernel where the
    // head's columns lie.
    c.arguments = {shard.rows, source_columns, source_offset};
    c.specialization = SpecializationKey{operation,
                                         {shard.rows, hd},
                                         VORN21_WORKERS,
                                         fmt::format("head-{}-rows-{}", item.head, shard.row_start),
                                         8};
    c.metadata = Metadata{{"head", std::to_string(item.head)},
                          {"row_start", std::to_string(shard.row_start)},
                          {"rows", std::to_string(shard.rows)}};
  }
  exchange.finish();
  compute.finish(schedule);
  return {};
}

Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv(
    Schedule& schedule, std::span<const RowShardPlacement> query,
    std::span<const RowShardPlacement> key, std::span<const RowShardPlacement> value,
    const FlashAttentionConfig& config) {
  // Before anything indexes a per-tile list by the configuration's tiles.
  if (config.tile_count != schedule.tile_count)
    return graph_error("composed schedules have different tile counts");
  // Keys and values are paired by index below, so their counts must match.
  if (config.batch_size != 1 || query.empty() || key.empty() || key.size() != value.size())
    return graph_error(
        "row-sharded FlashAttention composition currently requires one batch and matching K/V "
        "shards");
  // A zero query length means the query is as long as the key sequence.
  const std::uint16_t lq =
      config.query_sequence_length != 0 ? config.query_sequence_length : config.sequence_length;
  const bool query_widths = std::all_of(
      query.begin(), query.end(), [&](const auto& s) { return s.columns == config.hidden_size; });
  // Row counts must cover each sequence exactly, and every query shard must hold the full hidden
  // width.
  if (sum_rows(query) != lq || sum_rows(key) != config.sequence_length || !query_widths)
    return graph_error("row-sharded query layout does not match the attention configuration");
  // Each value shard must cover the same rows as the key shard at the same index.
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i].row_start != value[i].row_start || key[i].rows != value[i].rows ||
        key[i].columns != config.hidden_size || value[i].columns != config.hidden_size)
      return graph_error("row-sharded K/V layouts do not match the attention configuration");
  }
  for (auto shards : {query, key, value}) {
    for (const RowShardPlacement& s : shards) {
      if (s.tile >= schedule.tile_count)
        return graph_error(fmt::format("attention row shard on tile {} beyond {} tiles", s.tile,
                                       schedule.tile_count));
    }
  }
  // The pack steps stage head panels in the window of the tiles that hold
  // shards too, while the shards are live.
  for (auto shards : {query, key, value}) {
    for (const RowShardPlacement& s : shards)
      VORN_TRY(planning::check_input_placement("attention row shard", s.tile, s.address,
                                               row_shard_bytes(s)));
  }
  // Block rows set to the largest shards, so the plan's blocks can line up with the shards; the
  // pack steps later require each block's row range to equal a shard's.
  FlashAttentionConfig blocked = config;
  blocked.query_block_rows = largest_rows(query);
  blocked.key_block_rows = largest_rows(key);
  VORN_ASSIGN_OR_RETURN(FlashAttentionPlan plan, plan_flash_attention(blocked));
  // Relocated against the schedule before any pack phase is appended, so the plan's buffers avoid
  // data live from the first pack phase on.
  VORN_TRY(attention_detail::relocate_appended_attention(schedule, plan, config.data_base,
                                                         config.data_limit));
  planning::AppendTransaction append(schedule, tensor_overflow());
  // Numbers 0..largest need largest + 1 fresh numbers; the plan is then shifted onto them.
  const std::size_t plan_tensors =
      planning::largest_allocated_tensor(plan.schedule).value_or(0) + 1;
  VORN_ASSIGN_OR_RETURN(const std::size_t tensor_base, append.take(plan_tensors));
  VORN_TRY(attention_detail::remap_attention_tensors(plan, tensor_base));

  // Each pack step adds two phases, so query, key and value are written in phases first_pack + 1,
  // + 3 and + 5.
  const std::size_t first_pack = schedule.phases.size();
  for (const auto& [kind, shards] :
       {std::pair{PackKind::Query, query}, std::pair{PackKind::Key, key},
        std::pair{PackKind::Value, value}})
    VORN_TRY(attention_detail::append_attention_pack_phase(append, shards, plan, kind));
  // The plan's buffers start with its phases instead of the schedule's start.
  for (Allocation& a : plan.schedule.allocations)
    if (a.kind.is_home() && a.live_from == 0)
      a.live_from = 1;
  // The plan's allocations start here once appended; only these are adjusted below.
  const std::size_t first_child_allocation = schedule.allocations.size();
  // Nothing of the plan is in SRAM before it runs: its first staging buffers
  // start with its first exchange too.
  VORN_TRY(append_child_schedule(schedule, plan.schedule, {}));
  // Packed buffers are written by their pack step, before the plan's phases.
  std::unordered_map<std::size_t, std::size_t> written_at;
  // Offsets match the compute phase of each pack step, counted from `first_pack`.
  for (const AttentionTaskPlacement& t : plan.tasks)
    written_at.emplace(t.query.value, first_pack + 1);
  for (const AttentionKeyValuePlacement& kv : plan.key_values) {
    written_at.emplace(kv.key_tensor.value, first_pack + 3);
    written_at.emplace(kv.value_tensor.value, first_pack + 5);
  }
  for (std::size_t i = first_child_allocation; i < schedule.allocations.size(); ++i) {
    Allocation& a = schedule.allocations[i];
    if (!a.kind.is_home())
      continue;
    if (const auto it = written_at.find(a.tensor.value); it != written_at.end())
      a.live_from = it->second;
  }
  // Committed only after every step succeeded.
  append.commit();
  return plan;
}

Result<std::vector<RowShardPlacement>> append_flash_attention_to_a16_row_shards(
    Schedule& schedule, const FlashAttentionPlan& plan, std::uint32_t data_base,
    std::uint32_t data_limit) {
  // Without tasks there is nothing to gather; the arena must start 8-aligned and be non-empty.
  if (plan.tasks.empty() || data_base % 8 != 0 || data_base >= data_limit)
    return graph_error("attention output gather requires tasks and an aligned SRAM arena");
  const MemoryArena arena{data_base, data_limit};
  if (planning::overlaps_exchange_window(arena))
    return memory_error("attention output gather arena overlaps the exchange window");
  if (planning::ends_past_tile_memory(data_limit))
    return memory_error("attention output gather arena extends past the tile's memory");
  std::uint32_t head_count = 0;
  for (const AttentionTaskPlacement& t : plan.tasks) {
    if (t.batch != 0)
      return graph_error("row-sharded attention output currently requires one batch");
    // Head count is one past the highest head seen; coverage is checked per group below.
    head_count = std::max(head_count, t.head + 1u);
  }
  // Hidden width must fit 16 bits: 12 heads of 64 give 768, while 1025 heads of 64 fail.
  const auto hidden = checked_cast<std::uint16_t>(head_count * plan.head_dimension);
  if (!hidden)
    return graph_error("attention hidden size overflow");
  // Tasks grouped by query row range; the ordered map visits ranges by start then length, so
  // destination tiles 0, 1, … follow row order.
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::vector<const AttentionTaskPlacement*>>
      groups;
  for (const AttentionTaskPlacement& t : plan.tasks)
    groups[{t.query_row_start, t.query_rows}].push_back(&t);
  planning::AppendTransaction append(schedule, tensor_overflow());
  VORN_TRY(append.reserve(1));

  planning::ExchangeStep exchange(schedule, "attention gather");
  planning::ComputeStep compute(exchange.phase() + 1, plan.tasks.size());
  std::vector<RowShardPlacement> out;
  out.reserve(groups.size());
  std::size_t destination_index = 0;
  for (auto& [rows_key, tasks] : groups) {
    const auto [row_start, rows] = rows_key;
    std::sort(tasks.begin(), tasks.end(),
              [](const auto* a, const auto* b) { return a->head < b->head; });
    // Complete only when the sorted heads are exactly 0..head_count-1: with four heads, {0, 1, 3,
    // 3} fails at index 2.
    bool complete = tasks.size() == head_count;
    for (std::size_t h = 0; complete && h < tasks.size(); ++h)
      complete = tasks[h]->head == h;
    if (!complete)
      return graph_error("attention output has incomplete head coverage");
    // One destination tile per row range, numbered from tile 0.
    const auto destination = checked_cast<std::uint16_t>(destination_index++);
    if (!destination)
      return graph_error("attention destination tile overflow");
    if (*destination >= schedule.tile_count)
      return graph_error("attention output needs more row-shard destination tiles");
    // The whole row shard, hidden × rows FP16 values, must fit the exchange window.
    const std::uint32_t activation_bytes = std::uint32_t{*hidden} * rows * 2;
    if (activation_bytes > VORN21_EXCHANGE_WINDOW_BYTES)
      return graph_error(fmt::format(
          "attention row shard is {} bytes, larger than the exchange window", activation_bytes));
    // Free low memory in the data arena on the destination from the compute phase to the end,
    // 8-aligned.
    VORN_ASSIGN_OR_RETURN(
        const std::uint32_t address,
        find_free_region(schedule.allocations, *destination, activation_bytes, compute.phase(),
                         LIVE_TO_END,
                         MemoryConstraint{data_base, data_limit, 8, MemoryPlacement::Low}));
    VORN_ASSIGN_OR_RETURN(const TensorId shard_tensor, append.fresh());
    schedule.allocations.push_back(Allocation{shard_tensor, *destination, address, activation_bytes,
                                              compute.phase(), LIVE_TO_END,
                                              AllocationKind::home()});
    out.push_back(RowShardPlacement{*destination, row_start, rows, *hidden, shard_tensor, address});
    // Each head sends rows × head_dimension FP16 values.
    const std::uint32_t head_bytes = std::uint32_t{plan.head_dimension} * rows * 2;
    for (const AttentionTaskPlacement* task : tasks) {
      if (task->tile != *destination)
        VORN_TRY(
            exchange.send(task->tile, *destination, task->output, head_bytes, compute.phase()));
      // Each head's unpack writes through its own alias, live only in the compute phase.
      VORN_ASSIGN_OR_RETURN(const TensorId output_alias, append.fresh());
      // Names the whole destination for the kernel; reserves nothing.
      schedule.allocations.push_back(Allocation{output_alias, *destination, address,
                                                activation_bytes, compute.phase(), compute.phase(),
                                                AllocationKind::home()});
      KernelCommand& c = compute.add();
      c.tile = *destination;
      c.output = output_alias;
      c.inputs = {task->output, task->output};
      // The row width lets the kernel find a partial last panel.
      c.arguments = {rows, std::uint32_t{task->head} * plan.head_dimension, *hidden};
      c.specialization =
          planning::worker_key(kernels::AttentionUnpackHead{}, {rows, plan.head_dimension},
                               fmt::format("head-{}-rows-{}", task->head, row_start), 8);
      c.metadata = Metadata{{"head", std::to_string(task->head)},
                            {"label", "gather attention heads"},
                            {"row_start", std::to_string(row_start)},
                            {"rows", std::to_string(rows)}};
    }
  }
  exchange.finish();
  compute.finish(schedule);
  append.commit();
  return out;
}

}  // namespace vorn
