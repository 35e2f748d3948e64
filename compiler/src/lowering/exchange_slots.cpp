#include "lowering/exchange_slots.hpp"

#include <fmt/format.h>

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
    return memory_error(fmt::format("missing source allocation for tensor {} on tile {}",
                                    group.tensor.value, group.source));
  }

  GroupAddresses out{source->address, {}};
  out.destinations.reserve(group.destinations.size());
  for (std::uint16_t d : group.destinations) {
    const Allocation* staging = nullptr;
    index.for_each(group.tensor, d, [&](const Allocation& a) {
      const AllocationKind::ExchangeStaging* s = a.kind.as_staging();
      if (staging == nullptr && s != nullptr && s->phase == phase)
        staging = &a;
    });
    if (staging == nullptr) {
      return memory_error(fmt::format("missing staging allocation for tensor {} on tile {}",
                                      group.tensor.value, d));
    }
    out.destinations.push_back(staging->address);
  }
  return out;
}

}  // namespace vorn
