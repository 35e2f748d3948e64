// The rules every exchange phase's transfers obey: a transfer moves at least
// one byte between two distinct tiles, and no two transfers of one phase
// deliver the same tensor to the same tile.
#pragma once

#include <span>

#include "vorn/common/error.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

// Checks one exchange phase's transfers in order and reports the first broken
// rule: "invalid exchange transfer" or "multiple sends target one tensor
// region in an epoch" (both Graph errors).
[[nodiscard]] Result<void> validate_transfers(std::span<const Transfer> transfers);

}  // namespace vorn
