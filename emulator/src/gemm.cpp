/*
 * Emulates a blocked matrix product on a Machine and checks its output element by element against
 * a double-precision reference. gemm_extents derives the product's shape from the plan's block
 * placements. load_gemm sizes a machine to the schedule's tile count and writes the left operand
 * with the activation encoding and the right with the weight encoding. run_and_compare runs the
 * lowered tile programs, reads the output blocks and checks each element against a bound scaled by
 * its sum of absolute products. The emulate_gemm overloads and emulate_linear differ only in where
 * the operands, programs and bias come from.
 */
#include "vorn/emulator/gemm.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "error_bounds.hpp"
#include "vorn/lowering/tile_programs.hpp"

namespace vorn::emulator {
namespace {

// The extent is the furthest end, row_start + rows, over all blocks, not the sum of their sizes,
// and an empty list gives 0. For example, blocks at row 0 with 64 rows and at row 64 with 32 rows
// give 96. The sum is taken in size_t.
std::size_t covered_rows(const std::vector<BlockPlacement>& blocks) {
  std::size_t end = 0;
  for (const auto& b : blocks) {
    end = std::max<std::size_t>(end, std::size_t{b.row_start} + b.rows);
  }
  return end;
}

// Same as covered_rows over column_start + columns: blocks at columns 0 and 128, each 128 wide,
// give 256.
std::size_t covered_columns(const std::vector<BlockPlacement>& blocks) {
  std::size_t end = 0;
  for (const auto& b : blocks) {
    end = std::max<std::size_t>(end, std::size_t{b.column_start} + b.columns);
  }
  return end;
}

}  // namespace

void render_debug(std::string& out, const GemmExtents& extents) {
  DebugRecord(out, "GemmExtents")
      .field("rows", extents.rows)
      .field("inner_dimension", extents.inner_dimension)
      .field("columns", extents.columns)
      .field("inner_block_dimension", extents.inner_block_dimension);
}

// Rows and the inner dimension come from the left blocks' row and column spans, and the product's
// columns from the right blocks' column span. The inner block dimension is read from the first
// left block's width only. Both lists must be non-empty, which is why they are checked before
// front() is called.
EmulationResult<GemmExtents> gemm_extents(const BlockedGemmPlan& plan) {
  if (plan.left.empty()) {
    return matrix_error("the plan has no left blocks");
  }
  if (plan.right.empty()) {
    return matrix_error("the plan has no right blocks");
  }
  return GemmExtents{covered_rows(plan.left), covered_columns(plan.left),
                     covered_columns(plan.right), plan.left.front().columns};
}

// Left operands use the activation encoding of the data type and right operands the weight
// encoding. read_gemm_output reads the result back with the activation encoding.
EmulationResult<void> write_gemm_left(Machine& machine, const BlockedGemmPlan& plan,
                                      const GemmDataType& type, const HostMatrix& left) {
  return write_blocks(machine, plan.left, ElementEncoding::activations(type), left, "left");
}

EmulationResult<void> write_gemm_right(Machine& machine, const BlockedGemmPlan& plan,
                                       const GemmDataType& type, const HostMatrix& right) {
  return write_blocks(machine, plan.right, ElementEncoding::weights(type), right, "right");
}

EmulationResult<HostMatrix> read_gemm_output(const Machine& machine, const BlockedGemmPlan& plan,
                                             const GemmDataType& type) {
  return read_blocks(machine, plan.output, ElementEncoding::activations(type), "output");
}

// Rounds host values through the same encoding write_gemm_left uses, so the reference multiplies
// exactly the values the machine holds.
HostMatrix stored_left(const HostMatrix& left, const GemmDataType& type) {
  return stored_values(left, ElementEncoding::activations(type));
}

HostMatrix stored_right(const HostMatrix& right, const GemmDataType& type) {
  return stored_values(right, ElementEncoding::weights(type));
}

// For F32 the bound is the float term for n sums. Otherwise blocks = n / inner_block_dimension,
// and the bound is (1 + gamma_fp32(n + blocks)) × (1 + FP16_ROUNDING)^blocks − 1, one FP16
// rounding per inner block. For example, n = 1024 with 256-wide blocks gives 4 blocks,
// gamma_fp32(1028) and four FP16 factors. An inner block dimension of 0 counts every k as its own
// block.
double gemm_relative_error_bound(const GemmDataType& type, std::size_t inner_dimension,
                                 std::size_t inner_block_dimension) {
  if (type.as<GemmDataType::F32>()) {
    return gamma_fp32(inner_dimension);
  }
  const std::size_t blocks =
      inner_block_dimension == 0 ? inner_dimension : inner_dimension / inner_block_dimension;
  return (1.0 + gamma_fp32(inner_dimension + blocks)) *
             std::pow(1.0 + FP16_ROUNDING, static_cast<double>(blocks)) -
         1.0;
}

namespace {

// A machine holding a plan's operands, ready to run its programs.
struct LoadedGemm {
  Machine machine;
  GemmExtents extents;
};

[[nodiscard]] EmulationResult<LoadedGemm> load_gemm(const BlockedGemmPlan& plan,
                                                    const GemmDataType& type,
                                                    const HostMatrix& left,
                                                    const HostMatrix& right) {
  // Extents come first, so a plan with no left or right blocks fails before any machine is built.
  // The left operand is then written before the right, and the first failure is returned.
  VORN_ASSIGN_OR_RETURN(GemmExtents extents, gemm_extents(plan));
  LoadedGemm loaded{Machine::with_tiles(plan.schedule.tile_count), extents};
  VORN_TRY(write_gemm_left(loaded.machine, plan, type, left));
  VORN_TRY(write_gemm_right(loaded.machine, plan, type, right));
  return loaded;
}

// Runs `programs` on the loaded machine and compares the output with the
// double-precision product of the stored values.
[[nodiscard]] EmulationResult<GemmEmulationReport> run_and_compare(
    LoadedGemm& loaded, const BlockedGemmPlan& plan, std::span<const LoweredTileProgram> programs,
    const GemmDataType& type, const HostMatrix& left, const HostMatrix& right,
    const exchange::Topology& topology, std::span<const float> bias = {},
    const RunOptions& run_options = {}) {
  Machine& machine = loaded.machine;
  const GemmExtents& extents = loaded.extents;
  // Runs every program without a phase observer; a run error is returned as is, before any output
  // is read.
  VORN_ASSIGN_OR_RETURN(const RunSummary run, run_tile_programs(machine, programs, topology,
                                                                PhaseObserver{}, run_options));
  VORN_ASSIGN_OR_RETURN(const HostMatrix output, read_gemm_output(machine, plan, type));
  // The output blocks must span exactly rows × columns of the product; the loops below index
  // output.values with those extents.
  if (output.rows != extents.rows || output.columns != extents.columns) {
    return matrix_error(fmt::format("output blocks cover {} x {}, the product is {} x {}",
                                    output.rows, output.columns, extents.rows, extents.columns));
  }

  // The reference in double precision over the stored values: products of
  // FP32 or FP16 values are exact in double, and n ≤ 65535 sums lose far less
  // than the float and FP16 bounds the report is compared with.
  const HostMatrix a = stored_left(left, type);
  const HostMatrix b = stored_right(right, type);
  const std::size_t n = extents.inner_dimension;
  const std::size_t columns = extents.columns;
  double relative_bound = gemm_relative_error_bound(type, n, extents.inner_block_dimension);
  // With a bias the bound grows by one float rounding for the add and one FP16 rounding for
  // storing the sum.
  if (!bias.empty()) {
    // The bias add: one float sum and one FP16 rounding more.
    relative_bound = (1.0 + relative_bound) * (1.0 + FP32_ROUNDING) * (1.0 + FP16_ROUNDING) - 1.0;
  }
  GemmEmulationReport report{extents, {}, run};
  // exact and scale hold one row of outputs and are reset for each row. scale starts at |bias| and
  // adds |a_ik × b_kj|, so the tolerance is relative to the absolute sum, not to a value that may
  // cancel: products 3 and −3 give exact 0 but a scale of 6.
  std::vector<double> exact(columns);
  std::vector<double> scale(columns);
  for (std::size_t i = 0; i < extents.rows; ++i) {
    for (std::size_t j = 0; j < columns; ++j) {
      exact[j] = bias.empty() ? 0.0 : bias[j];
      scale[j] = std::fabs(exact[j]);
    }
    // k runs outside j so each row of b is walked contiguously. The indexing takes a as rows × n
    // and b as n × columns, both row-major.
    for (std::size_t k = 0; k < n; ++k) {
      const double aik = a.values[i * n + k];
      const float* bk = b.values.data() + k * columns;
      for (std::size_t j = 0; j < columns; ++j) {
        const double product = aik * bk[j];
        exact[j] += product;
        scale[j] += std::fabs(product);
      }
    }
    // Each output element is added with its exact value, its absolute tolerance and its (row,
    // column) position.
    for (std::size_t j = 0; j < columns; ++j)
      report.check.add(output.values[i * columns + j],
                       BoundedValue{exact[j], relative_bound * scale[j]}, {i, j});
  }
  return report;
}

// The operands `emulate_gemm` draws from `seed`: left first, then right.
struct RandomOperands {
  HostMatrix left;
  HostMatrix right;
};

// One generator draws left and then right, so a seed fixes both matrices; reordering the draws
// would change both.
[[nodiscard]] EmulationResult<RandomOperands> random_operands(const BlockedGemmPlan& plan,
                                                              std::uint64_t seed) {
  VORN_ASSIGN_OR_RETURN(const GemmExtents extents, gemm_extents(plan));
  std::mt19937_64 random(seed);
  RandomOperands out;
  out.left = HostMatrix::random(extents.rows, extents.inner_dimension, random);
  out.right = HostMatrix::random(extents.inner_dimension, extents.columns, random);
  return out;
}

}  // namespace

// Operands are loaded before the schedule is lowered for the topology, and a lowering failure is
// wrapped as a lowering EmulationError.
EmulationResult<GemmEmulationReport> emulate_gemm(const BlockedGemmPlan& plan,
                                                  const GemmDataType& type, const HostMatrix& left,
                                                  const HostMatrix& right,
                                                  const exchange::Topology& topology) {
  VORN_ASSIGN_OR_RETURN(LoadedGemm loaded, load_gemm(plan, type, left, right));
  auto programs = lower_tile_programs(plan.schedule, topology);
  if (!programs) {
    return std::unexpected(EmulationError::lowering(std::move(programs).error()));
  }
  return run_and_compare(loaded, plan, *programs, type, left, right, topology);
}

// Draws operands from the seed and runs on the k720 topology.
EmulationResult<GemmEmulationReport> emulate_gemm(const BlockedGemmPlan& plan,
                                                  const GemmDataType& type, std::uint64_t seed) {
  VORN_ASSIGN_OR_RETURN(const RandomOperands operands, random_operands(plan, seed));
  return emulate_gemm(plan, type, operands.left, operands.right, exchange::Topology::k720());
}

// Takes programs already lowered, so no lowering step runs here. Operands come from the seed, and
// the comparison uses the k720 topology with the caller's run options.
EmulationResult<GemmEmulationReport> emulate_gemm(const BlockedGemmPlan& plan,
                                                  std::span<const LoweredTileProgram> programs,
                                                  const GemmDataType& type, std::uint64_t seed,
                                                  const RunOptions& run_options) {
  VORN_ASSIGN_OR_RETURN(const RandomOperands operands, random_operands(plan, seed));
  VORN_ASSIGN_OR_RETURN(LoadedGemm loaded, load_gemm(plan, type, operands.left, operands.right));
  return run_and_compare(loaded, plan, programs, type, operands.left, operands.right,
                         exchange::Topology::k720(), {}, run_options);
}

void render_debug(std::string& out, const LinearLayer& layer) {
  DebugRecord(out, "LinearLayer")
      .field("input", layer.input)
      .field("gemm", layer.gemm)
      .field("bias", layer.bias);
}

[[nodiscard]] EmulationResult<GemmEmulationReport> emulate_linear(
    const LinearLayer& layer, std::span<const LoweredTileProgram> programs,
    std::uint16_t tile_count, const GemmDataType& type, std::uint64_t seed,
    const RunOptions& run_options) {
  // The product's blocks as a plan: the input blocks are its left operand.
  BlockedGemmPlan plan;
  // Only the tile count is set in the schedule: it sizes the machine, while the programs come from
  // the caller.
  plan.schedule.tile_count = tile_count;
  plan.left = layer.input;
  plan.right = layer.gemm.right;
  plan.output = layer.gemm.output;
  VORN_ASSIGN_OR_RETURN(const RandomOperands operands, random_operands(plan, seed));
  VORN_ASSIGN_OR_RETURN(LoadedGemm loaded, load_gemm(plan, type, operands.left, operands.right));
  std::vector<float> bias;
  // With no bias placements, bias stays empty, and run_and_compare starts each sum at zero with no
  // extra rounding in its bound.
  if (!layer.bias.empty()) {
    // The bias draws use a generator seeded with the seed xor a fixed constant, so they do not
    // repeat the operand stream drawn from the seed itself.
    std::mt19937_64 random(seed ^ 0x9e3779b97f4a7c15u);
    // Draws one row with one value per output column. It is written as FP16 blocks, and the
    // reference uses the FP16-stored values, so both sides add the same bias.
    const HostMatrix row = HostMatrix::random(1, loaded.extents.columns, random);
    VORN_TRY(write_blocks(loaded.machine, layer.bias, ElementEncoding::f16(), row, "bias"));
    bias = stored_values(row, ElementEncoding::f16()).values;
  }
  return run_and_compare(loaded, plan, programs, type, operands.left, operands.right,
                         exchange::Topology::k720(), bias, run_options);
}

}  // namespace vorn::emulator
