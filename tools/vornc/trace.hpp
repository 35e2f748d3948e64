// The trace-event file (the JSON object format that Perfetto and
// chrome://tracing open) of a lowered schedule.
//
// One process, one track ("thread") per tile, or per group of consecutive
// tiles when the schedule spans more than TRACE_TILE_TRACKS tiles and
// `all_tiles` is false. Time is in cycles, written as the format's
// microseconds. Every phase is one complete ("X") slice on every track, of
// category "phase": an exchange phase as long as its estimated cycles, named
// "exchange N"; a compute phase COMPUTE_SLICE_CYCLES long (no compute cost
// is estimated), named by the track's kernel ("idle" for none). Inside an
// exchange slice, each slot in which a track's tiles send or receive is a
// slice of category "slot", named "slot K". The bytes depend only on the
// inputs.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

#include <vorn/lowering/tile_programs.hpp>
#include <vorn/schedule/schedule.hpp>

namespace vornc {

inline constexpr std::uint16_t TRACE_TILE_TRACKS = 64;
inline constexpr std::uint64_t COMPUTE_SLICE_CYCLES = 1000;

void write_trace(std::ostream& out, std::string_view title, const vorn::Schedule& schedule,
                 const vorn::LoweredSchedule& lowered, bool all_tiles);

}  // namespace vornc
