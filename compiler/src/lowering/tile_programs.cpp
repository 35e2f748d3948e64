#include "vorn/lowering/tile_programs.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "lowering/exchange_rows.hpp"
#include "vorn/lowering/exchange_lowering.hpp"
#include "vorn/lowering/launch_block_bytes.hpp"
#include "vorn/schedule/allocation_index.hpp"
#include "vorn/support/events.hpp"
#include "vorn/support/overloaded.hpp"

namespace vorn {
namespace {

// Appends one exchange step per epoch to every program. A role on a tile
// without a program would leave its data unsent or unreceived, so it fails.
// An epoch's role rows are copied into one block that their steps share, and
// every other tile gets `idle`.
[[nodiscard]] Result<void> append_exchange(std::vector<LoweredTileProgram>& programs,
                                           const ExchangeRowsPhase& phase, std::uint16_t tile_count,
                                           const WordRow& idle) {
  for (const std::vector<TileExchangeRow>& rows : phase.epochs) {
    if (!rows.empty() && rows.back().tile >= tile_count) {
      return graph_error(
          fmt::format("exchange tile {} exceeds tile count {}", rows.back().tile, tile_count));
    }
  }
  for (std::size_t e = 0; e < phase.epochs.size(); ++e) {
    const std::vector<TileExchangeRow>& rows = phase.epochs[e];
    std::size_t total = 0;
    for (const TileExchangeRow& row : rows)
      total += row.words.size();
    std::shared_ptr<std::uint32_t[]> words = std::make_shared_for_overwrite<std::uint32_t[]>(total);
    std::uint32_t* end = words.get();
    for (const TileExchangeRow& row : rows)
      end = std::ranges::copy(row.words, end).out;
    const std::shared_ptr<const std::uint32_t[]> block = std::move(words);
    auto next = rows.begin();
    std::size_t offset = 0;
    for (LoweredTileProgram& program : programs) {
      // Both walks go up in tile order, so the role rows are met in turn.
      if (next != rows.end() && next->tile == program.tile) {
        const std::size_t size = next->words.size();
        program.steps.push_back(
            LoweredTileStep::exchange(phase.phase, e, WordRow::within(block, offset, size)));
        offset += size;
        ++next;
      } else {
        // The walk passed this tile, so it has no role: it idles.
        program.steps.push_back(LoweredTileStep::exchange(phase.phase, e, idle));
      }
    }
  }
  return {};
}

// Interns kernel variants for one lowering: equal keys get one shared
// instance, whichever phase meets them first. The map only finds a key; the
// blocks list their keys in the order their launches first use them.
class SpecializationInterner {
 public:
  // The shared instance equal to `key`, taking `key` when it is new.
  const Shared<SpecializationKey>& intern(const SpecializationKey& key) {
    // The commands of a phase mostly run one kernel variant, so the last key
    // is tried before hashing.
    if (last_ && last_->get() == key)
      return *last_;
    last_ = keys_.try_emplace(key, key).first->second;
    return *last_;
  }

 private:
  struct Hash {
    std::size_t operator()(const SpecializationKey& k) const {
      return absl::HashOf(k.operation, absl::MakeConstSpan(k.shape), k.worker_count, k.role,
                          k.alignment);
    }
  };
  absl::flat_hash_map<SpecializationKey, Shared<SpecializationKey>, Hash> keys_;
  std::optional<Shared<SpecializationKey>> last_;  // the key interned last
};

}  // namespace

// Launches of one operation and compute phase, in the order they were
// packed. A launch's inputs are `input_count` entries of `inputs` from
// `first_input`, and their addresses `address_count` entries of
// `input_addresses` from the same place: the two lists run in parallel, the
// shorter padded where a record built by hand has more of one than the other
// (the lowering resolves one address per input). Its arguments are
// `argument_count` entries of `arguments` from `first_argument`.
struct LoweredLaunchBlock {
  struct Launch {
    TensorId output;                   // the command's output tensor
    std::uint32_t output_address = 0;  // the output's home on the tile
    std::uint32_t first_input = 0;     // where its inputs begin
    std::uint32_t input_count = 0;     // how many inputs it has
    std::uint32_t address_count = 0;   // how many input addresses, from `first_input`
    std::uint32_t first_argument = 0;  // where its arguments begin
    std::uint32_t argument_count = 0;  // how many arguments it has
    std::uint32_t specialization = 0;  // index into `specializations`
  };

  OpId op;                                                 // the phase's operation
  std::size_t phase = 0;                                   // index of the compute phase
  std::vector<Launch> launches;                            // in command order
  std::vector<TensorId> inputs;                            // every launch's inputs, back to back
  std::vector<std::uint32_t> input_addresses;              // parallel to `inputs`
  std::vector<std::uint32_t> arguments;                    // every launch's arguments, back to back
  std::vector<Shared<SpecializationKey>> specializations;  // interned, by first use
  std::vector<Metadata> metadata;                          // parallel to `launches`

  LoweredComputeCommand command(std::size_t i) const {
    const Launch& l = launches[i];
    const auto in = std::span(inputs).subspan(l.first_input, l.input_count);
    const auto at = std::span(input_addresses).subspan(l.first_input, l.address_count);
    const auto args = std::span(arguments).subspan(l.first_argument, l.argument_count);
    return LoweredComputeCommand{op,
                                 phase,
                                 l.output,
                                 SmallList<TensorId>(in.begin(), in.end()),
                                 l.output_address,
                                 SmallList<std::uint32_t>(at.begin(), at.end()),
                                 SmallList<std::uint32_t>(args.begin(), args.end()),
                                 specializations[l.specialization],
                                 metadata[i]};
  }
};

LoweredComputeCommand LoweredTileStep::Compute::command() const {
  return block->command(index);
}

std::size_t launch_block_bytes(const LoweredTileStep::Compute& step) {
  const LoweredLaunchBlock& b = *step.block;
  return sizeof(LoweredLaunchBlock) + b.launches.capacity() * sizeof(LoweredLaunchBlock::Launch) +
         b.inputs.capacity() * sizeof(TensorId) +
         (b.input_addresses.capacity() + b.arguments.capacity()) * sizeof(std::uint32_t) +
         b.specializations.capacity() * sizeof(Shared<SpecializationKey>) +
         b.metadata.capacity() * sizeof(Metadata);
}

OpId LoweredTileStep::Compute::op() const {
  return block->op;
}

std::size_t LoweredTileStep::Compute::phase() const {
  return block->phase;
}

bool LoweredTileStep::Compute::operator==(const Compute& other) const {
  return (block == other.block && index == other.index) || command() == other.command();
}

namespace {

// Packs launches into blocks, one open block per (operation, phase): a
// lowering packs a compute phase into one block, a loader whose launches
// come in any order gets one per distinct pair. A block that would outgrow
// its 32-bit offsets is closed and a new one opened for the pair, so packing
// never fails. The map only finds a pair's block; blocks are filled in the
// order launches arrive.
class LaunchPacker {
 public:
  // A step launching the given launch, with its lists copied into the block.
  LoweredTileStep::Compute add(OpId op, std::size_t phase, TensorId output,
                               std::uint32_t output_address, std::span<const TensorId> inputs,
                               std::span<const std::uint32_t> addresses,
                               std::span<const std::uint32_t> arguments,
                               const Shared<SpecializationKey>& specialization, Metadata metadata) {
    Open& open = block_for(op, phase, std::max(inputs.size(), addresses.size()), arguments.size());
    LoweredLaunchBlock& block = *open.block;
    if (&specialization.get() != open.last_key) {
      const auto [at, added] = open.used.try_emplace(
          &specialization.get(), static_cast<std::uint32_t>(block.specializations.size()));
      if (added)
        block.specializations.push_back(specialization);
      open.last_key = &specialization.get();
      open.last_index = at->second;
    }
    const auto first = static_cast<std::uint32_t>(block.inputs.size());
    block.launches.push_back(LoweredLaunchBlock::Launch{
        output, output_address, first, static_cast<std::uint32_t>(inputs.size()),
        static_cast<std::uint32_t>(addresses.size()),
        static_cast<std::uint32_t>(block.arguments.size()),
        static_cast<std::uint32_t>(arguments.size()), open.last_index});
    // The two lists stay parallel: the shorter is padded (never read back).
    const std::size_t width = std::max(inputs.size(), addresses.size());
    block.inputs.insert(block.inputs.end(), inputs.begin(), inputs.end());
    block.inputs.resize(first + width);
    block.input_addresses.insert(block.input_addresses.end(), addresses.begin(), addresses.end());
    block.input_addresses.resize(first + width);
    block.arguments.insert(block.arguments.end(), arguments.begin(), arguments.end());
    block.metadata.push_back(std::move(metadata));
    return LoweredTileStep::Compute{open.block,
                                    static_cast<std::uint32_t>(block.launches.size() - 1)};
  }

  // What the next block opened is given room for.
  struct Room {
    std::size_t launches = 0;   // launches
    std::size_t inputs = 0;     // inputs over all of them
    std::size_t arguments = 0;  // arguments over all of them
  };
  void reserve(Room room) { room_ = room; }

 private:
  struct Open {
    std::shared_ptr<LoweredLaunchBlock> block;
    // The block's index of each key it holds, found by the key's address.
    absl::flat_hash_map<const SpecializationKey*, std::uint32_t> used;
    const SpecializationKey* last_key = nullptr;  // the key of the launch before
    std::uint32_t last_index = 0;                 // its index in the block
  };

  Open& block_for(OpId op, std::size_t phase, std::size_t inputs, std::size_t arguments) {
    constexpr std::size_t LIMIT = std::numeric_limits<std::uint32_t>::max();
    Open& open = open_[{op.value, phase}];
    const bool full = open.block != nullptr && (open.block->launches.size() >= LIMIT ||
                                                inputs > LIMIT - open.block->inputs.size() ||
                                                arguments > LIMIT - open.block->arguments.size());
    if (open.block == nullptr || full) {
      open = Open{std::make_shared<LoweredLaunchBlock>(), {}, nullptr, 0};
      open.block->op = op;
      open.block->phase = phase;
      open.block->launches.reserve(room_.launches);
      open.block->metadata.reserve(room_.launches);
      open.block->inputs.reserve(room_.inputs);
      open.block->input_addresses.reserve(room_.inputs);
      open.block->arguments.reserve(room_.arguments);
      room_ = {};
    }
    return open;
  }

  absl::flat_hash_map<std::pair<std::size_t, std::size_t>, Open> open_;
  Room room_;  // for the next block opened
};

}  // namespace

LoweredTileStep LoweredTileStep::compute(const LoweredComputeCommand& command) {
  return pack_launches(std::span(&command, 1)).front();
}

std::vector<LoweredTileStep::Compute> pack_launches(
    std::span<const LoweredComputeCommand> commands) {
  LaunchPacker packer;
  std::vector<LoweredTileStep::Compute> steps;
  steps.reserve(commands.size());
  for (const LoweredComputeCommand& c : commands) {
    steps.push_back(packer.add(c.op, c.phase, c.output, c.output_address, c.inputs,
                               c.input_addresses, c.arguments, c.specialization, c.metadata));
  }
  return steps;
}

namespace {

// Appends each command to its tile's program with its addresses resolved, and
// an idle step to every other program. `ComputeRef` is `const Phase::Compute`,
// or `Phase::Compute` whose commands hand over their metadata. The phase's
// launches are packed into one block, in command order, which their steps
// share: a board-sized product has hundreds of thousands of launches, and a
// few flat arrays per phase keep the steps small and the lowering near the
// cost of writing them once.
template <class ComputeRef>
[[nodiscard]] Result<void> append_compute(std::vector<LoweredTileProgram>& programs,
                                          std::size_t phase, ComputeRef& compute,
                                          const AllocationIndex& index, std::uint16_t tile_count,
                                          SpecializationInterner& interner) {
  std::vector<bool> active(tile_count, false);
  std::size_t input_total = 0;
  std::size_t argument_total = 0;
  for (const KernelCommand& c : compute.commands) {
    input_total += c.inputs.size();
    argument_total += c.arguments.size();
  }
  LaunchPacker packer;
  packer.reserve({compute.commands.size(), input_total, argument_total});
  SmallList<std::uint32_t> addresses;
  for (auto& c : compute.commands) {
    if (c.tile >= tile_count) {
      return graph_error(
          fmt::format("compute command tile {} exceeds tile count {}", c.tile, tile_count));
    }
    active[c.tile] = true;
    VORN_ASSIGN_OR_RETURN(const std::uint32_t output_address, index.home_address(c.output, c.tile));
    addresses.clear();
    for (TensorId input : c.inputs) {
      VORN_ASSIGN_OR_RETURN(const std::uint32_t address,
                            index.compute_input_address(input, c.tile, phase));
      addresses.push_back(address);
    }
    // A command of a kept schedule is const, so moving its metadata copies
    // (a reference count). A fault further on discards every program, so the
    // step goes straight into its tile's.
    programs[c.tile].steps.emplace_back(
        packer.add(compute.op, phase, c.output, output_address, c.inputs, addresses, c.arguments,
                   interner.intern(c.specialization), std::move(c.metadata)));
  }
  for (LoweredTileProgram& program : programs) {
    if (!active[program.tile])
      program.steps.push_back(LoweredTileStep::idle_compute(compute.op, phase));
  }
  return {};
}

// The number of steps each tile's program will have, so every program is
// allocated once: board-sized products give each tile hundreds of steps. An
// exchange phase with transfers is counted as its one epoch; should it fail
// to encode, the lowering fails too. A command on a tile beyond the
// schedule's tile count is left to the compute pass to report.
std::vector<std::size_t> step_counts(const Schedule& schedule) {
  std::size_t shared = 0;
  constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> counts(schedule.tile_count, 0);
  std::vector<std::size_t> last_phase(schedule.tile_count, NONE);
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    if (const Phase::Exchange* exchange = schedule.phases[p].as_exchange()) {
      if (!exchange->transfers.empty())
        ++shared;
      continue;
    }
    ++shared;
    for (const KernelCommand& c : schedule.phases[p].as_compute()->commands) {
      if (c.tile >= schedule.tile_count)
        continue;
      // The first command of a phase takes the place of the idle step.
      if (last_phase[c.tile] == p)
        ++counts[c.tile];
      last_phase[c.tile] = p;
    }
  }
  for (std::size_t& count : counts)
    count += shared;
  return counts;
}

}  // namespace

void render_debug(std::string& out, const LoweredComputeCommand& c) {
  DebugRecord(out, "LoweredComputeCommand")
      .field("op", c.op)
      .field("phase", c.phase)
      .field("output", c.output)
      .field("inputs", c.inputs)
      .field("output_address", c.output_address)
      .field("input_addresses", c.input_addresses)
      .field("arguments", c.arguments)
      .field("specialization", c.specialization)
      .field("metadata", c.metadata);
}

void render_debug(std::string& out, const LoweredTileStep& step) {
  std::visit(Overloaded{
                 [&](const LoweredTileStep::Exchange& e) {
                   DebugRecord(out, "Exchange")
                       .field("phase", e.phase)
                       .field("epoch", e.epoch)
                       .field("row", e.row);
                 },
                 [&](const LoweredTileStep::Compute& c) {
                   render_debug_tuple(out, "Compute", c.command());
                 },
                 [&](const LoweredTileStep::IdleCompute& i) {
                   DebugRecord(out, "IdleCompute").field("op", i.op).field("phase", i.phase);
                 },
             },
             step.value);
}

void render_debug(std::string& out, const LoweredTileProgram& p) {
  DebugRecord(out, "LoweredTileProgram").field("tile", p.tile).field("steps", p.steps);
}

namespace {

// What a lowering keeps of each exchange phase beside the programs: the phase
// whole (groups and rows), its summary, or nothing.
struct ExchangeKeeping {
  std::vector<LoweredExchangePhase>* phases = nullptr;       // when given, each phase whole
  std::vector<LoweredExchangeSummary>* summaries = nullptr;  // when given, each phase's summary
  // Whether each phase's transfers or commands are released once they are in
  // the programs (only for a schedule handed over).
  bool release = false;
};

// The one lowering pass. The exchange phases are lowered one at a time, in
// phase order, and each goes into the programs (and to `keep`) before the next
// is lowered; the compute phases are appended in their places between them.
// `ScheduleRef` is `const Schedule`, or `Schedule` when the caller hands the
// schedule over and the launches take its kernel commands' metadata: the
// exchange lowering reads only transfers, allocations and the staging plan it
// made up front, which the launches leave alone, and it reads a phase's
// transfers only while it lowers that phase, so a phase can be released as
// soon as it is in the programs.
//
// The exchange lowering's errors come before the programs' own faults (a role
// or command on a tile beyond the count, a missing address). So a fault in
// the programs is held, nothing more is built, and the stream runs on: the
// fault is returned only when every exchange phase lowers cleanly.
template <class ScheduleRef>
[[nodiscard]] Result<std::vector<LoweredTileProgram>> lower_all(ScheduleRef& schedule,
                                                                const exchange::Topology& topology,
                                                                ExchangeKeeping keep) {
  const AllocationIndex index(schedule.allocations);
  std::vector<LoweredTileProgram> programs(schedule.tile_count);
  const std::vector<std::size_t> counts = step_counts(schedule);
  for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
    programs[tile].tile = tile;
    programs[tile].steps.reserve(counts[tile]);
  }
  // Every idle exchange step of this lowering shares these words.
  const WordRow idle(IDLE_EXCHANGE_ROW);
  SpecializationInterner interner;
  std::optional<CompileError> fault;
  const auto hold = [&](Result<void> appended) {
    if (!appended)
      fault = std::move(appended.error());
  };
  const ExchangeStreamSink sink{
      [&](StreamedExchangePhase&& phase) {
        if (!fault)
          hold(append_exchange(programs, phase.rows, schedule.tile_count, idle));
        if (keep.summaries != nullptr)
          keep.summaries->push_back(
              LoweredExchangeSummary{phase.rows.phase, phase.rows.groups, phase.rows.cost});
        if constexpr (!std::is_const_v<ScheduleRef>) {
          if (keep.release)
            std::vector<Transfer>().swap(
                schedule.phases[phase.rows.phase].as_exchange()->transfers);
        }
        if (keep.phases != nullptr)
          keep.phases->push_back(kept_phase(std::move(phase)));
      },
      [&](std::size_t p) {
        auto& compute = *schedule.phases[p].as_compute();
        if (!fault)
          hold(append_compute(programs, p, compute, index, schedule.tile_count, interner));
        if constexpr (!std::is_const_v<ScheduleRef>) {
          if (keep.release)
            std::vector<KernelCommand>().swap(compute.commands);
        }
      }};
  VORN_TRY(stream_exchange_phases(schedule, topology, index, keep.phases != nullptr, sink));
  if (fault)
    return std::unexpected(std::move(*fault));
  emit_event(EventLevel::Info, "vorn_compiler", "lowered per-tile programs", [&] {
    return EventFields{{"tiles", std::uint64_t{programs.size()}}};
  });
  return programs;
}

}  // namespace

void render_debug(std::string& out, const LoweredSchedule& lowered) {
  DebugRecord(out, "LoweredSchedule")
      .field("exchanges", lowered.exchanges)
      .field("programs", lowered.programs);
}

void render_debug(std::string& out, const LoweredExchangeSummary& summary) {
  DebugRecord(out, "LoweredExchangeSummary")
      .field("phase", summary.phase)
      .field("groups", summary.groups)
      .field("cost", summary.cost);
}

LoweredExchangeSummary summarize_exchange(const LoweredExchangePhase& phase) {
  LoweredExchangeSummary summary{phase.phase, 0, phase.cost};
  for (const LoweredExchangeEpoch& epoch : phase.epochs)
    summary.groups += epoch.groups.size();
  return summary;
}

void render_debug(std::string& out, const LoweredPrograms& lowered) {
  DebugRecord(out, "LoweredPrograms")
      .field("exchanges", lowered.exchanges)
      .field("programs", lowered.programs);
}

Result<LoweredSchedule> lower_schedule(const Schedule& schedule,
                                       const exchange::Topology& topology) {
  LoweredSchedule out;
  VORN_ASSIGN_OR_RETURN(out.programs, lower_all(schedule, topology, {&out.exchanges, nullptr}));
  return out;
}

Result<std::vector<LoweredTileProgram>> lower_tile_programs(const Schedule& schedule,
                                                            const exchange::Topology& topology) {
  return lower_all(schedule, topology, {});
}

Result<std::vector<LoweredTileProgram>> lower_tile_programs(Schedule&& schedule,
                                                            const exchange::Topology& topology) {
  return lower_all(schedule, topology, {});
}

Result<LoweredPrograms> lower_tile_programs_summarized(const Schedule& schedule,
                                                       const exchange::Topology& topology) {
  LoweredPrograms out;
  VORN_ASSIGN_OR_RETURN(out.programs, lower_all(schedule, topology, {nullptr, &out.exchanges}));
  return out;
}

Result<LoweredPrograms> lower_tile_programs_summarized(Schedule&& schedule,
                                                       const exchange::Topology& topology) {
  LoweredPrograms out;
  VORN_ASSIGN_OR_RETURN(out.programs,
                        lower_all(schedule, topology, {nullptr, &out.exchanges, true}));
  return out;
}

}  // namespace vorn
