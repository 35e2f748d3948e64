/*
 * Explains out-of-SRAM failures. memory_failure and replay_compile_failure turn a failed plan or
 * compile into a MemoryFailure: the schedule placed so far plus the tile, phase and, for a replay,
 * the request that did not fit. occupancy_of sums that tile's live bytes per tensor and finds each
 * named region's largest free gap, and occupancy_lines renders the result as text.
 * fail_with_diagnostics prints the library's error and those lines, and with a report path also
 * writes an HTML page with the tile's SRAM map. The replay recompiles with an extra arena above
 * SRAM, so the first allocation that lands there marks where SRAM ran out.
 */
#include "memory_diagnostics.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include <vorn/common/error.hpp>
#include <vorn/compile/compile.hpp>
#include <vorn/compile/options.hpp>
#include <vorn/graph/graph.hpp>
#include <vorn/schedule/schedule.hpp>

#include "picture_model.hpp"
#include "pictures.hpp"
#include "report.hpp"
#include "shared.hpp"

namespace vornc {

namespace {

// Beyond every SRAM address: the replay's extra arena, where only what did
// not fit in SRAM lands.
constexpr std::uint32_t REPLAY_ARENA_BASE = 0x10000000;
constexpr std::uint32_t REPLAY_ARENA_LIMIT = 0xF0000000;

// Example: base 0 and limit 0x8000 give "0x0..0x8000".
std::string hex_range(std::uint64_t base, std::uint64_t limit) {
  return fmt::format("{:#x}..{:#x}", base, limit);
}

}  // namespace

// The schedule is taken by value so it can be moved into the result. The phase defaults to the
// schedule's phase count and a memory error's phase is clamped to it; for example, 5 phases and an
// error at phase 7 give phase 5. For a non-memory error the tile stays empty, which makes
// fail_with_diagnostics print only the message.
MemoryFailure memory_failure(const vorn::CompileError& error, vorn::Schedule placed) {
  MemoryFailure failure;
  failure.phase = placed.phases.size();
  if (const auto* memory = error.as<vorn::CompileError::Memory>()) {
    failure.tile = memory->tile;
    if (memory->phase)
      failure.phase = std::min(*memory->phase, placed.phases.size());
  }
  failure.placed = std::move(placed);
  return failure;
}

std::optional<MemoryFailure> replay_compile_failure(const vorn::Graph& graph,
                                                    const vorn::CompilerOptions& options) {
  vorn::CompilerOptions relaxed = options;
  // The extra arena is appended after the caller's arenas, so first fit reaches it only when
  // nothing else fits.
  relaxed.data_arenas.push_back({REPLAY_ARENA_BASE, REPLAY_ARENA_LIMIT});
  auto schedule = vorn::compile(graph, relaxed);
  // If compilation still fails even with the extra arena, there is no occupancy to report.
  if (!schedule)
    return std::nullopt;
  auto& all = schedule->allocations;
  const auto spilled = std::find_if(all.begin(), all.end(), [](const vorn::Allocation& a) {
    return a.address >= REPLAY_ARENA_BASE;
  });
  // If nothing landed in the extra arena, the original failure was not a lack of SRAM.
  if (spilled == all.end())
    return std::nullopt;
  MemoryFailure failure;
  // The first spilled allocation supplies the tile, the phase and the "needed" line.
  failure.tile = spilled->tile;
  failure.phase = spilled->live_from;
  failure.request = *spilled;
  // First fit tries the arenas in order, so everything placed before the
  // spill sits exactly where the failed run put it.
  all.erase(spilled, all.end());
  // Cleared because it was computed over allocations that have just been erased.
  schedule->peak_sram.clear();
  failure.placed = std::move(*schedule);
  return failure;
}

Occupancy occupancy_of(const MemoryFailure& failure) {
  const vorn::Schedule& s = failure.placed;
  Occupancy out;
  // The header requires failure.tile; the fallbacks are tile 0 and the end of the schedule.
  out.tile = failure.tile.value_or(0);
  out.phase = failure.phase.value_or(s.phases.size());
  const auto roles = allocation_roles(s);
  const auto live = live_at(s, out.tile, out.phase);
  std::map<std::uint64_t, TensorBytes> by_tensor;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  for (const std::size_t i : live) {
    const vorn::Allocation& a = s.allocations[i];
    spans.emplace_back(a.address, std::uint64_t{a.address} + a.size);
    // Aliases still add a span for the gap search but are not counted in the byte totals, so
    // shared bytes are not counted twice.
    if (roles[i] == AllocationRole::Alias)
      continue;
    auto [it, inserted] = by_tensor.try_emplace(a.tensor.value, TensorBytes{a.tensor.value});
    TensorBytes& t = it->second;
    // The first allocation of a tensor sets lowest; later ones can only lower it.
    t.lowest = inserted ? a.address : std::min(t.lowest, a.address);
    t.bytes += a.size;
    ++t.allocations;
    out.live_bytes += a.size;
  }
  for (const auto& [tensor, bytes] : by_tensor)
    out.tensors.push_back(bytes);
  // Largest first, ties by tensor number (an explicit tie-break rather than
  // std::stable_sort, whose temporary buffer is deprecated under clang).
  std::sort(out.tensors.begin(), out.tensors.end(), [](const TensorBytes& a, const TensorBytes& b) {
    return a.bytes != b.bytes ? a.bytes > b.bytes : a.tensor < b.tensor;
  });
  // Spans are sorted by start address so the sweep below meets them in address order. Overlapping
  // spans are handled because the cursor only moves forward.
  std::sort(spans.begin(), spans.end());
  // Sweeps each region with a cursor at the end of the covered prefix. Example: region 0x0..0x1000
  // with spans [0x100,0x200) and [0x180,0x400) gives a gap of 0x100 at 0x0, then no gap at 0x180,
  // then 0xC00 at 0x400, which becomes the largest.
  for (const NamedRegion& region : named_regions()) {
    // A fully covered region keeps the starting gap of 0 at its base.
    RegionGap gap{std::string(region.name), region.base, region.limit, 0, region.base};
    std::uint64_t cursor = region.base;
    auto consider = [&](std::uint64_t end) {
      if (end > cursor && end - cursor > gap.gap) {
        gap.gap = static_cast<std::uint32_t>(end - cursor);
        gap.gap_at = static_cast<std::uint32_t>(cursor);
      }
    };
    for (const auto& [start, end] : spans) {
      // Spans outside the region are skipped, and spans that cross its edges are clipped to it.
      if (end <= region.base || start >= region.limit)
        continue;
      consider(std::min<std::uint64_t>(start, region.limit));
      cursor = std::max(cursor, std::min<std::uint64_t>(end, region.limit));
    }
    consider(region.limit);
    out.regions.push_back(std::move(gap));
  }
  return out;
}

std::vector<std::string> occupancy_lines(const Occupancy& o, const MemoryFailure& failure,
                                         std::size_t tensor_lines) {
  const BoardPosition p = board_position(o.tile);
  std::vector<std::string> lines;
  lines.push_back(
      fmt::format("tile {} (board row {}, column {}) at phase {}: {} live bytes in {} tensors",
                  o.tile, p.row, p.column, o.phase, o.live_bytes, o.tensors.size()));
  if (failure.request) {
    const vorn::Allocation& r = *failure.request;
    lines.push_back(fmt::format("needed: {} bytes for tensor {}, live from phase {} to {}", r.size,
                                r.tensor.value, r.live_from,
                                r.live_until == vorn::LIVE_TO_END
                                    ? std::string("the end")
                                    : fmt::format("{}", r.live_until)));
  }
  const RegionGap* largest = nullptr;
  for (const RegionGap& g : o.regions) {
    // The strict comparison means that on a tie the earliest region keeps the title.
    if (largest == nullptr || g.gap > largest->gap)
      largest = &g;
  }
  if (largest != nullptr) {
    lines.push_back(fmt::format("largest gap: {} bytes at {:#x} ({})", largest->gap,
                                largest->gap_at, largest->name));
  }
  std::string regions = "regions:";
  for (const RegionGap& g : o.regions) {
    regions += fmt::format(" {} {} (largest gap {}){}", g.name, hex_range(g.base, g.limit), g.gap,
                           &g == &o.regions.back() ? "" : ",");
  }
  lines.push_back(regions);
  const std::size_t listed = std::min(tensor_lines, o.tensors.size());
  for (std::size_t i = 0; i < listed; ++i) {
    const TensorBytes& t = o.tensors[i];
    lines.push_back(fmt::format("  tensor {}: {} bytes in {} allocation{} from {:#x}", t.tensor,
                                t.bytes, t.allocations, t.allocations == 1 ? "" : "s", t.lowest));
  }
  // Tensors beyond tensor_lines are folded into a single count line.
  if (listed < o.tensors.size())
    lines.push_back(fmt::format("  ... and {} more tensors", o.tensors.size() - listed));
  if (failure.placed.allocations.empty())
    lines.push_back("nothing was placed before the failing step");
  return lines;
}

// Always returns fail(error)'s status. Occupancy is shown only for memory errors that carry a
// tile: 12 tensors on stderr, and up to 1000 in the report.
int fail_with_diagnostics(const vorn::CompileError& error, const MemoryFailure& failure,
                          const PictureArgs& args) {
  const int status = fail(error);
  if (error.as<vorn::CompileError::Memory>() == nullptr || !failure.tile)
    return status;
  const Occupancy occupancy = occupancy_of(failure);
  for (const std::string& line : occupancy_lines(occupancy, failure, 12))
    fmt::print(stderr, "vornc:   {}\n", line);
  if (args.report_path.empty())
    return status;
  std::vector<SummaryLine> lines;
  for (const std::string& line : occupancy_lines(occupancy, failure, 1000))
    lines.push_back({line, ""});
  std::string body = fmt::format(
      "<section id=\"summary\"><h2>Out of SRAM</h2>\n<pre class=\"message\">{}</pre>\n{}"
      "</section>\n",
      html_escape(error.display()), summary_table(lines));
  body += sram_map_section(failure.placed, allocation_roles(failure.placed),
                           {occupancy.tile,
                            fmt::format("SRAM map of tile {} up to the failure at phase {}",
                                        occupancy.tile, occupancy.phase),
                            occupancy.phase});
  std::ofstream file(args.report_path, std::ios::binary);
  file << html_page(fmt::format("vornc: out of SRAM on tile {}", occupancy.tile), body);
  // The file is closed before the stream is tested, so an error while flushing is also reported.
  file.close();
  if (!file)
    fmt::print(stderr, "vornc: cannot write {}\n", args.report_path);
  return status;
}

}  // namespace vornc
