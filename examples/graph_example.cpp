// Builds the default transformer-encoder graph, compiles it for 64 tiles and
// prints what the schedule holds, or the error.
#include <algorithm>
#include <cstdio>

#include <vorn/compile/compile.hpp>
#include <vorn/compile/options.hpp>
#include <vorn/graph/encoder.hpp>
#include <vorn/schedule/verify.hpp>

int main() {
  auto graph = vorn::encoder_graph(vorn::EncoderConfig{});
  // Each stage returns a result that holds either a value or an error; an error is printed and the
  // program exits with 1.
  if (!graph) {
    std::fprintf(stderr, "%s\n", graph.error().display().c_str());
    return 1;
  }
  auto schedule = vorn::compile(*graph, vorn::CompilerOptions{});
  if (!schedule) {
    std::fprintf(stderr, "%s\n", schedule.error().display().c_str());
    return 1;
  }
  std::size_t exchanges = 0;
  // Counts the phases that are exchanges, that is, those whose as_exchange() is not null.
  for (const auto& phase : schedule->phases)
    exchanges += phase.as_exchange() != nullptr;
  std::uint32_t peak = 0;
  // Peak SRAM is the largest per-tile figure in peak_sram, or 0 if it is empty.
  for (const auto& [tile, bytes] : schedule->peak_sram)
    peak = std::max(peak, bytes);
  std::printf(
      "tensors      %zu\noperations   %zu\nphases       %zu (%zu exchange)\n"
      "allocations  %zu\npeak SRAM    %u bytes\n",
      graph->tensors.size(), graph->ops.size(), schedule->phases.size(), exchanges,
      schedule->allocations.size(), peak);
  // All violations are printed first, and any violation makes the exit status 1.
  const auto violations = vorn::verify_schedule(*schedule);
  for (const auto& v : violations)
    std::fprintf(stderr, "%s\n", v.message.c_str());
  return violations.empty() ? 0 : 1;
}
