// Aligned, human-readable summaries of compiled and lowered schedules.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include <vorn/lowering/tile_programs.hpp>
#include <vorn/schedule/schedule.hpp>

namespace vornc {

// One labelled line of a summary: "  label ........ value".
struct SummaryLine {
  std::string label;  // left column
  std::string value;  // right column
};

void print_summary(std::FILE* out, const std::string& title, std::span<const SummaryLine> lines);

// What the summary says of a schedule's phases, counted before a lowering
// that releases its transfers and commands.
struct PhaseCounts {
  std::size_t phases = 0;           // every phase
  std::size_t exchange_phases = 0;  // the exchange phases among them
  std::size_t transfers = 0;        // over every exchange phase
  std::size_t commands = 0;         // kernel commands over every compute phase
};

PhaseCounts count_phases(const vorn::Schedule& schedule);

// Lines shared by every subcommand: phases (as `counts` gives them),
// allocations, peak SRAM, exchange phases with their cycles and payload,
// total cycles, programs.
std::vector<SummaryLine> schedule_lines(const vorn::Schedule& schedule, const PhaseCounts& counts,
                                        std::span<const vorn::LoweredExchangeSummary> exchanges,
                                        std::span<const vorn::LoweredTileProgram> programs,
                                        bool list_exchange_phases);

}  // namespace vornc
