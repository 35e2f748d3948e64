// The blocked MLP planner: its steps one by one, the board-sized example,
// the configurations it refuses, and the invariants every plan keeps (it
// verifies with only the last layer's evacuation chunks as aliases, and
// lowers on k720).
#include "vorn/mlp/blocked_mlp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <tuple>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "gemm/blocked_gemm_geometry.hpp"
#include "mlp/blocked_mlp_steps.hpp"
#include "vorn/common/kernels.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/gemm/row_block.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/schedule/verify.hpp"
#include "vorn/testing/matchers.hpp"
#include "vorn/testing/shared_bytes.hpp"

namespace vorn {
namespace {

using testing::FailedWith;
using ::testing::IsEmpty;
using testing::Succeeded;

// The data range every configuration here plans in; the checks below treat an allocation at or
// above this base as resident data that must end by the limit.
constexpr std::uint32_t MLP_DATA_BASE = 0xa0000;
constexpr std::uint32_t MLP_DATA_LIMIT = 0xe8000;

// Square layers of 64-column and 64-deep blocks with the row block the cost
// model chooses.
BlockedMlpConfig mlp_config(std::uint16_t batch, std::uint16_t width, std::uint16_t layers,
                            std::uint16_t tiles, GemmDataType type = GemmDataType::f32()) {
  // Arguments are batch rows, a 64 inner block, the width, a 64 column block, the tile count and
  // the type. If the cost model picks no row block, 12 is used; the board-sized example expects 13
  // to come back.
  const auto row_block = choose_gemm_row_block_for(batch, 64, width, 64, tiles, type);
  // Field order is batch, width, layers, column block, inner block, row block, tiles, data base,
  // data limit and type. The refused "output blocks above one transfer" case confirms it: its 128
  // in the fourth slot gives the 128-column output blocks.
  return BlockedMlpConfig{batch, width,         layers,         64,  64, row_block.value_or(12),
                          tiles, MLP_DATA_BASE, MLP_DATA_LIMIT, type};
}

// A side-by-side weight GEMM over `rows` rows with 64-wide blocks. A planning failure is recorded
// as a test failure and an empty plan comes back, so the calling test carries on.
BlockedGemmPlan gemm_plan(std::uint16_t rows, std::uint16_t side, std::uint16_t tiles,
                          std::uint16_t row_block) {
  auto plan =
      plan_blocked_gemm(BlockedGemmConfig{rows, side, side, 64, 64, row_block, tiles, MLP_DATA_BASE,
                                          MLP_DATA_LIMIT, GemmDataType::f32()});
  EXPECT_THAT(plan, Succeeded());
  return plan.value_or(BlockedGemmPlan{});
}

// Copies are recognised by their operation name matching the formatted CopyU64 kernel name; in
// these plans they are the evacuation commands.
bool is_copy(const KernelCommand& c) {
  return c.specialization.operation == kernels::format_kernel_name(kernels::CopyU64{});
}

// The only aliases an MLP schedule may hold: the last layer's evacuation
// chunks (the copies' outputs), numbered above every other tensor of that
// layer. Nothing else may share live bytes.
std::vector<std::string> violations(const Schedule& schedule) {
  // The lowest copy output is the first allowed alias. Per the comment above, those outputs are
  // numbered above every other tensor of the last layer, so passing that id lets only the
  // evacuation chunks alias.
  std::size_t first_alias = std::numeric_limits<std::size_t>::max();
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = phase.as_compute()) {
      for (const KernelCommand& c : compute->commands) {
        if (is_copy(c))
          first_alias = std::min(first_alias, c.output.value);
      }
    }
  }
  // Collecting the messages means an IsEmpty failure prints every violation found.
  std::vector<std::string> out;
  for (ScheduleViolation& v :
       verify_schedule(schedule, VerifyOptions::aliases_from(TensorId{first_alias})))
    out.push_back(std::move(v.message));
  return out;
}

// Three independent checks: the verifier with the MLP alias rule, the quadratic shared-bytes
// oracle, and lowering onto the k720 topology.
void expect_sound(const BlockedMlpPlan& plan) {
  EXPECT_THAT(violations(plan.schedule), IsEmpty());
  // The quadratic oracle agrees on the plans small enough for it.
  if (plan.schedule.allocations.size() < 4000) {
    EXPECT_THAT(testing::shared_live_bytes(plan.schedule), IsEmpty());
  }
  EXPECT_THAT(lower_schedule(plan.schedule, exchange::Topology::k720()), Succeeded());
}

// What the tests count in a schedule.
struct Counts {
  // Summed over every compute phase.
  std::size_t commands = 0;
  // Summed over every exchange phase.
  std::size_t transfers = 0;
  std::vector<std::size_t> gelu_phases;  // compute phases whose first command is a GeLU
  std::size_t copy_phases = 0;           // compute phases whose first command is a copy
};

// Every phase that is not an exchange is read as a compute phase. Only the first command of a
// compute phase decides whether the phase counts as a GeLU or a copy phase.
Counts count(const Schedule& schedule) {
  Counts out;
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    if (const auto* exchange = schedule.phases[p].as_exchange()) {
      out.transfers += exchange->transfers.size();
      continue;
    }
    const auto& commands = schedule.phases[p].as_compute()->commands;
    out.commands += commands.size();
    if (commands.empty())
      continue;
    // Only a name that parses and names a Gelu kernel marks a GeLU phase; any other name just adds
    // to the command count.
    const auto name = kernels::parse_kernel_name(commands.front().specialization.operation);
    if (name && name->as<kernels::Gelu>())
      out.gelu_phases.push_back(p);
    if (is_copy(commands.front()))
      ++out.copy_phases;
  }
  return out;
}

// ---- Steps -------------------------------------------------------------

TEST(MlpSteps, ResidentEndCoversEveryBlock) {
  // 24 rows with a 12-row block on 8 tiles give two row blocks by two 64-column blocks, so four
  // output blocks.
  const BlockedGemmPlan plan = gemm_plan(24, 128, 8, 12);
  // The expected end is the highest byte any left, right or output block reaches at 4 bytes per
  // element, in 32-bit arithmetic.
  std::uint32_t end = 0;
  for (const auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (const BlockPlacement& b : *blocks)
      end = std::max(end, b.address + std::uint32_t{b.rows} * b.columns * 4);
  }
  // The second argument is the element size in bytes.
  EXPECT_EQ(mlp_detail::resident_end(plan, 4), end);
  // Counted at two bytes per element, the end can only be lower.
  EXPECT_LT(mlp_detail::resident_end(plan, 2).value_or(end), end);

  // A plan with no blocks at all is refused rather than giving an end of zero.
  EXPECT_THAT(mlp_detail::resident_end(BlockedGemmPlan{}, 4),
              FailedWith(CompileError::graph("empty GEMM plan in MLP")));
  // One 64 by 64 block at 4 bytes is 0x4000 bytes. From 0xffffe000 that ends at 0x1_00002000, past
  // 32 bits, so resident_end must report overflow.
  BlockedGemmPlan high;
  high.output.push_back(BlockPlacement{TensorId{0}, 0, 0xffffe000, 0, 0, 0, 64, 0, 64});
  EXPECT_THAT(mlp_detail::resident_end(high, 4),
              FailedWith(CompileError::memory("MLP resident range overflow")));
}

// An empty plan's maximum tensor is 0. remap_tensors adds the offset to every tensor id: in the
// block lists, in compute commands' outputs and inputs, and in exchange transfers.
TEST(MlpSteps, RemapShiftsEveryTensorAndMaximumFollows) {
  EXPECT_EQ(mlp_detail::maximum_tensor(BlockedGemmPlan{}), 0u);
  const BlockedGemmPlan plan = gemm_plan(24, 128, 8, 12);
  BlockedGemmPlan shifted = plan;
  mlp_detail::remap_tensors(shifted, 100);
  EXPECT_EQ(mlp_detail::maximum_tensor(shifted), mlp_detail::maximum_tensor(plan) + 100);
  // The plan's first left block is tensor 0, so after the shift it is exactly the offset.
  EXPECT_EQ(shifted.left.front().tensor.value, 100u);
  const auto& before = plan.schedule.phases[1].as_compute()->commands.front();
  const auto& after = shifted.schedule.phases[1].as_compute()->commands.front();
  EXPECT_EQ(after.output.value, before.output.value + 100);
  EXPECT_EQ(after.inputs[1].value, before.inputs[1].value + 100);
  EXPECT_EQ(shifted.schedule.phases[0].as_exchange()->transfers.front().tensor.value,
            plan.schedule.phases[0].as_exchange()->transfers.front().tensor.value + 100);
}

// The exchange phase at index 0 has no commands and must come through unchanged; only the compute
// phase's commands are rewritten.
TEST(MlpSteps, AnnotateLayerPrefixesLabelsAndReplacesTheLayer) {
  Schedule s;
  KernelCommand labelled;
  // An existing label gains the "MLP layer N: " prefix, and a stale "layer" value is overwritten,
  // not kept.
  labelled.metadata = Metadata{{"label", "GEMM block (0, 1) inner block 2"}, {"layer", "9"}};
  KernelCommand bare;
  s.phases.push_back(Phase::exchange({}));
  s.phases.push_back(Phase::compute(OpId{1}, {labelled, bare}));
  mlp_detail::annotate_layer(s, 3);
  const auto& commands = s.phases[1].as_compute()->commands;
  EXPECT_EQ(commands[0].metadata,
            (Metadata{{"label", "MLP layer 3: GEMM block (0, 1) inner block 2"}, {"layer", "3"}}));
  // A command without metadata gets only the layer key, never a label.
  EXPECT_EQ(commands[1].metadata, (Metadata{{"layer", "3"}}));
}

// The planner annotates each layer's commands as they are made; that must be
// exactly what annotating the plain plan afterwards gives, for every command
// kind (GEMM, FP8 expansion, and the copies of several waves).
TEST(MlpSteps, AnnotatedPlanningEqualsAnnotatingThePlan) {
  // Each type exercises a different command set; the F16F8Weights case adds the weight-expansion
  // commands.
  const GemmDataType types[] = {GemmDataType::f32(), GemmDataType::f16(),
                                GemmDataType::F16F8Weights{-3}};
  for (const GemmDataType type : types) {
    // Five tiles take the 12 output blocks in three waves, 16 in one.
    for (const std::uint16_t tiles : {std::uint16_t{5}, std::uint16_t{16}}) {
      // 48 rows in 12-row blocks and 192 columns in 64-column blocks give 4 × 3 = 12 output
      // blocks. Five tiles need ceil(12 / 5) = 3 waves; sixteen tiles take them all in one.
      const BlockedGemmConfig config{
          48, 128, 192, 64, 64, 12, tiles, MLP_DATA_BASE, MLP_DATA_LIMIT, type};
      SCOPED_TRACE(debug_string(config));
      auto plain = plan_blocked_gemm(config);
      ASSERT_THAT(plain, Succeeded()) << debug_string(plain.error());
      ASSERT_EQ(plain->wave_starts.size(), tiles == 5 ? 3u : 1u);
      // The annotation's two strings are the layer value and the label prefix, matching what
      // annotate_layer(…, 7) writes afterwards, so the two whole plans must compare equal.
      mlp_detail::annotate_layer(plain->schedule, 7);
      const gemm_detail::CommandAnnotation annotation{"7", "MLP layer 7: "};
      const auto annotated = gemm_detail::plan_annotated_blocked_gemm(config, &annotation);
      ASSERT_THAT(annotated, Succeeded());
      EXPECT_EQ(*annotated, *plain);
    }
  }
}

// In a single-wave plan the last three phases are the final GEMM compute phase followed by the two
// evacuation phases. Deferral removes those two phases.
TEST(MlpSteps, DeferredOutputNamesTheAccumulators) {
  BlockedGemmPlan plan = gemm_plan(24, 128, 8, 12);
  const std::size_t phases = plan.schedule.phases.size();
  // The commands and outputs are copied before deferral rewrites the plan, so the checks below
  // compare against the pre-deferral values.
  const auto& last_gemm = plan.schedule.phases[phases - 3].as_compute()->commands;
  std::vector<KernelCommand> gemm_commands = last_gemm;
  const std::vector<BlockPlacement> outputs = plan.output;

  const auto deferred = mlp_detail::defer_single_wave_output(plan);
  ASSERT_THAT(deferred, Succeeded());
  ASSERT_EQ(deferred->size(), outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // Each deferred output block keeps its row and column layout but names the i-th accumulator,
    // sits on tile i, and lives at the start of the interleaved region.
    BlockPlacement expected = outputs[i];
    expected.tensor = gemm_commands[i].output;
    expected.tile = static_cast<std::uint16_t>(i);
    expected.address = VORN21_INTERLEAVED_MEMORY_BASE;
    EXPECT_EQ((*deferred)[i], expected);
  }
  EXPECT_EQ(plan.schedule.phases.size(), phases - 2);
  std::set<std::size_t> output_tensors;
  for (const BlockPlacement& b : outputs)
    output_tensors.insert(b.tensor.value);
  // Nothing may outlive the removed phases, and the original output tensors lose their
  // allocations.
  for (const Allocation& a : plan.schedule.allocations) {
    EXPECT_LT(a.live_from, phases - 2) << debug_string(a);
    EXPECT_FALSE(output_tensors.contains(a.tensor.value)) << debug_string(a);
  }
}

TEST(MlpSteps, DeferralFailuresLeaveThePlanUnchanged) {
  struct Case {
    const char* name;
    BlockedGemmPlan plan;
    std::string message;
  };
  BlockedGemmPlan short_plan = gemm_plan(24, 128, 8, 12);
  // Truncating to two exchange phases leaves no phase at size − 3 and no evacuation ending the
  // plan.
  short_plan.schedule.phases.resize(2, Phase::exchange({}));
  BlockedGemmPlan unrecorded = gemm_plan(24, 128, 8, 12);
  unrecorded.evacuations.clear();
  BlockedGemmPlan unnamed = gemm_plan(24, 128, 8, 12);
  // Dropping the accumulator buffer of block 1 leaves a command whose accumulator cannot be
  // matched.
  std::erase_if(unnamed.buffers, [](const PlanBuffer& b) {
    return b.role == BufferRole::Accumulator && b.block == 1;
  });
  BlockedGemmPlan homeless = gemm_plan(24, 128, 8, 12);
  // The third command of the final GEMM phase; removing its allocations leaves that accumulator
  // with no home.
  const TensorId accumulator = homeless.schedule.phases[homeless.schedule.phases.size() - 3]
                                   .as_compute()
                                   ->commands[2]
                                   .output;
  std::erase_if(homeless.schedule.allocations,
                [&](const Allocation& a) { return a.tensor == accumulator; });
  const Case cases[] = {
      {"two waves", gemm_plan(24, 128, 3, 12),
       "MLP accumulator forwarding requires a single-wave GEMM"},
      {"an evacuation that does not end the plan", short_plan,
       "MLP could not identify the final GEMM accumulator phase"},
      {"no evacuation recorded", unrecorded,
       "MLP could not identify the final GEMM accumulator phase"},
      {"an accumulator missing from the buffers", unnamed,
       "MLP could not identify the final GEMM accumulator phase"},
      {"an accumulator without home", homeless, "MLP accumulator has no home allocation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Deferral works on a copy so the case's own plan stays as the reference for the unchanged
    // check.
    BlockedGemmPlan plan = c.plan;
    EXPECT_THAT(mlp_detail::defer_single_wave_output(plan),
                FailedWith(CompileError::graph(c.message)));
    EXPECT_EQ(plan, c.plan);
  }
}

// A 64-column block at a fixed address. The two values fixed at 1 and 2 reappear below as
// output_block_row 1 and output_block_column 2 in the GeLU metadata.
BlockPlacement block(std::size_t tensor, std::uint16_t tile, std::uint16_t row_start,
                     std::uint16_t rows, std::uint16_t column_start) {
  return BlockPlacement{TensorId{tensor}, tile, 0xa0000, 1, 2, row_start, rows, column_start, 64};
}

// Block 10 stays on tile 0 while block 11 moves from tile 2 to tile 3. Only the moving block
// becomes a transfer: 12 × 64 × 4 = 3,072 bytes.
TEST(MlpSteps, TransitionStagesOnlyWhatMoves) {
  Schedule s;
  s.tile_count = 4;
  s.phases.push_back(Phase::exchange({}));
  const std::vector<BlockPlacement> source{block(10, 0, 0, 13, 0), block(11, 2, 13, 12, 0)};
  const std::vector<BlockPlacement> destination{block(20, 0, 0, 13, 0), block(21, 3, 13, 12, 0)};
  ASSERT_THAT(
      mlp_detail::append_activation_transition(s, source, destination, 5, GemmDataType::f32()),
      Succeeded());
  // One exchange phase and one compute phase are appended after the existing phase 0, at indices 1
  // and 2.
  ASSERT_EQ(s.phases.size(), 3u);
  // The staging allocation on the receiving tile sits at the exchange window base and lives only
  // over the new exchange phase [1, 2). Its kind carries that same phase index.
  EXPECT_EQ(s.phases[1], Phase::exchange({Transfer{2, 3, TensorId{11}, 12 * 64 * 4}}));
  EXPECT_EQ(
      s.allocations,
      (std::vector<Allocation>{Allocation{TensorId{11}, 3, VORN21_EXCHANGE_WINDOW_BASE, 12 * 64 * 4,
                                          1, 2, AllocationKind::exchange_staging(1)}}));
  // A block that stays is read in place: its source tensor is given as both inputs and the GeLU
  // writes the next layer's tensor on the same tile.
  KernelCommand in_place;
  in_place.tile = 0;
  in_place.output = TensorId{20};
  in_place.inputs = {TensorId{10}, TensorId{10}};
  in_place.arguments = {13, 2, 1};
  in_place.specialization = SpecializationKey{"gelu_c16_to_a8", {13, 64}, 6, "layer-5", 8};
  in_place.metadata = Metadata{{"columns", "64"},
                               {"label", "MLP layer 5 GeLU"},
                               {"layer", "5"},
                               {"output_block_column", "2"},
                               {"output_block_row", "1"},
                               {"rows", "13"}};
  const auto* compute = s.phases[2].as_compute();
  ASSERT_NE(compute, nullptr);
  EXPECT_EQ(compute->op, OpId{2});
  ASSERT_EQ(compute->commands.size(), 2u);
  EXPECT_EQ(compute->commands[0], in_place);
  EXPECT_EQ(compute->commands[1].tile, 3);
  // The moved block's GeLU on tile 3 reads the staged tensor 11.
  EXPECT_EQ(compute->commands[1].inputs, (SmallList<TensorId>{TensorId{11}, TensorId{11}}));

  // In an empty schedule the transition starts at phase 0. FP16 activations halve each transfer to
  // 12 × 64 × 2 bytes and select the f16 GeLU variant.
  Schedule f16;
  ASSERT_THAT(mlp_detail::append_activation_transition(f16, source, destination, 0,
                                                       GemmDataType::f16_f8_weights(-2)),
              Succeeded());
  EXPECT_EQ(f16.phases[1].as_compute()->commands[0].specialization.operation,
            "gelu_f16_c16_to_a16");
  EXPECT_EQ(f16.phases[0].as_exchange()->transfers[0].bytes, 12u * 64 * 2);
}

// Each refusal is checked against a copy of the schedule, so validation must finish before
// anything is appended.
TEST(MlpSteps, TransitionFailuresLeaveTheScheduleUnchanged) {
  struct Case {
    const char* name;
    std::vector<BlockPlacement> source;
    std::vector<BlockPlacement> destination;
    CompileError error;
  };
  const Case cases[] = {
      {"counts differ",
       {block(1, 0, 0, 12, 0)},
       {},
       CompileError::graph("MLP activation block counts differ between layers")},
      {"rows differ",
       {block(1, 0, 0, 12, 0)},
       {block(2, 0, 0, 13, 0)},
       CompileError::graph("MLP activation block layouts differ between layers")},
      {"columns start elsewhere",
       {block(1, 0, 0, 12, 0)},
       {block(2, 0, 0, 12, 64)},
       CompileError::graph("MLP activation block layouts differ between layers")},
      {"two moved blocks for one tile",
       {block(1, 1, 0, 12, 0), block(2, 2, 12, 12, 0)},
       {block(3, 0, 0, 12, 0), block(4, 0, 12, 12, 0)},
       CompileError::graph("MLP transition assigns multiple blocks to one destination tile")},
      // 65 FP32 rows of 64 columns: 16,640 bytes, above one exchange's 16,592.
      {"a moved block beyond one transfer",
       {block(1, 1, 0, 65, 0)},
       {block(2, 0, 0, 65, 0)},
       CompileError::graph("16640-byte MLP activation block exceeds one exchange transfer")},
      {"a block beyond 32 bits",
       {BlockPlacement{TensorId{1}, 1, 0, 0, 0, 0, 65535, 0, 65535}},
       {BlockPlacement{TensorId{2}, 0, 0, 0, 0, 0, 65535, 0, 65535}},
       CompileError::memory("MLP activation block size overflow")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule s;
    s.phases.push_back(Phase::exchange({}));
    const Schedule before = s;
    EXPECT_THAT(mlp_detail::append_activation_transition(s, c.source, c.destination, 0,
                                                         GemmDataType::f32()),
                FailedWith(c.error));
    EXPECT_EQ(s, before);
  }
  // A block staying on its tile next to one moving there is no conflict.
  Schedule s;
  EXPECT_THAT(
      mlp_detail::append_activation_transition(
          s, std::vector{block(1, 0, 0, 12, 0), block(2, 1, 12, 12, 0)},
          std::vector{block(3, 0, 0, 12, 0), block(4, 0, 12, 12, 0)}, 0, GemmDataType::f32()),
      Succeeded());
  // A block above one transfer may stay where it is; one of exactly 16,592
  // bytes (61 rows of 68 FP32 columns) may move.
  BlockPlacement large = block(1, 0, 0, 65, 0);
  // 61 × 68 × 4 = 16,592 bytes, exactly the largest a single transfer accepts, moving from tile 1
  // to tile 0.
  BlockPlacement widest = block(2, 1, 65, 61, 0);
  widest.columns = 68;
  BlockPlacement large_home = large;
  large_home.tensor = TensorId{3};
  BlockPlacement widest_home = widest;
  widest_home.tensor = TensorId{4};
  widest_home.tile = 0;
  Schedule kept;
  ASSERT_THAT(mlp_detail::append_activation_transition(kept, std::vector{large, widest},
                                                       std::vector{large_home, widest_home}, 0,
                                                       GemmDataType::f32()),
              Succeeded());
  // The 16,640-byte block stays on tile 0 and yields no transfer; only the 16,592-byte one
  // appears.
  EXPECT_EQ(kept.phases[0], Phase::exchange({Transfer{1, 0, TensorId{2}, 16592}}));
}

// The child's three phases follow the parent's five, so every child phase index shifts by 5. Its
// compute phase at index 1 lands at 6, with op 6.
TEST(MlpSteps, AppendedLayerKeepsTheStartOnlyForItsBlocks) {
  Schedule parent;
  parent.tile_count = 2;
  parent.phases.assign(5, Phase::exchange({}));
  Schedule child;
  child.tile_count = 2;
  child.phases = {Phase::exchange({}), Phase::compute(OpId{1}, {}), Phase::exchange({})};
  child.allocations = {
      Allocation{TensorId{1}, 0, 0xa0000, 64, 0, LIVE_TO_END, AllocationKind::home()},
      Allocation{TensorId{2}, 0, 0x80000, 64, 0, 3, AllocationKind::home()},
      Allocation{TensorId{1}, 1, 0x50000, 64, 0, 1, AllocationKind::exchange_staging(0)},
      Allocation{TensorId{3}, 1, 0x80000, 64, 2, 3, AllocationKind::home()},
  };
  const std::vector<TensorId> blocks{TensorId{1}};
  ASSERT_THAT(mlp_detail::append_schedule(parent, child, blocks), Succeeded());
  EXPECT_EQ(parent.phases.size(), 8u);
  EXPECT_EQ(parent.phases[6].as_compute()->op, OpId{6});
  // Only tensor 1's home on tile 0 keeps phase 0 and LIVE_TO_END. Its staging copy on tile 1 is
  // shifted like any other allocation, including the phase recorded in its kind (0 to 5).
  EXPECT_EQ(parent.allocations,
            (std::vector<Allocation>{
                Allocation{TensorId{1}, 0, 0xa0000, 64, 0, LIVE_TO_END, AllocationKind::home()},
                Allocation{TensorId{2}, 0, 0x80000, 64, 5, 8, AllocationKind::home()},
                Allocation{TensorId{1}, 1, 0x50000, 64, 5, 6, AllocationKind::exchange_staging(5)},
                Allocation{TensorId{3}, 1, 0x80000, 64, 7, 8, AllocationKind::home()},
            }));

  Schedule late;
  late.tile_count = 2;
  // Shifting this live_until by the parent's eight phases overflows size_t, so the append is
  // refused and the parent left as it was.
  late.allocations = {Allocation{TensorId{1}, 0, 0, 8, 1,
                                 std::numeric_limits<std::size_t>::max() - 2,
                                 AllocationKind::home()}};
  const Schedule before = parent;
  EXPECT_THAT(mlp_detail::append_schedule(parent, late, blocks),
              FailedWith(CompileError::graph("MLP allocation phase overflow")));
  EXPECT_EQ(parent, before);
}

// ---- Plans ---------------------------------------------------------------

TEST(BlockedMlp, BoardSizedExample) {
  // 512 rows in 13-row blocks need 40 row blocks; 2,048 columns give 32 column blocks. That makes
  // 40 × 32 = 1,280 activation blocks.
  const BlockedMlpConfig config = mlp_config(512, 2048, 8, 1472);
  ASSERT_EQ(config.row_block_dimension, 13);
  const auto plan = plan_blocked_mlp(config);
  ASSERT_THAT(plan, Succeeded());
  const Schedule& s = plan->schedule;

  EXPECT_EQ(plan->weights.size(), 8u);
  ASSERT_EQ(plan->input.size(), 1280u);
  ASSERT_EQ(plan->output.size(), plan->input.size());
  for (std::size_t i = 0; i < plan->input.size(); ++i) {
    const BlockPlacement& in = plan->input[i];
    const BlockPlacement& out = plan->output[i];
    EXPECT_EQ(std::tie(in.row_start, in.rows, in.column_start, in.columns),
              std::tie(out.row_start, out.rows, out.column_start, out.columns));
  }

  const Counts counts = count(s);
  // Exact totals for this configuration, pinned so any change in the planner's output shows up.
  EXPECT_EQ(s.phases.size(), 530u);
  EXPECT_EQ(counts.commands, 339'200u);
  EXPECT_EQ(counts.transfers, 641'024u);
  EXPECT_EQ(s.allocations.size(), 674'816u);
  // Only the last layer keeps its evacuation copy; the seven earlier layers are deferred.
  EXPECT_EQ(counts.copy_phases, 1u);
  ASSERT_EQ(counts.gelu_phases.size(), 8u);
  for (std::size_t t = 0; t < 8; ++t) {
    const auto& commands = s.phases[counts.gelu_phases[t]].as_compute()->commands;
    EXPECT_EQ(commands.front().specialization.operation, "gelu_c16_to_a8");
    // Each GeLU phase is preceded by its transition's exchange phase.
    const auto& transfers = s.phases[counts.gelu_phases[t] - 1].as_exchange()->transfers;
    // Fused boundaries read every accumulator in place; the last moves every
    // block from its output home to its final tile.
    EXPECT_EQ(transfers.size(), t < 7 ? 0u : 1280u) << "transition " << t;
  }

  // Every compute command's output must have a home allocation on the tile that runs it.
  absl::flat_hash_set<std::pair<std::size_t, std::uint16_t>> homes;
  for (const Allocation& a : s.allocations) {
    if (a.kind.is_home())
      homes.emplace(a.tensor.value, a.tile);
    if (a.address >= MLP_DATA_BASE) {
      // Widened to 64 bits so a block near the top of the address space cannot wrap and pass.
      EXPECT_LE(std::uint64_t{a.address} + a.size, MLP_DATA_LIMIT) << debug_string(a);
    }
  }
  for (const Phase& phase : s.phases) {
    if (const auto* compute = phase.as_compute()) {
      for (const KernelCommand& c : compute->commands)
        EXPECT_TRUE(homes.contains({c.output.value, c.tile})) << debug_string(c);
    }
  }
  // The planner leaves layouts and peak SRAM unset.
  EXPECT_TRUE(s.layouts.empty());
  EXPECT_TRUE(s.peak_sram.empty());
  EXPECT_EQ(s.tile_count, 1472);
  EXPECT_THAT(violations(s), IsEmpty());
}

TEST(BlockedMlp, RefusedConfigurations) {
  struct Case {
    const char* name;
    BlockedMlpConfig config;
    CompileError error;
  };
  BlockedMlpConfig uneven = mlp_config(24, 128, 2, 8);
  uneven.inner_block_dimension = 32;
  BlockedMlpConfig full = mlp_config(24, 128, 1, 8);
  // Only 0x2000 bytes of data range, too few for one layer's operands.
  full.data_limit = 0xa0000 + 0x2000;
  BlockedMlpConfig bad_block = mlp_config(24, 128, 2, 8);
  BlockedMlpConfig two_waves = mlp_config(24, 128, 2, 3);
  // 24 rows and 128 columns give 2 × 2 = 4 output blocks, which three tiles take in two waves.
  two_waves.row_block_dimension = 12;  // 4 output blocks on 3 tiles
  BlockedMlpConfig one_layer_two_waves = two_waves;
  one_layer_two_waves.layers = 1;
  bad_block.block_dimension = bad_block.inner_block_dimension = 48;
  const Case cases[] = {
      {"no layers", mlp_config(24, 128, 0, 8),
       CompileError::graph("blocked MLP requires at least one layer")},
      {"inner block unlike the column block", uneven,
       CompileError::graph("MLP with 2 layers requires the inner block (32) to equal the column "
                           "block (64): each layer's output blocks are the next layer's left "
                           "blocks")},
      {"two layers of two waves", two_waves,
       CompileError::graph("MLP accumulator forwarding requires a single-wave GEMM")},
      // One layer may have several waves, but its output blocks then meet on
      // their final tiles.
      {"one layer of two waves", one_layer_two_waves,
       CompileError::graph("MLP transition assigns multiple blocks to one destination tile")},
      // One layer's 74-row output blocks of 128 FP16 columns (18,944 bytes)
      // move whole to their final tiles, more than one exchange carries.
      {"output blocks above one transfer",
       BlockedMlpConfig{74, 256, 1, 128, 64, 257, 3, MLP_DATA_BASE, MLP_DATA_LIMIT,
                        GemmDataType::f16()},
       CompileError::graph("18944-byte MLP activation block exceeds one exchange transfer")},
      {"a layer the planner refuses", bad_block,
       CompileError::graph(
           "blocked GEMM requires a supported column block and inner blocks divisible by 8")},
      {"no room for the layer", full,
       CompileError::memory("GEMM operands do not fit their required VORN21 memory elements")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(plan_blocked_mlp(c.config), FailedWith(c.error));
  }
}

TEST(BlockedMlp, FinalBlocksThatDoNotFit) {
  // Find the smallest limit the layer plans within, then leave no room for
  // the final blocks above it.
  BlockedMlpConfig config = mlp_config(24, 128, 2, 8);
  // The row block chosen here is 12, as the expected error's 12 × 64 × 4 byte size assumes.
  const auto plan = plan_blocked_mlp(config);
  ASSERT_THAT(plan, Succeeded());
  std::uint32_t layers_end = 0;
  for (const Allocation& a : plan->schedule.allocations) {
    // Layer data is everything in the data range numbered below the first final output tensor; the
    // highest end among it bounds where the final blocks may begin.
    if (a.address >= MLP_DATA_BASE && a.tensor.value < plan->output.front().tensor.value)
      layers_end = std::max(layers_end, a.address + a.size);
  }
  // Rounded up to 32 bytes; for example, a layers end of 0xa1234 gives 0xa1240.
  const std::uint32_t final_base = (layers_end + 31) & ~31u;
  // Eight bytes of room cannot hold tile 0's 3,072-byte final block, so the error reports where
  // that block would end against the limit.
  config.data_limit = final_base + 8;
  EXPECT_THAT(plan_blocked_mlp(config),
              FailedWith(CompileError::memory_on(
                  0, fmt::format("MLP resident data exhausts tile 0: 0x{:x} exceeds 0x{:x}",
                                 final_base + 12 * 64 * 4, final_base + 8))));
}

// The final blocks are live throughout, so where the data range crosses the
// interleaved region they must stay clear of the accumulators the layers
// compute in there: ending exactly where the region starts is fine, reaching
// 32 bytes into tile 0's accumulator is refused.
TEST(BlockedMlp, FinalBlocksMeetingTheLayersScratchAreRefused) {
  BlockedMlpConfig config = mlp_config(24, 128, 2, 8);
  const auto plan = plan_blocked_mlp(config);
  ASSERT_THAT(plan, Succeeded());
  // Final block 0 lies on tile 0 at the bottom of the band above the layers.
  ASSERT_EQ(plan->output.front().tile, 0);
  // The first final block's offset above the data base.
  const std::uint32_t layers_bytes = plan->output.front().address - MLP_DATA_BASE;
  constexpr std::uint32_t FINAL_BLOCK_BYTES = 12 * 64 * 4;
  // The base is moved so that offset plus one final block ends exactly at the interleaved region.
  // This relies on the layout moving with the data base.
  config.data_base = VORN21_INTERLEAVED_MEMORY_BASE - FINAL_BLOCK_BYTES - layers_bytes;
  const auto touching = plan_blocked_mlp(config);
  ASSERT_THAT(touching, Succeeded());
  EXPECT_EQ(touching->output.front().address + FINAL_BLOCK_BYTES, VORN21_INTERLEAVED_MEMORY_BASE);
  expect_sound(*touching);
  // Moving the base up 32 bytes pushes the final block 32 bytes into the region, which must be
  // refused with its exact range.
  config.data_base += 32;
  const std::uint32_t final_base = VORN21_INTERLEAVED_MEMORY_BASE - FINAL_BLOCK_BYTES + 32;
  EXPECT_THAT(plan_blocked_mlp(config),
              FailedWith(CompileError::memory_on(
                  0, fmt::format("MLP output blocks of tile 0 overlap the layers' scratch: "
                                 "0x{:x}..0x{:x}",
                                 final_base, final_base + FINAL_BLOCK_BYTES))));
}

TEST(BlockedMlp, SingleLayerKeepsItsEvacuation) {
  const BlockedMlpConfig config = mlp_config(24, 128, 1, 8);
  const auto plan = plan_blocked_mlp(config);
  ASSERT_THAT(plan, Succeeded());
  const auto gemm = plan_blocked_gemm(BlockedGemmConfig{24, 128, 128, 64, 64, 12, 8, MLP_DATA_BASE,
                                                        MLP_DATA_LIMIT, GemmDataType::f32()});
  ASSERT_THAT(gemm, Succeeded());
  const Schedule& s = plan->schedule;
  // A single layer is its GEMM plus a transition: one exchange phase and one GeLU phase.
  ASSERT_EQ(s.phases.size(), gemm->schedule.phases.size() + 2);
  const Counts counts = count(s);
  EXPECT_EQ(counts.copy_phases, 1u);
  EXPECT_EQ(counts.gelu_phases, (std::vector<std::size_t>{s.phases.size() - 1}));
  // The final GeLU reads each output block, staged from its home one tile on.
  const auto& transfers = s.phases[s.phases.size() - 2].as_exchange()->transfers;
  ASSERT_EQ(transfers.size(), gemm->output.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    // Transfer i carries output block i's 3,072 bytes from its home tile to tile i.
    EXPECT_EQ(transfers[i], (Transfer{gemm->output[i].tile, static_cast<std::uint16_t>(i),
                                      gemm->output[i].tensor, 12 * 64 * 4}));
  }
  EXPECT_EQ(plan->input, gemm->left);
  EXPECT_EQ(plan->weights, std::vector<std::vector<BlockPlacement>>{gemm->right});
  expect_sound(*plan);
}

TEST(BlockedMlp, LayersShareNoLiveBytes) {
  // Each layer's first staging buffers and accumulators start at its own
  // first phase; were they live from the start, every layer's would meet the
  // earlier layers' in the exchange window and the interleaved region.
  const auto plan = plan_blocked_mlp(mlp_config(24, 128, 3, 8));
  ASSERT_THAT(plan, Succeeded());
  EXPECT_THAT(testing::shared_live_bytes(plan->schedule), IsEmpty());
  // Every layer's data lies above the layer before it.
  std::vector<std::uint32_t> lowest;
  for (const auto& weights : plan->weights) {
    // The lowest weight address of each layer must rise from layer to layer.
    lowest.push_back(std::ranges::min(weights, {}, &BlockPlacement::address).address);
  }
  EXPECT_TRUE(std::ranges::is_sorted(lowest));
  expect_sound(*plan);
  // Planning the same configuration twice must give an equal result.
  EXPECT_EQ(plan_blocked_mlp(mlp_config(24, 128, 3, 8)), plan) << "deterministic";
}

// Random small stacks in every element type: either a refusal with one of
// the planner's messages, or a plan of the expected shape that verifies and
// lowers.
TEST(BlockedMlp, RandomStacksVerifyAndLower) {
  // A fixed seed makes the 24 configurations the same on every run.
  std::mt19937 random(17);
  const GemmDataType types[] = {GemmDataType::f32(), GemmDataType::f16(),
                                GemmDataType::f16_f8_weights(-1)};
  int planned = 0;
  for (int round = 0; round < 24; ++round) {
    // Batches of 12 to 71 rows, widths of 64, 128 or 192, 1 to 3 layers and 2 to 15 tiles.
    const auto batch = static_cast<std::uint16_t>(12 + random() % 60);
    const auto width = static_cast<std::uint16_t>(64 * (1 + random() % 3));
    const auto layers = static_cast<std::uint16_t>(1 + random() % 3);
    const auto tiles = static_cast<std::uint16_t>(2 + random() % 14);
    const GemmDataType type = types[random() % 3];
    const BlockedMlpConfig config = mlp_config(batch, width, layers, tiles, type);
    SCOPED_TRACE(debug_string(config));
    const auto plan = plan_blocked_mlp(config);
    if (!plan) {
      // Only the two wave-related refusals are acceptable here; any other message fails the test.
      const std::string message = plan.error().display();
      EXPECT_TRUE(message.find("single-wave") != std::string::npos ||
                  message.find("multiple blocks to one destination tile") != std::string::npos)
          << message;
      continue;
    }
    ++planned;
    const std::size_t blocks = plan->input.size();
    const std::size_t grid = width / 64;
    // Phases per inner block in each layer's GEMM: three when the weights are expanded, otherwise
    // two.
    const std::size_t per_inner = type.expands_weights() ? 3 : 2;
    // Deferred layers lose their evacuation; every layer gains a transition.
    EXPECT_EQ(plan->schedule.phases.size(),
              layers * (per_inner * grid + 2) + 2 * layers - 2 * (layers - 1u));
    EXPECT_EQ(plan->output.size(), blocks);
    const Counts counts = count(plan->schedule);
    EXPECT_EQ(counts.gelu_phases.size(), layers);
    EXPECT_EQ(counts.copy_phases, 1u);
    expect_sound(*plan);
  }
  // Requires more than 8 of the 24 rounds to produce a plan, so the loop cannot pass on refusals
  // alone.
  EXPECT_GT(planned, 8);
}

}  // namespace
}  // namespace vorn
