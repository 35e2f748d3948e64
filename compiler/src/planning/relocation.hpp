// The planning toolkit's one relocation: moving the buffers of a child plan,
// planned on its own as if it had every tile to itself, into bytes that a
// parent schedule leaves free, so the child can run after the parent.
//
// Each buffer is either resident (data in SRAM before the child runs and
// kept, such as weights: it may never share a byte with anything the parent
// holds at any phase, and goes as high as possible in the resident arenas) or
// transient (data the child writes: it may share bytes only with what the
// parent no longer holds from its last phase on, and goes as low as possible
// in the transient arenas). Buffers are placed largest first, equal sizes in
// list order, so the result is deterministic; each one placed is seen by all
// placed after it. The child's own buffers that stay where they are
// (`fixed`, clipped to the arenas' bounds) occupy their bytes for both
// kinds.
//
// Failures: the arena allocator's error for the first buffer that does not
// fit, passed to the caller's `failed`, whose error is returned; the buffers'
// addresses are then unspecified. Cost: two snapshots of the parent's
// allocations (one when no buffer is resident), then one scan of a tile's
// interval list per buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "vorn/common/error.hpp"
#include "vorn/memory/region.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn::planning {

// One buffer being moved.
struct MovedBuffer {
  TensorId tensor;            // the child's tensor
  std::uint16_t tile = 0;     // the tile that holds it
  std::uint32_t size = 0;     // its bytes
  bool resident = false;      // placed beside everything the parent ever holds
  std::uint32_t address = 0;  // its new address, once moved
};

// Where the two kinds of buffer may go.
struct RelocationArenas {
  std::span<const MemoryArena> resident;   // resident buffers, in order of preference
  std::span<const MemoryArena> transient;  // transient buffers, in order of preference
  std::uint32_t alignment = 8;             // a power of two
};

// Turns the allocator's error for `buffer` into the caller's error.
using RelocationFailure =
    std::function<CompileError(const MovedBuffer& buffer, CompileError error)>;

[[nodiscard]] Result<void> relocate_buffers(const Schedule& parent, std::span<MovedBuffer> buffers,
                                            const RelocationArenas& arenas,
                                            std::span<const Allocation> fixed,
                                            const RelocationFailure& failed);

}  // namespace vorn::planning
