#include "vorn/emulator/run.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <vector>

#include <fmt/format.h>

#include "vorn/emulator/exchange_decode.hpp"
#include "vorn/support/events.hpp"
#include "vorn/support/overloaded.hpp"

namespace vorn::emulator {
namespace {

std::unexpected<EmulationError> program_error(std::string message) {
  return std::unexpected(EmulationError::program(std::move(message)));
}

std::size_t step_phase(const LoweredTileStep& step) {
  return std::visit(Overloaded{
                        [](const LoweredTileStep::Exchange& s) { return s.phase; },
                        [](const LoweredTileStep::Compute& s) { return s.command->phase; },
                        [](const LoweredTileStep::IdleCompute& s) { return s.phase; },
                    },
                    step.value);
}

// Tiles distinct and on the machine; phases non-decreasing and epochs
// increasing in every program.
[[nodiscard]] EmulationResult<void> check_programs(const Machine& machine,
                                                   std::span<const LoweredTileProgram> programs) {
  std::vector<bool> seen(machine.tiles.size(), false);
  for (const auto& program : programs) {
    if (program.tile >= machine.tiles.size()) {
      return program_error(fmt::format("program for tile {}, beyond the machine's {} tiles",
                                       program.tile, machine.tiles.size()));
    }
    if (seen[program.tile]) {
      return program_error(fmt::format("two programs for tile {}", program.tile));
    }
    seen[program.tile] = true;
    for (std::size_t i = 1; i < program.steps.size(); ++i) {
      const std::size_t before = step_phase(program.steps[i - 1]);
      const std::size_t phase = step_phase(program.steps[i]);
      if (phase < before) {
        return program_error(fmt::format("tile {} step {}: phase {} after phase {}", program.tile,
                                         i, phase, before));
      }
      const auto* previous = program.steps[i - 1].as_exchange();
      const auto* current = program.steps[i].as_exchange();
      if (phase == before && previous && current && current->epoch <= previous->epoch) {
        return program_error(fmt::format("tile {} step {}: epoch {} of phase {} after epoch {}",
                                         program.tile, i, current->epoch, phase, previous->epoch));
      }
    }
  }
  return {};
}

// The steps of one phase, gathered from every program.
struct PhaseSteps {
  // Per epoch, in epoch order, each tile's exchange program.
  std::map<std::size_t, std::vector<TileExchangeProgram>> epochs;
  // Kernel launches with their tile, in program order, then step order.
  std::vector<std::pair<std::uint16_t, const LoweredComputeCommand*>> launches;
  // A tile with a compute or idle step, for the mixed-phase check.
  std::optional<std::uint16_t> compute_tile;
};

[[nodiscard]] EmulationResult<void> run_launch(Machine& machine, std::uint16_t tile,
                                               const LoweredComputeCommand& command) {
  auto done = run_kernel(machine.tiles[tile], kernel_launch(command));
  if (done) {
    return {};
  }
  const std::string prefix = fmt::format("tile {} phase {} kernel \"{}\": ", tile, command.phase,
                                         command.specialization->operation);
  return std::unexpected(std::visit(Overloaded{
                                        [&](const EmulationError::Memory& e) {
                                          return EmulationError::memory(prefix + e.message);
                                        },
                                        [&](const EmulationError::Kernel& e) {
                                          return EmulationError::kernel(prefix + e.message);
                                        },
                                        [&](const auto&) { return done.error(); },
                                    },
                                    done.error().value));
}

}  // namespace

void render_debug(std::string& out, const RunSummary& summary) {
  DebugRecord(out, "RunSummary")
      .field("phases", summary.phases)
      .field("exchange_epochs", summary.exchange_epochs)
      .field("transmissions", summary.transmissions)
      .field("words_delivered", summary.words_delivered)
      .field("kernel_launches", summary.kernel_launches);
}

KernelLaunch kernel_launch(const LoweredComputeCommand& command) {
  return KernelLaunch{command.specialization->operation,
                      command.specialization->shape,
                      command.arguments,
                      command.input_addresses,
                      command.output_address,
                      command.specialization->alignment};
}

EmulationResult<RunSummary> run_tile_programs(Machine& machine,
                                              std::span<const LoweredTileProgram> programs,
                                              const exchange::Topology& topology) {
  return run_tile_programs(machine, programs, topology, PhaseObserver{});
}

EmulationResult<RunSummary> run_tile_programs(Machine& machine,
                                              std::span<const LoweredTileProgram> programs,
                                              const exchange::Topology& topology,
                                              const PhaseObserver& after_phase) {
  VORN_TRY(check_programs(machine, programs));
  // Programs in tile order, so every phase visits the tiles in one order
  // whatever order the caller listed them in.
  std::vector<std::size_t> order(programs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return programs[a].tile < programs[b].tile; });
  std::vector<std::size_t> cursor(programs.size(), 0);
  // One past the last phase any program has a step in: what progress is
  // measured against.
  std::size_t phase_end = 0;
  for (const LoweredTileProgram& program : programs) {
    if (!program.steps.empty())
      phase_end = std::max(phase_end, step_phase(program.steps.back()) + 1);
  }

  RunSummary summary;
  for (;;) {
    std::optional<std::size_t> phase;
    for (std::size_t i = 0; i < programs.size(); ++i) {
      if (cursor[i] < programs[i].steps.size()) {
        const std::size_t next = step_phase(programs[i].steps[cursor[i]]);
        phase = phase ? std::min(*phase, next) : next;
      }
    }
    if (!phase) {
      break;
    }
    PhaseSteps steps;
    for (std::size_t i : order) {
      const auto& program = programs[i];
      for (; cursor[i] < program.steps.size() && step_phase(program.steps[cursor[i]]) == *phase;
           ++cursor[i]) {
        const auto& step = program.steps[cursor[i]];
        if (const auto* exchange = step.as_exchange()) {
          steps.epochs[exchange->epoch].push_back(TileExchangeProgram{program.tile, exchange->row});
          continue;
        }
        steps.compute_tile = steps.compute_tile.value_or(program.tile);
        if (const auto* compute = step.as_compute()) {
          steps.launches.emplace_back(program.tile, compute->command.get());
        }
      }
    }
    if (steps.compute_tile && !steps.epochs.empty()) {
      return program_error(fmt::format("phase {} has exchange steps and compute steps (tile {})",
                                       *phase, *steps.compute_tile));
    }
    for (const auto& [epoch, tile_programs] : steps.epochs) {
      VORN_ASSIGN_OR_RETURN(auto transmissions,
                            run_exchange_epoch(machine, *phase, epoch, tile_programs, topology));
      ++summary.exchange_epochs;
      summary.transmissions += transmissions.size();
      for (const auto& transmission : transmissions) {
        summary.words_delivered +=
            std::uint64_t{transmission.words} * transmission.receptions.size();
      }
    }
    for (const auto& [tile, command] : steps.launches) {
      VORN_TRY(run_launch(machine, tile, *command));
      ++summary.kernel_launches;
    }
    ++summary.phases;
    if (after_phase)
      VORN_TRY(after_phase(*phase, machine));
    emit_event(EventLevel::Info, "vorn_emulator", "phase run", [&] {
      return EventFields{{"phase", std::uint64_t{*phase}}, {"phases", std::uint64_t{phase_end}}};
    });
  }
  return summary;
}

}  // namespace vorn::emulator
