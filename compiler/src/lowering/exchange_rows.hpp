// Internal: the exchange lowering as a stream of phases, and for callers that
// keep only each tile's program words.
//
// `stream_exchange_phases` is the one exchange lowering: it lowers the phases
// in schedule order and hands each to its sink as soon as it is encoded, and
// every other phase in its place between them, so a caller can build on a
// phase (append its words to the tile programs, summarize it, keep it) before
// the next is lowered and never holds every phase's rows at once.
// `lower_exchanges` and `lower_exchange_rows` collect what it hands over.
//
// `lower_exchange_rows` lowers exactly as `lower_exchanges`, with the same
// errors, rows, costs and epochs, but keeps no group list and gives each
// epoch's rows as a flat list in ascending tile order rather than a map: a
// board-sized product has tens of thousands of groups and hundreds of
// thousands of rows per run, and a caller that consumes the phases into
// programs would only free the groups and the map's nodes. The number of
// groups each phase had is reported instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vorn/common/error.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/lowering/exchange_lowering.hpp"
#include "vorn/schedule/allocation_index.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

// One tile's finished program in one epoch: an entry of an epoch's
// `tile_rows`.
struct TileExchangeRow {
  std::uint16_t tile = 0;
  std::vector<std::uint32_t> words;

  bool operator==(const TileExchangeRow&) const = default;
};

void render_debug(std::string& out, const TileExchangeRow& row);

// A phase of `lower_exchanges` without its groups.
struct ExchangeRowsPhase {
  std::size_t phase = 0;  // index of the exchange phase in the schedule
  // Per epoch, its `tile_rows` in ascending tile order.
  std::vector<std::vector<TileExchangeRow>> epochs;
  ExchangeCost cost;       // the phase's cost
  std::size_t groups = 0;  // the number of groups of its epochs

  bool operator==(const ExchangeRowsPhase&) const = default;
};

void render_debug(std::string& out, const ExchangeRowsPhase& phase);

// One encoded exchange phase as the stream hands it over.
struct StreamedExchangePhase {
  ExchangeRowsPhase rows;                    // its rows, cost and group count
  std::vector<LoweredExchangeGroup> groups;  // its epoch's groups when kept, else empty
};

// Where the stream hands each phase of the schedule, in phase order.
struct ExchangeStreamSink {
  std::function<void(StreamedExchangePhase&&)> exchange;  // an encoded exchange phase
  std::function<void(std::size_t)> other;                 // the index of any other phase
};

// Lowers the exchange phases of `schedule` exactly as `lower_exchanges` does,
// with its errors and events, keeping each epoch's groups when `keep_groups`.
// Stops at the first error and returns it; the sink has then seen every phase
// before the failing one.
[[nodiscard]] Result<void> stream_exchange_phases(const Schedule& schedule,
                                                  const exchange::Topology& topology,
                                                  const AllocationIndex& index, bool keep_groups,
                                                  const ExchangeStreamSink& sink);

// The phase as `lower_exchanges` gives it (with the groups the stream kept).
[[nodiscard]] LoweredExchangePhase kept_phase(StreamedExchangePhase&& phase);

// The phases of `lower_exchanges(schedule, topology, index)` without their
// groups, or its error.
[[nodiscard]] Result<std::vector<ExchangeRowsPhase>> lower_exchange_rows(
    const Schedule& schedule, const exchange::Topology& topology, const AllocationIndex& index);

}  // namespace vorn
