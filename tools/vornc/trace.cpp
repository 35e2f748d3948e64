/*
 * Streams a trace-event JSON document straight to the stream, piece by piece, without building it
 * in memory. It writes a header with metadata, then metadata events that name and order each
 * track, then every phase in schedule order on a running cycle clock. Each phase advances that
 * clock, so its slices start where the previous phase ended. Tracks maps tiles to tracks, and
 * EventWriter places the commas. The slots inside an exchange come from exchange_slots, and their
 * group indices are read against the lowered phase's first epoch.
 */
#include "trace.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vorn/lowering/exchange_lowering.hpp>
#include <vorn/lowering/tile_programs.hpp>
#include <vorn/schedule/schedule.hpp>

#include "picture_model.hpp"

namespace vornc {

namespace {

// Dumping through the JSON library quotes and escapes the text, so titles and names containing
// quotes or backslashes still give valid JSON.
std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump();
}

struct Tracks {
  std::size_t per_track = 1;  // consecutive tiles per track
  std::size_t count = 0;      // tracks

  std::size_t of(std::uint16_t tile) const { return tile / per_track; }
};

// With 200 tiles and all_tiles false, per_track is ceil(200/64) = 4 and count is ceil(200/4) = 50.
// With all_tiles, per_track stays 1 and count equals the tile count; 0 tiles give 0 tracks.
Tracks tracks_for(std::uint16_t tile_count, bool all_tiles) {
  Tracks t;
  if (!all_tiles && tile_count > TRACE_TILE_TRACKS)
    t.per_track = (tile_count + TRACE_TILE_TRACKS - 1) / TRACE_TILE_TRACKS;
  t.count = (tile_count + t.per_track - 1) / t.per_track;
  return t;
}

std::string track_name(const Tracks& tracks, std::size_t track, std::uint16_t tile_count) {
  const std::size_t first = track * tracks.per_track;
  // The last track may hold fewer tiles. With 130 tiles, per_track is 3 and track 43 starts at
  // tile 129; last is min(132, 130) - 1 = 129, so it is named "tile 129".
  const std::size_t last = std::min<std::size_t>(first + tracks.per_track, tile_count) - 1;
  if (first == last)
    return fmt::format("tile {}", first);
  return fmt::format("tiles {}-{}", first, last);
}

// Writes the events separated by commas, one a line.
struct EventWriter {
  std::ostream& out;
  // The first event follows the opening "[" with only a newline; every later one is preceded by a
  // comma.
  bool first = true;

  void event(const std::string& text) {
    out << (first ? "\n" : ",\n") << text;
    first = false;
  }
  void slice(std::string_view name, std::string_view category, std::size_t track,
             std::uint64_t start, std::uint64_t duration, const std::string& args) {
    // The category goes in unescaped, and the callers pass only the literals "phase" and "slot".
    // args is already a list of JSON members and is placed inside braces.
    event(fmt::format(
        R"({{"name":{},"cat":"{}","ph":"X","pid":1,"tid":{},"ts":{},"dur":{},"args":{{{}}}}})",
        json_string(name), category, track, start, duration, args));
  }
};

}  // namespace

void write_trace(std::ostream& out, std::string_view title, const vorn::Schedule& schedule,
                 const vorn::LoweredSchedule& lowered, bool all_tiles) {
  const Tracks tracks = tracks_for(schedule.tile_count, all_tiles);
  out << "{\"displayTimeUnit\":\"ms\",\"otherData\":{\"title\":" << json_string(title)
      << ",\"time_unit\":\"one microsecond of the trace is one cycle\",\"compute_slice_cycles\":"
      << COMPUTE_SLICE_CYCLES << ",\"tiles_per_track\":" << tracks.per_track
      << "},\"traceEvents\":[";
  EventWriter w{out};
  w.event(fmt::format(R"({{"name":"process_name","ph":"M","pid":1,"tid":0,"args":{{"name":{}}}}})",
                      json_string(title)));
  for (std::size_t t = 0; t < tracks.count; ++t) {
    w.event(
        fmt::format(R"({{"name":"thread_name","ph":"M","pid":1,"tid":{},"args":{{"name":{}}}}})", t,
                    json_string(track_name(tracks, t, schedule.tile_count))));
    w.event(fmt::format(
        R"({{"name":"thread_sort_index","ph":"M","pid":1,"tid":{},"args":{{"sort_index":{}}}}})", t,
        t));
  }
  // Maps schedule phase index to its lowered exchange. Entries whose phase is out of range are
  // dropped. Exchange phases with no lowered entry stay null and get zero-length slices with zero
  // words and no slots.
  std::vector<const vorn::LoweredExchangePhase*> exchange_of(schedule.phases.size(), nullptr);
  for (const auto& e : lowered.exchanges) {
    if (e.phase < exchange_of.size())
      exchange_of[e.phase] = &e;
  }
  std::uint64_t now = 0;
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    if (const auto* compute = schedule.phases[p].as_compute()) {
      // The first command on each track names that track's slice and supplies its output. Commands
      // on tiles at or beyond tile_count are skipped.
      std::vector<const vorn::KernelCommand*> first(tracks.count, nullptr);
      std::vector<std::size_t> launches(tracks.count, 0);
      for (const vorn::KernelCommand& c : compute->commands) {
        if (c.tile >= schedule.tile_count)
          continue;
        const std::size_t t = tracks.of(c.tile);
        if (first[t] == nullptr)
          first[t] = &c;
        ++launches[t];
      }
      for (std::size_t t = 0; t < tracks.count; ++t) {
        const std::string args =
            first[t] == nullptr
                ? fmt::format(R"("phase":{},"op":{},"launches":0)", p, compute->op.value)
                : fmt::format(R"("phase":{},"op":{},"launches":{},"output":{})", p,
                              compute->op.value, launches[t], first[t]->output.value);
        w.slice(first[t] == nullptr ? std::string_view("idle")
                                    : std::string_view(first[t]->specialization.operation),
                "phase", t, now, COMPUTE_SLICE_CYCLES, args);
      }
      // No compute cost exists, so every compute phase advances the clock by the same fixed
      // amount.
      now += COMPUTE_SLICE_CYCLES;
      continue;
    }
    const vorn::LoweredExchangePhase* lowered_phase = exchange_of[p];
    const std::uint64_t cycles = lowered_phase ? lowered_phase->cost.estimated_cycles : 0;
    const std::uint64_t words = lowered_phase ? lowered_phase->cost.payload_words : 0;
    const std::vector<ExchangeSlot> slots =
        lowered_phase ? exchange_slots(*lowered_phase) : std::vector<ExchangeSlot>{};
    const std::string name = fmt::format("exchange {}", p);
    for (std::size_t t = 0; t < tracks.count; ++t) {
      w.slice(name, "phase", t, now, cycles,
              fmt::format(R"("phase":{},"estimated_cycles":{},"payload_words":{},"slots":{})", p,
                          cycles, words, slots.size()));
    }
    for (std::size_t k = 0; k < slots.size(); ++k) {
      const auto& groups = lowered_phase->epochs.front().groups;
      std::vector<std::size_t> sends(tracks.count, 0);
      std::vector<std::size_t> receives(tracks.count, 0);
      for (const std::size_t g : slots[k].groups) {
        // A group counts as one send on its source's track and one receive on each destination's
        // track, so one track can count both.
        ++sends[tracks.of(groups[g].source_tile)];
        for (const std::uint16_t d : groups[g].destination_tiles)
          ++receives[tracks.of(d)];
      }
      for (std::size_t t = 0; t < tracks.count; ++t) {
        if (sends[t] == 0 && receives[t] == 0)
          continue;
        // Slot start and end are relative to the phase, so they are offset by the phase's start
        // time.
        w.slice(fmt::format("slot {}", k), "slot", t, now + slots[k].start,
                slots[k].end - slots[k].start,
                fmt::format(R"("phase":{},"slot":{},"sends":{},"receives":{})", p, k, sends[t],
                            receives[t]));
      }
    }
    // An exchange phase advances the clock by its estimated cycles, or by zero when it was not
    // lowered.
    now += cycles;
  }
  // Closes the traceEvents array and the top-level object.
  out << "\n]}\n";
}

}  // namespace vornc
