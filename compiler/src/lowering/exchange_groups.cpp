#include "vorn/lowering/exchange_groups.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>

#include "vorn/common/numeric.hpp"

namespace vorn {
namespace {

// Transfers coalesce when all three agree.
struct GroupKey {
  std::uint16_t source;
  TensorId tensor;
  std::uint32_t bytes;
  bool operator==(const GroupKey&) const = default;
};

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& key) const noexcept {
    std::size_t h = std::hash<std::size_t>{}(key.tensor.value);
    h ^= std::hash<std::uint64_t>{}((std::uint64_t{key.source} << 32) | key.bytes) +
         0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

// A group's place in the colouring order; a set ordered by `Before` keeps the
// next group to colour at its front.
struct Candidate {
  std::size_t saturation;  // distinct colours among coloured neighbours
  std::size_t degree;      // number of neighbours
  std::uint16_t source;
  TensorId tensor;
  std::size_t index;  // position in creation order
};

// Greater saturation, then greater degree, then the lower source tile, then the
// lower tensor, then the later group comes first.
struct Before {
  bool operator()(const Candidate& a, const Candidate& b) const {
    if (a.saturation != b.saturation)
      return a.saturation > b.saturation;
    if (a.degree != b.degree)
      return a.degree > b.degree;
    if (a.source != b.source)
      return a.source < b.source;
    if (a.tensor != b.tensor)
      return a.tensor < b.tensor;
    return a.index > b.index;
  }
};

constexpr std::size_t UNCOLORED = std::numeric_limits<std::size_t>::max();

// The smallest colour missing from `held`, which is ascending and distinct.
Result<std::size_t> smallest_free_color(const std::vector<std::size_t>& held) {
  std::size_t color = 0;
  for (std::size_t c : held) {
    if (c > color)
      break;
    auto next = checked_add<std::size_t>(color, 1);
    if (!next || *next == UNCOLORED)
      return graph_error("exchange color overflow");
    color = *next;
  }
  return color;
}

}  // namespace

void render_debug(std::string& out, const PendingGroup& g) {
  DebugRecord(out, "PendingGroup")
      .field("source", g.source)
      .field("tensor", g.tensor)
      .field("bytes", g.bytes)
      .field("destinations", g.destinations);
}

void render_debug(std::string& out, const ExchangeColoring& c) {
  DebugRecord(out, "ExchangeColoring").field("colors", c.colors).field("classes", c.classes);
}

std::vector<PendingGroup> group_exchange_transfers(std::span<const Transfer> transfers) {
  std::vector<PendingGroup> groups;
  std::unordered_map<GroupKey, std::size_t, GroupKeyHash> by_key;
  by_key.reserve(transfers.size());
  for (const Transfer& t : transfers) {
    auto [it, inserted] =
        by_key.try_emplace(GroupKey{t.source_tile, t.tensor, t.bytes}, groups.size());
    if (inserted) {
      groups.push_back(PendingGroup{t.source_tile, t.tensor, t.bytes, {t.destination_tile}});
    } else {
      groups[it->second].destinations.push_back(t.destination_tile);
    }
  }
  for (PendingGroup& g : groups) {
    std::ranges::sort(g.destinations);
    const auto repeats = std::ranges::unique(g.destinations);
    g.destinations.erase(repeats.begin(), repeats.end());
  }
  return groups;
}

bool exchange_groups_conflict(std::uint16_t left_source,
                              std::span<const std::uint16_t> left_destinations,
                              std::uint16_t right_source,
                              std::span<const std::uint16_t> right_destinations) {
  if (left_source == right_source ||
      std::ranges::find(left_destinations, right_source) != left_destinations.end() ||
      std::ranges::find(right_destinations, left_source) != right_destinations.end()) {
    return true;
  }
  // Groups keep their destinations sorted; other callers pay for a sorted copy.
  auto sorted = [](std::span<const std::uint16_t> tiles) {
    std::vector<std::uint16_t> copy;
    if (!std::ranges::is_sorted(tiles)) {
      copy.assign(tiles.begin(), tiles.end());
      std::ranges::sort(copy);
    }
    return copy;
  };
  const std::vector<std::uint16_t> left_copy = sorted(left_destinations);
  const std::vector<std::uint16_t> right_copy = sorted(right_destinations);
  const std::span<const std::uint16_t> left = left_copy.empty() ? left_destinations : left_copy;
  const std::span<const std::uint16_t> right = right_copy.empty() ? right_destinations : right_copy;
  auto l = left.begin();
  auto r = right.begin();
  while (l != left.end() && r != right.end()) {
    if (*l == *r)
      return true;
    if (*l < *r) {
      ++l;
    } else {
      ++r;
    }
  }
  return false;
}

std::vector<std::vector<std::size_t>> exchange_group_conflicts(
    std::span<const PendingGroup> groups) {
  // Two groups conflict exactly when some tile has a role in both, so the
  // groups met at each tile are all the conflicts there are. The tile index is
  // a compressed table: the groups of tile t are roles[start[t] .. start[t+1]),
  // ascending.
  std::size_t tiles = 0;
  for (const PendingGroup& g : groups) {
    tiles = std::max<std::size_t>(tiles, std::size_t{g.source} + 1);
    for (std::uint16_t d : g.destinations)
      tiles = std::max<std::size_t>(tiles, std::size_t{d} + 1);
  }
  std::vector<std::size_t> start(tiles + 1, 0);
  for (const PendingGroup& g : groups) {
    ++start[g.source + 1];
    for (std::uint16_t d : g.destinations)
      ++start[d + 1];
  }
  for (std::size_t t = 0; t < tiles; ++t)
    start[t + 1] += start[t];
  std::vector<std::size_t> roles(start[tiles]);
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    roles[fill[groups[i].source]++] = i;
    for (std::uint16_t d : groups[i].destinations)
      roles[fill[d]++] = i;
  }

  std::vector<std::vector<std::size_t>> conflicts(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    std::vector<std::size_t>& out = conflicts[i];
    auto add_tile = [&](std::uint16_t tile) {
      for (std::size_t k = start[tile]; k < start[tile + 1]; ++k) {
        if (roles[k] != i)
          out.push_back(roles[k]);
      }
    };
    add_tile(groups[i].source);
    for (std::uint16_t d : groups[i].destinations)
      add_tile(d);
    std::ranges::sort(out);
    const auto repeats = std::ranges::unique(out);
    out.erase(repeats.begin(), repeats.end());
  }
  return conflicts;
}

Result<ExchangeColoring> color_exchange_groups(
    std::span<const PendingGroup> groups, std::span<const std::vector<std::size_t>> conflicts) {
  const std::size_t n = groups.size();
  std::vector<std::size_t> colors(n, UNCOLORED);
  // Distinct colours of each uncoloured group's coloured neighbours, ascending:
  // its saturation is the length, its colour the first gap.
  std::vector<std::vector<std::size_t>> held(n);
  std::set<Candidate, Before> queue;
  for (std::size_t i = 0; i < n; ++i)
    queue.insert(Candidate{0, conflicts[i].size(), groups[i].source, groups[i].tensor, i});

  for (std::size_t step = 0; step < n; ++step) {
    if (queue.empty())
      return graph_error("exchange coloring failed");
    const std::size_t chosen = queue.begin()->index;
    queue.erase(queue.begin());
    VORN_ASSIGN_OR_RETURN(const std::size_t color, smallest_free_color(held[chosen]));
    colors[chosen] = color;
    std::vector<std::size_t>().swap(held[chosen]);

    for (std::size_t j : conflicts[chosen]) {
      if (colors[j] != UNCOLORED)
        continue;
      std::vector<std::size_t>& h = held[j];
      const auto at = std::ranges::lower_bound(h, color);
      if (at != h.end() && *at == color)
        continue;
      const Candidate old{h.size(), conflicts[j].size(), groups[j].source, groups[j].tensor, j};
      h.insert(at, color);
      queue.erase(old);
      queue.insert(Candidate{h.size(), conflicts[j].size(), groups[j].source, groups[j].tensor, j});
    }
  }

  ExchangeColoring out;
  for (std::size_t i = 0; i < n; ++i) {
    if (colors[i] == UNCOLORED)
      return graph_error("uncolored exchange group");
    if (colors[i] >= out.classes.size())
      out.classes.resize(colors[i] + 1);
    out.classes[colors[i]].push_back(i);
  }
  out.colors = std::move(colors);
  return out;
}

}  // namespace vorn
