/*
 * Debug rendering for tensor and op ids: each id is its type name wrapping the raw value.
 */
#include "vorn/common/ids.hpp"

#include "vorn/support/debug.hpp"

namespace vorn {

void render_debug(std::string& out, TensorId id) {
  render_debug_tuple(out, "TensorId", id.value);
}
void render_debug(std::string& out, OpId id) {
  render_debug_tuple(out, "OpId", id.value);
}

}  // namespace vorn
