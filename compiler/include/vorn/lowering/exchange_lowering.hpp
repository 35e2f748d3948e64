// Lowering of a schedule's exchange phases into timed instruction words.
//
// Each exchange phase becomes one epoch: its groups, coloured and ordered into
// slots, are placed one slot after another on one timeline with a spare cycle
// between slots. A single-destination group of the first slot is encoded point
// to point; every other group is a multicast built at offset 0 and shifted to
// its slot. SRAM addresses are patched into the rows, and each tile's rows are
// merged into one program that ends at the phase's horizon, so all tiles leave
// the exchange together. The results own every word and depend only on the
// schedule and the topology.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vorn/common/error.hpp"
#include "vorn/exchange/instruction.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/schedule/allocation_index.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

// How rows address SRAM. The lowering patches absolute addresses into every
// row; Relative exists for rows that a loader would rebase.
enum class ExchangeAddressing : std::uint8_t { Relative = 0, Absolute = 1 };

void render_debug(std::string& out, ExchangeAddressing addressing);

// What one exchange phase costs.
struct ExchangeCost {
  std::uint32_t launches = 0;          // exchange launches: 1 with at least one group
  std::uint64_t estimated_cycles = 0;  // the horizon: the cycle at which the last row ends
  std::uint64_t payload_words = 0;     // words sent, each group counted once

  bool operator==(const ExchangeCost&) const = default;
};

void render_debug(std::string& out, const ExchangeCost& cost);

// One sender's encoded transfer of a tensor to its receivers.
struct LoweredExchangeGroup {
  std::uint16_t source_tile = 0;                 // sender
  std::vector<std::uint16_t> destination_tiles;  // receivers, ascending
  TensorId tensor;                               // tensor moved
  std::uint32_t bytes = 0;                       // bytes per destination
  ExchangeAddressing addressing = ExchangeAddressing::Absolute;
  exchange::ExchangeRow sender{};                // sender's row, offset and patched
  std::vector<exchange::ExchangeRow> receivers;  // one per destination, same order

  bool operator==(const LoweredExchangeGroup&) const = default;
};

void render_debug(std::string& out, const LoweredExchangeGroup& group);

// The program of a tile without a role in an epoch.
using exchange::IDLE_EXCHANGE_ROW;

struct LoweredExchangeEpoch {
  std::vector<LoweredExchangeGroup> groups;  // in slot order, then group order
  // Every tile with a role: its finished program, ending at the horizon.
  std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows;
  ExchangeCost cost;  // the epoch's cost

  // The tile's program, or the idle row for a tile without a role.
  std::vector<std::uint32_t> row_for(std::uint16_t tile) const;

  bool operator==(const LoweredExchangeEpoch&) const = default;
};

void render_debug(std::string& out, const LoweredExchangeEpoch& epoch);

struct LoweredExchangePhase {
  std::size_t phase = 0;                     // index of the exchange phase in the schedule
  std::vector<LoweredExchangeEpoch> epochs;  // one with at least one group, else none
  ExchangeCost cost;                         // the epoch's cost, zero without one

  bool operator==(const LoweredExchangePhase&) const = default;
};

void render_debug(std::string& out, const LoweredExchangePhase& phase);

// One lowered phase per exchange phase of `schedule`, in phase order, or the
// first error met: the schedule's own faults as Graph or Memory errors, the
// encoder's unchanged as Exchange errors.
[[nodiscard]] Result<std::vector<LoweredExchangePhase>> lower_exchanges(
    const Schedule& schedule, const exchange::Topology& topology);
// The same with the caller's index of `schedule.allocations`, for callers that
// need one anyway (building it is a pass over every allocation).
[[nodiscard]] Result<std::vector<LoweredExchangePhase>> lower_exchanges(
    const Schedule& schedule, const exchange::Topology& topology, const AllocationIndex& index);

}  // namespace vorn
