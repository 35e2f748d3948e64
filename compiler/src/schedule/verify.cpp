#include "vorn/schedule/verify.hpp"

#include <algorithm>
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
  auto tile_violation = [&](std::uint16_t tile, std::string where) {
    if (tile >= s.tile_count) {
      out.push_back(
          {ViolationKind::TileOutOfRange,
           fmt::format("tile {} of {} is not below tile_count {}", tile, where, s.tile_count)});
    }
  };
  for (const Layout& l : s.layouts) {
    for (std::uint16_t t : l.tiles)
      tile_violation(t, fmt::format("layout of tensor {}", l.tensor.value));
  }
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    if (const auto* e = s.phases[p].as_exchange()) {
      for (const Transfer& t : e->transfers) {
        tile_violation(t.source_tile,
                       fmt::format("transfer source of tensor {} in phase {}", t.tensor.value, p));
        tile_violation(
            t.destination_tile,
            fmt::format("transfer destination of tensor {} in phase {}", t.tensor.value, p));
      }
    } else {
      for (const KernelCommand& c : s.phases[p].as_compute()->commands) {
        tile_violation(c.tile, fmt::format("command \"{}\" writing tensor {} in phase {}",
                                           c.specialization.operation, c.output.value, p));
      }
    }
  }
  for (const Allocation& a : s.allocations) {
    tile_violation(a.tile, fmt::format("allocation of {}", describe(a)));
    if (end_of(a) > UINT32_MAX + std::uint64_t{1}) {
      out.push_back(
          {ViolationKind::AddressOverflow,
           fmt::format("allocation on tile {} of {} ends beyond 32 bits", a.tile, describe(a))});
    }
  }
}

// Sweeps each tile's allocations in order of live_from, keeping only those
// still live; a pair is reported when lifetimes and bytes meet and neither is
// an alias of the other.
void check_overlaps(const Schedule& s, const VerifyOptions& options,
                    std::vector<ScheduleViolation>& out) {
  std::vector<std::uint32_t> order(s.allocations.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    const Allocation& a = s.allocations[x];
    const Allocation& b = s.allocations[y];
    if (a.tile != b.tile)
      return a.tile < b.tile;
    if (a.live_from != b.live_from)
      return a.live_from < b.live_from;
    return x < y;
  });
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
            bytes_meet(a, b) && !aliased(a, b, options)) {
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
