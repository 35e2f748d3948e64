#include "vorn/lowering/tile_programs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lowering/exchange_rows.hpp"
#include "vorn/lowering/exchange_lowering.hpp"
#include "vorn/schedule/allocation_index.hpp"
#include "vorn/support/events.hpp"
#include "vorn/support/overloaded.hpp"

namespace vorn {
namespace {

// Appends one exchange step per epoch to every program. A role on a tile
// without a program would leave its data unsent or unreceived, so it fails.
// An epoch's role rows are copied into one block that their steps share, and
// every other tile gets `idle`.
[[nodiscard]] Result<void> append_exchange(std::vector<LoweredTileProgram>& programs,
                                           const ExchangeRowsPhase& phase, std::uint16_t tile_count,
                                           const WordRow& idle) {
  for (const std::vector<TileExchangeRow>& rows : phase.epochs) {
    if (!rows.empty() && rows.back().tile >= tile_count) {
      return graph_error(
          fmt::format("exchange tile {} exceeds tile count {}", rows.back().tile, tile_count));
    }
  }
  for (std::size_t e = 0; e < phase.epochs.size(); ++e) {
    const std::vector<TileExchangeRow>& rows = phase.epochs[e];
    std::size_t total = 0;
    for (const TileExchangeRow& row : rows)
      total += row.words.size();
    std::shared_ptr<std::uint32_t[]> words = std::make_shared_for_overwrite<std::uint32_t[]>(total);
    std::uint32_t* end = words.get();
    for (const TileExchangeRow& row : rows)
      end = std::ranges::copy(row.words, end).out;
    const std::shared_ptr<const std::uint32_t[]> block = std::move(words);
    auto next = rows.begin();
    std::size_t offset = 0;
    for (LoweredTileProgram& program : programs) {
      // Both walks go up in tile order, so the role rows are met in turn.
      if (next != rows.end() && next->tile == program.tile) {
        const std::size_t size = next->words.size();
        program.steps.push_back(
            LoweredTileStep::exchange(phase.phase, e, WordRow::within(block, offset, size)));
        offset += size;
        ++next;
      } else {
        // The walk passed this tile, so it has no role: it idles.
        program.steps.push_back(LoweredTileStep::exchange(phase.phase, e, idle));
      }
    }
  }
  return {};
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
// allocated once: board-sized products give each tile hundreds of steps. An
// exchange phase with transfers is counted as its one epoch; should it fail
// to encode, the lowering fails too. A command on a tile beyond the
// schedule's tile count is left to the compute pass to report.
std::vector<std::size_t> step_counts(const Schedule& schedule) {
  std::size_t shared = 0;
  constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> counts(schedule.tile_count, 0);
  std::vector<std::size_t> last_phase(schedule.tile_count, NONE);
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    if (const Phase::Exchange* exchange = schedule.phases[p].as_exchange()) {
      if (!exchange->transfers.empty())
        ++shared;
      continue;
    }
    ++shared;
    for (const KernelCommand& c : schedule.phases[p].as_compute()->commands) {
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

// What a lowering keeps of each exchange phase beside the programs: the phase
// whole (groups and rows), its summary, or nothing.
struct ExchangeKeeping {
  std::vector<LoweredExchangePhase>* phases = nullptr;       // when given, each phase whole
  std::vector<LoweredExchangeSummary>* summaries = nullptr;  // when given, each phase's summary
};

// The one lowering pass. The exchange phases are lowered one at a time, in
// phase order, and each goes into the programs (and to `keep`) before the next
// is lowered; the compute phases are appended in their places between them.
// `ScheduleRef` is `const Schedule`, or `Schedule` when the caller hands the
// schedule over and the launches take its kernel commands' lists and strings:
// the exchange lowering reads only transfers, allocations and the staging
// plan it made up front, which the launches leave alone.
//
// The exchange lowering's errors come before the programs' own faults (a role
// or command on a tile beyond the count, a missing address). So a fault in
// the programs is held, nothing more is built, and the stream runs on: the
// fault is returned only when every exchange phase lowers cleanly.
template <class ScheduleRef>
[[nodiscard]] Result<std::vector<LoweredTileProgram>> lower_all(ScheduleRef& schedule,
                                                                const exchange::Topology& topology,
                                                                ExchangeKeeping keep) {
  const AllocationIndex index(schedule.allocations);
  std::vector<LoweredTileProgram> programs(schedule.tile_count);
  const std::vector<std::size_t> counts = step_counts(schedule);
  for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
    programs[tile].tile = tile;
    programs[tile].steps.reserve(counts[tile]);
  }
  // Every idle exchange step of this lowering shares these words.
  const WordRow idle(IDLE_EXCHANGE_ROW);
  std::optional<CompileError> fault;
  const auto hold = [&](Result<void> appended) {
    if (!appended)
      fault = std::move(appended.error());
  };
  const ExchangeStreamSink sink{
      [&](StreamedExchangePhase&& phase) {
        if (!fault)
          hold(append_exchange(programs, phase.rows, schedule.tile_count, idle));
        if (keep.summaries != nullptr)
          keep.summaries->push_back(
              LoweredExchangeSummary{phase.rows.phase, phase.rows.groups, phase.rows.cost});
        if (keep.phases != nullptr)
          keep.phases->push_back(kept_phase(std::move(phase)));
      },
      [&](std::size_t p) {
        if (!fault)
          hold(append_compute(programs, p, *schedule.phases[p].as_compute(), index,
                              schedule.tile_count));
      }};
  VORN_TRY(stream_exchange_phases(schedule, topology, index, keep.phases != nullptr, sink));
  if (fault)
    return std::unexpected(std::move(*fault));
  emit_event(EventLevel::Info, "vorn_compiler", "lowered per-tile programs", [&] {
    return EventFields{{"tiles", std::uint64_t{programs.size()}}};
  });
  return programs;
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
  LoweredSchedule out;
  VORN_ASSIGN_OR_RETURN(out.programs, lower_all(schedule, topology, {&out.exchanges, nullptr}));
  return out;
}

Result<std::vector<LoweredTileProgram>> lower_tile_programs(const Schedule& schedule,
                                                            const exchange::Topology& topology) {
  return lower_all(schedule, topology, {});
}

Result<std::vector<LoweredTileProgram>> lower_tile_programs(Schedule&& schedule,
                                                            const exchange::Topology& topology) {
  return lower_all(schedule, topology, {});
}

Result<LoweredPrograms> lower_tile_programs_summarized(const Schedule& schedule,
                                                       const exchange::Topology& topology) {
  LoweredPrograms out;
  VORN_ASSIGN_OR_RETURN(out.programs, lower_all(schedule, topology, {nullptr, &out.exchanges}));
  return out;
}

}  // namespace vorn
