/*
 * Collects how far device outputs stray from reference values that carry error bounds. `add` folds
 * in one output, tracking the count, the largest absolute error, the largest bound and the worst
 * error-to-bound ratio. It counts non-finite outputs but keeps the kind and position of only the
 * first `NAMED_NON_FINITE`. `merge` combines two collections. `describe` and `render_debug` turn
 * the result into text.
 */
#include "vorn/emulator/bounded_errors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vorn::emulator {

void render_debug(std::string& out, const BoundedValue& value) {
  DebugRecord(out, "BoundedValue").field("exact", value.exact).field("bound", value.bound);
}

void render_debug(std::string& out, const OutputPosition& position) {
  DebugRecord(out, "OutputPosition").field("row", position.row).field("column", position.column);
}

void render_debug(std::string& out, NonFinite kind) {
  switch (kind) {
    case NonFinite::PositiveInfinity:
      out += "PositiveInfinity";
      return;
    case NonFinite::NegativeInfinity:
      out += "NegativeInfinity";
      return;
    case NonFinite::NaN:
      out += "NaN";
      return;
  }
}

void render_debug(std::string& out, const NonFiniteOutput& output) {
  DebugRecord(out, "NonFiniteOutput").field("kind", output.kind).field("position", output.position);
}

namespace {

// NaN breaks out of the switch to the shared final return, so every enumerator maps to a string.
std::string_view text_of(NonFinite kind) {
  switch (kind) {
    case NonFinite::PositiveInfinity:
      return "+inf";
    case NonFinite::NegativeInfinity:
      return "-inf";
    case NonFinite::NaN:
      break;
  }
  return "NaN";
}

}  // namespace

void BoundedErrors::add(float device, const BoundedValue& reference, OutputPosition position) {
  ++values;
  max_bound = std::max(max_bound, reference.bound);
  // A non-finite output stores no error. It forces both maxima to infinity, so the collection can
  // never again read as within bound.
  if (!std::isfinite(device)) {
    // The count keeps growing past the fixed array; only the first kinds and positions are
    // recorded.
    if (non_finite_outputs < NAMED_NON_FINITE) {
      const NonFinite kind = std::isnan(device) ? NonFinite::NaN
                             : device > 0       ? NonFinite::PositiveInfinity
                                                : NonFinite::NegativeInfinity;
      first_non_finite[non_finite_outputs] = NonFiniteOutput{kind, position};
    }
    ++non_finite_outputs;
    max_absolute_error = std::numeric_limits<double>::infinity();
    max_bound_ratio = std::numeric_limits<double>::infinity();
    return;
  }
  // The difference is taken in double so the float output is compared at the exact reference's
  // precision.
  const double error = std::fabs(double{device} - reference.exact);
  max_absolute_error = std::max(max_absolute_error, error);
  // An exact value is never out of bound, even against a bound of 0; any
  // other error is, and an error over 0 would be NaN, which max ignores.
  const double ratio = error == 0.0            ? 0.0
                       : reference.bound > 0.0 ? error / reference.bound
                                               : std::numeric_limits<double>::infinity();
  max_bound_ratio = std::max(max_bound_ratio, ratio);
}

void BoundedErrors::merge(const BoundedErrors& other) {
  values += other.values;
  max_absolute_error = std::max(max_absolute_error, other.max_absolute_error);
  max_bound = std::max(max_bound, other.max_bound);
  max_bound_ratio = std::max(max_bound_ratio, other.max_bound_ratio);
  // The other side's recorded entries go into the slots after this side's own recorded ones, in
  // order. Those that find no free slot are dropped. `non_finite_outputs` is updated only after
  // this loop, so the slot index uses this side's count before the merge.
  for (std::size_t i = 0; i < std::min(other.non_finite_outputs, NAMED_NON_FINITE); ++i) {
    if (non_finite_outputs + i < NAMED_NON_FINITE)
      first_non_finite[non_finite_outputs + i] = other.first_non_finite[i];
  }
  non_finite_outputs += other.non_finite_outputs;
}

void render_debug(std::string& out, const BoundedErrors& errors) {
  // Only the recorded entries are rendered, not the unused array slots.
  DebugRecord(out, "BoundedErrors")
      .field("values", errors.values)
      .field("max_absolute_error", errors.max_absolute_error)
      .field("max_bound", errors.max_bound)
      .field("max_bound_ratio", errors.max_bound_ratio)
      .field("non_finite_outputs", errors.non_finite_outputs)
      .field("first_non_finite",
             std::vector<NonFiniteOutput>(errors.first_non_finite.begin(),
                                          errors.first_non_finite.begin() +
                                              static_cast<std::ptrdiff_t>(std::min(
                                                  errors.non_finite_outputs, NAMED_NON_FINITE))));
}

std::string describe(const BoundedErrors& errors) {
  std::string out = fmt::format(
      "max abs error {:.3e}, bound {:.3e}, worst error / bound {:.3e} over {} values",
      errors.max_absolute_error, errors.max_bound, errors.max_bound_ratio, errors.values);
  if (errors.non_finite_outputs > 0) {
    out += fmt::format(", {} non-finite (", errors.non_finite_outputs);
    // When there are more non-finite outputs than were recorded, the list ends with an ellipsis.
    const std::size_t named = std::min(errors.non_finite_outputs, NAMED_NON_FINITE);
    for (std::size_t i = 0; i < named; ++i) {
      const NonFiniteOutput& o = errors.first_non_finite[i];
      out += fmt::format("{}{} at ({}, {})", i == 0 ? "" : ", ", text_of(o.kind), o.position.row,
                         o.position.column);
    }
    out += errors.non_finite_outputs > named ? ", …)" : ")";
  }
  out += errors.within_bound() ? " (within)" : " (EXCEEDED)";
  return out;
}

}  // namespace vorn::emulator
