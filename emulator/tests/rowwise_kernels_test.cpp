// The row-wise kernels against double-precision host references: GeLU over
// every finite FP16 value, the add and the layer norm over random data, the
// launch contract, and the planners' schedules run end to end.
#include "vorn/emulator/rowwise_kernels.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "vorn/common/kernels.hpp"
#include "vorn/emulator/layout.hpp"
#include "vorn/emulator/number_formats.hpp"
#include "vorn/emulator/rowwise.hpp"
#include "vorn/emulator/run.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/rowwise/layer_norm.hpp"
#include "vorn/rowwise/residual_add.hpp"
#include "vorn/schedule/lifetimes.hpp"
#include "vorn/schedule/verify.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn::emulator {
namespace {

using ::testing::IsEmpty;
using testing::Succeeded;

// Separate tile-memory buffers for the first operand, the second operand and the result.
constexpr std::uint32_t IN = 0x90000;
constexpr std::uint32_t OTHER = 0xa0000;
constexpr std::uint32_t OUT = 0xb0000;

// Encodes each value as FP16, low byte first.
std::vector<std::uint8_t> f16_bytes(std::span<const float> values) {
  std::vector<std::uint8_t> bytes;
  for (const float v : values) {
    const std::uint16_t bits = f16_from_float(v);
    bytes.push_back(static_cast<std::uint8_t>(bits));
    bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
  return bytes;
}

std::vector<float> read_f16(const TileMemory& memory, std::uint32_t address, std::size_t count) {
  std::vector<std::uint8_t> bytes(2 * count);
  EXPECT_THAT(memory.read(address, bytes), Succeeded());
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = f16_to_float(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  return out;
}

std::vector<float> random_f16(std::size_t count, std::mt19937_64& random, float scale = 1.0f) {
  std::uniform_real_distribution<float> uniform(-scale, scale);
  std::vector<float> out(count);
  for (float& v : out)
    v = f16_to_float(f16_from_float(uniform(random)));
  return out;
}

KernelLaunch launch(const kernels::KernelName& kernel, SmallList<std::size_t> shape,
                    SmallList<std::uint32_t> arguments, SmallList<std::uint32_t> inputs,
                    std::uint32_t output, std::uint32_t alignment) {
  return KernelLaunch{kernels::format_kernel_name(kernel),
                      std::move(shape),
                      std::move(arguments),
                      std::move(inputs),
                      output,
                      alignment};
}

// The FP16 GeLU form used by the row-wise kernels.
const kernels::KernelName GELU = kernels::Gelu{kernels::GeluForm::F16C16ToA16};

// ---- GeLU ------------------------------------------------------------------

// Every finite FP16 value, as one block of 64-value rows.
TEST(GeluKernel, EveryFiniteF16ValueIsWithinItsBound) {
  std::vector<float> values;
  for (std::uint32_t bits = 0; bits < 0x10000; ++bits) {
    const float v = f16_to_float(static_cast<std::uint16_t>(bits));
    if (std::isfinite(v))
      values.push_back(v);
  }
  // All FP16 patterns except the 2048 with an all-ones exponent are finite: 63488 values, exactly
  // 992 rows of 64, so nothing is dropped. The arguments become {992, 165, 2}, since 165 × 6 + 2 =
  // 992.
  values.resize(values.size() / 64 * 64);
  const auto rows = static_cast<std::uint32_t>(values.size() / 64);
  TileMemory memory;
  // The input fills 126976 bytes from address 0, below the output at 0x40000, so the two buffers
  // do not overlap.
  ASSERT_THAT(memory.write(0, f16_bytes(values)), Succeeded());
  ASSERT_THAT(
      run_kernel(memory, launch(GELU, {rows, 64}, {rows, rows / 6, rows % 6}, {0, 0}, 0x40000, 8)),
      Succeeded());
  const std::vector<float> out = read_f16(memory, 0x40000, values.size());
  BoundedErrors errors;
  for (std::size_t i = 0; i < values.size(); ++i)
    errors.add(out[i], gelu_reference(values[i]), {i / 64, i % 64});
  EXPECT_TRUE(errors.within_bound()) << debug_string(errors);
  // The bound is tight enough to matter: the kernel rounds, and errors are
  // a visible part of their bounds.
  EXPECT_GT(errors.max_bound_ratio, 0.1);
}

// The bound tells GeLU from near neighbours: the identity and the exact
// erf form both break it somewhere.
TEST(GeluKernel, BoundRejectsOtherFunctions) {
  bool identity_caught = false;
  bool erf_caught = false;
  // Steps of 0.125 are exact in float, so x runs through every multiple from -4 to 4.
  for (float x = -4.0f; x <= 4.0f; x += 0.125f) {
    const BoundedValue reference = gelu_reference(x);
    const float erf_form = f16_to_float(
        f16_from_float(static_cast<float>(0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))))));
    // |x| is set when the identity's error exceeds the GeLU bound at any x.
    identity_caught |= std::fabs(x - reference.exact) > reference.bound;
    erf_caught |= std::fabs(erf_form - reference.exact) > reference.bound;
  }
  EXPECT_TRUE(identity_caught);
  EXPECT_TRUE(erf_caught);
}

// ---- Add -------------------------------------------------------------------

TEST(AddKernel, RandomSumsAreWithinTheirBoundsInPlace) {
  std::mt19937_64 random(3);
  // The scales check sums of ordinary, large and small magnitudes.
  for (const float scale : {1.0f, 1000.0f, 1e-4f}) {
    const std::size_t rows = 7;
    const std::size_t columns = 48;
    const auto a = random_f16(rows * columns, random, scale);
    const auto b = random_f16(rows * columns, random, scale);
    TileMemory memory;
    ASSERT_THAT(memory.write(IN, f16_bytes(a)), Succeeded());
    ASSERT_THAT(memory.write(OTHER, f16_bytes(b)), Succeeded());
    // One unit per FP16 pair: 7 × 48 / 2 = 168 units, split as {168, 28, 0}.
    const std::uint32_t units = rows * columns / 2;
    // The output is the first input, so the sum overwrites it in place.
    ASSERT_THAT(run_kernel(memory, launch(kernels::AddF16{}, {rows, columns},
                                          {units, units / 6, units % 6}, {IN, OTHER}, IN, 4)),
                Succeeded());
    const auto sum = read_f16(memory, IN, a.size());
    BoundedErrors errors;
    for (std::size_t i = 0; i < a.size(); ++i)
      errors.add(sum[i], add_f16_reference(a[i], b[i]), {0, i});
    EXPECT_TRUE(errors.within_bound()) << debug_string(errors);
    // The second operand must be left as written.
    EXPECT_EQ(read_f16(memory, OTHER, b.size()), b);  // the source is untouched
  }
}

// ---- Layer norm --------------------------------------------------------------

struct NormCase {
  std::size_t rows;
  std::size_t columns;
  float offset;  // added to every input: a large mean relative to the spread
  float spread;  // half-width of the inputs around the offset
  // Epsilon in units of 2^-30; e.g. 10737 × 2^-30 is about 1e-5. The largest case, 1048575, sits
  // just below 2^20, which is 2^-10.
  std::uint32_t q30;
};

TEST(LayerNormKernel, RowsInPanelLayoutMatchTheHostNorm) {
  std::mt19937_64 random(9);
  for (const NormCase& test :
       {NormCase{3, 32, 0.0f, 1.0f, 10737}, NormCase{1, 16, 0.0f, 1.0f, 1},
        NormCase{5, 1152, 0.0f, 1.0f, 1074}, NormCase{4, 64, 8.0f, 0.5f, 10737},
        NormCase{2, 48, 0.0f, 0.0f, 1048575},  // constant rows
        NormCase{6, 96, 0.0f, 100.0f, 512}}) {
    // Values are drawn around zero, then shifted by the offset and rounded to FP16 again, so the
    // stored input is exact FP16.
    std::vector<float> x = random_f16(test.rows * test.columns, random, test.spread);
    for (float& v : x)
      v = f16_to_float(f16_from_float(v + test.offset));
    // The second buffer holds the scale row, then the shift row, each with `columns` values.
    const auto pair = random_f16(2 * test.columns, random);
    TileMemory memory;
    ASSERT_THAT(memory.write(IN, f16_bytes(x)), Succeeded());
    ASSERT_THAT(memory.write(OTHER, f16_bytes(pair)), Succeeded());
    const auto rows = static_cast<std::uint32_t>(test.rows);
    const auto columns = static_cast<std::uint32_t>(test.columns);
    ASSERT_THAT(run_kernel(memory, launch(kernels::LayerNormAffineF16{}, {rows, columns},
                                          {rows, columns, test.q30}, {IN, OTHER}, OUT, 8)),
                Succeeded());
    const auto y = read_f16(memory, OUT, x.size());
    const std::span<const float> scale(pair.data(), test.columns);
    const std::span<const float> shift(pair.data() + test.columns, test.columns);
    BoundedErrors errors;
    BoundedErrors wrong_row;  // each output against the next row's reference
    std::vector<std::vector<BoundedValue>> references;
    for (std::size_t i = 0; i < test.rows; ++i) {
      std::vector<float> row(test.columns);
      for (std::size_t j = 0; j < test.columns; ++j)
        row[j] = x[row_shard_element(i, j, test.rows, test.columns)];
      references.push_back(
          layer_norm_reference(row, scale, shift, std::ldexp(static_cast<double>(test.q30), -30)));
    }
    for (std::size_t i = 0; i < test.rows; ++i) {
      for (std::size_t j = 0; j < test.columns; ++j) {
        const float device = y[row_shard_element(i, j, test.rows, test.columns)];
        errors.add(device, references[i][j], {i, j});
        // Each output is also checked against the next row's reference, wrapping to row 0, to show
        // the bound tells rows apart.
        wrong_row.add(device, references[(i + 1) % test.rows][j], {i, j});
      }
    }
    EXPECT_TRUE(errors.within_bound())
        << test.rows << " x " << test.columns << " " << debug_string(errors);
    // With one row the next row is the row itself, and with zero spread every row is the same, so
    // the wrong-row check could not fail.
    if (test.rows > 1 && test.spread > 0) {
      EXPECT_FALSE(wrong_row.within_bound()) << test.rows << " x " << test.columns;
    }
  }
}

// ---- Launch contract ---------------------------------------------------------

TEST(RowwiseKernels, LaunchesOutsideTheContractFailLeavingMemoryUnchanged) {
  struct Case {
    KernelLaunch launch;
    std::string message;
  };
  const kernels::KernelName norm = kernels::LayerNormAffineF16{};
  const kernels::KernelName add = kernels::AddF16{};
  // Each case breaks one rule: a missing input, too few arguments, a zero column count, arguments
  // that disagree with the shape or are not 16-column panels, epsilon outside (0, 2^-10) exclusive
  // (2^20 is the upper limit), a misaligned buffer, GeLU inputs at two addresses or a bad worker
  // split, an add that is not in place, an odd element count (3 × 5 = 15), and a split of the
  // wrong unit count.
  const std::vector<Case> cases{
      {launch(norm, {2, 16}, {2, 16, 10737}, {IN}, OUT, 8), "expects 2 inputs, the launch has 1"},
      {launch(norm, {2, 16}, {2, 16}, {IN, OTHER}, OUT, 8),
       "expects 3 arguments, the launch has 2"},
      {launch(norm, {2, 0}, {2, 0, 10737}, {IN, OTHER}, OUT, 8),
       "expects a shape of two 16-bit dimensions, the launch has [2, 0]"},
      {launch(norm, {2, 16}, {2, 32, 10737}, {IN, OTHER}, OUT, 8),
       "arguments [2, 32, 10737] do not match shape [2, 16] of 16-column panels"},
      {launch(norm, {2, 24}, {2, 24, 10737}, {IN, OTHER}, OUT, 8),
       "arguments [2, 24, 10737] do not match shape [2, 24] of 16-column panels"},
      {launch(norm, {2, 16}, {2, 16, 0}, {IN, OTHER}, OUT, 8),
       "epsilon 0 x 2^-30 is outside (0, 2^-10)"},
      {launch(norm, {2, 16}, {2, 16, 1048576}, {IN, OTHER}, OUT, 8),
       "epsilon 1048576 x 2^-30 is outside (0, 2^-10)"},
      {launch(norm, {2, 16}, {2, 16, 1}, {IN + 4, OTHER}, OUT, 8),
       "buffer at 0x90004 is not aligned to 8 bytes"},
      {launch(GELU, {4, 64}, {4, 0, 4}, {IN, OTHER}, OUT, 8),
       "reads one operand but its inputs are at 0x90000 and 0xa0000"},
      {launch(GELU, {4, 64}, {4, 1, 4}, {IN, IN}, OUT, 8),
       "arguments [4, 1, 4] do not split the 4 units of shape [4, 64] over 6 workers"},
      {launch(GELU, {4, 64}, {64, 10, 4}, {IN, IN}, OUT, 8),
       "arguments [64, 10, 4] do not split the 4 units of shape [4, 64] over 6 workers"},
      {launch(add, {4, 16}, {32, 5, 2}, {IN, OTHER}, OUT, 4),
       "adds in place but reads its destination at 0x90000 and writes 0xb0000"},
      {launch(add, {3, 5}, {7, 1, 1}, {IN, OTHER}, IN, 4), "shape [3, 5] is not whole FP16 pairs"},
      {launch(add, {4, 16}, {64, 10, 4}, {IN, OTHER}, IN, 4),
       "arguments [64, 10, 4] do not split the 32 units of shape [4, 16] over 6 workers"},
      // The FP32 form is the MLP's kernel, with the same launch contract.
      {launch(kernels::Gelu{kernels::GeluForm::C16ToA8}, {4, 64}, {4, 1, 4}, {IN, IN}, OUT, 8),
       "arguments [4, 1, 4] do not split 4 units over 6 workers"},
  };
  for (const Case& test : cases) {
    TileMemory memory;
    // Memory is filled with 0x3c bytes first, so any write a refused launch made would show
    // against the copy taken below.
    ASSERT_THAT(memory.write(IN, std::vector<std::uint8_t>(4096, 0x3c)), Succeeded());
    const TileMemory before = memory;
    // The whole error must match exactly, not just contain the message.
    EXPECT_EQ(run_kernel(memory, test.launch),
              EmulationResult<void>(std::unexpected(EmulationError::kernel(test.message))))
        << debug_string(test.launch);
    EXPECT_EQ(memory, before);
  }
}

// ---- Schedules run end to end ----------------------------------------------------

TEST(LayerNormEmulation, PlansOnSeveralTilesMatchTheHostNorm) {
  // Tuples of rows, columns and row block; 25 rows in blocks of 12 leave a short last block, and 7
  // × 1152 uses blocks of 2.
  for (const auto& [rows, columns, block] : {std::tuple{48, 64, 12}, std::tuple{25, 32, 12},
                                             std::tuple{7, 1152, 2}, std::tuple{16, 16, 16}}) {
    const AffineLayerNormConfig config{static_cast<std::uint16_t>(rows),
                                       static_cast<std::uint16_t>(columns),
                                       static_cast<std::uint16_t>(block),
                                       8,
                                       0xa0000,
                                       0xe8000,
                                       std::bit_cast<std::uint32_t>(1e-5f)};
    const auto plan = plan_affine_layer_norm_f16(config);
    ASSERT_THAT(plan, Succeeded());
    const auto programs = lower_tile_programs(plan->schedule, exchange::Topology::k720());
    ASSERT_THAT(programs, Succeeded());
    const LayerNormStage stage{plan->affine, plan->output};
    const auto report =
        emulate_layer_norm(*programs, config.tile_count, plan->input, std::span(&stage, 1),
                           epsilon_q30(config.epsilon_bits), 5);
    ASSERT_THAT(report, Succeeded());
    EXPECT_EQ(report->check.values, static_cast<std::size_t>(rows * columns));
    EXPECT_TRUE(report->check.within_bound()) << debug_string(*report);
    // One norm launch per output block.
    EXPECT_EQ(report->run.kernel_launches, plan->output.size());
  }
}

// Two destinations of one tile with remote sources: each add reads its own
// staged source (stage both at one address and one sum would be wrong).
TEST(ResidualAddEmulation, RemoteSourcesOfOneTileAddCorrectly) {
  Schedule schedule;
  schedule.tile_count = 3;
  // Rows 0–2 and 3–6 both land on tile 0 at two addresses, and rows 7–8 on tile 1.
  const std::vector<RowShardPlacement> destination{{0, 0, 3, 16, TensorId{0}, 0x90000},
                                                   {0, 3, 4, 16, TensorId{1}, 0x90100},
                                                   {1, 7, 2, 16, TensorId{2}, 0x90000}};
  // The sources cover the same nine rows in a different order. Rows 3–6 come from tile 2 and rows
  // 0–2 from tile 1, both remote to tile 0; rows 7–8 sit on tile 1, on the same tile as their
  // destination.
  const std::vector<RowShardPlacement> source{{2, 3, 4, 16, TensorId{4}, 0x90000},
                                              {1, 0, 3, 16, TensorId{3}, 0x90100},
                                              {1, 7, 2, 16, TensorId{5}, 0x90200}};
  // Every shard, destination and source alike, gets a home allocation of its full byte size that
  // lives to the end.
  for (const auto* list : {&destination, &source}) {
    for (const RowShardPlacement& s : *list) {
      schedule.allocations.push_back(Allocation{s.tensor, s.tile, s.address,
                                                static_cast<std::uint32_t>(row_shard_bytes(s)), 0,
                                                LIVE_TO_END, AllocationKind::home()});
    }
  }
  ASSERT_THAT(append_add_f16_row_shards_in_place(schedule, destination, source), Succeeded());
  EXPECT_THAT(verify_schedule(schedule, VerifyOptions::strict()), IsEmpty());
  const auto programs = lower_tile_programs(schedule, exchange::Topology::k720());
  ASSERT_THAT(programs, Succeeded());
  std::mt19937_64 random(2);
  // The values are not rounded to FP16 here; the reference below rounds each input before adding.
  const HostMatrix a = HostMatrix::random(9, 16, random);
  const HostMatrix b = HostMatrix::random(9, 16, random);
  Machine machine = Machine::with_tiles(3);
  ASSERT_THAT(write_row_shards(machine, destination, a), Succeeded());
  ASSERT_THAT(write_row_shards(machine, source, b), Succeeded());
  ASSERT_THAT(run_tile_programs(machine, *programs, exchange::Topology::k720()), Succeeded());
  const auto sum = read_row_shards(machine, destination);
  ASSERT_THAT(sum, Succeeded());
  BoundedErrors errors;
  for (std::size_t i = 0; i < a.values.size(); ++i) {
    errors.add(sum->values[i],
               add_f16_reference(f16_to_float(f16_from_float(a.values[i])),
                                 f16_to_float(f16_from_float(b.values[i]))),
               {i / sum->columns, i % sum->columns});
  }
  EXPECT_TRUE(errors.within_bound()) << debug_string(errors);
}

// A norm, the input ended, a second norm on the first one's output: the
// second norm's outputs take the input's bytes, and both norms are right.
TEST(LayerNormEmulation, SecondNormOverTheEndedInputIsRight) {
  // 40 × 64 in blocks of 12 rows over 4 tiles, epsilon 1e-5.
  const AffineLayerNormConfig config{
      40, 64, 12, 4, 0xa0000, 0xe8000, std::bit_cast<std::uint32_t>(1e-5f)};
  auto plan = plan_affine_layer_norm_f16(config);
  ASSERT_THAT(plan, Succeeded());
  // Ending the input's lifetime frees its bytes for the second norm's output to reuse.
  ASSERT_THAT(end_tensor_lifetimes(plan->schedule, plan->input), Succeeded());
  // The second norm reads the first norm's output blocks.
  const auto second = append_affine_layer_norm_f16(
      plan->schedule, plan->output, {config.data_base, config.data_limit, config.epsilon_bits});
  ASSERT_THAT(second, Succeeded());
  // Each output block of the second norm must take the address of the matching input shard.
  for (std::size_t s = 0; s < plan->input.size(); ++s)
    EXPECT_EQ(second->output[s].address, plan->input[s].address);
  EXPECT_THAT(verify_schedule(plan->schedule, VerifyOptions::strict()), IsEmpty());
  const auto programs = lower_tile_programs(plan->schedule, exchange::Topology::k720());
  ASSERT_THAT(programs, Succeeded());
  // The stages run in order, each checked against the host norm of the stage before it.
  const std::vector<LayerNormStage> stages{{plan->affine, plan->output},
                                           {second->affine, second->output}};
  const auto report = emulate_layer_norm(*programs, config.tile_count, plan->input, stages,
                                         epsilon_q30(config.epsilon_bits), 3);
  ASSERT_THAT(report, Succeeded());
  // Both norms are checked: 2 × 40 × 64 = 5120 values.
  EXPECT_EQ(report->check.values, 2u * 40 * 64);
  EXPECT_TRUE(report->check.within_bound()) << debug_string(*report);
}

}  // namespace
}  // namespace vorn::emulator
