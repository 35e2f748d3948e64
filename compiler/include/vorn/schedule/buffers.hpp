// What the buffers of a plan are for.
//
// A planner that hands its plan to another operator lists every buffer the
// plan names with its role, so that composition and tests find a buffer by
// what it holds (the accumulator of output block 3, the chunks of an output
// block) instead of re-deriving the planner's tensor numbering. The list is
// sorted by tensor number and names each tensor once; renumbering a plan
// renumbers its list. Plain data; the lookup is a direct index for a list of
// consecutive numbers and a binary search otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "vorn/common/ids.hpp"

namespace vorn {

enum class BufferRole : std::uint8_t {
  Input,        // read by the plan, written before it runs
  Weight,       // parameters held resident for the whole schedule
  Output,       // what the plan leaves for whoever follows
  OutputChunk,  // a part of an output block, moved by one transfer
  Accumulator,  // where an output block is computed
  Scratch,      // any other working buffer of the plan's own
};

void render_debug(std::string& out, BufferRole role);

struct PlanBuffer {
  TensorId tensor;                        // the buffer's tensor
  BufferRole role = BufferRole::Scratch;  // what it holds
  // Its position in the plan's list of its kind (left, right or output
  // blocks); for a chunk, an accumulator or scratch, the position of the
  // output block it serves.
  std::size_t block = 0;

  bool operator==(const PlanBuffer&) const = default;
};

void render_debug(std::string& out, const PlanBuffer& buffer);

// The entry of `tensor` in `buffers` (sorted by tensor), or nullptr.
const PlanBuffer* find_buffer(std::span<const PlanBuffer> buffers, TensorId tensor);

}  // namespace vorn
