// Internal: the exchange lowering for callers that keep only each tile's
// program words.
//
// `lower_exchange_rows` lowers exactly as `lower_exchanges`, with the same
// errors, rows, costs and epochs, but leaves every epoch's group list empty:
// a board-sized product has tens of thousands of groups per run, and a caller
// that consumes the phases into programs would only free them. The number of
// groups each phase had is reported instead.
#pragma once

#include <cstddef>
#include <vector>

#include "vorn/common/error.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/lowering/exchange_lowering.hpp"
#include "vorn/schedule/allocation_index.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

// The phases of `lower_exchanges(schedule, topology, index)` without their
// groups; `group_counts` receives one entry per returned phase, its number of
// groups. On failure `group_counts` is left in an unspecified state.
[[nodiscard]] Result<std::vector<LoweredExchangePhase>> lower_exchange_rows(
    const Schedule& schedule, const exchange::Topology& topology, const AllocationIndex& index,
    std::vector<std::size_t>& group_counts);

}  // namespace vorn
