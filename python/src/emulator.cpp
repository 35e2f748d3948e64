// The emulator: machines, running tile programs, and numpy matrices written
// into and read out of the block placements the planners return.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include <vorn/emulator/bounded_errors.hpp>
#include <vorn/emulator/gemm.hpp>
#include <vorn/emulator/layout.hpp>
#include <vorn/emulator/run.hpp>
#include <vorn/emulator/tile_memory.hpp>
#include <vorn/lowering/tile_programs.hpp>

#include "bindings.hpp"

namespace vorn::python {

using emulator::HostMatrix;
using emulator::Machine;

// The array arrives as C-contiguous float32 (FloatArray forces both), so one flat copy of size()
// values is already row after row; shape (3, 4) gives rows 3, columns 4 and 12 values.
HostMatrix host_matrix(const FloatArray& array, const char* name) {
  // A 1-D array of length n becomes a single 1 × n row, so a bias vector can be passed without
  // reshaping.
  if (array.ndim() == 1)
    return HostMatrix{1, static_cast<std::size_t>(array.shape(0)),
                      std::vector<float>(array.data(), array.data() + array.size())};
  // Any rank other than 1 or 2, including a 0-D scalar, raises ValueError naming the argument,
  // e.g. "input must be a 1-D or 2-D array, not 3-D".
  if (array.ndim() != 2)
    throw py::value_error(
        fmt::format("{} must be a 1-D or 2-D array, not {}-D", name, array.ndim()));
  return HostMatrix{static_cast<std::size_t>(array.shape(0)),
                    static_cast<std::size_t>(array.shape(1)),
                    std::vector<float>(array.data(), array.data() + array.size())};
}

// Allocates a new rows × columns C-contiguous array and copies every stored value in order, so
// `values` must hold exactly rows × columns floats.
py::array_t<float> numpy_matrix(const HostMatrix& matrix) {
  py::array_t<float> out({matrix.rows, matrix.columns});
  std::copy(matrix.values.begin(), matrix.values.end(), out.mutable_data());
  return out;
}

namespace {

using emulator::ElementEncoding;

// Activation blocks are named "left" in errors and weight blocks "right", as
// the product's own writers name them.
void write_matrix(Machine& machine, const std::vector<BlockPlacement>& blocks,
                  const FloatArray& matrix, const GemmDataType& type, bool weight) {
  // `weight` picks both the element encoding and the name used in the library's errors;
  // host_matrix names the array "matrix" in its ValueError, and a failed write raises vorn.Error
  // through unwrap.
  unwrap(emulator::write_blocks(
      machine, blocks, weight ? ElementEncoding::weights(type) : ElementEncoding::activations(type),
      host_matrix(matrix, "matrix"), weight ? "right" : "left"));
}

// Output blocks are always decoded with the activation encoding, whatever encoding the inputs were
// written with, and any read error calls them "output".
py::array_t<float> read_matrix(const Machine& machine, const std::vector<BlockPlacement>& blocks,
                               const GemmDataType& type) {
  return numpy_matrix(
      unwrap(emulator::read_blocks(machine, blocks, ElementEncoding::activations(type), "output")));
}

}  // namespace

// GemmExtents is bound before bind_report<GemmExtents>, because the report's `extents` attribute
// returns that type.
void bind_emulator(py::module_& m) {
  py::class_<emulator::BoundedErrors> check(
      m, "BoundedErrors",
      "How far emulated values lie from their references, each against its own bound; str() "
      "is the one line vornc prints.");
  check.def_readonly("values", &emulator::BoundedErrors::values, "Values compared.")
      .def_readonly("max_absolute_error", &emulator::BoundedErrors::max_absolute_error,
                    "Largest |emulated - exact|; infinite with a non-finite value.")
      .def_readonly("max_bound", &emulator::BoundedErrors::max_bound, "Largest per-value bound.")
      .def_readonly("max_bound_ratio", &emulator::BoundedErrors::max_bound_ratio,
                    "Worst |emulated - exact| / bound.")
      .def_readonly("non_finite_outputs", &emulator::BoundedErrors::non_finite_outputs)
      .def_property_readonly(
          "first_non_finite",
          [](const emulator::BoundedErrors& e) {
            // (kind, row, column) of each named value, kind "+inf", "-inf" or "NaN".
            py::list out;
            // first_non_finite records only the first NAMED_NON_FINITE entries while
            // non_finite_outputs counts them all. The list therefore takes the smaller of the two:
            // empty when every value is finite, capped when there are more than the cap.
            const std::size_t named = std::min(e.non_finite_outputs, emulator::NAMED_NON_FINITE);
            for (std::size_t i = 0; i < named; ++i) {
              const emulator::NonFiniteOutput& o = e.first_non_finite[i];
              // Any kind other than the two infinities is reported as "NaN".
              const char* kind = o.kind == emulator::NonFinite::PositiveInfinity   ? "+inf"
                                 : o.kind == emulator::NonFinite::NegativeInfinity ? "-inf"
                                                                                   : "NaN";
              out.append(py::make_tuple(kind, o.position.row, o.position.column));
            }
            return out;
          },
          "The first values that are not finite, as (kind, row, column) with kind '+inf', "
          "'-inf' or 'NaN', in the order compared.")
      .def("within_bound", &emulator::BoundedErrors::within_bound,
           "True when every value is finite and within its bound.")
      .def("__str__", [](const emulator::BoundedErrors& e) { return emulator::describe(e); });
  // Adds value equality, the debug repr and copying; `__hash__` is set to None, so reports are
  // unhashable.
  record_methods(check);

  py::class_<emulator::RunSummary> summary(m, "RunSummary", "What one emulated run did.");
  summary.def_readonly("phases", &emulator::RunSummary::phases)
      .def_readonly("exchange_epochs", &emulator::RunSummary::exchange_epochs)
      .def_readonly("transmissions", &emulator::RunSummary::transmissions)
      .def_readonly("words_delivered", &emulator::RunSummary::words_delivered)
      .def_readonly("kernel_launches", &emulator::RunSummary::kernel_launches);
  record_methods(summary);

  py::class_<Machine> machine_class(
      m, "Machine",
      "The SRAM of every tile of an emulated machine. Bytes never written read as 0xFF "
      "(a NaN in every element type).");
  machine_class
      .def(py::init(&Machine::with_tiles), py::arg("tile_count"),
           "A machine of `tile_count` tiles whose memory was never written.")
      .def_property_readonly("tile_count", [](const Machine& self) { return self.tiles.size(); })
      .def(
          "write",
          [](Machine& self, std::uint16_t tile, std::uint32_t address, py::bytes data) {
            // Copies the Python bytes into an owned string so the span handed to Machine::write
            // points at memory that lives for the whole call.
            const std::string bytes = data;
            unwrap(self.write(
                tile, address,
                std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
          },
          py::arg("tile"), py::arg("address"), py::arg("data"),
          "Stores `data` at `address` of the tile's SRAM; raises vorn.Error (variant "
          "\"Memory\") outside it, changing nothing.")
      .def(
          "read",
          [](const Machine& self, std::uint16_t tile, std::uint32_t address, std::size_t size) {
            // A zero-filled buffer of `size` bytes for read to fill; on failure unwrap raises
            // before any bytes are returned.
            std::string bytes(size, '\0');
            unwrap(self.read(tile, address,
                             std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), size)));
            return py::bytes(bytes);
          },
          py::arg("tile"), py::arg("address"), py::arg("size"),
          "`size` bytes from `address` of the tile's SRAM.")
      .def(
          "run",
          [](Machine& self, const std::vector<LoweredTileProgram>& programs,
             const std::optional<exchange::Topology>& topology) {
            // Storage for the default board: topology_or_k720 returns a reference into it, so it
            // must outlive the run call.
            std::optional<exchange::Topology> k720;
            return unwrap(
                emulator::run_tile_programs(self, programs, topology_or_k720(topology, k720)));
          },
          py::arg("programs"), py::arg("topology") = py::none(),
          "Runs lowered tile programs (one per tile of the machine) phase by phase; raises "
          "vorn.Error (origin \"emulation\") at the first failure.");
  // Bound by hand rather than through record_methods, so Machine gets equality and repr but no
  // `__copy__` or `__deepcopy__`.
  machine_class.def("__eq__", [](const Machine& a, const Machine& b) { return a == b; })
      .def("__repr__", [](const Machine& self) { return debug_string(self); });
  // With equality defined, machines are made unhashable, as the records are.
  machine_class.attr("__hash__") = py::none();

  // With the default weight=False the matrix is encoded as activations, which suits inputs rather
  // than GEMM right-hand operands.
  m.def("write_matrix", &write_matrix, py::arg("machine"), py::arg("blocks"), py::arg("matrix"),
        py::arg("data_type"), py::arg("weight") = false,
        "Writes a 2-D array (a 1-D array is one row) into the blocks on their home tiles, "
        "row after row in the data type's activation encoding, or its weight encoding with "
        "weight=True. The array must be exactly the extent the blocks cover; raises "
        "vorn.Error (variant \"Matrix\" or \"Memory\") otherwise.");
  m.def("read_matrix", &read_matrix, py::arg("machine"), py::arg("blocks"), py::arg("data_type"),
        "The matrix the blocks cover, read from their home tiles as float32.");

  // Rounds `left` through the data type on the host only, with no machine involved, so callers can
  // see the values the kernels actually compute with.
  m.def(
      "stored_left",
      [](const FloatArray& left, const GemmDataType& type) {
        return numpy_matrix(emulator::stored_left(host_matrix(left, "left"), type));
      },
      py::arg("left"), py::arg("data_type"),
      "The values the kernels compute with once `left` is stored in the data type.");
  // The same host-side rounding for the right operand, using the weight storage path.
  m.def(
      "stored_right",
      [](const FloatArray& right, const GemmDataType& type) {
        return numpy_matrix(emulator::stored_right(host_matrix(right, "right"), type));
      },
      py::arg("right"), py::arg("data_type"),
      "The weight values the GEMM kernels read once `right` is stored in the data type.");
  m.def("gemm_relative_error_bound", &emulator::gemm_relative_error_bound, py::arg("data_type"),
        py::arg("inner_dimension"), py::arg("inner_block_dimension"),
        "The emulated product's error bound, in units of sum_k |a_ik b_kj|.");

  // Returns only the output array; check_gemm below runs the library's own emulation and returns a
  // report instead.
  m.def(
      "emulate_gemm",
      [](const BlockedGemmPlan& plan, const GemmDataType& type, const FloatArray& left,
         const FloatArray& right, const std::optional<exchange::Topology>& topology) {
        std::optional<exchange::Topology> k720;
        // `t` may refer into `k720`, which lives until the lambda returns.
        const exchange::Topology& t = topology_or_k720(topology, k720);
        // The machine is sized by the schedule's tile count, and both operands are written before
        // lowering, so write errors surface ahead of any lowering or run error.
        Machine machine = Machine::with_tiles(plan.schedule.tile_count);
        write_matrix(machine, plan.left, left, type, false);
        write_matrix(machine, plan.right, right, type, true);
        // Lowering is checked by hand: its error is wrapped as an EmulationError so the raised
        // vorn.Error carries origin "emulation".
        const auto programs = lower_tile_programs(plan.schedule, t);
        if (!programs)
          raise(emulator::EmulationError::lowering(programs.error()));
        unwrap(emulator::run_tile_programs(machine, *programs, t));
        // Reached only when the run succeeded; the output blocks are read from their home tiles as
        // float32.
        return read_matrix(machine, plan.output, type);
      },
      py::arg("plan"), py::arg("data_type"), py::arg("left"), py::arg("right"),
      py::arg("topology") = py::none(),
      "left x right on the emulator: writes both into the plan's blocks, lowers and runs "
      "its schedule, and returns the output blocks as a float32 array.");

  py::class_<emulator::GemmExtents> extents(m, "GemmExtents", "The extents a plan's blocks cover.");
  extents.def_readonly("rows", &emulator::GemmExtents::rows)
      .def_readonly("inner_dimension", &emulator::GemmExtents::inner_dimension)
      .def_readonly("columns", &emulator::GemmExtents::columns)
      .def_readonly("inner_block_dimension", &emulator::GemmExtents::inner_block_dimension);
  record_methods(extents);

  bind_report<emulator::GemmExtents>(
      m, "GemmEmulationReport",
      "How far an emulated product lies from the host reference, each output within "
      "gemm_relative_error_bound x sum_k |a_ik b_kj|.");

  // Takes the same arguments as emulate_gemm, but the library emulates and compares in one call
  // and returns a GemmEmulationReport rather than the output matrix.
  m.def(
      "check_gemm",
      [](const BlockedGemmPlan& plan, const GemmDataType& type, const FloatArray& left,
         const FloatArray& right, const std::optional<exchange::Topology>& topology) {
        std::optional<exchange::Topology> k720;
        return unwrap(emulator::emulate_gemm(plan, type, host_matrix(left, "left"),
                                             host_matrix(right, "right"),
                                             topology_or_k720(topology, k720)));
      },
      py::arg("plan"), py::arg("data_type"), py::arg("left"), py::arg("right"),
      py::arg("topology") = py::none(),
      "Emulates the plan on the matrices and compares its output with the library's "
      "double-precision reference.");

  py::class_<emulator::LinearLayer> layer(
      m, "LinearLayer",
      "Where a schedule keeps one fully connected layer: input blocks, the appended GEMM "
      "and the bias blocks (empty without a bias add).");
  // The bias defaults to an empty list, which means the layer has no bias add.
  layer
      .def(
          py::init<std::vector<BlockPlacement>, AppendedBlockedGemm, std::vector<BlockPlacement>>(),
          py::arg("input"), py::arg("gemm"), py::arg("bias") = std::vector<BlockPlacement>{})
      .def_readwrite("input", &emulator::LinearLayer::input)
      .def_readwrite("gemm", &emulator::LinearLayer::gemm)
      .def_readwrite("bias", &emulator::LinearLayer::bias);
  record_methods(layer);

  m.def(
      "emulate_linear",
      [](const emulator::LinearLayer& l, const std::vector<LoweredTileProgram>& programs,
         std::uint16_t tile_count, const GemmDataType& type, std::uint64_t seed) {
        // No topology argument is taken here; the programs must already be lowered, and the
        // library draws the data from `seed`.
        return unwrap(emulator::emulate_linear(l, programs, tile_count, type, seed));
      },
      py::arg("layer"), py::arg("programs"), py::arg("tile_count"), py::arg("data_type"),
      py::arg("seed"),
      "Runs the k720 programs of a schedule holding `layer` on random data drawn from "
      "`seed` and compares the output with the library's reference.");
}

}  // namespace vorn::python
