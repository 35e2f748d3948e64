#include "vorn/schedule/verify.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "vorn/exchange/error.hpp"
#include "vorn/schedule/allocation_index.hpp"

namespace vorn {

void render_debug(std::string& out, ViolationKind kind) {
  switch (kind) {
    case ViolationKind::OverlappingAllocations:
      out += "OverlappingAllocations";
      return;
    case ViolationKind::MissingStaging:
      out += "MissingStaging";
      return;
    case ViolationKind::MissingSource:
      out += "MissingSource";
      return;
    case ViolationKind::TileOutOfRange:
      out += "TileOutOfRange";
      return;
    case ViolationKind::AddressOverflow:
      out += "AddressOverflow";
      return;
    case ViolationKind::MissingAddress:
      out += "MissingAddress";
      return;
    case ViolationKind::InvalidTransfer:
      out += "InvalidTransfer";
      return;
    case ViolationKind::DuplicateTransfer:
      out += "DuplicateTransfer";
      return;
  }
}

void render_debug(std::string& out, Aliasing aliasing) {
  switch (aliasing) {
    case Aliasing::Nested:
      out += "Nested";
      return;
    case Aliasing::Forbidden:
      out += "Forbidden";
      return;
    case Aliasing::NumberedFrom:
      out += "NumberedFrom";
      return;
  }
}

void render_debug(std::string& out, const VerifyOptions& o) {
  DebugRecord(out, "VerifyOptions")
      .field("aliasing", o.aliasing)
      .field("first_alias", o.first_alias);
}

void render_debug(std::string& out, const ScheduleViolation& v) {
  DebugRecord(out, "ScheduleViolation").field("kind", v.kind).field("message", v.message);
}

namespace {

std::string lifetime(const Allocation& a) {
  if (a.live_until == LIVE_TO_END)
    return fmt::format("[{}, end)", a.live_from);
  return fmt::format("[{}, {})", a.live_from, a.live_until);
}

std::string describe(const Allocation& a) {
  return fmt::format("tensor {} at 0x{:x}..0x{:x} live {}{}", a.tensor.value, a.address,
                     static_cast<std::uint64_t>(a.address) + a.size, lifetime(a),
                     a.kind.as_staging()
                         ? fmt::format(" (staging for phase {})", a.kind.as_staging()->phase)
                         : std::string());
}

std::uint64_t end_of(const Allocation& a) {
  return static_cast<std::uint64_t>(a.address) + a.size;
}

// An empty allocation holds no byte to share.
bool bytes_meet(const Allocation& a, const Allocation& b) {
  return a.size > 0 && b.size > 0 && a.address < end_of(b) && b.address < end_of(a);
}

bool inside(const Allocation& inner, const Allocation& outer) {
  return outer.address <= inner.address && end_of(inner) <= end_of(outer);
}

// Whether `inner` may share the bytes of `outer`, which it lies wholly inside.
bool may_alias(const Allocation& inner, const Allocation& outer, const VerifyOptions& options) {
  switch (options.aliasing) {
    case Aliasing::Nested:
      return true;
    case Aliasing::Forbidden:
      return false;
    case Aliasing::NumberedFrom:
      return inner.kind.is_home() && inner.tensor.value >= options.first_alias.value &&
             outer.tensor.value < options.first_alias.value;
  }
  return false;
}

bool aliased(const Allocation& a, const Allocation& b, const VerifyOptions& options) {
  return (inside(a, b) && may_alias(a, b, options)) || (inside(b, a) && may_alias(b, a, options));
}

void check_tiles_and_addresses(const Schedule& s, std::vector<ScheduleViolation>& out) {
  // `where` describes the record and runs only for a violation: a board-sized
  // schedule has millions of tiles to check and almost never a bad one.
  auto tile_violation = [&](std::uint16_t tile, auto&& where) {
    if (tile >= s.tile_count) {
      out.push_back(
          {ViolationKind::TileOutOfRange,
           fmt::format("tile {} of {} is not below tile_count {}", tile, where(), s.tile_count)});
    }
  };
  for (const Layout& l : s.layouts) {
    for (std::uint16_t t : l.tiles)
      tile_violation(t, [&] { return fmt::format("layout of tensor {}", l.tensor.value); });
  }
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    if (const auto* e = s.phases[p].as_exchange()) {
      for (const Transfer& t : e->transfers) {
        tile_violation(t.source_tile, [&] {
          return fmt::format("transfer source of tensor {} in phase {}", t.tensor.value, p);
        });
        tile_violation(t.destination_tile, [&] {
          return fmt::format("transfer destination of tensor {} in phase {}", t.tensor.value, p);
        });
      }
    } else {
      for (const KernelCommand& c : s.phases[p].as_compute()->commands) {
        tile_violation(c.tile, [&] {
          return fmt::format("command \"{}\" writing tensor {} in phase {}",
                             c.specialization.operation, c.output.value, p);
        });
      }
    }
  }
  for (const Allocation& a : s.allocations) {
    tile_violation(a.tile, [&] { return fmt::format("allocation of {}", describe(a)); });
    if (end_of(a) > UINT32_MAX + std::uint64_t{1}) {
      out.push_back(
          {ViolationKind::AddressOverflow,
           fmt::format("allocation on tile {} of {} ends beyond 32 bits", a.tile, describe(a))});
    }
  }
}

// The allocations' positions ordered by (tile, live_from, position). Planners
// emit each tile's allocations mostly in live_from order, so the positions
// are dealt to their tiles in one stable pass and only a tile whose run is
// out of order is sorted, on compact keys rather than through the records.
std::vector<std::uint32_t> sweep_order(const std::vector<Allocation>& allocations) {
  // Only tiles up to the highest one in use: sizing the buckets for every
  // possible tile made each call cost a pass over 65,536 of them, which
  // dominated the verification of small schedules.
  std::size_t tiles = 0;
  for (const Allocation& a : allocations)
    tiles = std::max(tiles, std::size_t{a.tile} + 1);
  std::vector<std::uint32_t> starts(tiles + 1, 0);
  for (const Allocation& a : allocations)
    ++starts[std::size_t{a.tile} + 1];
  for (std::size_t t = 0; t < tiles; ++t)
    starts[t + 1] += starts[t];
  std::vector<std::uint32_t> order(allocations.size());
  {
    std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
    for (std::size_t x = 0; x < allocations.size(); ++x)
      order[next[allocations[x].tile]++] = static_cast<std::uint32_t>(x);
  }
  std::vector<std::pair<std::size_t, std::uint32_t>> keys;
  for (std::size_t t = 0; t < tiles; ++t) {
    const auto first = order.begin() + starts[t];
    const auto last = order.begin() + starts[t + 1];
    const auto by_start = [&](std::uint32_t x, std::uint32_t y) {
      return allocations[x].live_from < allocations[y].live_from;
    };
    // Positions ascend within the run, so a run already in live_from order
    // is in (live_from, position) order.
    if (std::is_sorted(first, last, by_start))
      continue;
    keys.clear();
    for (auto it = first; it != last; ++it)
      keys.emplace_back(allocations[*it].live_from, *it);
    std::sort(keys.begin(), keys.end());
    std::transform(keys.begin(), keys.end(), first, [](const auto& key) { return key.second; });
  }
  return order;
}

// Sweeps each tile's allocations in order of live_from, keeping only those
// still live; a pair is reported when lifetimes and bytes meet and neither is
// an alias of the other.
// Whether allocation `j` and the allocation at `order[i]`, which meet
// without nesting, both lie wholly inside a third allocation of their tile
// that is live wherever they both are: two views of one buffer (the head
// panels of one row shard, say) may share its bytes. The parent started no
// later than the allocation at `order[i]`, so it is in `live` or among the
// allocations of the sweep that start in the same phase.
bool views_of_one_parent(const Schedule& s, const std::vector<std::uint32_t>& order, std::size_t i,
                         const std::vector<std::uint32_t>& live, std::uint32_t j) {
  const Allocation& a = s.allocations[order[i]];
  const Allocation& b = s.allocations[j];
  const std::size_t from = std::max(a.live_from, b.live_from);
  const std::size_t until = std::min(a.live_until, b.live_until);
  const auto parent = [&](std::uint32_t k) {
    const Allocation& p = s.allocations[k];
    return k != order[i] && k != j && p.live_from <= from && until <= p.live_until &&
           inside(a, p) && inside(b, p);
  };
  if (std::ranges::any_of(live, parent))
    return true;
  for (std::size_t k = i + 1; k < order.size(); ++k) {
    const Allocation& next = s.allocations[order[k]];
    if (next.tile != a.tile || next.live_from > from)
      break;
    if (parent(order[k]))
      return true;
  }
  return false;
}

void check_overlaps(const Schedule& s, const VerifyOptions& options,
                    std::vector<ScheduleViolation>& out) {
  const std::vector<std::uint32_t> order = sweep_order(s.allocations);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  std::vector<std::uint32_t> live;
  std::size_t i = 0;
  while (i < order.size()) {
    const std::uint16_t tile = s.allocations[order[i]].tile;
    live.clear();
    for (; i < order.size() && s.allocations[order[i]].tile == tile; ++i) {
      const Allocation& a = s.allocations[order[i]];
      // Anything that ended at or before a's start can meet neither a nor any
      // later allocation of the sweep.
      std::erase_if(live, [&](std::uint32_t j) {
        const Allocation& b = s.allocations[j];
        return b.live_until <= a.live_from;
      });
      for (std::uint32_t j : live) {
        const Allocation& b = s.allocations[j];
        if (lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until) &&
            bytes_meet(a, b) && !aliased(a, b, options) &&
            !(options.aliasing == Aliasing::Nested && views_of_one_parent(s, order, i, live, j))) {
          pairs.emplace_back(std::min(j, order[i]), std::max(j, order[i]));
        }
      }
      live.push_back(order[i]);
    }
  }
  std::sort(pairs.begin(), pairs.end());
  for (const auto& [x, y] : pairs) {
    const Allocation& a = s.allocations[x];
    const Allocation& b = s.allocations[y];
    out.push_back({ViolationKind::OverlappingAllocations,
                   fmt::format("tile {}: allocation {} ({}) overlaps allocation {} ({})", a.tile, x,
                               describe(a), y, describe(b))});
  }
}

// The most one transfer can carry: the encoder's word count limit.
constexpr std::uint32_t MAX_TRANSFER_BYTES = exchange::MAX_TRANSFER_WORDS * 4;

bool live_at(const Allocation& a, std::size_t phase) {
  return a.live_from <= phase && phase < a.live_until;
}

void check_transfers_and_commands(const Schedule& s, std::vector<ScheduleViolation>& out) {
  const AllocationIndex index(s.allocations);
  absl::flat_hash_set<TensorTile, TensorTileHash> received;
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    if (const auto* e = s.phases[p].as_exchange()) {
      received.clear();
      for (const Transfer& t : e->transfers) {
        if (t.source_tile == t.destination_tile || t.bytes == 0) {
          out.push_back(
              {ViolationKind::InvalidTransfer,
               fmt::format("phase {}: transfer of tensor {} ({} bytes) from tile {} to "
                           "tile {} must join two tiles and move at least one byte",
                           p, t.tensor.value, t.bytes, t.source_tile, t.destination_tile)});
        }
        if (t.bytes > MAX_TRANSFER_BYTES) {
          out.push_back({ViolationKind::InvalidTransfer,
                         fmt::format("phase {}: transfer of tensor {} ({} bytes) from tile {} to "
                                     "tile {} exceeds the {} bytes one exchange moves",
                                     p, t.tensor.value, t.bytes, t.source_tile, t.destination_tile,
                                     MAX_TRANSFER_BYTES)});
        }
        if (!received.insert(TensorTile{t.tensor, t.destination_tile}).second) {
          out.push_back({ViolationKind::DuplicateTransfer,
                         fmt::format("phase {}: tensor {} is sent to tile {} more than once", p,
                                     t.tensor.value, t.destination_tile)});
        }
        bool staged = false;
        index.for_each(t.tensor, t.destination_tile, [&](const Allocation& a) {
          const auto* st = a.kind.as_staging();
          staged = staged || (st != nullptr && st->phase == p && a.live_from <= p &&
                              a.live_until > p && a.size >= t.bytes);
        });
        if (!staged) {
          out.push_back({ViolationKind::MissingStaging,
                         fmt::format("phase {}: transfer of tensor {} ({} bytes) from tile {} to "
                                     "tile {} has no staging allocation of that phase live over "
                                     "[{}, {}) and large enough",
                                     p, t.tensor.value, t.bytes, t.source_tile, t.destination_tile,
                                     p, p + 1)});
        }
        // A home names the tensor's bytes on the source whatever its own
        // lifetime (an evacuation chunk's home is an empty-lifetime name for
        // part of a live accumulator); a staging copy must be live at p.
        bool held = false;
        index.for_each(t.tensor, t.source_tile, [&](const Allocation& a) {
          held = held || ((a.kind.is_home() || live_at(a, p)) && a.size >= t.bytes);
        });
        if (!held) {
          out.push_back(
              {ViolationKind::MissingSource,
               fmt::format("phase {}: source tile {} does not hold tensor {} ({} bytes) "
                           "for its transfer to tile {}",
                           p, t.source_tile, t.tensor.value, t.bytes, t.destination_tile)});
        }
      }
    } else {
      for (const KernelCommand& c : s.phases[p].as_compute()->commands) {
        for (TensorId in : c.inputs) {
          if (!index.compute_input_address(in, c.tile, p)) {
            out.push_back({ViolationKind::MissingAddress,
                           fmt::format("phase {}: command \"{}\" on tile {} reads tensor {}, "
                                       "which has no live staging buffer or home there",
                                       p, c.specialization.operation, c.tile, in.value)});
          }
        }
        bool written = false;
        bool home = false;
        index.for_each(c.output, c.tile, [&](const Allocation& a) {
          written = true;
          home = home || a.kind.is_home();
        });
        if (!written) {
          out.push_back({ViolationKind::MissingAddress,
                         fmt::format("phase {}: command \"{}\" on tile {} writes tensor {}, "
                                     "which has no allocation there",
                                     p, c.specialization.operation, c.tile, c.output.value)});
        } else if (!home) {
          out.push_back({ViolationKind::MissingAddress,
                         fmt::format("phase {}: command \"{}\" on tile {} writes tensor {}, "
                                     "which has only staging allocations there, no home",
                                     p, c.specialization.operation, c.tile, c.output.value)});
        }
      }
    }
  }
}

}  // namespace

std::vector<ScheduleViolation> verify_schedule(const Schedule& schedule,
                                               const VerifyOptions& options) {
  std::vector<ScheduleViolation> out;
  check_tiles_and_addresses(schedule, out);
  check_overlaps(schedule, options, out);
  check_transfers_and_commands(schedule, out);
  return out;
}

}  // namespace vorn
