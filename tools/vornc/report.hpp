// The HTML report: one self-contained page of inline SVG and CSS, with no
// fonts, scripts or images fetched from anywhere.
//
// Sections (each a <section> with a fixed id): "summary" (the run's summary
// table), "heat-map" (peak live bytes per tile on the board's physical grid,
// one <rect class="tile"> per tile of the schedule), "exchange" (cycles and
// payload per exchange phase), and one "sram-tile-N" SRAM map (class
// "sram-map") per tile shown. Text is HTML-escaped; numbers are formatted
// with fixed precision, so the page is a pure function of its inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/schedule/schedule.hpp>

#include "picture_model.hpp"
#include "pictures.hpp"
#include "summary.hpp"

namespace vornc {

std::string html_escape(std::string_view text);

// The summary lines as a two-column table.
std::string summary_table(std::span<const SummaryLine> lines);

// A tile's SRAM over the phases: address down, phase across, one rectangle
// per allocation coloured by its role with the tensor in its tooltip, the
// named regions as labelled bands. `marked_phase` draws a line at a phase.
struct SramMapView {
  std::uint16_t tile = 0;
  std::string heading;                      // the section's heading
  std::optional<std::size_t> marked_phase;  // a phase to mark
};

std::string sram_map_section(const vorn::Schedule& schedule,
                             const std::vector<AllocationRole>& roles, const SramMapView& view);

// A whole page around `body`.
std::string html_page(std::string_view title, std::string_view body);

// The report of a finished run; `tile` adds that tile's SRAM map after the
// busiest tile's.
std::string report_html(const PictureInput& input, std::optional<std::uint16_t> tile);

}  // namespace vornc
