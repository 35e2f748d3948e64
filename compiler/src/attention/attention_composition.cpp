#include "vorn/attention/attention_composition.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "vorn/common/kernels.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/exchange/error.hpp"
#include "vorn/memory/arena.hpp"
#include "vorn/memory/policy.hpp"
#include "vorn/memory/region.hpp"
#include "vorn/schedule/composition.hpp"
#include "vorn/support/debug.hpp"

namespace vorn {
namespace {

constexpr std::uint32_t TRANSFER_LIMIT = exchange::MAX_TRANSFER_WORDS * 4;
constexpr std::uint32_t WINDOW_BYTES = VORN21_EXCHANGE_WINDOW_LIMIT - VORN21_EXCHANGE_WINDOW_BASE;
constexpr std::uint32_t STAGING_ALIGNMENT = 32;
constexpr std::uint8_t WORKERS = 6;

// The largest tensor number among `allocations`, if any.
std::optional<std::size_t> largest_tensor(std::span<const Allocation> allocations) {
  std::optional<std::size_t> out;
  for (const Allocation& a : allocations)
    out = std::max(out.value_or(0), a.tensor.value);
  return out;
}

// One past the largest tensor number (1 when there is none).
[[nodiscard]] Result<std::size_t> next_tensor_after(std::span<const Allocation> allocations) {
  const auto largest = largest_tensor(allocations);
  if (!largest)
    return 1;
  const auto next = checked_add(*largest, std::size_t{1});
  if (!next)
    return graph_error("attention tensor ID overflow");
  return *next;
}

// Per-tile cursors over the exchange window: each staged source of one step
// gets its own aligned range.
class WindowCursors {
 public:
  [[nodiscard]] Result<std::uint32_t> take(std::uint16_t tile, std::uint32_t bytes,
                                           std::string_view step) {
    std::uint32_t& used = used_[tile];
    const std::uint32_t start = align_u32(used, STAGING_ALIGNMENT);
    if (bytes > WINDOW_BYTES || start > WINDOW_BYTES - bytes)
      return memory_error(
          fmt::format("attention {} staging exhausts tile {} exchange window", step, tile));
    used = start + bytes;
    return VORN21_EXCHANGE_WINDOW_BASE + start;
  }

 private:
  std::unordered_map<std::uint16_t, std::uint32_t> used_;  // bytes from the window base
};

// Undoes the appends of a failed step.
struct ScheduleMark {
  std::size_t phases = 0;
  std::size_t allocations = 0;
  static ScheduleMark of(const Schedule& s) { return {s.phases.size(), s.allocations.size()}; }
  void restore(Schedule& s) const {
    s.phases.resize(phases, Phase::exchange({}));
    s.allocations.resize(allocations);
  }
};

// One item a pack step fills: a head's rows of one operand on one tile.
struct PackItem {
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t head = 0;
  std::uint16_t tile = 0;
  TensorId output;
};

std::uint64_t sum_rows(std::span<const RowShardPlacement> shards) {
  std::uint64_t sum = 0;
  for (const RowShardPlacement& s : shards)
    sum += s.rows;
  return sum;
}

std::uint16_t largest_rows(std::span<const RowShardPlacement> shards) {
  std::uint16_t rows = 0;
  for (const RowShardPlacement& s : shards)
    rows = std::max(rows, s.rows);
  return rows;
}

}  // namespace

void render_debug(std::string& out, AttentionPackKind kind) {
  switch (kind) {
    case AttentionPackKind::Query:
      out += "Query";
      return;
    case AttentionPackKind::Key:
      out += "Key";
      return;
    case AttentionPackKind::Value:
      out += "Value";
      return;
  }
}

Result<void> relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan,
                                         std::uint32_t data_base, std::uint32_t data_limit) {
  const std::size_t live_from = parent.phases.size();
  for (const AttentionTaskPlacement& task : plan.tasks) {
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
  for (const Allocation& a : plan.schedule.allocations)
    if (a.kind.is_home())
      sizes.emplace(a.tensor.value, a.size);
  const auto interleaved =
      occupied_intervals_by_tile(parent.allocations, parent.tile_count, live_from, LIVE_TO_END,
                                 VORN21_INTERLEAVED_MEMORY_BASE, VORN21_INTERLEAVED_MEMORY_LIMIT);
  for (const AttentionTaskPlacement& task : plan.tasks) {
    const std::uint32_t end = task.scores_address + sizes[task.scores.value];
    for (const OccupiedInterval& i : interleaved[task.tile]) {
      if (i.start < end && task.scores_address < i.end)
        return memory_error(
            fmt::format("attention score block on tile {} overlaps live data", task.tile));
    }
  }

  struct Region {
    TensorId tensor;
    std::uint16_t tile = 0;
    std::uint32_t size = 0;
    std::size_t position = 0;
  };
  std::vector<Region> regions;
  regions.reserve(4 * plan.tasks.size() + 2 * plan.key_values.size());
  auto add = [&](TensorId tensor, std::uint16_t tile) {
    regions.push_back(Region{tensor, tile, sizes[tensor.value], regions.size()});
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
  std::sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) {
    return a.size != b.size ? a.size > b.size : a.position < b.position;
  });
  auto occupied = occupied_intervals_by_tile(parent.allocations, parent.tile_count, live_from,
                                             LIVE_TO_END, data_base, data_limit);
  const MemoryConstraint constraint{data_base, data_limit, 8, MemoryPlacement::Low};
  std::unordered_map<std::size_t, std::uint32_t> moved;
  moved.reserve(regions.size());
  for (const Region& r : regions) {
    VORN_ASSIGN_OR_RETURN(const std::uint32_t address,
                          allocate_from_occupied(occupied[r.tile], r.size, constraint));
    moved.emplace(r.tensor.value, address);
  }
  for (AttentionTaskPlacement& task : plan.tasks) {
    task.query_address = moved[task.query.value];
    task.accumulator_address = moved[task.accumulator.value];
    task.weights_address = moved[task.weights.value];
    task.output_address = moved[task.output.value];
  }
  for (AttentionKeyValuePlacement& kv : plan.key_values) {
    kv.key_address = moved[kv.key_tensor.value];
    kv.value_address = moved[kv.value_tensor.value];
  }
  for (Allocation& a : plan.schedule.allocations) {
    if (!a.kind.is_home())
      continue;
    if (const auto it = moved.find(a.tensor.value); it != moved.end())
      a.address = it->second;
  }
  plan.schedule.peak_sram.clear();
  return {};
}

Result<void> remap_attention_tensors(FlashAttentionPlan& plan, std::size_t base) {
  std::size_t largest = 0;
  for (const Allocation& a : plan.schedule.allocations)
    largest = std::max(largest, a.tensor.value);
  for (const AttentionTaskPlacement& t : plan.tasks)
    largest = std::max({largest, t.query.value, t.accumulator.value, t.scores.value,
                        t.weights.value, t.output.value});
  for (const AttentionKeyValuePlacement& kv : plan.key_values)
    largest = std::max({largest, kv.key_tensor.value, kv.value_tensor.value});
  if (!checked_add(largest, base))
    return graph_error("attention tensor ID overflow");
  auto shift = [base](TensorId& id) { id.value += base; };
  for (AttentionTaskPlacement& t : plan.tasks) {
    for (TensorId* id : {&t.query, &t.accumulator, &t.scores, &t.weights, &t.output})
      shift(*id);
  }
  for (AttentionKeyValuePlacement& kv : plan.key_values) {
    shift(kv.key_tensor);
    shift(kv.value_tensor);
  }
  for (Allocation& a : plan.schedule.allocations)
    shift(a.tensor);
  for (Phase& phase : plan.schedule.phases) {
    if (Phase::Exchange* exchange = phase.as_exchange()) {
      for (Transfer& t : exchange->transfers)
        shift(t.tensor);
    } else if (Phase::Compute* compute = phase.as_compute()) {
      for (KernelCommand& c : compute->commands) {
        shift(c.output);
        for (TensorId& input : c.inputs)
          shift(input);
      }
    }
  }
  return {};
}

Result<void> append_attention_pack_phase(Schedule& schedule, std::size_t& next_tensor,
                                         std::span<const RowShardPlacement> source,
                                         const FlashAttentionPlan& plan, AttentionPackKind kind) {
  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;
  std::vector<PackItem> items;
  if (kind == AttentionPackKind::Query) {
    items.reserve(plan.tasks.size());
    for (const AttentionTaskPlacement& t : plan.tasks)
      items.push_back(PackItem{t.query_row_start, t.query_rows, t.head, t.tile, t.query});
  } else {
    items.reserve(plan.key_values.size());
    for (const AttentionKeyValuePlacement& kv : plan.key_values)
      items.push_back(PackItem{kv.key_row_start, kv.key_rows, kv.head, kv.tile,
                               kind == AttentionPackKind::Key ? kv.key_tensor : kv.value_tensor});
  }
  const kernels::AttentionOperand operand =
      kind == AttentionPackKind::Query ? kernels::AttentionOperand::Query
      : kind == AttentionPackKind::Key ? kernels::AttentionOperand::Key
                                       : kernels::AttentionOperand::Value;
  const std::string operation = kernels::format_kernel_name(kernels::AttentionPack{operand});
  // The first shard of each (row start, rows).
  std::map<std::pair<std::uint16_t, std::uint16_t>, const RowShardPlacement*> shards;
  for (const RowShardPlacement& s : source)
    shards.emplace(std::pair{s.row_start, s.rows}, &s);

  const ScheduleMark mark = ScheduleMark::of(schedule);
  std::size_t next = next_tensor;
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  commands.reserve(items.size());
  WindowCursors window;
  const std::uint32_t hd = plan.head_dimension;
  auto fail = [&](CompileError error) -> Result<void> {
    mark.restore(schedule);
    return std::unexpected(std::move(error));
  };
  for (const PackItem& item : items) {
    const auto found = shards.find({item.row_start, item.rows});
    if (found == shards.end())
      return fail(CompileError::graph(kind == AttentionPackKind::Query
                                          ? "attention query shard is missing"
                                          : "attention key/value shard is missing"));
    const RowShardPlacement& shard = *found->second;
    const std::uint32_t first_column = item.head * hd;
    const std::uint32_t source_panel = first_column / 16;
    const std::uint32_t source_offset = first_column % 16;
    // Whole panels up to the head's last column, but never past the shard.
    const std::uint32_t panel_columns = div_ceil(source_offset + hd, 16u) * 16;
    const std::uint32_t available =
        shard.columns > source_panel * 16 ? shard.columns - source_panel * 16 : 0;
    if (available < source_offset + hd)
      return fail(CompileError::graph(
          fmt::format("attention source shard lacks the columns of head {}", item.head)));
    const std::uint32_t source_columns = std::min(panel_columns, available);
    const std::uint64_t bytes = std::uint64_t{source_columns} * shard.rows * 2;
    if (bytes > TRANSFER_LIMIT)
      return fail(CompileError::graph(fmt::format(
          "attention source shard is {} bytes, larger than one exchange transfer", bytes)));
    const std::uint64_t address =
        std::uint64_t{shard.address} + std::uint64_t{source_panel} * shard.rows * 32;
    if (address + bytes > 0xFFFFFFFFull)
      return fail(CompileError::memory("attention source address overflow"));
    const TensorId alias{next};
    if (!checked_add(next, std::size_t{1}))
      return fail(CompileError::graph("attention tensor ID overflow"));
    ++next;
    const auto size = static_cast<std::uint32_t>(bytes);
    schedule.allocations.push_back(Allocation{alias, shard.tile,
                                              static_cast<std::uint32_t>(address), size, 0,
                                              LIVE_TO_END, AllocationKind::home()});
    if (item.tile != shard.tile) {
      auto staged = window.take(item.tile, size, "pack");
      if (!staged)
        return fail(std::move(staged.error()));
      transfers.push_back(Transfer{shard.tile, item.tile, alias, size});
      schedule.allocations.push_back(Allocation{alias, item.tile, *staged, size, exchange_phase,
                                                compute_phase,
                                                AllocationKind::exchange_staging(exchange_phase)});
    }
    KernelCommand& c = commands.emplace_back();
    c.tile = item.tile;
    c.output = item.output;
    c.inputs = {alias, alias};
    c.arguments = {shard.rows, source_columns, source_offset};
    c.specialization = SpecializationKey{operation,
                                         {shard.rows, hd},
                                         WORKERS,
                                         fmt::format("head-{}-rows-{}", item.head, shard.row_start),
                                         8};
    c.metadata = Metadata{{"head", std::to_string(item.head)},
                          {"row_start", std::to_string(shard.row_start)},
                          {"rows", std::to_string(shard.rows)}};
  }
  schedule.phases.push_back(Phase::exchange(std::move(transfers)));
  schedule.phases.push_back(Phase::compute(OpId{compute_phase}, std::move(commands)));
  next_tensor = next;
  return {};
}

Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv(
    Schedule& schedule, std::span<const RowShardPlacement> query,
    std::span<const RowShardPlacement> key, std::span<const RowShardPlacement> value,
    const FlashAttentionConfig& config) {
  // Before anything indexes a per-tile list by the configuration's tiles.
  if (config.tile_count != schedule.tile_count)
    return graph_error("composed schedules have different tile counts");
  if (config.batch_size != 1 || query.empty() || key.empty() || key.size() != value.size())
    return graph_error(
        "row-sharded FlashAttention composition currently requires one batch and matching K/V "
        "shards");
  const std::uint16_t lq =
      config.query_sequence_length != 0 ? config.query_sequence_length : config.sequence_length;
  const bool query_widths = std::all_of(
      query.begin(), query.end(), [&](const auto& s) { return s.columns == config.hidden_size; });
  if (sum_rows(query) != lq || sum_rows(key) != config.sequence_length || !query_widths)
    return graph_error("row-sharded query layout does not match the attention configuration");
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
  FlashAttentionConfig blocked = config;
  blocked.query_block_rows = largest_rows(query);
  blocked.key_block_rows = largest_rows(key);
  VORN_ASSIGN_OR_RETURN(FlashAttentionPlan plan, plan_flash_attention(blocked));
  VORN_TRY(relocate_appended_attention(schedule, plan, config.data_base, config.data_limit));
  VORN_ASSIGN_OR_RETURN(const std::size_t tensor_base, next_tensor_after(schedule.allocations));
  VORN_TRY(remap_attention_tensors(plan, tensor_base));
  VORN_ASSIGN_OR_RETURN(std::size_t next_tensor, next_tensor_after(plan.schedule.allocations));
  next_tensor = std::max(next_tensor, tensor_base);

  const ScheduleMark mark = ScheduleMark::of(schedule);
  const std::size_t first_pack = schedule.phases.size();
  for (const auto& [kind, shards] :
       {std::pair{AttentionPackKind::Query, query}, std::pair{AttentionPackKind::Key, key},
        std::pair{AttentionPackKind::Value, value}}) {
    if (auto packed = append_attention_pack_phase(schedule, next_tensor, shards, plan, kind);
        !packed) {
      mark.restore(schedule);
      return std::unexpected(std::move(packed.error()));
    }
  }
  // The plan's buffers start with its phases instead of the schedule's start.
  for (Allocation& a : plan.schedule.allocations)
    if (a.kind.is_home() && a.live_from == 0)
      a.live_from = 1;
  const std::size_t first_child_allocation = schedule.allocations.size();
  // Nothing of the plan is in SRAM before it runs: its first staging buffers
  // start with its first exchange too.
  if (auto appended = append_child_schedule(schedule, plan.schedule, {}); !appended) {
    mark.restore(schedule);
    return std::unexpected(std::move(appended.error()));
  }
  // Packed buffers are written by their pack step, before the plan's phases.
  std::unordered_map<std::size_t, std::size_t> written_at;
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
  return plan;
}

Result<std::vector<RowShardPlacement>> append_flash_attention_to_a16_row_shards(
    Schedule& schedule, const FlashAttentionPlan& plan, std::uint32_t data_base,
    std::uint32_t data_limit) {
  if (plan.tasks.empty() || data_base % 8 != 0 || data_base >= data_limit)
    return graph_error("attention output gather requires tasks and an aligned SRAM arena");
  std::uint32_t head_count = 0;
  for (const AttentionTaskPlacement& t : plan.tasks) {
    if (t.batch != 0)
      return graph_error("row-sharded attention output currently requires one batch");
    head_count = std::max(head_count, t.head + 1u);
  }
  const auto hidden = checked_cast<std::uint16_t>(head_count * plan.head_dimension);
  if (!hidden)
    return graph_error("attention hidden size overflow");
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::vector<const AttentionTaskPlacement*>>
      groups;
  for (const AttentionTaskPlacement& t : plan.tasks)
    groups[{t.query_row_start, t.query_rows}].push_back(&t);
  VORN_ASSIGN_OR_RETURN(std::size_t next_tensor, next_tensor_after(schedule.allocations));
  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;

  const ScheduleMark mark = ScheduleMark::of(schedule);
  auto fail = [&](CompileError error) -> Result<std::vector<RowShardPlacement>> {
    mark.restore(schedule);
    return std::unexpected(std::move(error));
  };
  auto fresh = [&]() -> std::optional<TensorId> {
    if (!checked_add(next_tensor, std::size_t{1}))
      return std::nullopt;
    return TensorId{next_tensor++};
  };
  std::vector<RowShardPlacement> out;
  out.reserve(groups.size());
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  commands.reserve(plan.tasks.size());
  WindowCursors window;
  std::size_t destination_index = 0;
  for (auto& [rows_key, tasks] : groups) {
    const auto [row_start, rows] = rows_key;
    std::sort(tasks.begin(), tasks.end(),
              [](const auto* a, const auto* b) { return a->head < b->head; });
    bool complete = tasks.size() == head_count;
    for (std::size_t h = 0; complete && h < tasks.size(); ++h)
      complete = tasks[h]->head == h;
    if (!complete)
      return fail(CompileError::graph("attention output has incomplete head coverage"));
    const auto destination = checked_cast<std::uint16_t>(destination_index++);
    if (!destination)
      return fail(CompileError::graph("attention destination tile overflow"));
    if (*destination >= schedule.tile_count)
      return fail(CompileError::graph("attention output needs more row-shard destination tiles"));
    const std::uint32_t activation_bytes = std::uint32_t{*hidden} * rows * 2;
    if (activation_bytes > WINDOW_BYTES)
      return fail(CompileError::graph(fmt::format(
          "attention row shard is {} bytes, larger than the exchange window", activation_bytes)));
    auto address = find_free_region(
        schedule.allocations, *destination, activation_bytes, compute_phase, LIVE_TO_END,
        MemoryConstraint{data_base, data_limit, 8, MemoryPlacement::Low});
    if (!address)
      return fail(std::move(address.error()));
    const auto shard_tensor = fresh();
    if (!shard_tensor)
      return fail(CompileError::graph("attention tensor ID overflow"));
    schedule.allocations.push_back(Allocation{*shard_tensor, *destination, *address,
                                              activation_bytes, compute_phase, LIVE_TO_END,
                                              AllocationKind::home()});
    out.push_back(
        RowShardPlacement{*destination, row_start, rows, *hidden, *shard_tensor, *address});
    const std::uint32_t head_bytes = std::uint32_t{plan.head_dimension} * rows * 2;
    for (const AttentionTaskPlacement* task : tasks) {
      if (task->tile != *destination) {
        auto staged = window.take(*destination, head_bytes, "gather");
        if (!staged)
          return fail(std::move(staged.error()));
        transfers.push_back(Transfer{task->tile, *destination, task->output, head_bytes});
        schedule.allocations.push_back(
            Allocation{task->output, *destination, *staged, head_bytes, exchange_phase,
                       compute_phase, AllocationKind::exchange_staging(exchange_phase)});
      }
      const auto output_alias = fresh();
      if (!output_alias)
        return fail(CompileError::graph("attention tensor ID overflow"));
      // Names the whole destination for the kernel; reserves nothing.
      schedule.allocations.push_back(Allocation{*output_alias, *destination, *address,
                                                activation_bytes, compute_phase, compute_phase,
                                                AllocationKind::home()});
      KernelCommand& c = commands.emplace_back();
      c.tile = *destination;
      c.output = *output_alias;
      c.inputs = {task->output, task->output};
      // The row width lets the kernel find a partial last panel.
      c.arguments = {rows, std::uint32_t{task->head} * plan.head_dimension, *hidden};
      c.specialization =
          SpecializationKey{kernels::format_kernel_name(kernels::AttentionUnpackHead{}),
                            {rows, plan.head_dimension},
                            WORKERS,
                            fmt::format("head-{}-rows-{}", task->head, row_start),
                            8};
      c.metadata = Metadata{{"head", std::to_string(task->head)},
                            {"label", "gather attention heads"},
                            {"row_start", std::to_string(row_start)},
                            {"rows", std::to_string(rows)}};
    }
  }
  schedule.phases.push_back(Phase::exchange(std::move(transfers)));
  schedule.phases.push_back(Phase::compute(OpId{compute_phase}, std::move(commands)));
  return out;
}

}  // namespace vorn
