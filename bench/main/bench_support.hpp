// What the benchmark programs measure alike: the process's largest resident
// set so far, the steps of lowered programs, and lowering a planned schedule
// inside a timed loop.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "vorn/lowering/tile_programs.hpp"

namespace vorn::bench {

// The largest resident set of the process so far, in MiB.
inline double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

// Every tile's steps.
inline std::size_t lowered_steps(const std::vector<LoweredTileProgram>& programs) {
  std::size_t steps = 0;
  for (const LoweredTileProgram& program : programs)
    steps += program.steps.size();
  return steps;
}

// Lowers `schedule` (timed), then counts its steps into `steps` (untimed).
// On a lowering error marks the benchmark skipped and returns false.
inline bool lower_and_count(benchmark::State& state, Schedule schedule,
                            const exchange::Topology& topology, std::size_t& steps) {
  auto programs = lower_tile_programs(std::move(schedule), topology);
  if (!programs) {
    state.SkipWithError(programs.error().display().c_str());
    return false;
  }
  benchmark::DoNotOptimize(programs);
  state.PauseTiming();
  steps = lowered_steps(*programs);
  state.ResumeTiming();
  return true;
}

}  // namespace vorn::bench
