#include "vorn/emulator/bounded_errors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace vorn::emulator {

void render_debug(std::string& out, const BoundedValue& value) {
  DebugRecord(out, "BoundedValue").field("exact", value.exact).field("bound", value.bound);
}

void BoundedErrors::add(float device, const BoundedValue& reference) {
  ++values;
  max_bound = std::max(max_bound, reference.bound);
  if (!std::isfinite(device)) {
    ++non_finite_outputs;
    max_absolute_error = std::numeric_limits<double>::infinity();
    max_bound_ratio = std::numeric_limits<double>::infinity();
    return;
  }
  const double error = std::fabs(double{device} - reference.exact);
  max_absolute_error = std::max(max_absolute_error, error);
  // An exact value is never out of bound, even against a bound of 0; any
  // other error is, and an error over 0 would be NaN, which max ignores.
  const double ratio = error == 0.0            ? 0.0
                       : reference.bound > 0.0 ? error / reference.bound
                                               : std::numeric_limits<double>::infinity();
  max_bound_ratio = std::max(max_bound_ratio, ratio);
}

void render_debug(std::string& out, const BoundedErrors& errors) {
  DebugRecord(out, "BoundedErrors")
      .field("values", errors.values)
      .field("max_absolute_error", errors.max_absolute_error)
      .field("max_bound", errors.max_bound)
      .field("max_bound_ratio", errors.max_bound_ratio)
      .field("non_finite_outputs", errors.non_finite_outputs);
}

std::string describe(const BoundedErrors& errors) {
  std::string out = fmt::format(
      "max abs error {:.3e}, bound {:.3e}, worst error / bound {:.3e} over {} values",
      errors.max_absolute_error, errors.max_bound, errors.max_bound_ratio, errors.values);
  if (errors.non_finite_outputs > 0)
    out += fmt::format(", {} non-finite", errors.non_finite_outputs);
  out += errors.within_bound() ? " (within)" : " (EXCEEDED)";
  return out;
}

}  // namespace vorn::emulator
