// Pictures of a schedule: the `--report FILE.html` page, the `--trace
// FILE.json` timeline and the out-of-memory diagnostics, behind one hook per
// subcommand.
//
// A subcommand registers the flags with `add_picture_options`, and after a
// successful run calls `write_pictures` with the title and summary lines it
// printed, the schedule and its lowering. When a planner or the compiler
// fails, it returns `fail_with_diagnostics(error, failure, pictures)`
// instead of `fail(error)`: the library's message is printed unchanged, and
// for a memory error the failing tile's occupancy follows it (and goes into
// the report). Every file is a pure function of its inputs: the same run
// writes the same bytes. A file that cannot be written is one line on stderr
// and a false result (exit status 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <CLI/CLI.hpp>

#include <vorn/common/error.hpp>
#include <vorn/compile/options.hpp>
#include <vorn/graph/graph.hpp>
#include <vorn/lowering/tile_programs.hpp>
#include <vorn/schedule/schedule.hpp>

#include "summary.hpp"

namespace vornc {

struct PictureArgs {
  std::string report_path;            // --report: the HTML page; empty for none
  std::string trace_path;             // --trace: the trace-event JSON; empty for none
  std::optional<std::uint16_t> tile;  // --tile: a tile whose SRAM map the page adds
  bool trace_all_tiles = false;       // --trace-all-tiles: one track per tile on any board

  // Whether any picture is asked for.
  bool wanted() const { return !report_path.empty() || !trace_path.empty(); }
};

// Registers --report, --trace, --tile and --trace-all-tiles on `app`. The
// file flags refuse a path that cannot be written before the run starts.
void add_picture_options(CLI::App* app, PictureArgs& args);

// What a finished run shows.
struct PictureInput {
  std::string title;                     // the summary's title line
  std::span<const SummaryLine> lines;    // the summary's lines
  const vorn::Schedule& schedule;        // the schedule the run produced
  const vorn::LoweredSchedule& lowered;  // its lowering for k720
};

// Writes the files `args` asks for. A --tile beyond the schedule's tiles is
// one line on stderr and a false result.
[[nodiscard]] bool write_pictures(const PictureInput& input, const PictureArgs& args);

// Where a run stood when it ran out of SRAM.
struct MemoryFailure {
  vorn::Schedule placed;  // what was placed before the failure (its allocations may be empty)
  std::optional<std::uint16_t> tile;        // the failing tile, when known
  std::optional<std::size_t> phase;         // the failing phase; the schedule's end when unknown
  std::optional<vorn::Allocation> request;  // the allocation that did not fit, when known
};

// The failure as `error` names it: a memory error's tile and phase fields give
// the tile and the phase (none for other errors, the end of `placed` when the
// error names no phase); `placed` is what the run held before the failing
// step.
MemoryFailure memory_failure(const vorn::CompileError& error, vorn::Schedule placed);

// Replays `compile` with an extra arena above the tile's SRAM so that the
// allocation that failed lands there: the allocations before it, its tile,
// phase and size. Nothing when the replay cannot place it either (a staging
// buffer, which has no second window) or places everything in SRAM.
std::optional<MemoryFailure> replay_compile_failure(const vorn::Graph& graph,
                                                    const vorn::CompilerOptions& options);

// Prints the library's message as `fail` does; for a memory error, prints
// the failing tile's occupancy below it and, with --report, writes it as a
// page. Returns the exit status 1.
int fail_with_diagnostics(const vorn::CompileError& error, const MemoryFailure& failure,
                          const PictureArgs& args);

}  // namespace vornc
