#include "lowering/exchange_groups.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include <absl/container/flat_hash_map.h>

#include "vorn/common/numeric.hpp"

namespace vorn {
namespace {

constexpr std::size_t UNCOLORED = std::numeric_limits<std::size_t>::max();

// A set of the numbers 0 .. n - 1 with insert, erase and smallest member in a
// few word operations: a 64-ary tree of bit words in which each level marks
// the non-empty words of the level below.
class RankSet {
 public:
  explicit RankSet(std::size_t n) {
    std::size_t words = std::max<std::size_t>(1, (n + 63) / 64);
    levels_.emplace_back(words, 0);
    while (words > 1) {
      words = (words + 63) / 64;
      levels_.emplace_back(words, 0);
    }
  }

  bool empty() const { return levels_.back()[0] == 0; }

  void insert(std::size_t value) {
    for (std::vector<std::uint64_t>& level : levels_) {
      std::uint64_t& word = level[value / 64];
      const bool was_empty = word == 0;
      word |= std::uint64_t{1} << (value % 64);
      if (!was_empty)
        return;
      value /= 64;
    }
  }

  void erase(std::size_t value) {
    for (std::vector<std::uint64_t>& level : levels_) {
      std::uint64_t& word = level[value / 64];
      word &= ~(std::uint64_t{1} << (value % 64));
      if (word != 0)
        return;
      value /= 64;
    }
  }

  // The smallest member; the set must not be empty.
  std::size_t first() const {
    std::size_t value = 0;
    for (auto level = levels_.rbegin(); level != levels_.rend(); ++level)
      value = value * 64 + static_cast<std::size_t>(std::countr_zero((*level)[value]));
    return value;
  }

 private:
  std::vector<std::vector<std::uint64_t>> levels_;  // levels_[0]: one bit per number
};

// Colours held by a group's coloured neighbours, one bit per colour.
struct HeldColors {
  std::vector<std::uint64_t> bits;
  std::size_t count = 0;  // distinct colours: the group's saturation

  // Adds `color`; false when it was already held.
  bool add(std::size_t color) {
    if (color / 64 >= bits.size())
      bits.resize(color / 64 + 1, 0);
    const std::uint64_t bit = std::uint64_t{1} << (color % 64);
    if ((bits[color / 64] & bit) != 0)
      return false;
    bits[color / 64] |= bit;
    ++count;
    return true;
  }

  [[nodiscard]] Result<std::size_t> smallest_free() const {
    for (std::size_t w = 0; w < bits.size(); ++w) {
      if (bits[w] != ~std::uint64_t{0})
        return w * 64 + static_cast<std::size_t>(std::countr_one(bits[w]));
    }
    const auto color = checked_mul<std::size_t>(bits.size(), 64);
    if (!color || *color == UNCOLORED)
      return graph_error("exchange color overflow");
    return *color;
  }
};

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
  // Looked up only: groups keep the order of their first transfer.
  absl::flat_hash_map<GroupKey, std::size_t, GroupKeyHash> by_key;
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
  // Only saturation changes while colouring, so the rest of the key is ranked
  // once: rank 0 has the greatest degree, then the lowest source, the lowest
  // tensor, the latest group. The next group to colour is then the smallest
  // rank in the bucket of the highest saturation.
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i)
    order[i] = i;
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    if (conflicts[a].size() != conflicts[b].size())
      return conflicts[a].size() > conflicts[b].size();
    if (groups[a].source != groups[b].source)
      return groups[a].source < groups[b].source;
    if (groups[a].tensor != groups[b].tensor)
      return groups[a].tensor < groups[b].tensor;
    return a > b;
  });
  std::vector<std::size_t> rank(n);
  for (std::size_t r = 0; r < n; ++r)
    rank[order[r]] = r;

  std::vector<std::size_t> colors(n, UNCOLORED);
  std::vector<HeldColors> held(n);
  std::vector<RankSet> by_saturation;  // entry s: ranks of uncoloured groups of saturation s
  by_saturation.emplace_back(n);
  for (std::size_t r = 0; r < n; ++r)
    by_saturation[0].insert(r);
  std::size_t top = 0;  // no bucket above it holds a group

  for (std::size_t step = 0; step < n; ++step) {
    while (top > 0 && by_saturation[top].empty())
      --top;
    if (by_saturation[top].empty())
      return graph_error("exchange coloring failed");
    const std::size_t first = by_saturation[top].first();
    by_saturation[top].erase(first);
    const std::size_t chosen = order[first];
    VORN_ASSIGN_OR_RETURN(const std::size_t color, held[chosen].smallest_free());
    colors[chosen] = color;
    held[chosen] = HeldColors{};

    for (std::size_t j : conflicts[chosen]) {
      if (colors[j] != UNCOLORED || !held[j].add(color))
        continue;
      const std::size_t saturation = held[j].count;
      if (saturation == by_saturation.size())
        by_saturation.emplace_back(n);
      by_saturation[saturation - 1].erase(rank[j]);
      by_saturation[saturation].insert(rank[j]);
      top = std::max(top, saturation);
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
