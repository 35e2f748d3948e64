#include "vorn/lowering/exchange_lowering.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "lowering/exchange_check.hpp"
#include "lowering/exchange_groups.hpp"
#include "lowering/exchange_rows.hpp"
#include "lowering/exchange_slots.hpp"
#include "lowering/staging.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/exchange/plan.hpp"
#include "vorn/exchange/program.hpp"
#include "vorn/schedule/allocation_index.hpp"
#include "vorn/schedule/transfers.hpp"
#include "vorn/support/events.hpp"

namespace vorn {
namespace {

using exchange::ExchangeRow;
using exchange::PlanProgramBuilder;

std::vector<std::uint32_t> row_words(const ExchangeRow& row) {
  return {row.begin(), row.end()};
}

std::vector<std::vector<std::uint32_t>> rows_words(const std::vector<ExchangeRow>& rows) {
  std::vector<std::vector<std::uint32_t>> out;
  out.reserve(rows.size());
  for (const ExchangeRow& row : rows)
    out.push_back(row_words(row));
  return out;
}

// One program builder per tile with a role in the current phase. The tile
// table is kept across phases and cleared entry by entry, so a phase costs its
// roles and one pass over the table, not a board-sized allocation.
class TileBuilders {
 public:
  PlanProgramBuilder& at(std::uint16_t tile) {
    if (tile >= position_.size())
      position_.resize(std::size_t{tile} + 1, NONE);
    if (position_[tile] == NONE) {
      position_[tile] = builders_.size();
      // Room for a typical tile's whole program (a send and two receives with
      // its delay and return take about 13 words), so most programs are
      // allocated once.
      std::vector<std::uint32_t> words;
      words.reserve(TYPICAL_PROGRAM_WORDS);
      words.push_back(exchange::EXCHANGE_ROW_ENTRY);
      builders_.emplace_back(tile, PlanProgramBuilder{std::move(words), 0});
    }
    return builders_[position_[tile]].second;
  }

  // Finishes every builder at `horizon`, in ascending tile order, and leaves
  // the table empty for the next phase. The tile table is walked in order
  // rather than the builders sorted: in a board-sized product most tiles have
  // a role, so the walk costs about what the roles do and moves no builder.
  Result<std::vector<TileExchangeRow>> finish(std::uint32_t horizon) {
    std::vector<TileExchangeRow> rows;
    rows.reserve(builders_.size());
    for (std::size_t tile = 0; tile < position_.size(); ++tile) {
      if (position_[tile] == NONE)
        continue;
      auto program = std::move(builders_[position_[tile]].second).finish(horizon);
      if (!program) {
        clear();
        return std::unexpected(CompileError(program.error()));
      }
      rows.push_back(TileExchangeRow{static_cast<std::uint16_t>(tile), std::move(*program)});
    }
    clear();
    return rows;
  }

  // Drops every builder, finished or not.
  void clear() {
    for (const auto& [tile, builder] : builders_)
      position_[tile] = NONE;
    builders_.clear();
  }

 private:
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  static constexpr std::size_t TYPICAL_PROGRAM_WORDS = 16;
  std::vector<std::size_t> position_;  // tile -> index in builders_, or NONE
  std::vector<std::pair<std::uint16_t, PlanProgramBuilder>> builders_;
};

// Everything one phase's encoding reads.
struct PhaseInput {
  std::size_t phase;
  const std::vector<PendingGroup>& groups;
  const std::vector<std::vector<std::size_t>>& slots;
  const LiveStaging& live;
  const AllocationIndex& index;
  const exchange::Topology& topology;
  // Whether the lowered groups are kept in the epoch, or only their rows.
  bool keep_groups;
};

// The rows of one group at `offset` cycles into the phase: point to point for
// a single destination at the phase's start, otherwise a multicast shifted to
// the slot.
[[nodiscard]] Result<LoweredExchangeGroup> encode_group(const PhaseInput& in,
                                                        const PendingGroup& group,
                                                        std::uint32_t offset) {
  if (group.bytes == 0 || group.bytes % 4 != 0) {
    return graph_error(
        fmt::format("tensor {} exchange size is not whole words", group.tensor.value));
  }
  const std::uint32_t words = group.bytes / 4;
  VORN_ASSIGN_OR_RETURN(const GroupAddresses addresses,
                        resolve_group_addresses(group, in.phase, in.live, in.index));

  // A group that is not kept needs no copy of its destinations.
  LoweredExchangeGroup out{group.source,
                           in.keep_groups ? group.destinations : std::vector<std::uint16_t>(),
                           group.tensor,
                           group.bytes,
                           ExchangeAddressing::Absolute,
                           {},
                           {}};
  if (group.destinations.size() == 1 && offset == 0) {
    VORN_ASSIGN_OR_RETURN(const exchange::Plan plan,
                          in.topology.point_to_point(group.source, group.destinations[0], words));
    VORN_ASSIGN_OR_RETURN(const std::uint16_t source_physical, in.topology.physical(group.source));
    VORN_ASSIGN_OR_RETURN(ExchangeRow receiver,
                          exchange::finalize_point_receiver(plan.receiver, source_physical));
    out.sender = plan.sender;
    out.receivers.push_back(receiver);
  } else {
    VORN_ASSIGN_OR_RETURN(exchange::MulticastPlan plan,
                          in.topology.multicast(group.source, group.destinations, words, 0));
    out.sender = plan.sender;
    out.receivers = std::move(plan.receivers);
    VORN_TRY(exchange::offset_plan(out.sender, offset));
    for (ExchangeRow& row : out.receivers)
      VORN_TRY(exchange::offset_plan(row, offset));
  }
  VORN_TRY(exchange::patch_sender_address(out.sender, addresses.source));
  for (std::size_t i = 0; i < out.receivers.size(); ++i) {
    // The row only encodes where a receive starts; one that would run past
    // the end of the receive window would overwrite ordinary memory.
    if (std::uint64_t{addresses.destinations[i]} + group.bytes > exchange::RECEIVE_WINDOW_LIMIT) {
      return std::unexpected(exchange::ExchangeError::address(addresses.destinations[i]));
    }
    VORN_TRY(exchange::patch_receiver_address(out.receivers[i], addresses.destinations[i]));
  }

  emit_event(EventLevel::Debug, "vorn_compiler", "lowered multicast rows", [&] {
    return EventFields{{"source", std::uint64_t{group.source}},
                       {"destinations", debug_string(group.destinations)},
                       {"destination_addresses", debug_string(addresses.destinations)},
                       {"sender", debug_string(row_words(out.sender))},
                       {"receivers", debug_string(rows_words(out.receivers))}};
  });
  return out;
}

// One phase's encoding: its one epoch when `encoded` is not zero.
struct EncodedPhase {
  std::vector<LoweredExchangeGroup> groups;  // the epoch's groups, when kept
  std::vector<TileExchangeRow> rows;         // its tile rows, in ascending tile order
  ExchangeCost cost;
  std::size_t encoded = 0;  // the number of groups encoded
};

// The rows as an epoch's map from tile to program words.
std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows_of(
    std::vector<TileExchangeRow>&& rows) {
  std::map<std::uint16_t, std::vector<std::uint32_t>> out;
  for (TileExchangeRow& row : rows)
    out.emplace_hint(out.end(), row.tile, std::move(row.words));
  return out;
}

// Places the slots one after another and composes every tile's program.
[[nodiscard]] Result<EncodedPhase> encode_phase(const PhaseInput& in, TileBuilders& builders) {
  EncodedPhase epoch;
  std::size_t& encoded = epoch.encoded;
  if (in.keep_groups)
    epoch.groups.reserve(in.groups.size());
  epoch.cost.launches = in.slots.empty() ? 0 : 1;
  std::uint32_t horizon = 0;
  for (const std::vector<std::size_t>& slot : in.slots) {
    // One spare cycle between the end of a slot and the start of the next.
    std::uint32_t offset = 0;
    if (horizon != 0) {
      const auto next = checked_add<std::uint32_t>(horizon, 1);
      if (!next)
        return graph_error("exchange slot offset overflow");
      offset = *next;
    }
    std::uint32_t slot_horizon = horizon;
    for (std::size_t g : slot) {
      const std::vector<std::uint16_t>& destinations = in.groups[g].destinations;
      VORN_ASSIGN_OR_RETURN(LoweredExchangeGroup lowered, encode_group(in, in.groups[g], offset));
      // A row keeps its words' cycles when appended, so the builder's events
      // end where the row's do: its count is the row's cycles without decoding
      // the row again.
      PlanProgramBuilder& sender = builders.at(lowered.source_tile);
      VORN_TRY(sender.append_scheduled_row(lowered.sender));
      std::uint32_t group_cycles = sender.event_cycles;
      for (std::size_t i = 0; i < lowered.receivers.size(); ++i) {
        PlanProgramBuilder& receiver = builders.at(destinations[i]);
        VORN_TRY(receiver.append_scheduled_row(lowered.receivers[i]));
        group_cycles = std::max(group_cycles, receiver.event_cycles);
      }
      slot_horizon = std::max(slot_horizon, group_cycles);
      epoch.cost.payload_words += lowered.bytes / 4;
      ++encoded;
      if (in.keep_groups)
        epoch.groups.push_back(std::move(lowered));
    }
    horizon = slot_horizon;
  }
  epoch.cost.estimated_cycles = horizon;
  VORN_ASSIGN_OR_RETURN(epoch.rows, builders.finish(horizon));
  emit_event(EventLevel::Debug, "vorn_compiler", "composed exchange programs", [&] {
    // Rendered as the epoch's map is.
    return EventFields{
        {"horizon", std::uint64_t{horizon}},
        {"tile_rows", debug_string(tile_rows_of(std::vector<TileExchangeRow>(epoch.rows)))}};
  });
  return epoch;
}

// Groups, colours and orders one exchange phase, then encodes it.
[[nodiscard]] Result<EncodedPhase> lower_phase(std::size_t phase, const Phase::Exchange& exchange,
                                               const LiveStaging& live,
                                               const AllocationIndex& index,
                                               const exchange::Topology& topology,
                                               TileBuilders& builders, bool keep_groups) {
  VORN_TRY(validate_transfers(exchange.transfers));
  const std::vector<PendingGroup> groups = group_exchange_transfers(exchange.transfers);
  VORN_ASSIGN_OR_RETURN(const ExchangeColoring coloring,
                        color_exchange_groups(groups, exchange_group_conflicts(groups)));
  VORN_ASSIGN_OR_RETURN(const auto slots,
                        order_exchange_slots(phase, groups, coloring.classes, live, index));
  auto lowered =
      encode_phase(PhaseInput{phase, groups, slots, live, index, topology, keep_groups}, builders);
  if (!lowered)
    builders.clear();
  return lowered;
}

}  // namespace

Result<void> try_lower_exchange_phase(std::size_t phase, const Phase::Exchange& exchange,
                                      const LiveStaging& live, const AllocationIndex& index,
                                      const exchange::Topology& topology) {
  TileBuilders builders;
  VORN_TRY(lower_phase(phase, exchange, live, index, topology, builders, false));
  return {};
}

void render_debug(std::string& out, ExchangeAddressing addressing) {
  out += addressing == ExchangeAddressing::Relative ? "Relative" : "Absolute";
}

void render_debug(std::string& out, const ExchangeCost& c) {
  DebugRecord(out, "ExchangeCost")
      .field("launches", c.launches)
      .field("estimated_cycles", c.estimated_cycles)
      .field("payload_words", c.payload_words);
}

void render_debug(std::string& out, const LoweredExchangeGroup& g) {
  DebugRecord(out, "LoweredExchangeGroup")
      .field("source_tile", g.source_tile)
      .field("destination_tiles", g.destination_tiles)
      .field("tensor", g.tensor)
      .field("bytes", g.bytes)
      .field("addressing", g.addressing)
      .field("sender", row_words(g.sender))
      .field("receivers", rows_words(g.receivers));
}

void render_debug(std::string& out, const LoweredExchangeEpoch& e) {
  DebugRecord(out, "LoweredExchangeEpoch")
      .field("groups", e.groups)
      .field("tile_rows", e.tile_rows)
      .field("cost", e.cost);
}

void render_debug(std::string& out, const LoweredExchangePhase& p) {
  DebugRecord(out, "LoweredExchangePhase")
      .field("phase", p.phase)
      .field("epochs", p.epochs)
      .field("cost", p.cost);
}

std::vector<std::uint32_t> LoweredExchangeEpoch::row_for(std::uint16_t tile) const {
  if (auto it = tile_rows.find(tile); it != tile_rows.end())
    return it->second;
  return row_words(IDLE_EXCHANGE_ROW);
}

Result<std::vector<LoweredExchangePhase>> lower_exchanges(const Schedule& schedule,
                                                          const exchange::Topology& topology) {
  return lower_exchanges(schedule, topology, AllocationIndex(schedule.allocations));
}

Result<void> stream_exchange_phases(const Schedule& schedule, const exchange::Topology& topology,
                                    const AllocationIndex& index, bool keep_groups,
                                    const ExchangeStreamSink& sink) {
  if (topology.tile_count() < schedule.tile_count)
    return graph_error("exchange topology has too few tiles");
  const StagingTimeline timeline = plan_staging_timeline(schedule);
  LiveStaging live;
  TileBuilders builders;
  std::uint64_t phases = 0;
  std::uint64_t launches = 0;
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    VORN_TRY(enter_staging_phase(live, timeline, p));
    const Phase::Exchange* exchange = schedule.phases[p].as_exchange();
    if (exchange == nullptr) {
      sink.other(p);
      continue;
    }
    VORN_ASSIGN_OR_RETURN(EncodedPhase encoded,
                          lower_phase(p, *exchange, live, index, topology, builders, keep_groups));
    ++phases;
    launches += encoded.cost.launches;
    StreamedExchangePhase out{ExchangeRowsPhase{p, {}, encoded.cost, encoded.encoded},
                              std::move(encoded.groups)};
    if (encoded.encoded != 0)
      out.rows.epochs.push_back(std::move(encoded.rows));
    sink.exchange(std::move(out));
  }
  emit_event(EventLevel::Info, "vorn_compiler", "lowered exchange schedule", [&] {
    return EventFields{{"phases", phases}, {"launches", launches}};
  });
  return {};
}

Result<std::vector<LoweredExchangePhase>> lower_exchanges(const Schedule& schedule,
                                                          const exchange::Topology& topology,
                                                          const AllocationIndex& index) {
  std::vector<LoweredExchangePhase> lowered;
  VORN_TRY(stream_exchange_phases(
      schedule, topology, index, true,
      {[&](StreamedExchangePhase&& phase) { lowered.push_back(kept_phase(std::move(phase))); },
       [](std::size_t) {}}));
  return lowered;
}

Result<std::vector<ExchangeRowsPhase>> lower_exchange_rows(const Schedule& schedule,
                                                           const exchange::Topology& topology,
                                                           const AllocationIndex& index) {
  std::vector<ExchangeRowsPhase> lowered;
  VORN_TRY(stream_exchange_phases(
      schedule, topology, index, false,
      {[&](StreamedExchangePhase&& phase) { lowered.push_back(std::move(phase.rows)); },
       [](std::size_t) {}}));
  return lowered;
}

LoweredExchangePhase kept_phase(StreamedExchangePhase&& phase) {
  LoweredExchangePhase out{phase.rows.phase, {}, phase.rows.cost};
  if (!phase.rows.epochs.empty()) {
    out.epochs.push_back(LoweredExchangeEpoch{std::move(phase.groups),
                                              tile_rows_of(std::move(phase.rows.epochs.front())),
                                              phase.rows.cost});
  }
  return out;
}

void render_debug(std::string& out, const TileExchangeRow& row) {
  DebugRecord(out, "TileExchangeRow").field("tile", row.tile).field("words", row.words);
}

void render_debug(std::string& out, const ExchangeRowsPhase& phase) {
  DebugRecord(out, "ExchangeRowsPhase")
      .field("phase", phase.phase)
      .field("epochs", phase.epochs)
      .field("cost", phase.cost)
      .field("groups", phase.groups);
}

}  // namespace vorn
