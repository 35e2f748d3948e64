/*
 * Builds the HTML report of a compiled run as one string. report_html derives each allocation's
 * role, each tile's peak load and the busiest tile from the schedule. It then concatenates a
 * summary table, a board heat map, two per-phase exchange bar charts and one or two SRAM maps, and
 * wraps them with html_page. Every section is inline SVG produced with fmt::format from the
 * schedule, and the sections share only the roles and loads vectors, indexed by allocation and by
 * tile. Summary text, headings and the title go through html_escape; html_page inserts the body as
 * it stands.
 */
#include "report.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include <vorn/common/machine.hpp>
#include <vorn/exchange/topology.hpp>
#include <vorn/lowering/exchange_lowering.hpp>
#include <vorn/lowering/tile_programs.hpp>
#include <vorn/schedule/schedule.hpp>

namespace vornc {

namespace {

// Every byte a tile's data can occupy: from the exchange window to the top
// of ordinary high memory.
constexpr std::uint32_t SRAM_DATA_BYTES =
    vorn::VORN21_ORDINARY_HIGH_MEMORY_LIMIT - vorn::VORN21_EXCHANGE_WINDOW_BASE;

// Indexed by the numeric value of an AllocationRole in role_colour, so the entry order must follow
// that enumeration's order.
constexpr std::string_view ROLE_COLOURS[] = {"#4e79a7", "#f28e2b", "#59a14f"};
// One band colour per named region, indexed by the region's position in named_regions() inside
// sram_map_section.
constexpr std::string_view REGION_COLOURS[] = {"#fdf0d5", "#e8f1fa", "#f3e8fa", "#e9f6ea"};

std::string_view role_colour(AllocationRole role) {
  return ROLE_COLOURS[static_cast<std::size_t>(role)];
}

// From pale yellow (empty) to dark red (`scale` bytes or more).
std::string heat_colour(std::uint64_t bytes, std::uint64_t scale) {
  // f is the share of scale reached, clamped to 1, and a scale of 0 is treated as 1 so the
  // division never divides by zero. Example: 50 bytes on a 100-byte scale gives f = 0.5 and the
  // colour #d97b6b.
  const double f = std::min(
      1.0, static_cast<double>(bytes) / static_cast<double>(std::max<std::uint64_t>(scale, 1)));
  // Linear blend per channel; adding 0.5 before truncation rounds to the nearest integer, since
  // every blended value here is non-negative.
  auto mix = [f](int from, int to) { return static_cast<int>(from + (to - from) * f + 0.5); };
  return fmt::format("#{:02x}{:02x}{:02x}", mix(0xff, 0xb3), mix(0xf5, 0x00), mix(0xd6, 0x00));
}

// A coloured swatch followed by its label; the label is escaped, while the colour is inserted
// verbatim.
std::string legend_item(std::string_view colour, std::string_view label) {
  return fmt::format("<span class=\"key\"><i style=\"background:{}\"></i>{}</span>", colour,
                     html_escape(label));
}

std::string heat_map_section(const vorn::Schedule& schedule, const std::vector<TileLoad>& loads,
                             std::uint16_t busiest) {
  // Each tile is a 13-pixel square on a 14-pixel pitch, leaving a 1-pixel gap; left and top leave
  // room for the row and column numbers.
  constexpr int cell = 14;
  constexpr int left = 30;
  constexpr int top = 20;
  const int width = left + BOARD_COLUMNS * cell + 10;
  const int height = top + BOARD_ROWS * cell + 10;
  std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" height=\"{}\" "
      "viewBox=\"0 0 {} {}\">\n",
      width, height, width, height);
  // Column numbers every 8 columns and row numbers every 2 rows keep the axis labels from
  // overlapping.
  for (int c = 0; c < BOARD_COLUMNS; c += 8) {
    svg += fmt::format("<text class=\"axis\" x=\"{}\" y=\"{}\">{}</text>\n", left + c * cell,
                       top - 6, c);
  }
  for (int r = 0; r < BOARD_ROWS; r += 2) {
    svg += fmt::format("<text class=\"axis\" x=\"2\" y=\"{}\">{}</text>\n",
                       top + r * cell + cell - 3, r);
  }
  // Colours run up to the busiest tile, so that pressure differences show
  // however full the board is; the tooltips give the bytes.
  const std::uint64_t scale = loads.empty() ? 0 : loads[busiest].peak_bytes;
  // Marks which board cells hold a scheduled tile so the second pass can grey out the rest;
  // indexed row-major as row * BOARD_COLUMNS + column.
  std::vector<bool> used(std::size_t{BOARD_COLUMNS} * BOARD_ROWS, false);
  // Draws only tiles below both tile_count and the k720 tile count, so a schedule larger than the
  // board is clipped; loads must hold an entry for every tile drawn.
  for (std::uint16_t t = 0; t < schedule.tile_count && t < vorn::exchange::K720_TILE_COUNT; ++t) {
    const BoardPosition p = board_position(t);
    used[std::size_t{p.row} * BOARD_COLUMNS + p.column] = true;
    const TileLoad& load = loads[t];
    svg += fmt::format(
        "<rect class=\"tile{}\" data-tile=\"{}\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" "
        "fill=\"{}\"><title>tile {} (row {}, column {}): peak {} live bytes at phase {}"
        "</title></rect>\n",
        t == busiest ? " busiest" : "", t, left + p.column * cell, top + p.row * cell, cell - 1,
        cell - 1, heat_colour(load.peak_bytes, scale), t, p.row, p.column, load.peak_bytes,
        load.peak_phase);
  }
  // Second pass: each cell that no scheduled tile landed on becomes a grey unused rectangle.
  for (int r = 0; r < BOARD_ROWS; ++r) {
    for (int c = 0; c < BOARD_COLUMNS; ++c) {
      if (!used[std::size_t(r) * BOARD_COLUMNS + c]) {
        svg +=
            fmt::format("<rect class=\"unused\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"/>\n",
                        left + c * cell, top + r * cell, cell - 1, cell - 1);
      }
    }
  }
  svg += "</svg>\n";
  // When loads is empty the busiest tile is never indexed, and the peak shown is 0.
  return fmt::format(
      "<section id=\"heat-map\"><h2>Peak SRAM per tile</h2>\n"
      "<p>Most bytes live at once on each of the {} tiles, laid out as the k720 board's "
      "physical grid (23 rows of 64 tiles; physical identifier = row &#215; 64 + column). "
      "Grey cells are tiles the schedule does not use; tile {} (outlined) is the busiest "
      "with {} bytes.</p>\n<p>{}{}</p>\n{}</section>\n",
      schedule.tile_count, busiest, loads.empty() ? 0 : loads[busiest].peak_bytes,
      legend_item(heat_colour(0, scale), "empty"),
      legend_item(
          heat_colour(scale, scale),
          fmt::format("{} bytes ({:.1f}% of the {} data bytes of a tile)", scale,
                      100.0 * static_cast<double>(scale) / SRAM_DATA_BYTES, SRAM_DATA_BYTES)),
      svg);
}

// One bar per exchange phase of `values`, scaled to the largest.
std::string bar_chart(const std::vector<vorn::LoweredExchangePhase>& exchanges,
                      std::string_view unit, std::string_view colour,
                      std::uint64_t (*value)(const vorn::LoweredExchangePhase&)) {
  // The plot area is 800 by 160 pixels, to the right of a 70-pixel margin for the value labels.
  constexpr int left = 70;
  constexpr int plot_width = 800;
  constexpr int plot_height = 160;
  constexpr int top = 10;
  // Starting at 1 keeps the divisor non-zero when every value is 0; all bars then have height 0.
  std::uint64_t largest = 1;
  for (const auto& e : exchanges)
    largest = std::max(largest, value(e));
  // Each phase gets an equal slot; with no phases the loops below never run.
  const double step =
      exchanges.empty() ? plot_width : double(plot_width) / static_cast<double>(exchanges.size());
  // The two frame lines form the left and bottom axes; the largest value labels the top of the
  // axis and 0 labels its base.
  std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\">\n"
      "<line class=\"frame\" x1=\"{2}\" y1=\"{3}\" x2=\"{2}\" y2=\"{4}\"/>"
      "<line class=\"frame\" x1=\"{2}\" y1=\"{4}\" x2=\"{5}\" y2=\"{4}\"/>\n"
      "<text class=\"axis\" x=\"2\" y=\"{6}\">{7}</text>"
      "<text class=\"axis\" x=\"2\" y=\"{4}\">0</text>\n",
      left + plot_width + 10, top + plot_height + 30, left, top, top + plot_height,
      left + plot_width, top + 10, largest);
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    const auto v = value(exchanges[i]);
    // Heights scale linearly so the largest value fills the plot: with largest 400, a value of 100
    // is 40 pixels tall.
    const double h = double(v) * plot_height / double(largest);
    // The bar takes the middle 80% of its slot, starting 10% in, and is at least half a pixel wide
    // so that crowded charts still show every bar.
    svg += fmt::format(
        "<rect class=\"bar\" x=\"{:.2f}\" y=\"{:.2f}\" width=\"{:.2f}\" height=\"{:.2f}\" "
        "fill=\"{}\"><title>phase {}: {} {}</title></rect>\n",
        left + static_cast<double>(i) * step + step * 0.1, top + plot_height - h,
        std::max(step * 0.8, 0.5), h, colour, exchanges[i].phase, v, unit);
  }
  // A phase label under every bar that has room for one.
  const std::size_t every = std::max<std::size_t>(1, static_cast<std::size_t>(40.0 / step + 1));
  // Labels are spaced roughly 40 pixels apart. With 200 phases the slot is 4 pixels, so every = 40
  // / 4 + 1 = 11 and phases 0, 11, 22 and so on are labelled. With 10 phases every bar gets a
  // label.
  for (std::size_t i = 0; i < exchanges.size(); i += every) {
    svg += fmt::format("<text class=\"axis\" x=\"{:.2f}\" y=\"{}\">{}</text>\n",
                       left + static_cast<double>(i) * step + step * 0.1, top + plot_height + 14,
                       exchanges[i].phase);
  }
  svg += fmt::format("<text class=\"axis\" x=\"{}\" y=\"{}\">schedule phase</text>\n</svg>\n",
                     left + plot_width / 2 - 40, top + plot_height + 28);
  return svg;
}

// Totals over every lowered exchange phase head the section, followed by one chart of estimated
// cycles and one of payload words. The lambdas capture nothing, so they convert to the function
// pointer that bar_chart takes.
std::string exchange_section(const vorn::LoweredSchedule& lowered) {
  std::uint64_t cycles = 0;
  std::uint64_t words = 0;
  for (const auto& e : lowered.exchanges) {
    cycles += e.cost.estimated_cycles;
    words += e.cost.payload_words;
  }
  return fmt::format(
      "<section id=\"exchange\"><h2>Exchange phases</h2>\n"
      "<p>{} exchange phases, {} estimated cycles and {} payload words in all.</p>\n"
      "<h3>Estimated cycles per exchange phase</h3>\n{}"
      "<h3>Payload words per exchange phase</h3>\n{}</section>\n",
      lowered.exchanges.size(), cycles, words,
      bar_chart(lowered.exchanges, "cycles", "#4e79a7",
                [](const vorn::LoweredExchangePhase& e) { return e.cost.estimated_cycles; }),
      bar_chart(lowered.exchanges, "payload words", "#e15759",
                [](const vorn::LoweredExchangePhase& e) { return e.cost.payload_words; }));
}

}  // namespace

// Replaces the four characters that can end element text or a double-quoted attribute. Single
// quotes pass through, so the output belongs in double-quoted attributes or in element text. The
// reserve covers the common case where nothing needs escaping.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Both label and value are escaped; the page's CSS keeps their whitespace, so aligned values stay
// aligned.
std::string summary_table(std::span<const SummaryLine> lines) {
  std::string out = "<table class=\"summary\">\n";
  for (const SummaryLine& l : lines) {
    out += fmt::format("<tr><th>{}</th><td>{}</td></tr>\n", html_escape(l.label),
                       html_escape(l.value));
  }
  return out + "</table>\n";
}

std::string sram_map_section(const vorn::Schedule& schedule,
                             const std::vector<AllocationRole>& roles, const SramMapView& view) {
  constexpr int left = 190;
  constexpr int plot_width = 760;
  constexpr int plot_height = 560;
  constexpr int top = 10;
  const auto regions = named_regions();
  // The address axis spans the 4 KiB pages the tile uses, so that a tile
  // holding a few kilobytes is as readable as a full one.
  constexpr std::uint64_t page = 0x1000;
  // low and high become the union of the allocations' extents, rounded out to whole pages: an
  // allocation at 0x12345 of 0x100 bytes gives low 0x12000 and high 0x13000.
  std::uint64_t low = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t high = 0;
  std::vector<std::size_t> shown;
  for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
    const vorn::Allocation& a = schedule.allocations[i];
    if (a.tile != view.tile)
      continue;
    shown.push_back(i);
    low = std::min<std::uint64_t>(low, a.address / page * page);
    high =
        std::max<std::uint64_t>(high, (std::uint64_t{a.address} + a.size + page - 1) / page * page);
  }
  // A tile with no allocations instead shows the span from the first named region's base to the
  // last named region's limit.
  if (shown.empty()) {
    low = regions.front().base;
    high = regions.back().limit;
  }
  // At least one column, widened so that a marked phase beyond the schedule's phases still lands
  // inside the plot: 5 phases with phase 7 marked gives 8 columns.
  const std::size_t phases = std::max<std::size_t>(
      1, std::max(schedule.phases.size(), view.marked_phase ? *view.marked_phase + 1 : 0));
  // x and y map a phase and an address to pixels; addresses grow downward from low at the top of
  // the plot.
  auto x = [&](std::size_t phase) { return left + double(phase) * plot_width / double(phases); };
  auto y = [&](std::uint64_t address) {
    return top + double(address - low) * plot_height / double(high - low);
  };
  std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\">\n",
      left + plot_width + 10, top + plot_height + 34);
  std::string bounds;
  // Every region is listed in the caption, but only regions overlapping [low, high) are drawn,
  // clipped to that range.
  for (std::size_t r = 0; r < regions.size(); ++r) {
    const NamedRegion& region = regions[r];
    bounds += fmt::format("{}{} {:#x}..{:#x}", r == 0 ? "" : ", ", region.name, region.base,
                          region.limit);
    if (region.limit <= low || region.base >= high)
      continue;
    const std::uint64_t base = std::max<std::uint64_t>(region.base, low);
    const std::uint64_t limit = std::min<std::uint64_t>(region.limit, high);
    const double y0 = y(base);
    const double y1 = y(limit);
    // The address label shows the clipped base, so a band cut at the top is labelled with low
    // rather than the region's own base.
    svg += fmt::format(
        "<rect class=\"region\" data-region=\"{}\" x=\"{}\" y=\"{:.2f}\" width=\"{}\" "
        "height=\"{:.2f}\" fill=\"{}\"><title>{}: {:#x}..{:#x}</title></rect>\n"
        "<text class=\"axis address\" x=\"{}\" y=\"{:.2f}\">{:#x}</text>\n",
        region.name, left, y0, plot_width, y1 - y0, REGION_COLOURS[r], region.name, region.base,
        region.limit, left - 4, y0 + 4, base);
    // Names only bands at least 12 pixels tall, where the 11-pixel label fits.
    if (y1 - y0 >= 12) {
      svg += fmt::format("<text class=\"region-name\" x=\"4\" y=\"{:.2f}\">{}</text>\n",
                         (y0 + y1) / 2 + 4, region.name);
    }
  }
  // Labels the bottom of the address axis with high.
  svg += fmt::format("<text class=\"axis address\" x=\"{}\" y=\"{:.2f}\">{:#x}</text>\n", left - 4,
                     y(high), high);
  // roles is indexed like schedule.allocations, so it must hold one role per allocation.
  for (const std::size_t i : shown) {
    const vorn::Allocation& a = schedule.allocations[i];
    const double x0 = x(a.live_from);
    // Width and height are at least 1 pixel so that a one-phase or few-byte allocation stays
    // visible and hoverable.
    const double x1 = std::max(x(drawn_end(schedule, a)), x0 + 1);
    const double y0 = y(a.address);
    const double y1 = std::max(y(std::uint64_t{a.address} + a.size), y0 + 1);
    // LIVE_TO_END reads as "the end" in the tooltip instead of its numeric value.
    const std::string until = a.live_until == vorn::LIVE_TO_END
                                  ? std::string("the end")
                                  : fmt::format("phase {}", a.live_until);
    svg += fmt::format(
        "<rect class=\"allocation {0}\" x=\"{1:.2f}\" y=\"{2:.2f}\" width=\"{3:.2f}\" "
        "height=\"{4:.2f}\" fill=\"{5}\"><title>tensor {6} ({0}): {7:#x}..{8:#x}, {9} bytes, "
        "phase {10} to {11}</title></rect>\n",
        role_name(roles[i]), x0, y0, x1 - x0, y1 - y0, role_colour(roles[i]), a.tensor.value,
        a.address, std::uint64_t{a.address} + a.size, a.size, a.live_from, until);
  }
  // The marked phase is drawn after the allocations, so the line sits on top of them.
  if (view.marked_phase) {
    const double xm = x(*view.marked_phase);
    svg += fmt::format(
        "<line class=\"mark\" x1=\"{0:.2f}\" y1=\"{1}\" x2=\"{0:.2f}\" y2=\"{2}\"/>"
        "<text class=\"mark-label\" x=\"{0:.2f}\" y=\"{3}\">failing phase {4}</text>\n",
        xm, top, top + plot_height, top + plot_height + 28, *view.marked_phase);
  }
  // Axis labels: 0 at the left edge, the column count at the right, and the phase caption between
  // them.
  svg += fmt::format(
      "<text class=\"axis\" x=\"{}\" y=\"{}\">0</text>"
      "<text class=\"axis\" x=\"{}\" y=\"{}\">phase {}</text>"
      "<text class=\"axis\" x=\"{}\" y=\"{}\">phase &#8594;</text>\n</svg>\n",
      left, top + plot_height + 14, left + plot_width - 60, top + plot_height + 14, phases,
      left + plot_width / 2 - 30, top + plot_height + 14);
  // The heading is escaped; the legend lists all three roles whether or not the tile has
  // allocations of each.
  return fmt::format(
      "<section id=\"sram-tile-{}\" class=\"sram-map\" data-tile=\"{}\"><h2>{}</h2>\n"
      "<p>{} allocations; address grows downwards over {:#x}..{:#x}, the pages the tile uses, "
      "and phases run left to right. Hover a rectangle for its tensor. Named regions: {}.</p>\n"
      "<p>{}{}{}</p>\n{}</section>\n",
      view.tile, view.tile, html_escape(view.heading), shown.size(), low, high, bounds,
      legend_item(role_colour(AllocationRole::Home), "home"),
      legend_item(role_colour(AllocationRole::Staging), "exchange staging"),
      legend_item(role_colour(AllocationRole::Alias), "alias (inside another live home)"), svg);
}

// Braces in the CSS are doubled because fmt reads single braces as replacement fields. {0} places
// the escaped title in both <title> and <h1>. body goes in unescaped, so callers escape their own
// text. The selectors style the classes that the section builders emit.
std::string html_page(std::string_view title, std::string_view body) {
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>{0}</title>\n<style>\n"
      "body {{ font-family: sans-serif; margin: 24px; color: #222; background: #fff; }}\n"
      "h1 {{ font-size: 20px; }} h2 {{ font-size: 17px; margin-top: 28px; }} "
      "h3 {{ font-size: 14px; }}\n"
      "table.summary {{ border-collapse: collapse; font-size: 13px; }}\n"
      "table.summary th {{ text-align: left; padding: 2px 16px 2px 0; font-weight: normal; "
      "color: #555; white-space: pre; }}\n"
      "table.summary td {{ font-family: monospace; white-space: pre; }}\n"
      "svg {{ display: block; font-size: 10px; }}\n"
      "p {{ font-size: 13px; max-width: 960px; }}\n"
      "text.axis {{ fill: #555; }} text.address {{ text-anchor: end; }} text.region-name {{ fill: "
      "#333; font-size: 11px; }}\n"
      "rect.unused {{ fill: #e4e4e4; }} rect.tile.busiest {{ stroke: #000; stroke-width: 2; }}\n"
      "rect.allocation {{ stroke: #fff; stroke-width: 0.3; }} rect.allocation:hover, "
      "rect.tile:hover, rect.bar:hover {{ stroke: #000; stroke-width: 1; }}\n"
      "line.frame {{ stroke: #888; }} line.mark {{ stroke: #d00; stroke-width: 1.5; }}\n"
      "text.mark-label {{ fill: #d00; }}\n"
      ".key {{ margin-right: 16px; font-size: 12px; }} .key i {{ display: inline-block; "
      "width: 12px; height: 12px; margin-right: 4px; vertical-align: -2px; }}\n"
      "pre.message {{ background: #fbeaea; padding: 8px; }}\n"
      "</style>\n</head>\n<body>\n<h1>{0}</h1>\n{1}</body>\n</html>\n",
      html_escape(title), body);
}

// Roles and loads are computed once and shared by the heat map and both SRAM maps.
std::string report_html(const PictureInput& input, std::optional<std::uint16_t> tile) {
  const vorn::Schedule& schedule = input.schedule;
  const auto roles = allocation_roles(schedule);
  const auto loads = tile_loads(schedule, roles);
  const std::uint16_t busiest = busiest_tile(loads);
  std::string body =
      "<section id=\"summary\"><h2>Summary</h2>\n" + summary_table(input.lines) + "</section>\n";
  body += heat_map_section(schedule, loads, busiest);
  body += exchange_section(input.lowered);
  // The busiest tile's map needs at least one tile; it marks no phase.
  if (schedule.tile_count > 0) {
    body += sram_map_section(
        schedule, roles,
        {busiest, fmt::format("SRAM map of tile {}, the busiest", busiest), std::nullopt});
  }
  // The requested tile gets a second map only when it differs from the busiest tile, so no tile is
  // drawn twice.
  if (tile && *tile != busiest) {
    body += sram_map_section(schedule, roles,
                             {*tile, fmt::format("SRAM map of tile {}", *tile), std::nullopt});
  }
  return html_page(input.title, body);
}

}  // namespace vornc
