#include "vorn/lowering/tile_programs.hpp"

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "lowering/exchange_rows.hpp"
#include "vorn/lowering/exchange_lowering.hpp"
#include "vorn/schedule/allocation_index.hpp"
#include "vorn/support/events.hpp"
#include "vorn/support/overloaded.hpp"

namespace vorn {
namespace {

// Whether the lowered exchange phases are returned beside the programs, or
// consumed by them.
enum class Exchanges : std::uint8_t { Keep, Consume };

// Appends one exchange step per epoch to every program. A role on a tile
// without a program would leave its data unsent or unreceived, so it fails.
// `rows_of(epoch)` is the epoch's rows in ascending tile order, `tile_of(row)`
// a row's tile and `take(row)` its words: copied from a kept phase, moved from
// a consumed one.
template <class Epochs, class RowsOf, class TileOf, class Take>
[[nodiscard]] Result<void> append_exchange(std::vector<LoweredTileProgram>& programs,
                                           std::size_t phase, Epochs& epochs,
                                           std::uint16_t tile_count, RowsOf rows_of, TileOf tile_of,
                                           Take take) {
  for (auto& epoch : epochs) {
    const auto& rows = rows_of(epoch);
    if (!rows.empty() && tile_of(*rows.rbegin()) >= tile_count) {
      return graph_error(fmt::format("exchange tile {} exceeds tile count {}",
                                     tile_of(*rows.rbegin()), tile_count));
    }
  }
  for (std::size_t e = 0; e < epochs.size(); ++e) {
    auto& rows = rows_of(epochs[e]);
    auto next = rows.begin();
    for (LoweredTileProgram& program : programs) {
      // Both walks go up in tile order, so the role rows are met in turn.
      std::vector<std::uint32_t> row;
      if (next != rows.end() && tile_of(*next) == program.tile) {
        row = take(*next);
        ++next;
      } else {
        // The walk passed this tile, so it has no role: it idles.
        row.assign(IDLE_EXCHANGE_ROW.begin(), IDLE_EXCHANGE_ROW.end());
      }
      program.steps.push_back(LoweredTileStep::exchange(phase, e, std::move(row)));
    }
  }
  return {};
}

// A kept phase's rows are copied into the programs.
[[nodiscard]] Result<void> append_exchange(std::vector<LoweredTileProgram>& programs,
                                           const LoweredExchangePhase& lowered,
                                           std::uint16_t tile_count) {
  using Row = std::pair<const std::uint16_t, std::vector<std::uint32_t>>;
  return append_exchange(
      programs, lowered.phase, lowered.epochs, tile_count,
      [](const LoweredExchangeEpoch& epoch) -> const auto& { return epoch.tile_rows; },
      [](const Row& row) { return row.first; }, [](const Row& row) { return row.second; });
}

// A consumed phase gives each tile's program words to its step rather than
// copying them.
[[nodiscard]] Result<void> append_exchange(std::vector<LoweredTileProgram>& programs,
                                           ExchangeRowsPhase& lowered, std::uint16_t tile_count) {
  return append_exchange(
      programs, lowered.phase, lowered.epochs, tile_count,
      [](std::vector<TileExchangeRow>& rows) -> std::vector<TileExchangeRow>& { return rows; },
      [](const TileExchangeRow& row) { return row.tile; },
      [](TileExchangeRow& row) { return std::move(row.words); });
}

// The launch of command `c` without its addresses, sharing `specialization`
// (equal to the command's). A command of a kept schedule arrives const, so its
// lists are copied; one handed over arrives mutable, so they move. The
// metadata is shared either way.
template <class Command>
LoweredComputeCommand launch_of(OpId op, std::size_t phase, Command&& c,
                                Shared<SpecializationKey> specialization) {
  return LoweredComputeCommand{op,
                               phase,
                               c.output,
                               std::forward<Command>(c).inputs,
                               0,
                               {},
                               std::forward<Command>(c).arguments,
                               std::move(specialization),
                               std::forward<Command>(c).metadata};
}

// Appends each command to its tile's program with its addresses resolved, and
// an idle step to every other program. `ComputeRef` is `const Phase::Compute`,
// or `Phase::Compute` whose commands are taken over. The phase's launches are
// built in one block, in command order, which their steps share: a board-sized
// product has hundreds of thousands of launches, and one allocation per phase
// keeps the steps small and the lowering near the cost of writing them once.
template <class ComputeRef>
[[nodiscard]] Result<void> append_compute(std::vector<LoweredTileProgram>& programs,
                                          std::size_t phase, ComputeRef& compute,
                                          const AllocationIndex& index, std::uint16_t tile_count) {
  std::vector<bool> active(tile_count, false);
  auto launches = std::make_shared<std::vector<LoweredComputeCommand>>();
  launches->reserve(compute.commands.size());
  for (auto& c : compute.commands) {
    if (c.tile >= tile_count) {
      return graph_error(
          fmt::format("compute command tile {} exceeds tile count {}", c.tile, tile_count));
    }
    active[c.tile] = true;
    const std::uint16_t tile = c.tile;
    const TensorId output = c.output;
    // The commands of a phase mostly run one kernel variant: consecutive
    // equal specializations are built once and shared.
    Shared<SpecializationKey> specialization =
        !launches->empty() && launches->back().specialization.get() == c.specialization
            ? launches->back().specialization
            : Shared<SpecializationKey>(std::move(c.specialization));
    // A command of a kept schedule is const, so moving it copies.
    LoweredComputeCommand& lowered = launches->emplace_back(
        launch_of(compute.op, phase, std::move(c), std::move(specialization)));
    VORN_ASSIGN_OR_RETURN(lowered.output_address, index.home_address(output, tile));
    lowered.input_addresses.reserve(lowered.inputs.size());
    for (TensorId input : lowered.inputs) {
      VORN_ASSIGN_OR_RETURN(const std::uint32_t address,
                            index.compute_input_address(input, tile, phase));
      lowered.input_addresses.push_back(address);
    }
  }
  // The block is complete; each step holds one launch and shares the block's
  // ownership.
  std::shared_ptr<const std::vector<LoweredComputeCommand>> block = std::move(launches);
  for (std::size_t i = 0; i < compute.commands.size(); ++i) {
    const std::uint16_t tile = compute.commands[i].tile;
    programs[tile].steps.emplace_back(LoweredTileStep::Compute{
        std::shared_ptr<const LoweredComputeCommand>(block, &(*block)[i])});
  }
  for (LoweredTileProgram& program : programs) {
    if (!active[program.tile])
      program.steps.push_back(LoweredTileStep::idle_compute(compute.op, phase));
  }
  return {};
}

// The number of steps each tile's program will have, so every program is
// allocated once: board-sized products give each tile hundreds of steps. A
// command on a tile beyond the schedule's tile count is left to the compute
// pass to report.
template <class ExchangePhase>
std::vector<std::size_t> step_counts(const Schedule& schedule, std::span<ExchangePhase> exchanges) {
  std::size_t shared = 0;
  for (const ExchangePhase& phase : exchanges)
    shared += phase.epochs.size();
  constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> counts(schedule.tile_count, 0);
  std::vector<std::size_t> last_phase(schedule.tile_count, NONE);
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const Phase::Compute* compute = schedule.phases[p].as_compute();
    if (compute == nullptr)
      continue;
    ++shared;
    for (const KernelCommand& c : compute->commands) {
      if (c.tile >= schedule.tile_count)
        continue;
      // The first command of a phase takes the place of the idle step.
      if (last_phase[c.tile] == p)
        ++counts[c.tile];
      last_phase[c.tile] = p;
    }
  }
  for (std::size_t& count : counts)
    count += shared;
  return counts;
}

}  // namespace

void render_debug(std::string& out, const LoweredComputeCommand& c) {
  DebugRecord(out, "LoweredComputeCommand")
      .field("op", c.op)
      .field("phase", c.phase)
      .field("output", c.output)
      .field("inputs", c.inputs)
      .field("output_address", c.output_address)
      .field("input_addresses", c.input_addresses)
      .field("arguments", c.arguments)
      .field("specialization", c.specialization)
      .field("metadata", c.metadata);
}

void render_debug(std::string& out, const LoweredTileStep& step) {
  std::visit(Overloaded{
                 [&](const LoweredTileStep::Exchange& e) {
                   DebugRecord(out, "Exchange")
                       .field("phase", e.phase)
                       .field("epoch", e.epoch)
                       .field("row", e.row);
                 },
                 [&](const LoweredTileStep::Compute& c) {
                   render_debug_tuple(out, "Compute", *c.command);
                 },
                 [&](const LoweredTileStep::IdleCompute& i) {
                   DebugRecord(out, "IdleCompute").field("op", i.op).field("phase", i.phase);
                 },
             },
             step.value);
}

void render_debug(std::string& out, const LoweredTileProgram& p) {
  DebugRecord(out, "LoweredTileProgram").field("tile", p.tile).field("steps", p.steps);
}

namespace {

LoweredExchangeSummary summary_of(const LoweredExchangePhase& phase) {
  return summarize_exchange(phase);
}

LoweredExchangeSummary summary_of(const ExchangeRowsPhase& phase) {
  return LoweredExchangeSummary{phase.phase, phase.groups, phase.cost};
}

// Builds every tile's program from the lowered exchange phases and the
// schedule's compute phases. `ExchangePhase` is `const LoweredExchangePhase`,
// whose rows are copied, or `ExchangeRowsPhase`, whose rows are taken and
// whose phases are emptied as they are used. `ScheduleRef` is as for
// `lower_all`.
template <class ScheduleRef, class ExchangePhase>
[[nodiscard]] Result<void> lower_programs(ScheduleRef& schedule, const AllocationIndex& index,
                                          std::span<ExchangePhase> exchanges,
                                          std::vector<LoweredTileProgram>& programs,
                                          std::vector<LoweredExchangeSummary>* summaries) {
  constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> lowered_at(schedule.phases.size(), NONE);
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    if (exchanges[i].phase < lowered_at.size())
      lowered_at[exchanges[i].phase] = i;
  }

  if (summaries != nullptr)
    summaries->reserve(exchanges.size());
  programs.resize(schedule.tile_count);
  const std::vector<std::size_t> counts = step_counts(schedule, exchanges);
  for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
    programs[tile].tile = tile;
    programs[tile].steps.reserve(counts[tile]);
  }
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    if (schedule.phases[p].as_exchange() != nullptr) {
      if (lowered_at[p] == NONE)
        return graph_error(fmt::format("missing lowered exchange phase {}", p));
      ExchangePhase& phase = exchanges[lowered_at[p]];
      if (summaries != nullptr)
        summaries->push_back(summary_of(phase));
      VORN_TRY(append_exchange(programs, phase, schedule.tile_count));
      // The programs have the words now; a consumed phase's lists go back to
      // the heap for the launches that follow.
      if constexpr (!std::is_const_v<ExchangePhase>)
        phase = ExchangePhase{};
    } else {
      VORN_TRY(append_compute(programs, p, *schedule.phases[p].as_compute(), index,
                              schedule.tile_count));
    }
  }
  return {};
}

// `ScheduleRef` is `const Schedule`, or `Schedule` when the caller hands the
// schedule over and the programs take its kernel commands' lists and strings.
// With `Exchanges::Consume` the returned exchange list is empty: the phases
// are lowered without their groups and their rows move into the programs.
// `summaries`, when given, receives each exchange phase's summary.
template <class ScheduleRef>
[[nodiscard]] Result<LoweredSchedule> lower_all(
    ScheduleRef& schedule, const exchange::Topology& topology, Exchanges keep,
    std::vector<LoweredExchangeSummary>* summaries = nullptr) {
  const AllocationIndex index(schedule.allocations);
  LoweredSchedule out;
  if (keep == Exchanges::Keep) {
    VORN_ASSIGN_OR_RETURN(out.exchanges, lower_exchanges(schedule, topology, index));
    VORN_TRY(lower_programs(schedule, index, std::span<const LoweredExchangePhase>(out.exchanges),
                            out.programs, summaries));
  } else {
    VORN_ASSIGN_OR_RETURN(std::vector<ExchangeRowsPhase> exchanges,
                          lower_exchange_rows(schedule, topology, index));
    VORN_TRY(lower_programs(schedule, index, std::span(exchanges), out.programs, summaries));
  }
  emit_event(EventLevel::Info, "vorn_compiler", "lowered per-tile programs", [&] {
    return EventFields{{"tiles", std::uint64_t{out.programs.size()}}};
  });
  return out;
}

}  // namespace

void render_debug(std::string& out, const LoweredSchedule& lowered) {
  DebugRecord(out, "LoweredSchedule")
      .field("exchanges", lowered.exchanges)
      .field("programs", lowered.programs);
}

void render_debug(std::string& out, const LoweredExchangeSummary& summary) {
  DebugRecord(out, "LoweredExchangeSummary")
      .field("phase", summary.phase)
      .field("groups", summary.groups)
      .field("cost", summary.cost);
}

LoweredExchangeSummary summarize_exchange(const LoweredExchangePhase& phase) {
  LoweredExchangeSummary summary{phase.phase, 0, phase.cost};
  for (const LoweredExchangeEpoch& epoch : phase.epochs)
    summary.groups += epoch.groups.size();
  return summary;
}

void render_debug(std::string& out, const LoweredPrograms& lowered) {
  DebugRecord(out, "LoweredPrograms")
      .field("exchanges", lowered.exchanges)
      .field("programs", lowered.programs);
}

Result<LoweredSchedule> lower_schedule(const Schedule& schedule,
                                       const exchange::Topology& topology) {
  return lower_all(schedule, topology, Exchanges::Keep);
}

Result<std::vector<LoweredTileProgram>> lower_tile_programs(const Schedule& schedule,
                                                            const exchange::Topology& topology) {
  VORN_ASSIGN_OR_RETURN(LoweredSchedule lowered, lower_all(schedule, topology, Exchanges::Consume));
  return std::move(lowered.programs);
}

Result<std::vector<LoweredTileProgram>> lower_tile_programs(Schedule&& schedule,
                                                            const exchange::Topology& topology) {
  VORN_ASSIGN_OR_RETURN(LoweredSchedule lowered, lower_all(schedule, topology, Exchanges::Consume));
  return std::move(lowered.programs);
}

Result<LoweredPrograms> lower_tile_programs_summarized(const Schedule& schedule,
                                                       const exchange::Topology& topology) {
  LoweredPrograms out;
  VORN_ASSIGN_OR_RETURN(LoweredSchedule lowered,
                        lower_all(schedule, topology, Exchanges::Consume, &out.exchanges));
  out.programs = std::move(lowered.programs);
  return out;
}

}  // namespace vorn
