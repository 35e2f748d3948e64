#include "vorn/schedule/verify.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "lowering/exchange_check.hpp"
#include "lowering/exchange_groups.hpp"
#include "lowering/staging.hpp"
#include "vorn/exchange/error.hpp"
#include "vorn/exchange/instruction_set.hpp"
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
    case ViolationKind::BeyondTileMemory:
      out += "BeyondTileMemory";
      return;
    case ViolationKind::TooManyTiles:
      out += "TooManyTiles";
      return;
    case ViolationKind::UnencodableAddress:
      out += "UnencodableAddress";
      return;
    case ViolationKind::UnencodableExchange:
      out += "UnencodableExchange";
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
      .field("first_alias", o.first_alias)
      .field("machine_tiles", o.machine_tiles)
      .field("tile_memory", o.tile_memory);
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

// On an allocation or the sweep's copy of one: both have `address` and
// `size`.
template <class Bytes>
std::uint64_t end_of(const Bytes& a) {
  return static_cast<std::uint64_t>(a.address) + a.size;
}

template <class Bytes>
bool inside(const Bytes& inner, const Bytes& outer) {
  return outer.address <= inner.address && end_of(inner) <= end_of(outer);
}

// Whether `inner` may share the bytes of `outer`, which it lies wholly inside.
bool may_alias(const Allocation& inner, const Allocation& outer, const VerifyOptions& options) {
  switch (options.aliasing) {
    case Aliasing::Nested:
      return inner.kind.is_home() && outer.kind.is_home();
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

void check_tiles_and_addresses(const Schedule& s, const VerifyOptions& options,
                               std::vector<ScheduleViolation>& out) {
  if (s.tile_count > options.machine_tiles) {
    out.push_back({ViolationKind::TooManyTiles,
                   fmt::format("the schedule has {} tiles, more than the machine's {}",
                               s.tile_count, options.machine_tiles)});
  }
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
    } else if (end_of(a) > options.tile_memory) {
      out.push_back(
          {ViolationKind::BeyondTileMemory,
           fmt::format("allocation on tile {} of {} ends past the tile's memory at 0x{:x}", a.tile,
                       describe(a), options.tile_memory)});
    }
  }
}

// One allocation as the overlap sweep compares it. The sweep works on these
// copies, each tile's next to each other, rather than on the records: a
// board-sized product's allocation list outgrows the caches, and the sweep
// compares every allocation with everything live beside it.
struct SweepEntry {
  std::size_t live_from;   // the allocation's live_from
  std::size_t live_until;  // the allocation's live_until
  std::uint32_t address;   // first byte
  std::uint32_t size;      // bytes reserved
  std::uint32_t position;  // in the allocation list
  bool home;               // a home, not a staging buffer
};

// An empty allocation holds no byte to share.
bool bytes_meet(const SweepEntry& a, const SweepEntry& b) {
  return a.size > 0 && b.size > 0 && a.address < end_of(b) && b.address < end_of(a);
}

// Every allocation's sweep entry, ordered by (tile, live_from, position);
// tile t's entries are [starts[t], starts[t + 1]).
struct SweepRuns {
  std::unique_ptr<SweepEntry[]> entries;
  std::vector<std::uint32_t> starts;
};

// Planners emit each tile's allocations mostly in live_from order, so the
// entries are dealt to their tiles in one pass over the list, in order, and
// only a tile whose run is out of order is sorted, within its run.
SweepRuns sweep_runs(const std::vector<Allocation>& allocations) {
  // Only tiles up to the highest one in use: sizing the buckets for every
  // possible tile made each call cost a pass over 65,536 of them, which
  // dominated the verification of small schedules.
  // The counts grow with the highest tile seen, so the list is read once to
  // count and once to deal.
  SweepRuns runs{std::make_unique_for_overwrite<SweepEntry[]>(allocations.size()),
                 std::vector<std::uint32_t>(1, 0)};
  for (const Allocation& a : allocations) {
    const std::size_t slot = std::size_t{a.tile} + 1;
    if (slot >= runs.starts.size())
      runs.starts.resize(slot + 1, 0);
    ++runs.starts[slot];
  }
  const std::size_t tiles = runs.starts.size() - 1;
  for (std::size_t t = 0; t < tiles; ++t)
    runs.starts[t + 1] += runs.starts[t];
  {
    std::vector<std::uint32_t> next(runs.starts.begin(), runs.starts.end() - 1);
    for (std::size_t x = 0; x < allocations.size(); ++x) {
      const Allocation& a = allocations[x];
      runs.entries[next[a.tile]++] = SweepEntry{
          a.live_from,     a.live_until, a.address, a.size, static_cast<std::uint32_t>(x),
          a.kind.is_home()};
    }
  }
  for (std::size_t t = 0; t < tiles; ++t) {
    SweepEntry* const first = runs.entries.get() + runs.starts[t];
    SweepEntry* const last = runs.entries.get() + runs.starts[t + 1];
    // Positions ascend within the run, so a run already in live_from order
    // is in (live_from, position) order.
    const auto by_start = [](const SweepEntry& x, const SweepEntry& y) {
      return x.live_from < y.live_from;
    };
    if (std::is_sorted(first, last, by_start))
      continue;
    std::sort(first, last, [](const SweepEntry& x, const SweepEntry& y) {
      return std::pair(x.live_from, x.position) < std::pair(y.live_from, y.position);
    });
  }
  return runs;
}

// Whether entry `j` and entry `i` of one tile's run, which meet without
// nesting, are homes that both lie wholly inside a third home of their tile
// that is live wherever they both are: two views of one buffer (the head
// panels of one row shard, say) may share its bytes. The parent started no
// later than entry `i`, so it is in `live` or among the entries after `i`
// that start in the same phase.
bool views_of_one_parent(std::span<const SweepEntry> run, std::size_t i,
                         const std::vector<std::uint32_t>& live, std::uint32_t j) {
  const SweepEntry& a = run[i];
  const SweepEntry& b = run[j];
  if (!a.home || !b.home)
    return false;
  const std::size_t from = std::max(a.live_from, b.live_from);
  const std::size_t until = std::min(a.live_until, b.live_until);
  const auto parent = [&](std::size_t k) {
    const SweepEntry& p = run[k];
    return k != i && k != j && p.home && p.live_from <= from && until <= p.live_until &&
           inside(a, p) && inside(b, p);
  };
  if (std::ranges::any_of(live, parent))
    return true;
  for (std::size_t k = i + 1; k < run.size() && run[k].live_from <= from; ++k) {
    if (parent(k))
      return true;
  }
  return false;
}

// Sweeps each tile's allocations in order of live_from, keeping only those
// still live; a pair is reported when lifetimes and bytes meet and neither is
// an alias of the other. The live allocations are kept in address order, so
// each allocation is compared only with those whose bytes could reach it:
// a tile keeps more data resident as the product grows, and comparing with
// all of it made the sweep grow faster than the allocations.
void check_overlaps(const Schedule& s, const VerifyOptions& options,
                    std::vector<ScheduleViolation>& out) {
  const SweepRuns runs = sweep_runs(s.allocations);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  std::vector<std::uint32_t> live;  // indices into the tile's run, by address
  for (std::size_t t = 0; t + 1 < runs.starts.size(); ++t) {
    const std::span<const SweepEntry> run(runs.entries.get() + runs.starts[t],
                                          runs.starts[t + 1] - runs.starts[t]);
    const auto address_below = [&](std::uint32_t j, std::uint64_t address) {
      return run[j].address < address;
    };
    live.clear();
    // The largest allocation the sweep has kept on this tile: anything
    // starting that far or further below an allocation ends before it.
    std::uint32_t widest = 0;
    for (std::size_t i = 0; i < run.size(); ++i) {
      const SweepEntry& a = run[i];
      // Anything that ended at or before a's start can meet neither a nor any
      // later allocation of the sweep.
      std::erase_if(live, [&](std::uint32_t j) { return run[j].live_until <= a.live_from; });
      const std::uint64_t lowest = a.address > widest ? a.address - widest : 0;
      const auto first = std::lower_bound(live.begin(), live.end(), lowest, address_below);
      const auto last = std::lower_bound(first, live.end(), end_of(a), address_below);
      for (auto it = first; it != last; ++it) {
        const std::uint32_t j = *it;
        const SweepEntry& b = run[j];
        if (lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until) &&
            bytes_meet(a, b) &&
            !aliased(s.allocations[a.position], s.allocations[b.position], options) &&
            !(options.aliasing == Aliasing::Nested && views_of_one_parent(run, i, live, j))) {
          pairs.emplace_back(std::min(a.position, b.position), std::max(a.position, b.position));
        }
      }
      live.insert(std::lower_bound(live.begin(), live.end(), a.address, address_below),
                  static_cast<std::uint32_t>(i));
      widest = std::max(widest, a.size);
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

bool live_at(const Allocation& a, std::size_t phase) {
  return a.live_from <= phase && phase < a.live_until;
}

// The copies of a tensor on a sender as the lowering ranks them in exchange
// phase p: a staging buffer an earlier phase wrote that is still live, the
// home, and the buffer phase p itself fills (read only by a relay); the first
// of each in schedule order.
struct SenderCopies {
  const Allocation* earlier = nullptr;
  const Allocation* home = nullptr;
  const Allocation* same_phase = nullptr;

  bool held_before() const { return earlier != nullptr || home != nullptr; }
  // The copy a sender that held the tensor before the phase sends from.
  const Allocation* sent() const { return earlier != nullptr ? earlier : home; }
};

SenderCopies sender_copies(const AllocationIndex& index, TensorId tensor, std::uint16_t tile,
                           std::size_t phase) {
  SenderCopies copies;
  index.for_each(tensor, tile, [&](const Allocation& a) {
    if (a.kind.is_home()) {
      if (copies.home == nullptr)
        copies.home = &a;
      return;
    }
    const std::size_t written = a.kind.as_staging()->phase;
    if (written == phase) {
      if (copies.same_phase == nullptr)
        copies.same_phase = &a;
    } else if (written < phase && live_at(a, phase)) {
      if (copies.earlier == nullptr)
        copies.earlier = &a;
    }
  });
  return copies;
}

// The staging buffer the lowering writes a copy to: the first of the phase.
const Allocation* receive_buffer(const AllocationIndex& index, TensorId tensor, std::uint16_t tile,
                                 std::size_t phase) {
  const Allocation* found = nullptr;
  index.for_each(tensor, tile, [&](const Allocation& a) {
    const auto* st = a.kind.as_staging();
    if (found == nullptr && st != nullptr && st->phase == phase)
      found = &a;
  });
  return found;
}

// Whether a send word can name `address`: a word boundary within its operand.
bool sendable(std::uint32_t address) {
  return address % exchange::EXCHANGE_WORD_BYTES == 0 &&
         address / exchange::EXCHANGE_WORD_BYTES <= exchange::SEND_ADDRESS.max();
}

// What one exchange phase's transfer checks leave for the phase as a whole.
// Kept across phases so that a board-sized schedule allocates them once.
struct ExchangeScratch {
  absl::flat_hash_map<TensorTile, std::size_t, TensorTileHash> delivered;  // -> first transfer
  absl::flat_hash_map<GroupKey, std::uint32_t, GroupKeyHash> groups;       // -> group number
  std::vector<std::uint32_t> group_of;                                     // per transfer
  std::vector<std::uint64_t> neighbours;   // per group, a bound on its conflicting groups
  std::vector<std::uint32_t> roles;        // per tile, the groups with a role there
  std::vector<std::uint16_t> touched;      // tiles whose `roles` is not zero
  LiveStaging live;                        // earlier staging copies of the senders
  std::optional<exchange::Topology> k720;  // built for the first phase lowered
};

// An upper bound on the slots the lowering's colouring gives the phase. A
// greedy colouring never gives a group a colour above its number of
// conflicting groups, so the slots are at most one more than the largest
// such number, which is at most the groups sharing each of its tiles summed
// over its tiles, and below the number of groups.
std::uint64_t slot_bound(std::span<const Transfer> transfers, ExchangeScratch& x) {
  const std::size_t groups = x.groups.size();
  x.neighbours.assign(groups, 0);
  const auto role = [&](std::uint16_t tile) {
    if (tile >= x.roles.size())
      x.roles.resize(std::size_t{tile} + 1, 0);
    if (x.roles[tile]++ == 0)
      x.touched.push_back(tile);
  };
  // A sender's role counts once per group, a receiver's once per transfer.
  std::vector<bool> counted(groups, false);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (!counted[x.group_of[i]]) {
      counted[x.group_of[i]] = true;
      role(transfers[i].source_tile);
    }
    role(transfers[i].destination_tile);
  }
  counted.assign(groups, false);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    std::uint64_t& n = x.neighbours[x.group_of[i]];
    if (!counted[x.group_of[i]]) {
      counted[x.group_of[i]] = true;
      n += x.roles[transfers[i].source_tile] - 1;
    }
    n += x.roles[transfers[i].destination_tile] - 1;
  }
  for (std::uint16_t tile : x.touched)
    x.roles[tile] = 0;
  x.touched.clear();
  const std::uint64_t widest = std::ranges::max(x.neighbours);
  return std::min<std::uint64_t>(widest, groups - 1) + 1;
}

// The checks of exchange phase p: each transfer as the lowering encodes it,
// then, when the phase relays or might run too long, the lowering's own
// answer for the whole phase.
void check_exchange(const Schedule& s, std::size_t p, const Phase::Exchange& e,
                    const AllocationIndex& index, ExchangeScratch& x,
                    std::vector<ScheduleViolation>& out) {
  const std::size_t reported = out.size();
  x.delivered.clear();
  x.groups.clear();
  x.group_of.clear();
  x.live.clear();
  bool tiles_in_range = true;
  std::uint32_t largest = 0;
  for (std::size_t i = 0; i < e.transfers.size(); ++i) {
    const Transfer& t = e.transfers[i];
    if (!x.delivered.try_emplace(TensorTile{t.tensor, t.destination_tile}, i).second) {
      out.push_back({ViolationKind::DuplicateTransfer,
                     fmt::format("phase {}: tensor {} is sent to tile {} more than once", p,
                                 t.tensor.value, t.destination_tile)});
    }
    const auto group = static_cast<std::uint32_t>(x.groups.size());
    x.group_of.push_back(
        x.groups.try_emplace(GroupKey{t.source_tile, t.tensor, t.bytes}, group).first->second);
    tiles_in_range =
        tiles_in_range && t.source_tile < s.tile_count && t.destination_tile < s.tile_count;
    largest = std::max(largest, t.bytes);
  }
  bool relays = false;
  for (const Transfer& t : e.transfers) {
    const auto where = [&] {
      return fmt::format("phase {}: transfer of tensor {} ({} bytes) from tile {} to tile {}", p,
                         t.tensor.value, t.bytes, t.source_tile, t.destination_tile);
    };
    if (t.source_tile == t.destination_tile || t.bytes == 0) {
      out.push_back({ViolationKind::InvalidTransfer,
                     where() + " must join two tiles and move at least one byte"});
    } else if (t.bytes % exchange::EXCHANGE_WORD_BYTES != 0) {
      out.push_back({ViolationKind::InvalidTransfer, where() + " does not move whole words"});
    }
    if (t.bytes > MAX_TRANSFER_BYTES) {
      out.push_back(
          {ViolationKind::InvalidTransfer,
           where() + fmt::format(" exceeds the {} bytes one exchange moves", MAX_TRANSFER_BYTES)});
    }

    const Allocation* staging = receive_buffer(index, t.tensor, t.destination_tile, p);
    if (staging == nullptr || !live_at(*staging, p) || staging->size < t.bytes) {
      out.push_back({ViolationKind::MissingStaging,
                     where() + fmt::format(" has no staging allocation of that phase live over "
                                           "[{}, {}) and large enough",
                                           p, p + 1)});
    } else if (staging->address < VORN21_EXCHANGE_WINDOW_BASE ||
               end_of(*staging) > VORN21_EXCHANGE_WINDOW_LIMIT ||
               staging->address % exchange::EXCHANGE_WORD_BYTES != 0) {
      out.push_back({ViolationKind::UnencodableAddress,
                     where() + fmt::format(" writes staging buffer {}, which is not a word-aligned "
                                           "range of the exchange window 0x{:x}..0x{:x}",
                                           describe(*staging), VORN21_EXCHANGE_WINDOW_BASE,
                                           VORN21_EXCHANGE_WINDOW_LIMIT)});
    }

    // A home names the tensor's bytes on the source whatever its own
    // lifetime (an evacuation chunk's home is an empty-lifetime name for
    // part of a live accumulator); a staging copy must be live at p.
    const SenderCopies copies = sender_copies(index, t.tensor, t.source_tile, p);
    const auto missing = [&] {
      out.push_back({ViolationKind::MissingSource,
                     fmt::format("phase {}: source tile {} does not hold tensor {} ({} bytes) "
                                 "for its transfer to tile {}",
                                 p, t.source_tile, t.tensor.value, t.bytes, t.destination_tile)});
    };
    if (copies.held_before()) {
      const Allocation& sent = *copies.sent();
      if (sent.size < t.bytes) {
        missing();
      } else if (!sendable(sent.address)) {
        out.push_back({ViolationKind::UnencodableAddress,
                       where() + fmt::format(" sends {}, which no send word addresses: it must "
                                             "start on a word boundary below 0x{:x}",
                                             describe(sent),
                                             (std::uint64_t{exchange::SEND_ADDRESS.max()} + 1) *
                                                 exchange::EXCHANGE_WORD_BYTES)});
      }
      if (copies.earlier != nullptr)
        x.live.try_emplace(TensorTile{t.tensor, t.source_tile}, 1);
    } else {
      // A relay sends what another transfer of the phase delivers to it.
      const auto delivery = x.delivered.find(TensorTile{t.tensor, t.source_tile});
      if (delivery == x.delivered.end() || copies.same_phase == nullptr ||
          copies.same_phase->size < t.bytes) {
        missing();
      } else {
        relays = true;
      }
    }
  }
  if (out.size() != reported || !tiles_in_range || e.transfers.empty() ||
      s.tile_count > exchange::K720_TILE_COUNT)
    return;
  if (!relays && exchange_phase_cycles_bound(slot_bound(e.transfers, x), largest / 4) <=
                     MAX_EXCHANGE_PHASE_CYCLES)
    return;
  if (!x.k720)
    x.k720 = exchange::Topology::k720();
  if (auto lowered = try_lower_exchange_phase(p, e, x.live, index, *x.k720); !lowered) {
    out.push_back({ViolationKind::UnencodableExchange,
                   fmt::format("phase {}: the exchange cannot be lowered: {}", p,
                               lowered.error().display())});
  }
}

void check_transfers_and_commands(const Schedule& s, std::vector<ScheduleViolation>& out) {
  const AllocationIndex index(s.allocations);
  ExchangeScratch scratch;
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    if (const auto* e = s.phases[p].as_exchange()) {
      check_exchange(s, p, *e, index, scratch, out);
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
  check_tiles_and_addresses(schedule, options, out);
  check_overlaps(schedule, options, out);
  check_transfers_and_commands(schedule, out);
  return out;
}

}  // namespace vorn
