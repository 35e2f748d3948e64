// Per-tile programs: the complete, self-contained step list of every tile.
//
// Every tile gets, in phase order, its exchange program for each exchange
// epoch (the idle row when it has no role), a kernel launch with every SRAM
// address resolved for each command it runs, and an idle step for each compute
// phase in which it runs nothing. All tiles therefore have the same number of
// exchange steps and take part in every compute phase. The programs own their
// words, tensors and addresses; nothing refers back to the schedule. A step is
// small: a launch is packed into flat arrays in a block shared by the steps
// of its compute phase, naming its kernel variant (interned once per
// distinct key for the whole lowering) by index; an exchange row lives in a
// block shared by the rows of its epoch (a few allocations per phase or
// epoch, not one per step); every idle step of a lowering shares one idle
// row; and copying a program shares its launches and rows rather than
// copying them. A launch reads as a `LoweredComputeCommand` record, built on
// request.
//
// All the entries below run one lowering pass. It lowers the exchange phases
// one at a time, in phase order, and puts each into the programs before the
// next is lowered, with the compute phases in their places between them; what
// is kept of each exchange phase beside the programs (the phase whole, its
// summary, or nothing) is the only difference between the entries. So no
// entry ever holds every phase's rows at once, and they cannot disagree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vorn/common/error.hpp"
#include "vorn/common/shared.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/lowering/exchange_lowering.hpp"
#include "vorn/lowering/word_row.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

// One kernel launch of one tile with its addresses resolved.
struct LoweredComputeCommand {
  OpId op;                                   // the phase's operation
  std::size_t phase = 0;                     // index of the compute phase
  TensorId output;                           // the command's output tensor
  SmallList<TensorId> inputs;                // the command's inputs, in operand order
  std::uint32_t output_address = 0;          // the output's home on this tile
  SmallList<std::uint32_t> input_addresses;  // where this phase reads each input on this tile
  SmallList<std::uint32_t> arguments;        // scalar kernel arguments, copied
  Shared<SpecializationKey> specialization;  // kernel variant, shared by equal launches
  Metadata metadata;                         // annotations, shared with the command

  bool operator==(const LoweredComputeCommand&) const = default;
};

void render_debug(std::string& out, const LoweredComputeCommand& command);

// The launches of one compute phase as the lowering packs them; only the
// lowering sees inside.
struct LoweredLaunchBlock;

struct LoweredTileStep {
  // The tile's exchange program for one epoch, or the idle row. The lowering
  // keeps an epoch's rows in one block that their steps share, and gives
  // every idle step the same row.
  struct Exchange {
    std::size_t phase = 0;  // index of the exchange phase
    std::size_t epoch = 0;  // index of the epoch within the lowered phase
    WordRow row;            // the program words
    bool operator==(const Exchange&) const = default;
  };
  // A kernel launch of this tile. The lowering packs the launches of a
  // compute phase into one immutable block that their steps share: each
  // launch's inputs, addresses and arguments sit in flat arrays, its kernel
  // variant is interned once per distinct key for the whole lowering, and
  // its metadata is shared with the command. A step names its launch by
  // index, so it stays small and a copy costs a reference count. The block
  // is never null; equality compares the launches.
  struct Compute {
    std::shared_ptr<const LoweredLaunchBlock> block;
    std::uint32_t index = 0;  // the launch's place in its block

    // The launch as a record: its lists copied out of the block, its
    // specialization and metadata shared.
    [[nodiscard]] LoweredComputeCommand command() const;
    // The launch's operation and compute phase, without building the record.
    [[nodiscard]] OpId op() const;
    [[nodiscard]] std::size_t phase() const;

    bool operator==(const Compute& other) const;
  };
  // The tile runs nothing in this compute phase.
  struct IdleCompute {
    OpId op;                // the phase's operation
    std::size_t phase = 0;  // index of the compute phase
    bool operator==(const IdleCompute&) const = default;
  };

  std::variant<Exchange, Compute, IdleCompute> value;

  // NOLINTBEGIN(google-explicit-constructor): each variant is a step.
  LoweredTileStep(Exchange v) : value(std::move(v)) {}
  LoweredTileStep(Compute v) : value(std::move(v)) {}
  LoweredTileStep(IdleCompute v) : value(v) {}
  // NOLINTEND(google-explicit-constructor)

  static LoweredTileStep exchange(std::size_t phase, std::size_t epoch, WordRow row) {
    return Exchange{phase, epoch, std::move(row)};
  }
  // A step whose block holds `command` alone.
  static LoweredTileStep compute(const LoweredComputeCommand& command);
  static LoweredTileStep idle_compute(OpId op, std::size_t phase) { return IdleCompute{op, phase}; }

  template <class V>
  const V* as() const {
    return std::get_if<V>(&value);
  }
  const Exchange* as_exchange() const { return as<Exchange>(); }
  const Compute* as_compute() const { return as<Compute>(); }
  const IdleCompute* as_idle_compute() const { return as<IdleCompute>(); }

  bool operator==(const LoweredTileStep&) const = default;
};

void render_debug(std::string& out, const LoweredTileStep& step);

// Steps launching `commands`, in order, packed as the lowering packs them:
// launches of one operation and compute phase share a block. For readers
// that build programs from launch records, such as an image loader.
[[nodiscard]] std::vector<LoweredTileStep::Compute> pack_launches(
    std::span<const LoweredComputeCommand> commands);

struct LoweredTileProgram {
  std::uint16_t tile = 0;              // logical tile
  std::vector<LoweredTileStep> steps;  // in phase order, exchange epochs in epoch order

  bool operator==(const LoweredTileProgram&) const = default;
};

void render_debug(std::string& out, const LoweredTileProgram& program);

// A schedule lowered for the device: its encoded exchange phases and the
// programs built from them.
struct LoweredSchedule {
  std::vector<LoweredExchangePhase> exchanges;  // as `lower_exchanges` gives them
  std::vector<LoweredTileProgram> programs;     // one per tile, in tile order

  bool operator==(const LoweredSchedule&) const = default;
};

void render_debug(std::string& out, const LoweredSchedule& lowered);

// The exchange phases exactly as `lower_exchanges` gives them and one program
// per tile 0 .. tile_count - 1, in tile order, or an error. The errors of
// `lower_exchanges` come first, unchanged; then the first fault of the
// programs in phase order: "exchange tile {tile} exceeds tile count
// {tile_count}" and "compute command tile {tile} exceeds tile count
// {tile_count}" (Graph), or a missing home or input copy as the allocation
// index reports it (Memory). Each exchange phase is encoded once; the
// programs copy its words.
[[nodiscard]] Result<LoweredSchedule> lower_schedule(const Schedule& schedule,
                                                     const exchange::Topology& topology);

// What a caller that keeps only the programs still knows of one lowered
// exchange phase: enough to report its cost without its groups and rows.
struct LoweredExchangeSummary {
  std::size_t phase = 0;   // index of the exchange phase in the schedule
  std::size_t groups = 0;  // groups over all its epochs
  ExchangeCost cost;       // the phase's cost, as lowered

  bool operator==(const LoweredExchangeSummary&) const = default;
};

void render_debug(std::string& out, const LoweredExchangeSummary& summary);

// The summary of `phase`.
[[nodiscard]] LoweredExchangeSummary summarize_exchange(const LoweredExchangePhase& phase);

// The programs of a schedule with a summary of each exchange phase in place
// of the phase itself.
struct LoweredPrograms {
  std::vector<LoweredExchangeSummary> exchanges;  // one per lowered exchange phase, in order
  std::vector<LoweredTileProgram> programs;       // one per tile, in tile order

  bool operator==(const LoweredPrograms&) const = default;
};

void render_debug(std::string& out, const LoweredPrograms& lowered);

// The programs of `lower_schedule`, with its errors, without keeping the
// exchange phases.
[[nodiscard]] Result<std::vector<LoweredTileProgram>> lower_tile_programs(
    const Schedule& schedule, const exchange::Topology& topology);

// The same programs from a schedule the caller no longer needs: each launch
// takes its command's inputs, arguments, specialization and metadata instead
// of copying them, which saves several allocations per launch on board-sized
// schedules. Afterwards the schedule's allocations, layouts and transfers are
// unchanged and its kernel commands keep their tiles and outputs; their other
// fields are left valid but unspecified, also when lowering fails.
[[nodiscard]] Result<std::vector<LoweredTileProgram>> lower_tile_programs(
    Schedule&& schedule, const exchange::Topology& topology);

// The programs of `lower_schedule` and, for each exchange phase, its summary,
// with its errors. Each exchange phase goes as soon as its words are in the
// programs, and its groups are never kept, so the peak is well below
// `lower_schedule`'s.
[[nodiscard]] Result<LoweredPrograms> lower_tile_programs_summarized(
    const Schedule& schedule, const exchange::Topology& topology);

// The same from a schedule the caller no longer needs, releasing it as the
// lowering goes: each exchange phase's transfers once its words are in the
// programs, each compute phase's kernel commands once its launches are. So
// the schedule's commands and the programs' launches are never all held at
// once. Afterwards the schedule's allocations, layouts and phase list are
// unchanged and every phase's transfers and commands are left valid but
// unspecified, also when lowering fails.
[[nodiscard]] Result<LoweredPrograms> lower_tile_programs_summarized(
    Schedule&& schedule, const exchange::Topology& topology);

}  // namespace vorn
