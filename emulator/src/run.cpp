/*
 * Runs lowered tile programs on a machine phase by phase. run_tile_programs validates the
 * programs, then repeatedly takes the smallest pending phase, gathers every program's steps in
 * that phase in tile order, groups exchange steps by epoch and compute steps into kernel launches,
 * and rejects a phase that mixes both. Epochs run in ascending order through run_exchange_epoch;
 * launches are spread over TileWorkers, a reusable pool of the caller's thread plus sleeping
 * helpers that share one atomic job counter. Counts go into a RunSummary, and the optional
 * observer and an event follow each phase.
 */
#include "vorn/emulator/run.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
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
  // Compute steps give their phase through a method, exchange and idle steps through a field.
  return std::visit(Overloaded{
                        [](const LoweredTileStep::Exchange& s) { return s.phase; },
                        [](const LoweredTileStep::Compute& s) { return s.phase(); },
                        [](const LoweredTileStep::IdleCompute& s) { return s.phase; },
                    },
                    step.value);
}

// Tiles distinct and on the machine; phases non-decreasing and epochs
// increasing in every program.
[[nodiscard]] EmulationResult<void> check_programs(const Machine& machine,
                                                   std::span<const LoweredTileProgram> programs) {
  // Indexed by tile; the range check comes first so the index stays inside.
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
    // Only neighbouring steps are compared: phases 0, 0, 1 pass and 1, 0 fails. Epochs must
    // strictly rise only between two adjacent exchange steps of one phase, so epoch 3 followed by
    // epoch 3 in phase 2 fails.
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
  std::vector<std::pair<std::uint16_t, LoweredComputeCommand>> launches;
  // A tile with a compute or idle step, for the mixed-phase check.
  std::optional<std::uint16_t> compute_tile;
};

[[nodiscard]] EmulationResult<void> run_launch(Machine& machine, std::uint16_t tile,
                                               const LoweredComputeCommand& command) {
  auto done = run_kernel(machine.tiles[tile], kernel_launch(command));
  if (done) {
    return {};
  }
  // Memory and kernel errors get a prefix naming tile, phase and operation; other error kinds pass
  // through unchanged.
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

// Runs jobs 0 … count − 1 of a phase on a fixed set of host threads: the
// caller's and `threads − 1` helpers that sleep between phases, started by
// the first phase with more than one job (a run without one starts none).
// Jobs are handed out by one atomic counter; `run` returns when every job is
// done.
class TileWorkers {
 public:
  explicit TileWorkers(std::size_t threads) : threads_(threads) {}
  TileWorkers(const TileWorkers&) = delete;
  TileWorkers& operator=(const TileWorkers&) = delete;
  // stop_ is set under the lock so a helper between its predicate check and its wait cannot miss
  // the wake-up.
  ~TileWorkers() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
  }

  void run(std::size_t count, const std::function<void(std::size_t)>& job) {
    // With one thread or fewer than two jobs, everything runs inline in index order and no helper
    // starts.
    if (threads_ < 2 || count < 2) {
      for (std::size_t i = 0; i < count; ++i)
        job(i);
      return;
    }
    // Helpers are created on the first parallel phase, up to threads − 1, and reused by later
    // phases.
    while (helpers_.size() + 1 < threads_)
      helpers_.emplace_back([this] { serve(); });
    {
      const std::lock_guard lock(mutex_);
      // All phase state is set under the lock before the generation changes, so a helper that sees
      // the new generation also sees this phase's job and count.
      job_ = &job;
      count_ = count;
      next_.store(0);
      // busy_ counts helpers, not jobs: each helper decrements it once per phase even if it took
      // no job.
      busy_ = helpers_.size();
      ++generation_;
    }
    wake_.notify_all();
    // The caller takes jobs too, then waits, because its own loop ending does not mean the
    // helpers' jobs have finished.
    work();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
    job_ = nullptr;
  }

 private:
  std::size_t threads_;  // the caller's and the helpers'
  std::mutex mutex_;
  std::condition_variable wake_;  // a new phase, or the end
  std::condition_variable done_;  // a helper finished its share
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::size_t busy_ = 0;          // helpers still working on this phase
  std::uint64_t generation_ = 0;  // phases handed out so far
  bool stop_ = false;
  std::vector<std::jthread> helpers_;  // last: joined before the members above go

  void work() {
    // fetch_add gives each index to exactly one thread; a thread stops at its first index at or
    // past count_.
    for (std::size_t i = next_.fetch_add(1); i < count_; i = next_.fetch_add(1))
      (*job_)(i);
  }

  void serve() {
    // The last generation this helper served, so it runs each phase once and then sleeps.
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_)
          return;
        seen = generation_;
      }
      work();
      {
        const std::lock_guard lock(mutex_);
        --busy_;
      }
      done_.notify_one();
    }
  }
};

// Runs a phase's launches, each tile's in order, the tiles spread over
// `workers`; the failing launch first in launch order (tile order) wins.
[[nodiscard]] EmulationResult<void> run_launches(
    Machine& machine, std::span<const std::pair<std::uint16_t, LoweredComputeCommand>> launches,
    TileWorkers& workers) {
  // Launches come tile by tile: one job per run of one tile's launches.
  std::vector<std::size_t> starts;
  // Holds the first index of each run of one tile's launches, then an end marker: tiles 3, 3, 5,
  // 7, 7 give 0, 2, 3, 5 and three jobs; no launches give just 0 and no jobs.
  for (std::size_t i = 0; i < launches.size(); ++i) {
    if (i == 0 || launches[i].first != launches[i - 1].first)
      starts.push_back(i);
  }
  starts.push_back(launches.size());
  const std::size_t jobs = starts.size() - 1;
  std::vector<std::optional<EmulationError>> failed(jobs);
  // A tile's launches stay in one job, so they run in order on that tile while different tiles run
  // in parallel.
  workers.run(jobs, [&](std::size_t job) {
    for (std::size_t i = starts[job]; i < starts[job + 1]; ++i) {
      if (auto done = run_launch(machine, launches[i].first, launches[i].second); !done) {
        // Each job writes only its own slot, and stops at its tile's first failure.
        failed[job] = std::move(done).error();
        return;
      }
    }
  });
  // Scanning in job order picks the same error however the threads were timed.
  for (std::optional<EmulationError>& error : failed) {
    if (error)
      return std::unexpected(std::move(*error));
  }
  return {};
}

}  // namespace

void render_debug(std::string& out, const RunOptions& options) {
  DebugRecord(out, "RunOptions").field("threads", options.threads);
}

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
  return run_tile_programs(machine, programs, topology, after_phase, RunOptions{});
}

EmulationResult<RunSummary> run_tile_programs(Machine& machine,
                                              std::span<const LoweredTileProgram> programs,
                                              const exchange::Topology& topology,
                                              const PhaseObserver& after_phase,
                                              const RunOptions& options) {
  VORN_TRY(check_programs(machine, programs));
  // hardware_concurrency may report 0, hence the floor of 1.
  const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  // threads 0 means one per core, capped by the program count: 16 cores, threads 0 and 4 programs
  // give 4 threads.
  TileWorkers workers(std::min(options.threads == 0 ? cores : options.threads,
                               std::max<std::size_t>(1, programs.size())));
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
    // The phase to run is the smallest next phase over all programs; once every cursor is at its
    // end none is found and the loop stops.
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
          // Keyed by epoch, so epochs later run in ascending order whatever order the tiles listed
          // them in.
          steps.epochs[exchange->epoch].push_back(
              TileExchangeProgram{program.tile, exchange->row.to_vector()});
          continue;
        }
        // Idle compute steps count for the mixed-phase check but add no launch.
        steps.compute_tile = steps.compute_tile.value_or(program.tile);
        if (const auto* compute = step.as_compute()) {
          steps.launches.emplace_back(program.tile, compute->command());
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
        // Each reception counts: a 4-word transmission received by 3 tiles adds 12.
        summary.words_delivered +=
            std::uint64_t{transmission.words} * transmission.receptions.size();
      }
    }
    VORN_TRY(run_launches(machine, steps.launches, workers));
    summary.kernel_launches += steps.launches.size();
    ++summary.phases;
    // The observer sees the machine after every phase; its error stops the run.
    if (after_phase)
      VORN_TRY(after_phase(*phase, machine));
    emit_event(EventLevel::Info, "vorn_emulator", "phase run", [&] {
      return EventFields{{"phase", std::uint64_t{*phase}}, {"phases", std::uint64_t{phase_end}}};
    });
  }
  return summary;
}

}  // namespace vorn::emulator
