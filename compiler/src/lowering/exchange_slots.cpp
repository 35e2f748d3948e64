#include "lowering/exchange_slots.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <queue>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

namespace vorn {

void render_debug(std::string& out, const GroupAddresses& a) {
  DebugRecord(out, "GroupAddresses")
      .field("source", a.source)
      .field("destinations", a.destinations);
}

Result<std::vector<std::vector<std::size_t>>> order_exchange_slots(
    std::size_t phase, std::span<const PendingGroup> groups,
    std::span<const std::vector<std::size_t>> classes, const LiveStaging& live,
    const AllocationIndex& index) {
  // Per class, how many of its senders still lack their tensor; per missing
  // location, the classes waiting for it (once per waiting group).
  std::vector<std::size_t> missing(classes.size(), 0);
  absl::flat_hash_map<TensorTile, std::vector<std::size_t>, TensorTileHash> waiting;
  // The smallest ready colour runs next; a class enters the queue once, when
  // its last missing sender is delivered.
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
  for (std::size_t c = 0; c < classes.size(); ++c) {
    for (std::size_t g : classes[c]) {
      if (!holds_tensor(live, index, groups[g].tensor, groups[g].source)) {
        ++missing[c];
        waiting[TensorTile{groups[g].tensor, groups[g].source}].push_back(c);
      }
    }
    if (missing[c] == 0)
      ready.push(c);
  }

  std::vector<std::vector<std::size_t>> slots;
  slots.reserve(classes.size());
  std::vector<bool> done(classes.size(), false);
  // Locations this phase has delivered to so far.
  absl::flat_hash_set<TensorTile, TensorTileHash> delivered;
  std::size_t deliveries = 0;
  for (const std::vector<std::size_t>& members : classes) {
    for (std::size_t g : members)
      deliveries += groups[g].destinations.size();
  }
  delivered.reserve(deliveries);
  while (slots.size() < classes.size()) {
    if (ready.empty()) {
      std::string blocked;
      for (std::size_t c = 0; c < classes.size(); ++c) {
        if (done[c])
          continue;
        for (std::size_t g : classes[c]) {
          const PendingGroup& group = groups[g];
          if (delivered.contains(TensorTile{group.tensor, group.source}) ||
              holds_tensor(live, index, group.tensor, group.source)) {
            continue;
          }
          if (!blocked.empty())
            blocked += ", ";
          fmt::format_to(std::back_inserter(blocked), "tensor {} on tile {}", group.tensor.value,
                         group.source);
        }
      }
      return graph_error(fmt::format(
          "exchange phase {} staging dependencies contain a cycle or missing source: {}", phase,
          blocked));
    }
    const std::size_t c = ready.top();
    ready.pop();
    done[c] = true;
    for (std::size_t g : classes[c]) {
      for (std::uint16_t d : groups[g].destinations) {
        const TensorTile location{groups[g].tensor, d};
        if (!delivered.insert(location).second)
          continue;
        auto it = waiting.find(location);
        if (it == waiting.end())
          continue;
        for (std::size_t w : it->second) {
          if (--missing[w] == 0)
            ready.push(w);
        }
        waiting.erase(it);
      }
    }
    slots.push_back(classes[c]);
  }
  return slots;
}

Result<GroupAddresses> resolve_group_addresses(const PendingGroup& group, std::size_t phase,
                                               const LiveStaging& live,
                                               const AllocationIndex& index) {
  const Allocation* same_phase = nullptr;
  const Allocation* earlier = nullptr;
  const Allocation* home = nullptr;
  index.for_each(group.tensor, group.source, [&](const Allocation& a) {
    if (a.kind.is_home()) {
      if (home == nullptr)
        home = &a;
      return;
    }
    const std::size_t written = a.kind.as_staging()->phase;
    if (written == phase) {
      if (same_phase == nullptr)
        same_phase = &a;
    } else if (written < phase && a.live_from <= phase && phase < a.live_until) {
      if (earlier == nullptr)
        earlier = &a;
    }
  });

  // A sender that held the tensor before the phase must not read the buffer
  // this phase is filling; a relay has nothing else to read.
  const Allocation* const held_before[] = {earlier, home, same_phase};
  const Allocation* const relayed[] = {same_phase, earlier, home};
  // The walk above already found any home, so only a staging copy needs the
  // live table.
  const bool before = home != nullptr || live.contains(TensorTile{group.tensor, group.source});
  const Allocation* source = nullptr;
  for (const Allocation* candidate : before ? held_before : relayed) {
    if (candidate != nullptr) {
      source = candidate;
      break;
    }
  }
  if (source == nullptr) {
    return memory_error_on(group.source,
                           fmt::format("missing source allocation for tensor {} on tile {}",
                                       group.tensor.value, group.source));
  }

  GroupAddresses out{source->address, {}};
  // Receivers are ascending, and so are the tensor's entries, so a group
  // reaching a good part of them takes their buffers in one walk instead of
  // a search per receiver. A tensor held on many more tiles than the group
  // reaches is searched per receiver, which keeps the walk from growing with
  // every copy of a widely sent tensor.
  const std::size_t receivers = group.destinations.size();
  const bool ascending = std::ranges::adjacent_find(group.destinations, std::greater_equal<>()) ==
                         group.destinations.end();
  const auto found = ascending && index.count(group.tensor) <= 4 * receivers + 16
                         ? staging_by_walk(group, phase, index, out.destinations)
                         : staging_by_search(group, phase, index, out.destinations);
  if (found < receivers) {
    return memory_error_on(group.destinations[found],
                           fmt::format("missing staging allocation for tensor {} on tile {}",
                                       group.tensor.value, group.destinations[found]));
  }
  return out;
}

std::size_t staging_by_search(const PendingGroup& group, std::size_t phase,
                              const AllocationIndex& index, std::vector<std::uint32_t>& addresses) {
  addresses.clear();
  addresses.reserve(group.destinations.size());
  for (std::size_t d = 0; d < group.destinations.size(); ++d) {
    const Allocation* staging = nullptr;
    index.for_each(group.tensor, group.destinations[d], [&](const Allocation& a) {
      const AllocationKind::ExchangeStaging* s = a.kind.as_staging();
      if (staging == nullptr && s != nullptr && s->phase == phase)
        staging = &a;
    });
    if (staging == nullptr)
      return d;
    addresses.push_back(staging->address);
  }
  return group.destinations.size();
}

std::size_t staging_by_walk(const PendingGroup& group, std::size_t phase,
                            const AllocationIndex& index, std::vector<std::uint32_t>& addresses) {
  const std::span<const std::uint16_t> receivers = group.destinations;
  addresses.assign(receivers.size(), 0);
  std::size_t d = 0;                       // the receiver the walk has reached
  std::size_t missing = receivers.size();  // the first receiver passed without a buffer
  bool have = false;                       // receiver d has its buffer
  const auto pass = [&] {
    if (!have && missing == receivers.size())
      missing = d;
    ++d;
    have = false;
  };
  index.for_each_of_tensor(group.tensor, [&](std::uint16_t tile, const Allocation& a) {
    while (d < receivers.size() && receivers[d] < tile)
      pass();
    if (d == receivers.size() || receivers[d] != tile || have)
      return;
    const AllocationKind::ExchangeStaging* s = a.kind.as_staging();
    if (s != nullptr && s->phase == phase) {
      addresses[d] = a.address;
      have = true;
    }
  });
  while (d < receivers.size())
    pass();
  if (missing < receivers.size())
    addresses.resize(missing);
  return missing;
}

}  // namespace vorn
