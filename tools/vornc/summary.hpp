// Aligned, human-readable summaries of compiled and lowered schedules.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include <vorn/compiler.hpp>

namespace vornc {

// One labelled line of a summary: "  label ........ value".
struct SummaryLine {
  std::string label;  // left column
  std::string value;  // right column
};

void print_summary(std::FILE* out, const std::string& title, std::span<const SummaryLine> lines);

// Lines shared by every subcommand: phases, allocations, peak SRAM, exchange
// phases with their cycles and payload, total cycles, programs.
std::vector<SummaryLine> schedule_lines(const vorn::Schedule& schedule,
                                        std::span<const vorn::LoweredExchangeSummary> exchanges,
                                        std::span<const vorn::LoweredTileProgram> programs,
                                        bool list_exchange_phases);

}  // namespace vornc
