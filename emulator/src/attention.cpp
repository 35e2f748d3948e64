/*
 * Drives and checks attention on the emulated machine: it derives extents from a plan's task and
 * key/value placements, makes seeded random operands, writes per-head rows into tile SRAM, runs
 * the lowered tile programs, reads the results back and compares each element with a
 * double-precision reference within a bound. The emulate functions chain these steps in a fixed
 * order: extents, operands, a machine sized to the schedule's tile count, writes, run, read,
 * compare. The composed and block variants place operands through row shards instead of per-task
 * writes. The block variant also checks a residual sum and row normalisation on top of attention.
 */
#include "vorn/emulator/attention.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "error_bounds.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/emulator/number_formats.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/support/debug.hpp"

namespace vorn::emulator {
namespace {

// Appends one FP16 value as two bytes, low byte first; read_attention_output decodes in the same
// byte order.
void append_f16(std::vector<std::uint8_t>& out, float value) {
  const std::uint16_t bits = f16_from_float(value);
  out.push_back(static_cast<std::uint8_t>(bits & 0xFF));
  out.push_back(static_cast<std::uint8_t>(bits >> 8));
}

// Requires the declared extents and the value count to agree with the plan, so indexing by rows
// and columns matches the stored data.
[[nodiscard]] EmulationResult<void> check_shape(std::string_view name, const HostMatrix& m,
                                                std::size_t rows, std::size_t columns) {
  if (m.rows != rows || m.columns != columns || m.values.size() != rows * columns)
    return matrix_error(fmt::format("{} matrix is {} x {}, the plan covers {} x {}", name, m.rows,
                                    m.columns, rows, columns));
  return {};
}

// `rows` rows of one head, starting at sequence row `first` of `batch`,
// scaled and zero-padded to `width` columns, FP16.
std::vector<std::uint8_t> head_rows(const HostMatrix& m, std::size_t sequence_rows,
                                    std::size_t batch, std::size_t first, std::size_t rows,
                                    std::size_t head, std::size_t dimension, std::size_t width,
                                    float scale) {
  std::vector<std::uint8_t> out;
  out.reserve(rows * width * 2);
  for (std::size_t i = 0; i < rows; ++i) {
    // Operand matrices stack batches along rows: batch b's rows begin at b * sequence_rows, and
    // head h owns the columns from h * dimension onward. Example: sequence_rows 128, batch 1,
    // first 64 and i 3 give row 195.
    const std::size_t row = batch * sequence_rows + first + i;
    // Columns from dimension up to width are zero; dimension 40 padded to width 48 adds 8 zeros
    // per row. The scale is applied before the FP16 conversion.
    for (std::size_t c = 0; c < width; ++c)
      append_f16(out, c < dimension ? m.at(row, head * dimension + c) * scale : 0.0f);
  }
  return out;
}

}  // namespace

void render_debug(std::string& out, const AttentionExtents& e) {
  DebugRecord(out, "AttentionExtents")
      .field("batch_size", e.batch_size)
      .field("heads", e.heads)
      .field("query_rows", e.query_rows)
      .field("key_rows", e.key_rows)
      .field("head_dimension", e.head_dimension);
}

void render_debug(std::string& out, const AttentionOperands& o) {
  DebugRecord(out, "AttentionOperands")
      .field("query", o.query)
      .field("key", o.key)
      .field("value", o.value);
}

// Extents are the largest end seen over all placements: batch and head counts are one past the
// highest index, and query or key rows are the furthest start plus length. Example: tasks starting
// at rows 0 and 64, each 64 rows long, give 128 query rows. Empty task or key lists are refused
// because no extent could be derived from them.
EmulationResult<AttentionExtents> attention_extents(const FlashAttentionPlan& plan) {
  if (plan.tasks.empty())
    return matrix_error("the attention plan has no tasks");
  if (plan.key_values.empty())
    return matrix_error("the attention plan has no key blocks");
  AttentionExtents e;
  e.head_dimension = plan.head_dimension;
  for (const AttentionTaskPlacement& task : plan.tasks) {
    e.batch_size = std::max<std::size_t>(e.batch_size, task.batch + std::size_t{1});
    e.heads = std::max<std::size_t>(e.heads, task.head + std::size_t{1});
    e.query_rows =
        std::max<std::size_t>(e.query_rows, std::size_t{task.query_row_start} + task.query_rows);
  }
  for (const AttentionKeyValuePlacement& kv : plan.key_values)
    e.key_rows = std::max<std::size_t>(e.key_rows, std::size_t{kv.key_row_start} + kv.key_rows);
  return e;
}

// The same seed always yields the same operands, drawn from one generator in the order query, key,
// value; key and value share the key row count.
AttentionOperands random_attention_operands(const AttentionExtents& e, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  const std::size_t hidden = e.heads * e.head_dimension;
  AttentionOperands out{HostMatrix::random(e.batch_size * e.query_rows, hidden, random),
                        HostMatrix::random(e.batch_size * e.key_rows, hidden, random),
                        HostMatrix::random(e.batch_size * e.key_rows, hidden, random)};
  // Each value is replaced by stored_f16 of itself, so the reference and the tile writes start
  // from the same numbers.
  for (HostMatrix* m : {&out.query, &out.key, &out.value}) {
    for (float& v : m->values)
      v = stored_f16(v);
  }
  return out;
}

// Computes softmax(Q K^T / sqrt(d)) V for each batch, head and query row in double precision,
// subtracting the row maximum before exp so large scores cannot overflow; only the final value is
// narrowed to float.
HostMatrix attention_reference(const AttentionExtents& e, const AttentionOperands& o) {
  const std::size_t d = e.head_dimension;
  const std::size_t hidden = e.heads * d;
  HostMatrix out{e.batch_size * e.query_rows, hidden,
                 std::vector<float>(e.batch_size * e.query_rows * hidden)};
  const double scale = 1.0 / std::sqrt(static_cast<double>(d));
  // Reused for every query row; the score loop overwrites each entry before the exp loop reads it.
  std::vector<double> scores(e.key_rows);
  for (std::size_t b = 0; b < e.batch_size; ++b) {
    for (std::size_t h = 0; h < e.heads; ++h) {
      for (std::size_t i = 0; i < e.query_rows; ++i) {
        const std::size_t q = b * e.query_rows + i;
        double top = -std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < e.key_rows; ++j) {
          double s = 0;
          for (std::size_t c = 0; c < d; ++c)
            s += double{o.query.at(q, h * d + c)} * o.key.at(b * e.key_rows + j, h * d + c);
          scores[j] = s * scale;
          top = std::max(top, scores[j]);
        }
        double sum = 0;
        for (double& s : scores) {
          // Turns scores into unnormalised weights in place; the division by sum happens once per
          // output element below.
          s = std::exp(s - top);
          sum += s;
        }
        for (std::size_t c = 0; c < d; ++c) {
          double v = 0;
          for (std::size_t j = 0; j < e.key_rows; ++j)
            v += scores[j] * o.value.at(b * e.key_rows + j, h * d + c);
          out.values[q * hidden + h * d + c] = static_cast<float>(v / sum);
        }
      }
    }
  }
  return out;
}

// All three operand shapes are validated before any write, so a mismatched operand leaves the
// machine untouched.
EmulationResult<void> write_attention_operands(Machine& machine, const FlashAttentionPlan& plan,
                                               const AttentionOperands& o) {
  VORN_ASSIGN_OR_RETURN(const AttentionExtents e, attention_extents(plan));
  const std::size_t hidden = e.heads * e.head_dimension;
  VORN_TRY(check_shape("query", o.query, e.batch_size * e.query_rows, hidden));
  VORN_TRY(check_shape("key", o.key, e.batch_size * e.key_rows, hidden));
  VORN_TRY(check_shape("value", o.value, e.batch_size * e.key_rows, hidden));
  // Queries are prescaled by 1/sqrt(d) on the host and keys are written unscaled, so run_qk needs
  // no scaling of its own; for d 64 the scale is 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(e.head_dimension));
  for (const AttentionTaskPlacement& task : plan.tasks) {
    VORN_TRY(machine.write(
        task.tile, task.query_address,
        head_rows(o.query, e.query_rows, task.batch, task.query_row_start, task.query_rows,
                  task.head, e.head_dimension, plan.padded_head_dimension, scale)));
  }
  // Each key/value placement writes the key rows and the value rows of the same batch, head and
  // row range to their own addresses on one tile.
  for (const AttentionKeyValuePlacement& kv : plan.key_values) {
    VORN_TRY(machine.write(kv.tile, kv.key_address,
                           head_rows(o.key, e.key_rows, kv.batch, kv.key_row_start, kv.key_rows,
                                     kv.head, e.head_dimension, plan.padded_head_dimension, 1.0f)));
    VORN_TRY(machine.write(kv.tile, kv.value_address,
                           head_rows(o.value, e.key_rows, kv.batch, kv.key_row_start, kv.key_rows,
                                     kv.head, e.head_dimension, plan.padded_head_dimension, 1.0f)));
  }
  return {};
}

EmulationResult<HostMatrix> read_attention_output(const Machine& machine,
                                                  const FlashAttentionPlan& plan) {
  VORN_ASSIGN_OR_RETURN(const AttentionExtents e, attention_extents(plan));
  const std::size_t d = e.head_dimension;
  const std::size_t hidden = e.heads * d;
  // Filled with NaN, so any element that no task writes stays NaN instead of looking like a valid
  // zero.
  HostMatrix out{e.batch_size * e.query_rows, hidden,
                 std::vector<float>(e.batch_size * e.query_rows * hidden,
                                    std::numeric_limits<float>::quiet_NaN())};
  for (const AttentionTaskPlacement& task : plan.tasks) {
    // Each task's output is query_rows x d FP16 values with no padding, low byte first, scattered
    // back to its batch rows and head columns.
    std::vector<std::uint8_t> bytes(std::size_t{task.query_rows} * d * 2);
    VORN_TRY(machine.read(task.tile, task.output_address, bytes));
    for (std::size_t i = 0; i < task.query_rows; ++i) {
      const std::size_t row = task.batch * e.query_rows + task.query_row_start + i;
      for (std::size_t c = 0; c < d; ++c) {
        const std::size_t at = (i * d + c) * 2;
        out.values[row * hidden + task.head * d + c] =
            f16_to_float(static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8)));
      }
    }
  }
  return out;
}

// Grows with the square root of the head dimension: for d 64 it is 6 + 32 = 38 units of
// FP16_ROUNDING.
double attention_error_bound(std::size_t head_dimension) {
  return (6.0 + 4.0 * std::sqrt(static_cast<double>(head_dimension))) * FP16_ROUNDING;
}

EmulationResult<AttentionEmulationReport> compare_attention(const AttentionExtents& extents,
                                                            const HostMatrix& output,
                                                            const HostMatrix& reference,
                                                            const RunSummary& run) {
  // Only the shapes are compared here; the flat loop below relies on both matrices sharing the
  // same row-major layout.
  if (output.rows != reference.rows || output.columns != reference.columns)
    return matrix_error(fmt::format("attention output is {} x {}, the reference {} x {}",
                                    output.rows, output.columns, reference.rows,
                                    reference.columns));
  AttentionEmulationReport report{extents, {}, run};
  const double bound = attention_error_bound(extents.head_dimension);
  // Each element is recorded with its row and column taken from the flat index: with 256 columns,
  // index 600 is row 2, column 88.
  for (std::size_t i = 0; i < output.values.size(); ++i)
    report.check.add(output.values[i], BoundedValue{reference.values[i], bound},
                     {i / output.columns, i % output.columns});
  return report;
}

// Runs the full pipeline on seeded random operands; a failed step returns its error at once and
// the later steps do not run.
EmulationResult<AttentionEmulationReport> emulate_attention(
    const FlashAttentionPlan& plan, std::span<const LoweredTileProgram> programs,
    std::uint64_t seed, const RunOptions& run_options) {
  VORN_ASSIGN_OR_RETURN(const AttentionExtents e, attention_extents(plan));
  const AttentionOperands operands = random_attention_operands(e, seed);
  // Each call builds its own machine, sized to the schedule's tile count, so no tile state carries
  // between runs.
  Machine machine = Machine::with_tiles(plan.schedule.tile_count);
  VORN_TRY(write_attention_operands(machine, plan, operands));
  VORN_ASSIGN_OR_RETURN(const RunSummary run,
                        run_tile_programs(machine, programs, exchange::Topology::k720(),
                                          PhaseObserver{}, run_options));
  VORN_ASSIGN_OR_RETURN(const HostMatrix output, read_attention_output(machine, plan));
  return compare_attention(e, output, attention_reference(e, operands), run);
}

EmulationResult<AttentionEmulationReport> emulate_attention(const FlashAttentionPlan& plan,
                                                            std::uint64_t seed) {
  // Lowers the schedule for the same topology the run uses, and wraps a lowering failure as a
  // lowering error.
  auto programs = lower_tile_programs(plan.schedule, exchange::Topology::k720());
  if (!programs)
    return std::unexpected(EmulationError::lowering(std::move(programs.error())));
  return emulate_attention(plan, *programs, seed);
}

// Checks a block that adds the attention result to an input residual and normalises each row with
// an affine scale and shift. The operands come from seed as in emulate_attention; input and affine
// come from a second generator.
EmulationResult<AttentionEmulationReport> emulate_attention_block(
    const AttentionBlock& block, std::span<const LoweredTileProgram> programs, std::uint64_t seed,
    const RunOptions& run_options) {
  const ComposedAttention& composed = block.attention;
  VORN_ASSIGN_OR_RETURN(const AttentionExtents e, attention_extents(composed.plan));
  const AttentionOperands operands = random_attention_operands(e, seed);
  const std::size_t hidden = e.heads * e.head_dimension;
  // Seeding from seed combined with a fixed constant keeps this stream apart from the operand
  // stream while staying reproducible.
  std::mt19937_64 random(seed ^ 0x9e3779b97f4a7c15ull);
  HostMatrix input = HostMatrix::random(e.query_rows, hidden, random);
  // Row 0 of affine is the per-column scale and row 1 is the shift, as the reference below uses
  // them.
  HostMatrix affine = HostMatrix::random(2, hidden, random);
  for (HostMatrix* m : {&input, &affine}) {
    for (float& v : m->values)
      v = stored_f16(v);
  }
  Machine machine = Machine::with_tiles(composed.schedule.tile_count);
  VORN_TRY(write_row_shards(machine, composed.query, operands.query));
  VORN_TRY(write_row_shards(machine, composed.key, operands.key));
  VORN_TRY(write_row_shards(machine, composed.value, operands.value));
  VORN_TRY(write_row_shards(machine, block.input, input));
  VORN_TRY(write_row_shards(machine, block.affine, affine));
  VORN_ASSIGN_OR_RETURN(const RunSummary run,
                        run_tile_programs(machine, programs, exchange::Topology::k720(),
                                          PhaseObserver{}, run_options));
  VORN_ASSIGN_OR_RETURN(const HostMatrix output, read_row_shards(machine, block.output));
  // The normalisation reference starts from the double-precision attention result after it has
  // been narrowed to float.
  const HostMatrix attended = attention_reference(e, operands);
  if (output.rows != attended.rows || output.columns != attended.columns)
    return matrix_error(fmt::format("normalised output is {} x {}, the reference {} x {}",
                                    output.rows, output.columns, attended.rows, attended.columns));
  AttentionEmulationReport report{e, {}, run};
  const double attention_bound = attention_error_bound(e.head_dimension);
  // epsilon is stored as a count of 2^-30 steps; epsilon_q30 1074 gives about 1.0e-6.
  const double epsilon = static_cast<double>(block.epsilon_q30) * 0x1p-30;
  // Holds one row's residual sum; every entry is rewritten for each row before it is used.
  std::vector<double> sum(hidden);
  for (std::size_t i = 0; i < output.rows; ++i) {
    double mean = 0;
    for (std::size_t c = 0; c < hidden; ++c) {
      sum[c] = double{attended.at(i, c)} + input.at(i, c);
      mean += sum[c];
    }
    mean /= static_cast<double>(hidden);
    double variance = 0;
    // Population variance: the sum of squared deviations is later divided by hidden, not hidden -
    // 1.
    for (const double v : sum)
      variance += (v - mean) * (v - mean);
    const double deviation = std::sqrt(variance / static_cast<double>(hidden) + epsilon);
    for (std::size_t c = 0; c < hidden; ++c) {
      const double y = (sum[c] - mean) / deviation * affine.at(0, c) + affine.at(1, c);
      // The attention error plus one FP16 step of slack, tripled and amplified by the division by
      // the deviation, plus a relative FP16 step on y; 0x1p-10 is 2^-10, the spacing of FP16
      // values just above 1.
      const double bound =
          3.0 * (attention_bound + 0x1p-10) / deviation + (std::fabs(y) + 1.0) * 0x1p-10;
      report.check.add(output.at(i, c), BoundedValue{y, bound}, {i, c});
    }
  }
  return report;
}

// The block check without residual or normalisation: operands go in through row shards, and the
// composed output is compared by compare_attention.
EmulationResult<AttentionEmulationReport> emulate_composed_attention(
    const ComposedAttention& composed, std::span<const LoweredTileProgram> programs,
    std::uint64_t seed, const RunOptions& run_options) {
  VORN_ASSIGN_OR_RETURN(const AttentionExtents e, attention_extents(composed.plan));
  const AttentionOperands operands = random_attention_operands(e, seed);
  Machine machine = Machine::with_tiles(composed.schedule.tile_count);
  VORN_TRY(write_row_shards(machine, composed.query, operands.query));
  VORN_TRY(write_row_shards(machine, composed.key, operands.key));
  VORN_TRY(write_row_shards(machine, composed.value, operands.value));
  VORN_ASSIGN_OR_RETURN(const RunSummary run,
                        run_tile_programs(machine, programs, exchange::Topology::k720(),
                                          PhaseObserver{}, run_options));
  VORN_ASSIGN_OR_RETURN(const HostMatrix output, read_row_shards(machine, composed.output));
  return compare_attention(e, output, attention_reference(e, operands), run);
}

}  // namespace vorn::emulator
