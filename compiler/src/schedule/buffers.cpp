/*
 * Renders buffer roles and plan buffers for debugging, and looks up a plan buffer by tensor id in
 * a list sorted by ascending tensor number.
 */
#include "vorn/schedule/buffers.hpp"

#include <algorithm>

#include "vorn/support/debug.hpp"

namespace vorn {

// Every role returns from its case; a value outside the enumerators appends nothing.
void render_debug(std::string& out, BufferRole role) {
  switch (role) {
    case BufferRole::Input:
      out += "Input";
      return;
    case BufferRole::Weight:
      out += "Weight";
      return;
    case BufferRole::Output:
      out += "Output";
      return;
    case BufferRole::OutputChunk:
      out += "OutputChunk";
      return;
    case BufferRole::Accumulator:
      out += "Accumulator";
      return;
    case BufferRole::Scratch:
      out += "Scratch";
      return;
  }
}

void render_debug(std::string& out, const PlanBuffer& buffer) {
  DebugRecord(out, "PlanBuffer")
      .field("tensor", buffer.tensor)
      .field("role", buffer.role)
      .field("block", buffer.block);
}

// Requires `buffers` sorted by tensor number. Returns null when the tensor is absent or lies below
// the first number.
const PlanBuffer* find_buffer(std::span<const PlanBuffer> buffers, TensorId tensor) {
  if (buffers.empty() || tensor.value < buffers.front().tensor.value)
    return nullptr;
  // Planners number their buffers densely, so the entry is usually where
  // its offset from the first number says.
  const std::size_t offset = tensor.value - buffers.front().tensor.value;
  // Fast path. With the first buffer numbered 10, tensor 13 is checked at index 3.
  if (offset < buffers.size() && buffers[offset].tensor == tensor)
    return &buffers[offset];
  // When the numbering has gaps, a binary search on tensor number is used instead.
  const auto at = std::ranges::lower_bound(buffers, tensor.value, {},
                                           [](const PlanBuffer& b) { return b.tensor.value; });
  return at != buffers.end() && at->tensor == tensor ? &*at : nullptr;
}

}  // namespace vorn
