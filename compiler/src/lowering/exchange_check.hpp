// Internal: what the exchange lowering would say about one exchange phase,
// for the verifier, which must accept only schedules that lower.
//
// Most of what the lowering refuses is a property of one transfer and the
// verifier checks it directly. Two refusals depend on how the lowering orders
// and times a whole phase: relays whose colour classes wait on each other, and
// a phase whose slots run past what one delay word can express. For those the
// verifier asks the lowering itself, through `try_lower_exchange_phase`, but
// only for a phase that relays or whose cheap bound on its length
// (`exchange_phase_cycles_bound`) passes the limit: planners' phases never do,
// so verifying them costs no lowering.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lowering/staging.hpp"
#include "vorn/common/error.hpp"
#include "vorn/exchange/instruction_set.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/schedule/allocation_index.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

// The cycles of the longest row a group of `words` words is encoded as on the
// k720, before it is shifted to its slot, are at most `words` plus this. A
// row waits for its route (the k720's routes reach the mux between 78 cycles
// before and 112 cycles after the send) and a receive adds its framing; the
// k720's rows stay below 215 cycles beyond their words, and the tests check
// every route against this bound.
inline constexpr std::uint32_t EXCHANGE_ROW_OVERHEAD_CYCLES = 512;

// The longest exchange phase the lowering can encode: every slot's offset,
// and every tile's idle padding up to the phase's horizon, is one delay word.
inline constexpr std::uint64_t MAX_EXCHANGE_PHASE_CYCLES =
    std::uint64_t{exchange::DELAY_ADVANCE.max()} + 1;

// An upper bound on the horizon of a phase of `slots` slots whose largest
// group moves `largest_words` words: each slot lasts at most its longest row,
// and one spare cycle separates slots.
constexpr std::uint64_t exchange_phase_cycles_bound(std::uint64_t slots,
                                                    std::uint32_t largest_words) {
  return slots * (std::uint64_t{largest_words} + EXCHANGE_ROW_OVERHEAD_CYCLES + 1);
}

// Lowers exchange phase `phase` of a schedule as `lower_exchanges` would and
// keeps nothing: its error, or success. `live` needs to hold only the valid
// staging copies of the phase's senders.
[[nodiscard]] Result<void> try_lower_exchange_phase(std::size_t phase,
                                                    const Phase::Exchange& exchange,
                                                    const LiveStaging& live,
                                                    const AllocationIndex& index,
                                                    const exchange::Topology& topology);

}  // namespace vorn
