// Running lowered tile programs on an emulated machine.
//
// The machine is bulk-synchronous: every phase index that any program names
// runs once, in increasing order, and all tiles take part in it together. An
// exchange phase runs epoch by epoch, each decoded from the tiles' own
// exchange programs (see exchange_decode.hpp); a compute phase runs every
// tile's kernel launches, a tile's launches in its step order. Idle steps do
// nothing. Programs are checked before anything runs: one per tile, every
// tile on the machine, phases non-decreasing in every program, epochs
// increasing within an exchange phase, and no phase with both exchange and
// compute steps. The first error ends the run; the memory then holds the
// effects of everything that ran before it (and, with several host threads,
// of other tiles' launches of the failing phase).
//
// Host threads: a compute phase's tiles run on `RunOptions::threads` host
// threads (one per core by default), each tile's launches in order on one
// thread. Kernels touch only their own tile, so the memory after every phase,
// the summary and the error reported (the failing launch first in tile
// order) are the same for every thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "vorn/emulator/error.hpp"
#include "vorn/emulator/kernels.hpp"
#include "vorn/emulator/tile_memory.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/lowering/tile_programs.hpp"

namespace vorn::emulator {

// What one run did.
struct RunSummary {
  std::size_t phases = 0;             // phase indices run
  std::size_t exchange_epochs = 0;    // exchange epochs decoded and run
  std::uint64_t transmissions = 0;    // sends decoded and run, each counted once
  std::uint64_t words_delivered = 0;  // 32-bit words written into receivers, per receiver
  std::uint64_t kernel_launches = 0;  // compute steps run

  bool operator==(const RunSummary&) const = default;
};

void render_debug(std::string& out, const RunSummary& summary);

// Runs `programs` on `machine`. Malformed step sequences fail with Program
// errors; exchange and kernel failures carry the tile, the phase and the
// epoch or kernel: "tile {t} phase {p} kernel \"{operation}\": …" for a
// launch, in the variant of the underlying failure (Kernel or Memory).
// After each phase it emits the Info event "phase run" (target
// "vorn_emulator") with fields `phase` (the index just run) and `phases` (one
// past the last phase of any program), so a caller can show progress.
[[nodiscard]] EmulationResult<RunSummary> run_tile_programs(
    Machine& machine, std::span<const LoweredTileProgram> programs,
    const exchange::Topology& topology);

// Looks at the machine after a phase has run, to read what a later phase
// overwrites; its error ends the run.
using PhaseObserver = std::function<EmulationResult<void>(std::size_t phase, const Machine&)>;

// The same, calling `after_phase` after each phase index has run.
[[nodiscard]] EmulationResult<RunSummary> run_tile_programs(
    Machine& machine, std::span<const LoweredTileProgram> programs,
    const exchange::Topology& topology, const PhaseObserver& after_phase);

// How a run uses the host.
struct RunOptions {
  std::size_t threads = 0;  // host threads running a compute phase's tiles; 0: one per core

  bool operator==(const RunOptions&) const = default;
};

void render_debug(std::string& out, const RunOptions& options);

// The same on `options.threads` host threads.
[[nodiscard]] EmulationResult<RunSummary> run_tile_programs(
    Machine& machine, std::span<const LoweredTileProgram> programs,
    const exchange::Topology& topology, const PhaseObserver& after_phase,
    const RunOptions& options);

// The launch a lowered compute command makes on its tile.
KernelLaunch kernel_launch(const LoweredComputeCommand& command);

}  // namespace vorn::emulator
