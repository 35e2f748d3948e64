// How every emulation judges what the tiles computed, and what it reports.
//
// Each device value is compared with an exact reference (double precision,
// from the values as the tiles store them) and carries its own bound: how far
// a correct device value may lie from the reference, derived per workload in
// its header (gemm.hpp, attention.hpp, rowwise.hpp, mlp.hpp). `BoundedErrors`
// gathers the comparison of many values: how many, the largest absolute
// error, the largest bound, the worst error / bound ratio and the values that
// are not finite, the first few of them by kind (+inf, -inf, NaN) and
// position (row and column of the workload's output). A result is within
// bound when every value is finite and no error exceeds its own bound, i.e.
// the worst ratio is at most 1. A ratio is 0 for an exact value, the error
// over the bound otherwise, and infinite for an error against a bound of 0 or
// a value that is not finite.
//
// Values that are not finite are mostly the FP16 format's range, not a
// fault: an FP16 accumulator is rounded after every inner block, so a partial
// sum past 65504 becomes infinite although the exact result is finite, and
// scaled attention scores past the range give NaN. The positions say which
// outputs those are.
//
// The worst ratio says how close the worst value came to failing; it is only
// as telling as the bound is tight, so a ratio far below 1 shows a bound
// that admits much larger errors, not a more exact result.
//
// An emulation reports `EmulationReport<Extents>`: the workload's extents, the
// check of its output and what the run did. `describe` is the one text form
// of a check, which `vornc` prints and the Python module's `str` gives:
//   "max abs error 1.221e-04, bound 5.371e-03, worst error / bound 2.273e-02
//    over 4096 values (within)"
// with ", {n} non-finite ({kind} at ({row}, {column}), …)" before the
// verdict when there are any (the first NAMED_NON_FINITE of them, then "…"
// when there are more), and "EXCEEDED" as the verdict when not within bound.
//
// Cost: `add` and `merge` are O(1); nothing allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "vorn/emulator/run.hpp"
#include "vorn/support/debug.hpp"

namespace vorn::emulator {

// An exact value and how far a correct device result may lie from it.
struct BoundedValue {
  double exact = 0;  // the double-precision reference
  double bound = 0;  // the largest admitted |device − exact|

  bool operator==(const BoundedValue&) const = default;
};

void render_debug(std::string& out, const BoundedValue& value);

// Where a value lies in the workload's output matrix.
struct OutputPosition {
  std::size_t row = 0;
  std::size_t column = 0;

  bool operator==(const OutputPosition&) const = default;
};

void render_debug(std::string& out, const OutputPosition& position);

// What a value that is not finite is.
enum class NonFinite : std::uint8_t { PositiveInfinity, NegativeInfinity, NaN };

void render_debug(std::string& out, NonFinite kind);

// One device value that is not finite, and where it lies.
struct NonFiniteOutput {
  NonFinite kind = NonFinite::NaN;
  OutputPosition position;

  bool operator==(const NonFiniteOutput&) const = default;
};

void render_debug(std::string& out, const NonFiniteOutput& output);

// How many of the values that are not finite a check names.
inline constexpr std::size_t NAMED_NON_FINITE = 4;

// How far device values lie from their references.
struct BoundedErrors {
  std::size_t values = 0;         // values compared
  double max_absolute_error = 0;  // largest |device − exact|; infinite with a non-finite value
  double max_bound = 0;           // largest per-value bound
  double max_bound_ratio = 0;     // worst |device − exact| / bound
  std::size_t non_finite_outputs = 0;  // device values that are NaN or infinite
  // The first min(non_finite_outputs, NAMED_NON_FINITE) of them, in the order
  // they were added; the rest of the array keeps its default.
  std::array<NonFiniteOutput, NAMED_NON_FINITE> first_non_finite{};

  // Records one device value against its reference; `position` is where it
  // lies in the output.
  void add(float device, const BoundedValue& reference, OutputPosition position);

  // Records the values another check gathered, as if they were added here
  // after this check's own.
  void merge(const BoundedErrors& other);

  // True when every value is finite and within its bound.
  bool within_bound() const { return non_finite_outputs == 0 && max_bound_ratio <= 1.0; }

  bool operator==(const BoundedErrors&) const = default;
};

void render_debug(std::string& out, const BoundedErrors& errors);

// The check as one line of text (above).
std::string describe(const BoundedErrors& errors);

// What one emulation found: the workload's shape, the check of its output
// against the host reference, and what the run did.
template <class Extents>
struct EmulationReport {
  Extents extents;      // the workload's shape
  BoundedErrors check;  // the output against the reference
  RunSummary run;       // what the emulation did

  bool within_bound() const { return check.within_bound(); }

  bool operator==(const EmulationReport&) const = default;
};

template <class Extents>
void render_debug(std::string& out, const EmulationReport<Extents>& report) {
  DebugRecord(out, "EmulationReport")
      .field("extents", report.extents)
      .field("check", report.check)
      .field("run", report.run);
}

}  // namespace vorn::emulator
