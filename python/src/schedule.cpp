// Schedules, their verification, the lowering to per-tile programs and the
// JSON document of a lowered schedule.
#include <sstream>

#include <nlohmann/json.hpp>

#include <vorn/exchange/topology.hpp>
#include <vorn/lowering/tile_programs.hpp>
#include <vorn/schedule/schedule.hpp>
#include <vorn/schedule/verify.hpp>
#include <vorn/schedule_json.hpp>

#include "bindings.hpp"

namespace vorn::python {

namespace {

// `live_until` in Python: None for data resident to the end, as in the JSON.
py::object live_until_object(std::size_t live_until) {
  // Only the sentinel becomes None; every other index, 0 included, comes back as a Python int.
  if (live_until == LIVE_TO_END)
    return py::none();
  return py::int_(live_until);
}

// Inverse of live_until_object: None becomes LIVE_TO_END, and anything else must cast to
// std::size_t, so setting live_until to a string or a float fails the cast.
std::size_t live_until_value(const py::object& value) {
  return value.is_none() ? LIVE_TO_END : value.cast<std::size_t>();
}

// The staging_phase argument chooses the allocation's kind. None gives a home, and an integer n
// gives the staging buffer of exchange phase n; for example, staging_phase=4 yields
// exchange_staging(4).
AllocationKind allocation_kind(const py::object& staging_phase) {
  if (staging_phase.is_none())
    return AllocationKind::home();
  return AllocationKind::exchange_staging(staging_phase.cast<std::size_t>());
}

}  // namespace

// Registers the schedule model and its verifier, then the exchange topology and every lowered
// type, and last the lowering and JSON entry points that return them.
void bind_schedule(py::module_& m) {
  // LIVE_TO_END is None on the Python side, the same value live_until reads back as, so Python
  // code tests for it with `is None` rather than against the C++ sentinel's number.
  m.attr("LIVE_TO_END") = py::none();

  py::enum_<Sharding>(m, "Sharding", "How a tensor's shares are spread over its tiles.")
      .value("Replicated", Sharding::Replicated)
      .value("Rows", Sharding::Rows)
      .value("Columns", Sharding::Columns)
      .value("Heads", Sharding::Heads);

  py::class_<Layout> layout(m, "Layout", "Where one tensor lives: share i on tiles[i].");
  // Positional construction follows tensor, tiles, sharding, alignment; sharding defaults to
  // Replicated and alignment to 16.
  layout
      .def(py::init<TensorId, std::vector<std::uint16_t>, Sharding, std::uint32_t>(),
           py::arg("tensor"), py::arg("tiles"), py::arg("sharding") = Sharding::Replicated,
           py::arg("alignment") = 16)
      .def_readwrite("tensor", &Layout::tensor)
      .def_readwrite("tiles", &Layout::tiles)
      .def_readwrite("sharding", &Layout::sharding)
      .def_readwrite("alignment", &Layout::alignment);
  record_methods(layout);

  // Moves one tensor's data from source_tile to destination_tile, with bytes as a std::uint32_t
  // amount. The four arguments are positional in that order.
  py::class_<Transfer> transfer(m, "Transfer", "One tile-to-tile copy inside an exchange phase.");
  transfer
      .def(py::init<std::uint16_t, std::uint16_t, TensorId, std::uint32_t>(),
           py::arg("source_tile"), py::arg("destination_tile"), py::arg("tensor"), py::arg("bytes"))
      .def_readwrite("source_tile", &Transfer::source_tile)
      .def_readwrite("destination_tile", &Transfer::destination_tile)
      .def_readwrite("tensor", &Transfer::tensor)
      .def_readwrite("bytes", &Transfer::bytes);
  record_methods(transfer);

  py::class_<SpecializationKey> key(m, "SpecializationKey", "Selects a pre-built kernel variant.");
  // worker_count is a std::uint8_t, so a Python value outside 0 to 255 fails the argument
  // conversion.
  key.def(py::init<std::string, SmallList<std::size_t>, std::uint8_t, std::string, std::uint32_t>(),
          py::arg("operation"), py::arg("shape"), py::arg("worker_count") = 1, py::arg("role") = "",
          py::arg("alignment") = 16)
      .def_readwrite("operation", &SpecializationKey::operation)
      .def_readwrite("shape", &SpecializationKey::shape)
      .def_readwrite("worker_count", &SpecializationKey::worker_count)
      .def_readwrite("role", &SpecializationKey::role)
      .def_readwrite("alignment", &SpecializationKey::alignment);
  record_methods(key);

  py::class_<KernelCommand> command(m, "KernelCommand",
                                    "One kernel launch on one tile within a compute phase.");
  // The command names its tensors by id only; lower_schedule later resolves them into the
  // addresses LoweredComputeCommand carries. metadata defaults to an empty Metadata.
  command
      .def(py::init<std::uint16_t, TensorId, SmallList<TensorId>, SmallList<std::uint32_t>,
                    SpecializationKey, Metadata>(),
           py::arg("tile"), py::arg("output"), py::arg("inputs"), py::arg("arguments"),
           py::arg("specialization"), py::arg("metadata") = Metadata{})
      .def_readwrite("tile", &KernelCommand::tile)
      .def_readwrite("output", &KernelCommand::output)
      .def_readwrite("inputs", &KernelCommand::inputs)
      .def_readwrite("arguments", &KernelCommand::arguments)
      .def_readwrite("specialization", &KernelCommand::specialization)
      .def_readwrite("metadata", &KernelCommand::metadata);
  record_methods(command);

  py::class_<Phase> phase(m, "Phase",
                          "One step of a schedule: an exchange (transfers) or a compute phase "
                          "(kernel commands of one operation).");
  // No constructor is exposed, so Python builds phases only through these two static factories.
  // Each factory fixes the kind once, and kind and the properties below are derived from it.
  phase
      .def_static("exchange", &Phase::exchange, py::arg("transfers"),
                  "An exchange phase moving `transfers` together.")
      .def_static("compute", &Phase::compute, py::arg("op"), py::arg("commands"),
                  "A compute phase of operation `op` running `commands`.")
      .def_property_readonly(
          "kind", [](const Phase& p) { return p.as_exchange() ? "exchange" : "compute"; },
          "\"exchange\" or \"compute\".")
      .def_property_readonly(
          "transfers",
          [](const Phase& p) {
            // Returns a copy. A compute phase and an exchange phase with no transfers both give an
            // empty list, so check kind to tell them apart.
            return p.as_exchange() ? p.as_exchange()->transfers : std::vector<Transfer>{};
          },
          "The transfers of an exchange phase; empty for a compute phase.")
      .def_property_readonly(
          "op",
          [](const Phase& p) -> py::object {
            // The operation id comes out as its plain integer value, not as a wrapper object.
            if (const auto* c = p.as_compute())
              return py::int_(c->op.value);
            return py::none();
          },
          "The operation of a compute phase; None for an exchange phase.")
      .def_property_readonly(
          "commands",
          [](const Phase& p) {
            // Same pattern as transfers: a copy, and an empty list for an exchange phase as well.
            return p.as_compute() ? p.as_compute()->commands : std::vector<KernelCommand>{};
          },
          "The kernel commands of a compute phase; empty for an exchange phase.");
  record_methods(phase);

  py::class_<Allocation> allocation(m, "Allocation", "One reserved SRAM range on one tile.");
  // live_until and staging_phase are taken as Python objects so that None can stand for
  // live-to-end and for a home; the helpers above turn them into the C++ values.
  allocation
      .def(py::init([](TensorId tensor, std::uint16_t tile, std::uint32_t address,
                       std::uint32_t size, std::size_t live_from, const py::object& live_until,
                       const py::object& staging_phase) {
             // Members go in declaration order. For example, Allocation(tensor, 3, 4096, 256,
             // live_from=2, staging_phase=5) is the staging buffer of exchange phase 5 on tile 3,
             // live from phase 2 to the end of the schedule, since live_until defaults to None.
             return Allocation{tensor,
                               tile,
                               address,
                               size,
                               live_from,
                               live_until_value(live_until),
                               allocation_kind(staging_phase)};
           }),
           py::arg("tensor"), py::arg("tile"), py::arg("address"), py::arg("size"),
           py::arg("live_from") = 0, py::arg("live_until") = py::none(),
           py::arg("staging_phase") = py::none(),
           "A home (no staging_phase) or the staging buffer of an exchange phase; "
           "live_until None keeps it to the end of the schedule.")
      .def_readwrite("tensor", &Allocation::tensor)
      .def_readwrite("tile", &Allocation::tile)
      .def_readwrite("address", &Allocation::address)
      .def_readwrite("size", &Allocation::size)
      .def_readwrite("live_from", &Allocation::live_from)
      .def_property(
          "live_until", [](const Allocation& a) { return live_until_object(a.live_until); },
          [](Allocation& a, const py::object& v) { a.live_until = live_until_value(v); },
          "One past the last phase; None for data resident to the end.")
      .def_property_readonly(
          "kind",
          [](const Allocation& a) { return a.kind.is_home() ? "home" : "exchange_staging"; },
          "\"home\" or \"exchange_staging\".")
      .def_property_readonly(
          "staging_phase",
          [](const Allocation& a) -> py::object {
            // Only staging allocations carry a phase; a home yields None, matching the None it is
            // built from.
            if (const auto* st = a.kind.as_staging())
              return py::int_(st->phase);
            return py::none();
          },
          "The exchange phase a staging buffer receives in; None for a home.");
  record_methods(allocation);

  py::class_<Schedule> schedule(
      m, "Schedule",
      "Phases, layouts and SRAM allocations of a compiled or planned workload. List fields "
      "are returned as copies: assign a whole list to change one.");
  // The Python argument order puts tile_count first, while the Schedule aggregate takes layouts,
  // phases and allocations before tile_count, so the lambda reorders them. Called with no
  // arguments it builds an empty schedule of zero tiles.
  schedule
      .def(py::init([](std::uint16_t tile_count, std::vector<Layout> layouts,
                       std::vector<Phase> phases, std::vector<Allocation> allocations,
                       std::map<std::uint16_t, std::uint32_t> peak_sram) {
             // The vectors and the map are moved into the Schedule, since the lambda owns its
             // converted copies of them.
             return Schedule{std::move(layouts), std::move(phases), std::move(allocations),
                             tile_count, std::move(peak_sram)};
           }),
           py::arg("tile_count") = 0, py::arg("layouts") = std::vector<Layout>{},
           py::arg("phases") = std::vector<Phase>{},
           py::arg("allocations") = std::vector<Allocation>{},
           py::arg("peak_sram") = std::map<std::uint16_t, std::uint32_t>{})
      .def_readwrite("layouts", &Schedule::layouts)
      .def_readwrite("phases", &Schedule::phases)
      .def_readwrite("allocations", &Schedule::allocations)
      .def_readwrite("tile_count", &Schedule::tile_count)
      .def_readwrite("peak_sram", &Schedule::peak_sram);
  record_methods(schedule);

  py::enum_<ViolationKind>(m, "ViolationKind", "The schedule invariant a violation breaks.")
      .value("OverlappingAllocations", ViolationKind::OverlappingAllocations)
      .value("MissingStaging", ViolationKind::MissingStaging)
      .value("MissingSource", ViolationKind::MissingSource)
      .value("TileOutOfRange", ViolationKind::TileOutOfRange)
      .value("AddressOverflow", ViolationKind::AddressOverflow)
      .value("MissingAddress", ViolationKind::MissingAddress)
      .value("InvalidTransfer", ViolationKind::InvalidTransfer)
      .value("DuplicateTransfer", ViolationKind::DuplicateTransfer)
      .value("BeyondTileMemory", ViolationKind::BeyondTileMemory)
      .value("TooManyTiles", ViolationKind::TooManyTiles)
      .value("UnencodableAddress", ViolationKind::UnencodableAddress)
      .value("UnencodableExchange", ViolationKind::UnencodableExchange);

  py::class_<ScheduleViolation> violation(m, "ScheduleViolation",
                                          "One broken schedule invariant and its diagnostic.");
  // kind names the broken invariant and message is its diagnostic text; both are read-only because
  // the verifier fills them.
  violation.def_readonly("kind", &ScheduleViolation::kind)
      .def_readonly("message", &ScheduleViolation::message);
  record_methods(violation);

  py::enum_<Aliasing>(m, "Aliasing", "Which overlapping live allocations count as aliases.")
      .value("Nested", Aliasing::Nested)
      .value("Forbidden", Aliasing::Forbidden)
      .value("NumberedFrom", Aliasing::NumberedFrom);

  py::class_<VerifyOptions> options(
      m, "VerifyOptions",
      "Which aliases verify_schedule admits, and the machine the schedule must fit (the "
      "k720's tiles and tile memory by default).");
  // Starts from a default VerifyOptions and sets the four exposed fields, so any member not set
  // here keeps its default.
  options
      .def(py::init([](Aliasing aliasing, TensorId first_alias, std::uint16_t machine_tiles,
                       std::uint32_t tile_memory) {
             VerifyOptions o;
             o.aliasing = aliasing;
             o.first_alias = first_alias;
             o.machine_tiles = machine_tiles;
             o.tile_memory = tile_memory;
             return o;
           }),
           py::arg("aliasing") = Aliasing::Nested, py::arg("first_alias") = TensorId{},
           py::arg("machine_tiles") = exchange::K720_TILE_COUNT,
           py::arg("tile_memory") = VORN21_ORDINARY_HIGH_MEMORY_LIMIT)
      .def_static("strict", &VerifyOptions::strict,
                  "No two live allocations of a tile share a byte (compiled schedules).")
      .def_static("aliases_from", &VerifyOptions::aliases_from, py::arg("first"),
                  "Aliases are the homes of tensors numbered `first` and above.")
      .def_readwrite("aliasing", &VerifyOptions::aliasing)
      .def_readwrite("first_alias", &VerifyOptions::first_alias)
      .def_readwrite("machine_tiles", &VerifyOptions::machine_tiles)
      .def_readwrite("tile_memory", &VerifyOptions::tile_memory);
  record_methods(options);

  // Bound directly with no unwrap, so findings come back as the returned list of ScheduleViolation
  // values. The default options object is converted once when the module loads and reused by every
  // call that leaves it out.
  m.def("verify_schedule", &verify_schedule, py::arg("schedule"),
        py::arg("options") = VerifyOptions{},
        "Every violation of the schedule model's invariants, in a deterministic order; "
        "an empty list for a sound schedule.");

  py::class_<exchange::Topology> topology(
      m, "Topology", "The logical-to-physical tile table exchange programs are built for.");
  topology
      .def_static(
          "create",
          [](std::vector<std::uint16_t> table) {
            // The table is taken by value and moved into create, so no second copy is made.
            return unwrap(exchange::Topology::create(std::move(table)));
          },
          py::arg("logical_to_physical"),
          "A topology over an explicit table; raises vorn.Error (origin \"exchange\") for an "
          "empty table or a repeated physical tile.")
      .def_static("k720", &exchange::Topology::k720, "The 1472-tile k720 board.")
      .def_property_readonly("tile_count", &exchange::Topology::tile_count)
      .def_readonly("logical_to_physical", &exchange::Topology::logical_to_physical);
  // Topologies compare by value through the C++ operator==. Setting __hash__ to None then makes
  // them unhashable, so they cannot be set members or dict keys.
  topology.def("__eq__",
               [](const exchange::Topology& a, const exchange::Topology& b) { return a == b; });
  topology.attr("__hash__") = py::none();

  py::class_<ExchangeCost> cost(m, "ExchangeCost", "What one exchange phase or epoch costs.");
  cost.def_readonly("launches", &ExchangeCost::launches)
      .def_readonly("estimated_cycles", &ExchangeCost::estimated_cycles)
      .def_readonly("payload_words", &ExchangeCost::payload_words);
  record_methods(cost);

  py::class_<LoweredExchangeGroup> group(
      m, "LoweredExchangeGroup", "One sender's encoded transfer of a tensor to its receivers.");
  // sender is one list of words for source_tile, while receivers holds one list per entry of
  // destination_tiles in the same order, so receivers[i] belongs to destination_tiles[i].
  group.def_readonly("source_tile", &LoweredExchangeGroup::source_tile)
      .def_readonly("destination_tiles", &LoweredExchangeGroup::destination_tiles)
      .def_readonly("tensor", &LoweredExchangeGroup::tensor)
      .def_readonly("bytes", &LoweredExchangeGroup::bytes)
      .def_readonly("sender", &LoweredExchangeGroup::sender, "The sender's instruction words.")
      .def_readonly("receivers", &LoweredExchangeGroup::receivers,
                    "Each destination's instruction words, in destination order.");
  record_methods(group);

  py::class_<LoweredExchangeEpoch> epoch(m, "LoweredExchangeEpoch",
                                         "The encoded groups of one exchange epoch.");
  // tile_rows has entries only for tiles with a role in the epoch. row_for is the way to get a row
  // for any tile, because it falls back to the idle row.
  epoch.def_readonly("groups", &LoweredExchangeEpoch::groups)
      .def_readonly("tile_rows", &LoweredExchangeEpoch::tile_rows,
                    "Per tile with a role, its program words for the epoch.")
      .def_readonly("cost", &LoweredExchangeEpoch::cost)
      .def("row_for", &LoweredExchangeEpoch::row_for, py::arg("tile"),
           "The tile's program words, or the idle row for a tile without a role.");
  record_methods(epoch);

  py::class_<LoweredExchangePhase> exchange_phase(m, "LoweredExchangePhase",
                                                  "One exchange phase of a schedule, encoded.");
  exchange_phase.def_readonly("phase", &LoweredExchangePhase::phase)
      .def_readonly("epochs", &LoweredExchangePhase::epochs)
      .def_readonly("cost", &LoweredExchangePhase::cost);
  record_methods(exchange_phase);

  py::class_<LoweredComputeCommand> lowered_command(
      m, "LoweredComputeCommand", "One kernel launch of one tile with its addresses resolved.");
  // Like KernelCommand but after lowering: phase is the schedule index, and output_address and
  // input_addresses hold the resolved addresses of the output and inputs.
  lowered_command.def_readonly("op", &LoweredComputeCommand::op)
      .def_readonly("phase", &LoweredComputeCommand::phase)
      .def_readonly("output", &LoweredComputeCommand::output)
      .def_readonly("inputs", &LoweredComputeCommand::inputs)
      .def_readonly("output_address", &LoweredComputeCommand::output_address)
      .def_readonly("input_addresses", &LoweredComputeCommand::input_addresses)
      .def_readonly("arguments", &LoweredComputeCommand::arguments)
      .def_readonly("specialization", &LoweredComputeCommand::specialization)
      .def_readonly("metadata", &LoweredComputeCommand::metadata);
  record_methods(lowered_command);

  py::class_<LoweredTileStep> step(
      m, "LoweredTileStep",
      "One step of a tile program: an exchange program, a kernel launch or an idle compute "
      "phase.");
  // Checks exchange first, then compute; any step that is neither is reported as idle.
  step.def_property_readonly(
          "kind",
          [](const LoweredTileStep& s) {
            return s.as_exchange() ? "exchange" : s.as_compute() ? "compute" : "idle";
          },
          "\"exchange\", \"compute\" or \"idle\".")
      .def_property_readonly(
          "phase",
          [](const LoweredTileStep& s) {
            // Each branch yields the same type so the lambda's return type can be deduced. The
            // last line reads as_idle_compute() unchecked, so it relies on every step being one of
            // exactly three kinds.
            if (const auto* e = s.as_exchange())
              return e->phase;
            if (const auto* c = s.as_compute())
              return c->phase();
            return s.as_idle_compute()->phase;
          },
          "The index of the step's phase in the schedule.")
      .def_property_readonly(
          "epoch",
          [](const LoweredTileStep& s) -> py::object {
            if (const auto* e = s.as_exchange())
              return py::int_(e->epoch);
            return py::none();
          },
          "The epoch of an exchange step; None otherwise.")
      .def_property_readonly(
          "words",
          [](const LoweredTileStep& s) {
            // to_vector copies the row into a fresh list of words. Compute and idle steps give an
            // empty list, as transfers does for compute phases.
            return s.as_exchange() ? s.as_exchange()->row.to_vector()
                                   : std::vector<std::uint32_t>{};
          },
          "The program words of an exchange step; empty otherwise.")
      .def_property_readonly(
          "op",
          [](const LoweredTileStep& s) -> py::object {
            // Idle steps still name the operation of their compute phase, so op is None only for
            // exchange steps.
            if (const auto* c = s.as_compute())
              return py::int_(c->op().value);
            if (const auto* idle = s.as_idle_compute())
              return py::int_(idle->op.value);
            return py::none();
          },
          "The operation of a compute or idle step; None for an exchange step.")
      .def_property_readonly(
          "command",
          [](const LoweredTileStep& s) -> py::object {
            // py::cast turns the launch into a LoweredComputeCommand object, the type registered
            // above.
            if (const auto* c = s.as_compute())
              return py::cast(c->command());
            return py::none();
          },
          "The launch of a compute step; None otherwise.");
  record_methods(step);

  py::class_<LoweredTileProgram> program(m, "LoweredTileProgram",
                                         "The complete step list of one tile.");
  program.def_readonly("tile", &LoweredTileProgram::tile)
      .def_readonly("steps", &LoweredTileProgram::steps);
  record_methods(program);

  py::class_<LoweredSchedule> lowered(m, "LoweredSchedule", "A schedule lowered for the device.");
  lowered.def_readonly("exchanges", &LoweredSchedule::exchanges)
      .def_readonly("programs", &LoweredSchedule::programs, "One program per tile, in tile order.");
  record_methods(lowered);

  m.def(
      "lower_schedule",
      [](const Schedule& s, const std::optional<exchange::Topology>& target) {
        // k720 is storage handed to topology_or_k720 for the default board. Declared here, it
        // outlives the lower_schedule call that uses the topology the helper returns.
        std::optional<exchange::Topology> k720;
        return unwrap(lower_schedule(s, topology_or_k720(target, k720)));
      },
      py::arg("schedule"), py::arg("topology") = py::none(),
      "The schedule's encoded exchange phases and one program per tile, for `topology` "
      "(the k720 board by default). Raises vorn.Error when the schedule does not lower.");

  // The default dict is created once when the function is defined and shared by every call that
  // leaves workload out; the lambda only reads it.
  m.def(
      "to_json",
      [](const Schedule& s, const LoweredSchedule& lowering, const py::object& workload) {
        // workload goes through Python's json.dumps and is parsed back by nlohmann's ordered_json,
        // which keeps the dict's key order. A value json.dumps cannot serialise raises its
        // TypeError before anything is written.
        const std::string text =
            py::module_::import("json").attr("dumps")(workload).cast<std::string>();
        std::ostringstream out;
        // The document is built in a string stream and returned as one compact str.
        json::write_schedule_document(out, nlohmann::ordered_json::parse(text), s,
                                      lowering.exchanges, lowering.programs);
        return out.str();
      },
      py::arg("schedule"), py::arg("lowered"), py::arg("workload") = py::dict(),
      "The documented \"vorn-schedule\" JSON document of a schedule and its lowering, as "
      "compact text (the bytes vornc --json writes); `workload` is any JSON-serialisable "
      "description of what was planned.");
}

}  // namespace vorn::python
