// The schedule: the one format every producer hands over and every consumer
// reads.
//
// Plain data with structural equality, deep copy and a debug rendering in
// record form. Phases are exchange steps (tile-to-tile copies) or compute steps
// (kernel launches); every piece of data has an SRAM range on a tile for a
// half-open range of phases [live_from, live_until). Two allocations of one
// tile whose lifetimes overlap never share bytes, unless one is an alias lying
// wholly inside the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "vorn/common/error.hpp"
#include "vorn/common/ids.hpp"
#include "vorn/common/small_list.hpp"
#include "vorn/schedule/metadata.hpp"

namespace vorn {

// `live_until` of data that stays resident to the end of the schedule.
inline constexpr std::size_t LIVE_TO_END = std::numeric_limits<std::size_t>::max();

// True when [a_start, a_end) and [b_start, b_end) overlap: each starts before
// the other ends. An empty lifetime strictly inside another overlaps it.
constexpr bool lifetimes_overlap(std::size_t a_start, std::size_t a_end, std::size_t b_start,
                                 std::size_t b_end) {
  return a_start < b_end && b_start < a_end;
}

enum class Sharding : std::uint8_t { Replicated, Rows, Columns, Heads };

void render_debug(std::string& out, Sharding sharding);

// Where one tensor lives.
struct Layout {
  TensorId tensor;                   // the tensor laid out
  std::vector<std::uint16_t> tiles;  // share i lives on tiles[i]
  Sharding sharding = Sharding::Replicated;
  std::uint32_t alignment = 16;  // byte alignment of each share's allocation

  bool operator==(const Layout&) const = default;
};

void render_debug(std::string& out, const Layout& layout);

// One tile-to-tile copy inside an exchange phase.
struct Transfer {
  std::uint16_t source_tile = 0;       // sender, holds the tensor
  std::uint16_t destination_tile = 0;  // receiver, differs from the sender
  TensorId tensor;                     // the data moved
  std::uint32_t bytes = 0;             // bytes moved, non-zero

  bool operator==(const Transfer&) const = default;
};

void render_debug(std::string& out, const Transfer& transfer);

// Selects a pre-built kernel variant.
struct SpecializationKey {
  std::string operation;          // kernel family, such as "matmul" or "copy_u64"
  SmallList<std::size_t> shape;   // dimensions the kernel instance works on
  std::uint8_t worker_count = 1;  // worker threads used: 1 or 6
  std::string role;               // variant within the family, such as "body" or "tail"
  std::uint32_t alignment = 16;   // byte alignment the kernel may assume

  bool operator==(const SpecializationKey&) const = default;
};

void render_debug(std::string& out, const SpecializationKey& key);

// One kernel launch on one tile within a compute phase.
struct KernelCommand {
  std::uint16_t tile = 0;              // the tile that runs it
  TensorId output;                     // the data written
  SmallList<TensorId> inputs;          // the data read, in operand order
  SmallList<std::uint32_t> arguments;  // scalar kernel arguments
  SpecializationKey specialization;    // the kernel variant
  Metadata metadata;                   // descriptive annotations, sorted by key

  bool operator==(const KernelCommand&) const = default;
};

void render_debug(std::string& out, const KernelCommand& command);

// One step of the schedule: an exchange or a compute phase.
struct Phase {
  // All transfers happen together in one bulk-synchronous exchange.
  struct Exchange {
    std::vector<Transfer> transfers;
    bool operator==(const Exchange&) const = default;
  };
  // One kernel launch per command, on each command's tile.
  struct Compute {
    OpId op;                              // graph operation, or the planner's step number
    std::vector<KernelCommand> commands;  // in emission order
    bool operator==(const Compute&) const = default;
  };

  std::variant<Exchange, Compute> value;

  // NOLINTBEGIN(google-explicit-constructor): each variant is a phase.
  Phase(Exchange v) : value(std::move(v)) {}
  Phase(Compute v) : value(std::move(v)) {}
  // NOLINTEND(google-explicit-constructor)

  static Phase exchange(std::vector<Transfer> transfers) { return Exchange{std::move(transfers)}; }
  static Phase compute(OpId op, std::vector<KernelCommand> commands) {
    return Compute{op, std::move(commands)};
  }

  const Exchange* as_exchange() const { return std::get_if<Exchange>(&value); }
  Exchange* as_exchange() { return std::get_if<Exchange>(&value); }
  const Compute* as_compute() const { return std::get_if<Compute>(&value); }
  Compute* as_compute() { return std::get_if<Compute>(&value); }

  bool operator==(const Phase&) const = default;
};

void render_debug(std::string& out, const Phase& phase);

// What an allocation holds.
struct AllocationKind {
  // The storage where data lives while it is produced, kept and read.
  struct Home {
    bool operator==(const Home&) const = default;
  };
  // The receive buffer on a destination tile for the exchange phase `phase`.
  struct ExchangeStaging {
    std::size_t phase = 0;
    bool operator==(const ExchangeStaging&) const = default;
  };

  std::variant<Home, ExchangeStaging> value;

  // NOLINTBEGIN(google-explicit-constructor): each variant is a kind.
  AllocationKind(Home v = {}) : value(v) {}
  AllocationKind(ExchangeStaging v) : value(v) {}
  // NOLINTEND(google-explicit-constructor)

  static AllocationKind home() { return Home{}; }
  static AllocationKind exchange_staging(std::size_t phase) { return ExchangeStaging{phase}; }

  bool is_home() const { return std::holds_alternative<Home>(value); }
  const ExchangeStaging* as_staging() const { return std::get_if<ExchangeStaging>(&value); }

  bool operator==(const AllocationKind&) const = default;
};

void render_debug(std::string& out, const AllocationKind& kind);

// One reserved SRAM range on one tile.
struct Allocation {
  TensorId tensor;             // the data held
  std::uint16_t tile = 0;      // the tile whose SRAM holds it
  std::uint32_t address = 0;   // first byte
  std::uint32_t size = 0;      // bytes reserved
  std::size_t live_from = 0;   // first phase of the lifetime
  std::size_t live_until = 0;  // one past the last phase; LIVE_TO_END for resident data
  AllocationKind kind;         // home or exchange staging

  bool operator==(const Allocation&) const = default;
};

void render_debug(std::string& out, const Allocation& allocation);

struct Schedule {
  std::vector<Layout> layouts;          // one per graph tensor for compile; empty for planners
  std::vector<Phase> phases;            // in execution order
  std::vector<Allocation> allocations;  // in creation order
  std::uint16_t tile_count = 0;         // programs are built for tiles 0 .. tile_count - 1
  // Per tile, the highest end of the counted allocations above the producer's
  // memory base; tiles without counted allocations are absent.
  std::map<std::uint16_t, std::uint32_t> peak_sram;

  bool operator==(const Schedule&) const = default;
};

void render_debug(std::string& out, const Schedule& schedule);

}  // namespace vorn
