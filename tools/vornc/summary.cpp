/*
 * Builds and prints the aligned summaries of a schedule. count_phases tallies phases, transfers
 * and kernel commands; a caller must run it before a lowering that releases those transfers and
 * commands. schedule_lines turns the counts, the schedule's allocations and peak SRAM, the lowered
 * exchange summaries and the tile programs into labelled lines. print_summary writes them under a
 * title, with every value starting in one column.
 */
#include "summary.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <vorn/lowering/tile_programs.hpp>
#include <vorn/schedule/schedule.hpp>

namespace vornc {

// The width is the longest label over all lines, even those without a value. With labels "phases"
// and "payload words" it is 13, so each value starts after the label padded to 13 and two more
// spaces.
void print_summary(std::FILE* out, const std::string& title, std::span<const SummaryLine> lines) {
  std::size_t width = 0;
  for (const auto& l : lines)
    width = std::max(width, l.label.size());
  fmt::print(out, "{}\n\n", title);
  for (const auto& l : lines) {
    // A line without a value prints its label alone, unpadded.
    if (l.value.empty()) {
      fmt::print(out, "  {}\n", l.label);
    } else {
      fmt::print(out, "  {:<{}}  {}\n", l.label, width, l.value);
    }
  }
}

PhaseCounts count_phases(const vorn::Schedule& s) {
  PhaseCounts counts{s.phases.size(), 0, 0, 0};
  for (const auto& p : s.phases) {
    if (const auto* e = p.as_exchange()) {
      ++counts.exchange_phases;
      counts.transfers += e->transfers.size();
    } else {
      // Every phase that is not an exchange is taken to be a compute phase.
      counts.commands += p.as_compute()->commands.size();
    }
  }
  return counts;
}

std::vector<SummaryLine> schedule_lines(const vorn::Schedule& s, const PhaseCounts& counts,
                                        std::span<const vorn::LoweredExchangeSummary> exchanges,
                                        std::span<const vorn::LoweredTileProgram> programs,
                                        bool list_exchange_phases) {
  std::vector<SummaryLine> lines;
  lines.push_back(
      {"phases", fmt::format("{} ({} exchange, {} compute)", counts.phases, counts.exchange_phases,
                             counts.phases - counts.exchange_phases)});
  lines.push_back({"transfers", fmt::format("{}", counts.transfers)});
  lines.push_back({"kernel commands", fmt::format("{}", counts.commands)});
  lines.push_back({"allocations", fmt::format("{}", s.allocations.size())});
  // The mean is over the tiles listed in peak_sram only. Strict ">" keeps the first tile reached
  // with the largest peak: peaks {0:100, 1:300, 2:300} give 300 at tile 1 and a mean of 233.3 over
  // 3 tiles.
  if (!s.peak_sram.empty()) {
    std::uint64_t total = 0;
    std::uint32_t largest = 0;
    std::uint16_t at = 0;
    for (const auto& [tile, bytes] : s.peak_sram) {
      total += bytes;
      if (bytes > largest) {
        largest = bytes;
        at = tile;
      }
    }
    lines.push_back(
        {"peak SRAM per tile",
         fmt::format("{} bytes largest (tile {}), {:.1f} mean over {} tiles", largest, at,
                     static_cast<double>(total) / static_cast<double>(s.peak_sram.size()),
                     s.peak_sram.size())});
  }
  // The totals add up every summary given, so they are right only with one summary per exchange
  // phase.
  std::uint64_t cycles = 0;
  std::uint64_t words = 0;
  std::size_t groups = 0;
  for (const auto& e : exchanges) {
    cycles += e.cost.estimated_cycles;
    words += e.cost.payload_words;
    groups += e.groups;
  }
  lines.push_back(
      {"exchange phases", fmt::format("{} lowered, {} groups", exchanges.size(), groups)});
  // The indented "  phase N" labels place these rows under the "exchange phases" line.
  if (list_exchange_phases) {
    for (const auto& e : exchanges) {
      lines.push_back({fmt::format("  phase {}", e.phase),
                       fmt::format("{:>8} cycles {:>8} payload words", e.cost.estimated_cycles,
                                   e.cost.payload_words)});
    }
  }
  lines.push_back({"estimated exchange cycles", fmt::format("{}", cycles)});
  lines.push_back({"payload words", fmt::format("{}", words)});
  std::size_t non_empty = 0;
  std::size_t steps = 0;
  for (const auto& p : programs) {
    // A program counts as non-empty when it has at least one step.
    non_empty += !p.steps.empty();
    steps += p.steps.size();
  }
  lines.push_back(
      {"programs", fmt::format("{} ({} non-empty, {} steps)", programs.size(), non_empty, steps)});
  return lines;
}

}  // namespace vornc
