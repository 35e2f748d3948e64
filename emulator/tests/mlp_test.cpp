// The MLP's GeLU kernel and whole MLPs end to end: planned, verified, lowered
// for k720 and emulated against the host MLP within the propagated bound.
#include "vorn/emulator/mlp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "vorn/emulator/mlp_kernels.hpp"
#include "vorn/emulator/rowwise_kernels.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/gemm/row_block.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/schedule/verify.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn::emulator {
namespace {

using ::testing::HasSubstr;
using vorn::testing::Succeeded;

// Tile-memory addresses for the GeLU kernel's operand and its result.
constexpr std::uint32_t INPUT = 0x80000;
constexpr std::uint32_t OUTPUT = 0xa0000;

// Arguments split r units over 6 workers as {units, units / 6, units % 6}; e.g. 13 rows give {13,
// 2, 1}, since 2 × 6 + 1 = 13. Both input slots hold the one operand, and the output is 8-byte
// aligned.
KernelLaunch gelu_launch(std::size_t rows, std::size_t columns) {
  const auto r = static_cast<std::uint32_t>(rows);
  return KernelLaunch{"gelu_c16_to_a8", {rows, columns}, {r, r / 6, r % 6},
                      {INPUT, INPUT},   OUTPUT,          8};
}

// The kernel against the tanh form in double: the float evaluation stays
// within 2^-21 · |x| (the bound the MLP check counts on), over the curved
// range and far into both tails.
TEST(MlpGelu, MatchesTheTanhFormInFloat) {
  std::mt19937_64 random(5);
  const std::size_t rows = 13;
  const std::size_t columns = 64;
  std::vector<float> values(rows * columns);
  for (float& v : values)
    v = std::ldexp(static_cast<float>(random() >> 40) * 0x1p-23f - 1.0f, 1 + int(random() % 5));
  // Zero, where the relative bound below is 0 and the output must be exact, and -40, deep in the
  // negative tail.
  values[0] = 0.0f;
  values[1] = -40.0f;
  TileMemory memory;
  // Four bytes per value: the kernel reads and writes 32-bit floats, which are copied in and out
  // raw.
  std::vector<std::uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  ASSERT_THAT(memory.write(INPUT, bytes), Succeeded());
  ASSERT_THAT(run_kernel(memory, gelu_launch(rows, columns)), Succeeded());
  ASSERT_THAT(memory.read(OUTPUT, bytes), Succeeded());
  std::vector<float> out(values.size());
  std::memcpy(out.data(), bytes.data(), bytes.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double x = values[i];
    // The constants are float literals widened to double, so the reference uses the same
    // coefficients as the float evaluation.
    const double exact =
        0.5 * x * (1.0 + std::tanh(double{0.7978846f} * (x + double{0.044715f} * x * x * x)));
    EXPECT_LE(std::fabs(out[i] - exact), 0x1p-21 * std::fabs(x)) << "x = " << x;
    // The host helper gelu_kernel_value reproduces the kernel bit for bit.
    EXPECT_EQ(out[i], gelu_kernel_value(values[i]));
  }
  // Both the zero input and -40 give a zero output (== treats both signed zeros alike).
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], -0.0f);
}

TEST(MlpGelu, RefusesLaunchesOutsideItsContract) {
  struct Case {
    const char* name;
    KernelLaunch launch;
    const char* message;
  };
  // Starts from a valid 13 × 64 launch and applies one change, so each case breaks a single rule.
  auto with = [](auto change) {
    KernelLaunch launch = gelu_launch(13, 64);
    change(launch);
    return launch;
  };
  const Case cases[] = {
      {"one input", with([](auto& l) { l.input_addresses = {INPUT}; }), "expects 2 inputs"},
      {"two operands", with([](auto& l) { l.input_addresses[1] = INPUT + 64; }),
       "reads one operand"},
      {"rows unsplit", with([](auto& l) {
         // 1 × 6 + 1 = 7 units, not 13; the valid split is {13, 2, 1}.
         l.arguments = {13, 1, 1};
       }),
       "do not split 13 units over 6 workers"},
      {"rows unlike the shape", with([](auto& l) {
         // The arguments still claim 13 units while the shape has 12 rows.
         l.shape = {12, 64};
       }),
       "does not match the 13 units"},
      {"three dimensions", with([](auto& l) {
         l.shape = {13, 64, 1};
       }),
       "expects a shape of 2 dimensions"},
      {"misaligned output", with([](auto& l) { l.output_address = OUTPUT + 4; }),
       "not aligned to 8 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileMemory memory;
    const auto result = run_kernel(memory, c.launch);
    ASSERT_FALSE(result.has_value());
    const auto* kernel = result.error().as<EmulationError::Kernel>();
    ASSERT_NE(kernel, nullptr);
    EXPECT_THAT(kernel->message, HasSubstr(c.message));
    // A refused launch leaves the memory equal to a fresh one, so nothing was written.
    EXPECT_EQ(memory, TileMemory{});
  }
  // The FP16 form is the row-wise kernels' own.
  TileMemory memory;
  // run_mlp_gelu accepts only its own form and refuses the FP16 row-wise form.
  EXPECT_THAT(
      run_mlp_gelu(memory, gelu_launch(13, 64), kernels::Gelu{kernels::GeluForm::F16C16ToA16}),
      vorn::testing::FailedWith(EmulationError::kernel("no such kernel")));
}

struct Emulated {
  BlockedMlpPlan plan;
  MlpEmulationReport report;
};

// Plans, verifies, lowers and emulates; every step must succeed.
Emulated emulate(std::uint16_t batch, std::uint16_t width, std::uint16_t layers,
                 std::uint16_t tiles, GemmDataType type, std::uint64_t seed = 3) {
  // The fallback of 12 is used only after the EXPECT has already failed, so the test can continue.
  const auto row_block = choose_gemm_row_block_for(batch, 64, width, 64, tiles, type);
  EXPECT_TRUE(row_block.has_value());
  const BlockedMlpConfig config{batch, width,   layers,  64,  64, row_block.value_or(12),
                                tiles, 0xa0000, 0xe8000, type};
  auto plan = plan_blocked_mlp(config);
  EXPECT_THAT(plan, Succeeded());
  // Returns an empty result after a failed step, so the caller's checks fail instead of
  // dereferencing a failed plan.
  if (!plan)
    return {};
  EXPECT_THAT(verify_schedule(plan->schedule), ::testing::IsEmpty());
  const auto lowered = lower_schedule(plan->schedule, exchange::Topology::k720());
  EXPECT_THAT(lowered, Succeeded());
  if (!lowered)
    return {};
  auto report = emulate_mlp(*plan, lowered->programs, type, seed);
  EXPECT_THAT(report, Succeeded());
  return {std::move(*plan), report.value_or(MlpEmulationReport{})};
}

TEST(EmulatedMlp, Fp32StacksMatchTheHostMlp) {
  struct Case {
    std::uint16_t batch, width, layers, tiles;
  };
  for (const Case c :
       {Case{24, 128, 1, 8}, Case{24, 128, 2, 8}, Case{37, 192, 3, 16}, Case{50, 128, 3, 12}}) {
    SCOPED_TRACE(::testing::Message() << c.batch << " x " << c.width << ", " << c.layers
                                      << " layers on " << c.tiles << " tiles");
    const Emulated e = emulate(c.batch, c.width, c.layers, c.tiles, GemmDataType::f32());
    EXPECT_TRUE(e.report.within_bound()) << debug_string(e.report);
    // A maximum error of exactly zero means the rounding model reproduces the device outputs bit
    // for bit.
    EXPECT_EQ(e.report.model.max_absolute_error, 0.0) << debug_string(e.report);
    EXPECT_EQ(e.report.extents.layers, c.layers);
    EXPECT_EQ(e.report.check.non_finite_outputs, 0u);
    // Every boundary and the final GeLU ran, one launch per block each.
    EXPECT_GE(e.report.run.kernel_launches, c.layers * e.plan.output.size());
  }
}

TEST(EmulatedMlp, Fp16StacksMatchTheHostMlp) {
  struct Case {
    std::uint16_t batch, width, layers, tiles;
    GemmDataType type;
  };
  for (const Case& c :
       {Case{24, 128, 2, 8, GemmDataType::f16()}, Case{37, 192, 3, 16, GemmDataType::f16()},
        Case{24, 128, 1, 8, GemmDataType::f16()},
        Case{48, 128, 3, 16, GemmDataType::f16_f8_weights(-3)}}) {
    SCOPED_TRACE(::testing::Message() << c.batch << " x " << c.width << ", " << c.layers
                                      << " layers, " << debug_string(c.type));
    const Emulated e = emulate(c.batch, c.width, c.layers, c.tiles, c.type);
    EXPECT_TRUE(e.report.within_bound()) << debug_string(e.report);
    EXPECT_EQ(e.report.model.max_absolute_error, 0.0) << debug_string(e.report);
    EXPECT_EQ(e.report.check.non_finite_outputs, 0u);
  }
}

// The model follows the device at any depth: a deep FP16 stack, whose
// propagated bound has grown far past its errors, still matches it bit for
// bit.
TEST(EmulatedMlp, DeepFp16StacksEqualTheRoundingModel) {
  const Emulated e = emulate(24, 128, 8, 8, GemmDataType::f16());
  EXPECT_TRUE(e.report.within_bound()) << debug_string(e.report);
  // The model and the check cover the same number of values.
  EXPECT_EQ(e.report.model.values, e.report.check.values);
  EXPECT_EQ(e.report.model.max_absolute_error, 0.0) << debug_string(e.report);
  // After 8 layers the errors stay below a hundredth of their bound.
  EXPECT_LT(e.report.check.max_bound_ratio, 1e-2) << debug_string(e.report);
}

// The check can fail: weights written into another layer's blocks, or a
// boundary that skips its GeLU, leave errors far above the bound.
TEST(EmulatedMlp, FaultsExceedTheBound) {
  const GemmDataType type = GemmDataType::f32();
  // 24 × 128, 2 layers, row block 12, 8 tiles, in FP32.
  const auto plan =
      plan_blocked_mlp(BlockedMlpConfig{24, 128, 2, 64, 64, 12, 8, 0xa0000, 0xe8000, type});
  ASSERT_THAT(plan, Succeeded());
  const auto lowered = lower_schedule(plan->schedule, exchange::Topology::k720());
  ASSERT_THAT(lowered, Succeeded());

  BlockedMlpPlan swapped = *plan;
  // The programs are unchanged but the plan's weights are swapped, so each layer's weights are
  // written into the other layer's blocks.
  std::swap(swapped.weights[0], swapped.weights[1]);
  const auto report = emulate_mlp(swapped, lowered->programs, type, 3);
  ASSERT_THAT(report, Succeeded());
  EXPECT_GT(report->check.max_bound_ratio, 1e3) << debug_string(*report);
  EXPECT_FALSE(report->model.within_bound());

  // The first boundary copies its accumulators instead of activating them.
  Schedule copied = plan->schedule;
  // Finds the first compute phase whose first command is the GeLU boundary.
  for (Phase& phase : copied.phases) {
    auto* compute = phase.as_compute();
    if (compute == nullptr || compute->commands.empty() ||
        compute->commands.front().specialization.operation != "gelu_c16_to_a8")
      continue;
    for (KernelCommand& c : compute->commands) {
      // Each 8-byte copy unit holds two of the 4-byte values the GeLU reads, so the unit count is
      // half the block's element count.
      const auto units =
          static_cast<std::uint32_t>(c.specialization.shape[0] * c.specialization.shape[1] / 2);
      c.specialization = SpecializationKey{"copy_u64", {units}, 6, "copy", 8};
      // Same 6-worker split as the kernel launch; e.g. 768 units give {768, 128, 0}.
      c.arguments = {units, units / 6, units % 6};
    }
    // Stopping here changes only the first boundary.
    break;
  }
  const auto copied_lowered = lower_schedule(copied, exchange::Topology::k720());
  ASSERT_THAT(copied_lowered, Succeeded());
  // The unmodified plan runs against the altered programs, so only the skipped activation differs.
  const auto skipped = emulate_mlp(*plan, copied_lowered->programs, type, 3);
  ASSERT_THAT(skipped, Succeeded());
  EXPECT_GT(skipped->check.max_bound_ratio, 1e3) << debug_string(*skipped);
  EXPECT_FALSE(skipped->model.within_bound());
}

}  // namespace
}  // namespace vorn::emulator
