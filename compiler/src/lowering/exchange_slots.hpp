// The order in which an exchange phase's colour classes run, and where each
// group reads and writes its data.
//
// A class may run once every one of its senders holds its tensor: from before
// the phase (a home or a valid staging copy) or because an earlier class of the
// phase delivered it there. Among the classes that may run, the lowest colour
// goes first, so relays wait exactly as long as their data. Classes wait on the
// locations they miss, and each delivery releases its waiters, so ordering
// costs about the phase's roles however many classes there are.
//
// A sender that held the tensor before the phase reads an earlier staging copy,
// else its home, else the buffer of this phase; a relay reads the buffer of
// this phase first. Every receiver writes its staging buffer of this phase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lowering/exchange_groups.hpp"
#include "lowering/staging.hpp"
#include "vorn/common/error.hpp"
#include "vorn/schedule/allocation_index.hpp"

namespace vorn {

// Orders the colour classes of exchange phase `phase` into slots, each a list
// of group indices. `live` holds the staging copies valid when the phase
// starts. When no remaining class can run, fails (Graph) with "exchange phase
// {phase} staging dependencies contain a cycle or missing source: {blocked}",
// naming as "tensor {tensor} on tile {source}" every remaining group whose
// sender lacks its tensor, in class order.
[[nodiscard]] Result<std::vector<std::vector<std::size_t>>> order_exchange_slots(
    std::size_t phase, std::span<const PendingGroup> groups,
    std::span<const std::vector<std::size_t>> classes, const LiveStaging& live,
    const AllocationIndex& index);

// Byte addresses of one group: where its sender reads and where each receiver
// writes.
struct GroupAddresses {
  std::uint32_t source = 0;                 // the sender's copy
  std::vector<std::uint32_t> destinations;  // one per destination, in the group's order

  bool operator==(const GroupAddresses&) const = default;
};

void render_debug(std::string& out, const GroupAddresses& addresses);

// Resolves `group`'s addresses in exchange phase `phase`; `live` holds the
// staging copies valid when the phase starts. Memory errors: "missing source
// allocation for tensor {tensor} on tile {tile}" and "missing staging
// allocation for tensor {tensor} on tile {tile}".
[[nodiscard]] Result<GroupAddresses> resolve_group_addresses(const PendingGroup& group,
                                                             std::size_t phase,
                                                             const LiveStaging& live,
                                                             const AllocationIndex& index);

// The staging buffers of `group`'s receivers for exchange phase `phase`,
// each the first in schedule order, into `addresses` in the group's order;
// returns the index of the first receiver without one (the addresses before
// it are set), or the receiver count. `staging_by_search` looks each receiver
// up; `staging_by_walk` takes them all in one pass over the tensor's entries,
// which needs the receivers ascending. Both give the same result.
std::size_t staging_by_search(const PendingGroup& group, std::size_t phase,
                              const AllocationIndex& index, std::vector<std::uint32_t>& addresses);
std::size_t staging_by_walk(const PendingGroup& group, std::size_t phase,
                            const AllocationIndex& index, std::vector<std::uint32_t>& addresses);

}  // namespace vorn
