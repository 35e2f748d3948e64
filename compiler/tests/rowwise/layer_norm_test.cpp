// The affine layer norm on row shards: the worked examples, the epsilon
// conversion, the faults of staging and placement it must not have, and
// random schedules checked against a brute-force owner choice.
#include "vorn/rowwise/layer_norm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <tuple>

#include "rowwise_test_support.hpp"
#include "vorn/common/kernels.hpp"
#include "vorn/rowwise/residual_add.hpp"
#include "vorn/schedule/lifetimes.hpp"

namespace vorn {
namespace {

using rowwise_test::bits;
using rowwise_test::compute_of;
using rowwise_test::DATA_BASE;
using rowwise_test::DATA_LIMIT;
using rowwise_test::empty_schedule;
using rowwise_test::exchange_of;
using rowwise_test::expect_sound;
using rowwise_test::resident;
using testing::FailedWith;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testing::Succeeded;

// Bit pattern of 1e-5f, as every config takes it. Its Q30 form is 10737, which the worked example
// expects in the command arguments.
const std::uint32_t EPSILON = bits(1e-5f);
// Appends into the shared range [DATA_BASE, DATA_LIMIT) with the default epsilon.
const AppendAffineLayerNormConfig PLAIN{DATA_BASE, DATA_LIMIT, EPSILON};
// The one graph error for any rejected append input, range or epsilon. Several tests below compare
// against it exactly.
const std::string INCOMPATIBLE =
    "appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon";

// Arguments map to rows, columns, rows per shard, tile count, the data range and epsilon, the same
// fields the rejection cases change one at a time.
AffineLayerNormConfig standalone(std::uint16_t rows, std::uint16_t columns, std::uint16_t block,
                                 std::uint16_t tiles) {
  return AffineLayerNormConfig{rows, columns, block, tiles, DATA_BASE, DATA_LIMIT, EPSILON};
}

// Counts allocations whose kind is a staging copy. A home allocation yields no staging view.
std::size_t staging_count(const Schedule& schedule) {
  return static_cast<std::size_t>(std::ranges::count_if(
      schedule.allocations, [](const Allocation& a) { return a.kind.as_staging() != nullptr; }));
}

// The address is printed in decimal, so 0xa0000 appears as 655360.
TEST(RowShardPlacement, RendersItsFieldsInOrder) {
  EXPECT_EQ(debug_string(RowShardPlacement{3, 8, 4, 16, TensorId{7}, 0xa0000}),
            "RowShardPlacement { tile: 3, row_start: 8, rows: 4, columns: 16, tensor: "
            "TensorId(7), address: 655360 }");
}

// ---- Epsilon ---------------------------------------------------------------

TEST(EpsilonQ30, RoundsHalvesAwayFromZeroAndSaturates) {
  // One unit of the Q30 result: k times this value converts to about k.
  const float two_to_minus_30 = std::ldexp(1.0f, -30);
  struct Case {
    float epsilon;
    std::uint32_t q30;
  };
  for (const Case& test : {
           // The cases pin the rounding and clamping rules. 2.5, 3.5 and 2.25 units give 3, 4 and
           // 2, so halves round away from zero and not to even. 2^-31 is exactly half a unit and
           // gives 1, while the float just below it gives 0. Zero, negatives, -inf and NaN give 0.
           // The float just below 4 is 4 − 2^-22, which is 2^32 − 256 units, and 4.0 and above
           // saturate at UINT32_MAX.
           Case{1e-5f, 10737},  // 10737.418… once 1e-5 is a float
           Case{1e-6f, 1074},
           Case{2.5f * two_to_minus_30, 3},
           Case{3.5f * two_to_minus_30, 4},
           Case{2.25f * two_to_minus_30, 2},
           Case{std::ldexp(1.0f, -31), 1},
           Case{std::nextafter(std::ldexp(1.0f, -31), 0.0f), 0},
           Case{std::ldexp(1.0f, -10), 0x100000},
           Case{0.0f, 0},
           Case{-0.0f, 0},
           Case{-1.0f, 0},
           Case{std::nextafter(4.0f, 0.0f), 4294967040u},
           Case{4.0f, 4294967295u},
           Case{1e30f, 4294967295u},
           Case{std::numeric_limits<float>::infinity(), 4294967295u},
           Case{-std::numeric_limits<float>::infinity(), 0},
           Case{std::numeric_limits<float>::quiet_NaN(), 0},
       }) {
    // epsilon_q30 takes the float's bit pattern, not the float.
    EXPECT_EQ(epsilon_q30(bits(test.epsilon)), test.q30) << test.epsilon;
  }
}

// Acceptance depends on the rounded Q30 value lying in [1, 2^20 − 1]. For example, 2^-10 − 2^-31
// is 2^20 − 0.5 units, which rounds up to 2^20 and is refused, while subtracting a further 2^-34
// rounds to 2^20 − 1 and is accepted. 1e-40f rounds to 0.
TEST(AppendedLayerNorm, AcceptsEpsilonStrictlyBetweenZeroAndTwoToMinusTen) {
  struct Case {
    float epsilon;
    bool accepted;
  };
  for (const Case& test : {
           Case{0.0f, false},
           Case{-1e-5f, false},
           Case{std::numeric_limits<float>::quiet_NaN(), false},
           Case{std::numeric_limits<float>::infinity(), false},
           Case{std::nextafter(std::ldexp(1.0f, -31), 0.0f), false},
           Case{std::ldexp(1.0f, -31), true},
           Case{1e-5f, true},
           Case{std::ldexp(1048575.0f, -30), true},
           // Just below 2^-10, but 2^20 once rounded.
           Case{std::nextafter(std::ldexp(1.0f, -10), 0.0f), false},
           Case{std::ldexp(1.0f, -10), false},
           Case{0.5f, false},
           Case{1.0f, false},
           Case{1e-3f, false},
           Case{1e-40f, false},
           Case{-std::numeric_limits<float>::infinity(), false},
           // The largest accepted: 2^-10 − 2^-31 less one step of 2^-34.
           Case{std::ldexp(1.0f, -10) - std::ldexp(1.0f, -31) - std::ldexp(1.0f, -34), true},
           Case{std::ldexp(1.0f, -10) - std::ldexp(1.0f, -31), false},
       }) {
    // The predicate callers check flags with agrees with the append.
    EXPECT_EQ(accepts_layer_norm_epsilon(bits(test.epsilon)), test.accepted) << test.epsilon;
    // One tile holding one resident 4×16 shard.
    Schedule schedule = empty_schedule(1);
    const RowShardPlacement input =
        resident(schedule, RowShardPlacement{0, 0, 4, 16, TensorId{0}, 0xb0000});
    // The snapshot lets a refused append be checked as leaving the schedule exactly as it was.
    const Schedule before = schedule;
    const auto appended = append_affine_layer_norm_f16(
        schedule, std::span(&input, 1),
        AppendAffineLayerNormConfig{DATA_BASE, DATA_LIMIT, bits(test.epsilon)});
    if (test.accepted) {
      ASSERT_THAT(appended, Succeeded()) << test.epsilon;
      // With no leading phases, the append adds an exchange at phase 0 and the compute at phase 1.
      // Argument 2 of each command carries the Q30 epsilon.
      EXPECT_EQ(compute_of(schedule, 1).commands[0].arguments[2], epsilon_q30(bits(test.epsilon)));
    } else {
      EXPECT_THAT(appended, FailedWith(CompileError::graph(INCOMPATIBLE))) << test.epsilon;
      EXPECT_EQ(schedule, before);
    }
  }
}

// ---- Stand-alone planner -----------------------------------------------------

TEST(LayerNormPlan, ShardsSevenHundredTwentyNineRowsOverSixtyOneTiles) {
  // 729 rows in blocks of 12 need ceil(729 / 12) = 61 shards: 60 of 12 rows plus one of 9. That is
  // well under the 1472 tiles available.
  AffineLayerNormConfig config = standalone(729, 1152, 12, 1472);
  config.epsilon_bits = bits(1e-6f);
  const auto plan = plan_affine_layer_norm_f16(config);
  ASSERT_THAT(plan, Succeeded());
  ASSERT_THAT(plan->input, SizeIs(61));
  ASSERT_THAT(plan->output, SizeIs(61));
  std::uint32_t rows = 0;
  for (std::size_t s = 0; s < 61; ++s) {
    const RowShardPlacement& in = plan->input[s];
    // Shard s sits on tile s from row 12·s, is named TensorId{s}, and is placed at the bottom of
    // the range on its own tile.
    EXPECT_EQ(in,
              (RowShardPlacement{static_cast<std::uint16_t>(s), static_cast<std::uint16_t>(12 * s),
                                 in.rows, 1152, TensorId{s}, DATA_BASE}));
    EXPECT_EQ(in.rows, s == 60 ? 9 : 12);
    rows += in.rows;
    const RowShardPlacement& out = plan->output[s];
    // Each output keeps its input's tile, rows and columns and is 8-byte aligned.
    EXPECT_EQ(out.address % 8, 0u);
    EXPECT_EQ(std::tie(out.tile, out.row_start, out.rows, out.columns),
              std::tie(in.tile, in.row_start, in.rows, in.columns));
  }
  EXPECT_EQ(rows, 729u);
  // The short last shard leaves its tile the least loaded: it owns the pair,
  // placed at the top of the range, and sends it to the 60 other tiles.
  EXPECT_EQ(plan->affine,
            (std::vector<RowShardPlacement>{{60, 0, 1, 1152, TensorId{61}, DATA_LIMIT - 4608},
                                            {60, 1, 1, 1152, TensorId{62}, DATA_LIMIT - 2304}}));
  ASSERT_THAT(plan->schedule.phases, SizeIs(2));
  // 120 transfers are the two pair tensors sent to each of the 60 tiles other than the owner.
  EXPECT_THAT(exchange_of(plan->schedule, 0).transfers, SizeIs(120));
  // One command per shard.
  EXPECT_THAT(compute_of(plan->schedule, 1).commands, SizeIs(61));
  EXPECT_THAT(plan->schedule.layouts, IsEmpty());
  expect_sound(plan->schedule, VerifyOptions::strict());
}

TEST(LayerNormPlan, RejectsBadConfigurations) {
  // Shared message for every malformed shape or range.
  const std::string shape =
      "FP16 affine layer norm requires nonzero dimensions, columns divisible by 16, tiles, and "
      "aligned SRAM";
  // The base config has 48 rows in blocks of 12, exactly 4 shards on 4 tiles, and each case
  // changes one field.
  auto with = [](auto change) {
    AffineLayerNormConfig config = standalone(48, 64, 12, 4);
    change(config);
    return config;
  };
  struct Case {
    AffineLayerNormConfig config;
    CompileError error;
  };
  // Columns of 24 are not a multiple of 16, and base + 4 breaks alignment. 25 rows need 3 shards
  // but only 2 tiles exist. A 12 × 64 × 2 = 1536-byte shard in a range 8 bytes short of it fails
  // with the range's limit in the message. A range of exactly one shard leaves no room for the
  // 256-byte allocation, and 0xe8010 runs past the tile's memory.
  const std::vector<Case> cases{
      {with([](auto& c) { c.rows = 0; }), CompileError::graph(shape)},
      {with([](auto& c) { c.columns = 0; }), CompileError::graph(shape)},
      {with([](auto& c) { c.columns = 24; }), CompileError::graph(shape)},
      {with([](auto& c) { c.row_block_dimension = 0; }), CompileError::graph(shape)},
      {with([](auto& c) { c.tile_count = 0; }), CompileError::graph(shape)},
      {with([](auto& c) { c.data_base = c.data_limit; }), CompileError::graph(shape)},
      {with([](auto& c) { c.data_base += 4; }), CompileError::graph(shape)},
      {standalone(25, 64, 12, 2),
       CompileError::graph(
           "FP16 affine layer norm needs 3 tiles for its row shards but only 2 are available")},
      {with([](auto& c) { c.data_limit = c.data_base + 12 * 64 * 2 - 8; }),
       CompileError::memory("FP16 affine layer norm shard 0 exceeds 0xa05f8")},
      {with([](auto& c) { c.epsilon_bits = bits(0.0f); }), CompileError::graph(INCOMPATIBLE)},
      // The pair and the outputs do not fit beside the inputs.
      {with([](auto& c) { c.data_limit = c.data_base + 12 * 64 * 2; }),
       CompileError::memory_on(0, "no arena can hold a 256-byte SRAM allocation", 0)},
      {with([](auto& c) { c.data_limit = 0xe8010; }),
       CompileError::memory("FP16 affine layer norm data range extends past the tile's memory")},
  };
  // Each config must fail with exactly its listed error.
  for (const Case& test : cases)
    EXPECT_THAT(plan_affine_layer_norm_f16(test.config), FailedWith(test.error))
        << debug_string(test.config);
}

// Input, pair and output share a range with no byte to spare.
TEST(LayerNormPlan, TightRangeHoldsInputPairAndOutput) {
  // Two shards of 12 rows on 2 tiles. The range is 3 × 1536 + 256 = 4864 bytes, and strict
  // verification confirms nothing in it overlaps.
  AffineLayerNormConfig config = standalone(24, 64, 12, 2);
  config.data_limit = config.data_base + 3 * 12 * 64 * 2 + 256;
  const auto plan = plan_affine_layer_norm_f16(config);
  ASSERT_THAT(plan, Succeeded());
  expect_sound(plan->schedule, VerifyOptions::strict());
}

// ---- Appending -----------------------------------------------------------------

// The worked example: the output reuses the bytes of a tensor ended just
// before, the pair takes the top 64 bytes of the range.
TEST(AppendedLayerNorm, OutputReusesTheBytesOfAnEndedTensor) {
  // One tile and one existing phase, so the append's exchange and compute land at phases 1 and 2.
  Schedule schedule = empty_schedule(1, 1);
  // Tensor 0 lies inside the append range [0xa0000, 0xa00c0) and is ended before the append.
  resident(schedule, RowShardPlacement{0, 0, 4, 16, TensorId{0}, 0xa0000});
  const RowShardPlacement input =
      resident(schedule, RowShardPlacement{0, 0, 4, 16, TensorId{1}, 0xb0000});
  // Ending a tensor sets live_until to the current phase count, here 1, which frees its bytes for
  // anything born from phase 1 on.
  ASSERT_THAT(end_tensor_lifetimes(schedule, std::array{TensorId{0}}), Succeeded());
  EXPECT_EQ(schedule.allocations[0].live_until, 1u);
  // The range is 192 bytes. The output needs 4 × 16 × 2 = 128 bytes at the bottom, over tensor 0's
  // old bytes, and the pair parts of 32 bytes each fill the top 64. The pair takes fresh numbers 2
  // and 3, and the output takes 4.
  const auto appended = append_affine_layer_norm_f16(
      schedule, std::span(&input, 1), AppendAffineLayerNormConfig{0xa0000, 0xa00c0, EPSILON});
  ASSERT_THAT(appended, Succeeded());
  EXPECT_EQ(appended->output,
            (std::vector<RowShardPlacement>{{0, 0, 4, 16, TensorId{4}, 0xa0000}}));
  EXPECT_EQ(appended->affine,
            (std::vector<RowShardPlacement>{{0, 0, 1, 16, TensorId{2}, 0xa0080},
                                            {0, 1, 1, 16, TensorId{3}, 0xa00a0}}));
  ASSERT_THAT(schedule.phases, SizeIs(3));
  // The only tile owns the pair, so the exchange phase is added but carries nothing.
  EXPECT_THAT(exchange_of(schedule, 1).transfers, IsEmpty());
  const Phase::Compute& compute = compute_of(schedule, 2);
  EXPECT_EQ(compute.op, OpId{2});
  ASSERT_THAT(compute.commands, SizeIs(1));
  // Field by field: g++ -O3 warns that a nested aggregate's strings may be
  // used uninitialised when this command is one brace initialiser.
  KernelCommand expected;
  // The inputs are the shard and the first pair tensor. The arguments are rows, columns and the
  // Q30 epsilon.
  expected.output = TensorId{4};
  expected.inputs = {TensorId{1}, TensorId{2}};
  expected.arguments = {4, 16, 10737};
  expected.specialization.operation = kernels::format_kernel_name(kernels::LayerNormAffineF16{});
  expected.specialization.shape = {4, 16};
  expected.specialization.worker_count = 6;
  expected.specialization.role = "normalize";
  expected.specialization.alignment = 8;
  expected.metadata = {{"columns", "16"}, {"row_start", "0"}, {"rows", "4"}};
  EXPECT_EQ(compute.commands[0], expected);
  // The output is born at the compute phase and stays live to the end.
  EXPECT_EQ(schedule.allocations.back(),
            (Allocation{TensorId{4}, 0, 0xa0000, 128, 2, LIVE_TO_END, AllocationKind::home()}));
  expect_sound(schedule, VerifyOptions::strict());
}

TEST(AppendedLayerNorm, ShardsOnTheOwnersTileNeedNoExchange) {
  // All three shards sit on tile 1, so tile 1 owns the pair and no copy is staged.
  Schedule schedule = empty_schedule(3);
  std::vector<RowShardPlacement> input;
  for (std::uint16_t s = 0; s < 3; ++s) {
    // Each shard is 4 × 32 × 2 = 256 bytes, so they sit back to back from 0xb0000.
    input.push_back(resident(schedule, RowShardPlacement{1, static_cast<std::uint16_t>(4 * s), 4,
                                                         32, TensorId{s}, 0xb0000 + 256u * s}));
  }
  const auto appended = append_affine_layer_norm_f16(schedule, input, PLAIN);
  ASSERT_THAT(appended, Succeeded());
  EXPECT_EQ(appended->affine[0].tile, 1);
  EXPECT_THAT(exchange_of(schedule, 0).transfers, IsEmpty());
  EXPECT_EQ(staging_count(schedule), 0u);
  // Outputs of one tile never overlap each other.
  std::set<std::uint32_t> addresses;
  for (const RowShardPlacement& out : appended->output)
    addresses.insert(out.address);
  // The 256-byte outputs pack upward from DATA_BASE without gaps.
  EXPECT_EQ(addresses, (std::set<std::uint32_t>{DATA_BASE, DATA_BASE + 256, DATA_BASE + 512}));
  expect_sound(schedule, VerifyOptions::strict());
}

// Owner: the smallest (pressure, tile), the first shard among equals. Data
// outside the resident arenas, dead before the append (live_until 0) or born
// at or after the compute phase does not count.
TEST(AppendedLayerNorm, OwnerHasTheLeastResidentPressure) {
  // Each case adds home allocations of tensor 100 and names the expected owner tile.
  struct Case {
    std::vector<Allocation> extra;
    std::uint16_t owner;
  };
  const auto home = [](std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                       std::size_t from, std::size_t until) {
    return Allocation{TensorId{100}, tile, address, size, from, until, AllocationKind::home()};
  };
  const std::vector<Case> cases{
      {{}, 0},
      {{home(0, 0xc0000, 64, 0, LIVE_TO_END)}, 1},
      {{home(0, 0x90000, 64, 0, LIVE_TO_END)}, 0},  // outside the resident arena
      {{home(0, 0xc0000, 64, 0, 0)}, 0},            // never live
      {{home(0, 0xc0000, 64, 3, LIVE_TO_END)}, 0},  // born after the norm
      {{home(0, 0xc0000, 64, 2, 3)}, 1},            // live in the exchange phase
      {{home(0, 0xc0000, 64, 0, 1), home(1, 0xc0000, 32, 0, 1)}, 1},
  };
  for (const Case& test : cases) {
    // Two tiles and two existing phases, so the append's exchange is phase 2 and its compute is
    // phase 3. That is why a tensor born at 3 is ignored and one live over [2, 3) counts.
    Schedule schedule = empty_schedule(2, 2);
    // Shards in the order tile 1, tile 0: equal pressure picks the lower tile.
    const std::vector<RowShardPlacement> input{
        resident(schedule, {1, 0, 2, 16, TensorId{0}, 0xa0000}),
        resident(schedule, {0, 2, 2, 16, TensorId{1}, 0xa0000})};
    // The input shards lie at 0xa0000, outside the resident arena below, so only the extra
    // allocations add pressure. In the last case tile 0 carries 64 bytes and tile 1 carries 32, so
    // tile 1 owns.
    schedule.allocations.insert(schedule.allocations.end(), test.extra.begin(), test.extra.end());
    // The first list is the resident arenas that pressure is measured over.
    const MemoryPolicy memory{{{0xb0000, 0xe8000}}, {{0xb0000, 0xe8000}}};
    const auto appended =
        append_affine_layer_norm_f16_with_memory_policy(schedule, input, PLAIN, memory);
    ASSERT_THAT(appended, Succeeded());
    EXPECT_EQ(appended->affine[0].tile, test.owner) << debug_string(test.extra);
  }
}

// Two shards on one remote tile read one staged copy of the pair: sending
// the pair once per shard would send one tensor twice to one tile, which the
// lowering refuses.
TEST(AppendedLayerNorm, StagesThePairOncePerRemoteTile) {
  // Tile 0 holds a 64-byte shard and tile 1 holds two 128-byte shards, so tile 0 owns the pair.
  Schedule schedule = empty_schedule(2);
  const std::vector<RowShardPlacement> input{
      resident(schedule, {0, 0, 2, 16, TensorId{0}, 0xb0000}),
      resident(schedule, {1, 2, 4, 16, TensorId{1}, 0xb0000}),
      resident(schedule, {1, 6, 4, 16, TensorId{2}, 0xb0100})};
  const auto appended = append_affine_layer_norm_f16(schedule, input, PLAIN);
  ASSERT_THAT(appended, Succeeded());
  ASSERT_EQ(appended->affine[0].tile, 0);
  // Tile 1 receives each pair tensor once (tensors 3 and 4, 32 bytes each), even though two of its
  // shards read them.
  EXPECT_EQ(exchange_of(schedule, 0).transfers,
            (std::vector<Transfer>{{0, 1, TensorId{3}, 32}, {0, 1, TensorId{4}, 32}}));
  std::vector<Allocation> staged;
  for (const Allocation& a : schedule.allocations) {
    if (a.kind.as_staging())
      staged.push_back(a);
  }
  // The staged copies land at 0x50000 and 0x50020 on tile 1 and live only across the exchange
  // phase, [0, 1).
  EXPECT_EQ(staged, (std::vector<Allocation>{
                        {TensorId{3}, 1, 0x50000, 32, 0, 1, AllocationKind::exchange_staging(0)},
                        {TensorId{4}, 1, 0x50020, 32, 0, 1, AllocationKind::exchange_staging(0)},
                    }));
  expect_sound(schedule, VerifyOptions::strict());
}

// 8,192 columns make a pair of exactly the window's 32 KiB; one more panel of
// 16 would overflow it and is refused, unless no shard needs the pair staged.
TEST(AppendedLayerNorm, PairWiderThanTheExchangeWindowIsRefused) {
  // 8192 columns × 2 bytes × 2 tensors = 32 KiB, and 8208 adds one 16-column panel.
  for (const std::uint16_t columns : {std::uint16_t{8192}, std::uint16_t{8208}}) {
    for (const std::uint16_t tiles : {std::uint16_t{1}, std::uint16_t{2}}) {
      Schedule schedule = empty_schedule(tiles);
      std::vector<RowShardPlacement> input;
      for (std::uint16_t t = 0; t < tiles; ++t)
        input.push_back(resident(schedule, {t, t, 1, columns, TensorId{t}, 0xb0000}));
      const Schedule before = schedule;
      const auto appended = append_affine_layer_norm_f16(schedule, input, PLAIN);
      // Only the wide pair with a remote tile is refused. On one tile the pair is never staged, so
      // any width within the range is allowed.
      if (columns > 8192 && tiles > 1) {
        EXPECT_THAT(appended, FailedWith(CompileError::graph(
                                  "appended FP16 affine layer norm scale/shift pair exceeds the "
                                  "exchange window")));
        EXPECT_EQ(schedule, before);
      } else {
        ASSERT_THAT(appended, Succeeded()) << columns << " columns on " << tiles << " tiles";
        expect_sound(schedule, VerifyOptions::strict());
      }
    }
  }
}

// With the range starting at the window, an output would be placed over the
// staged pair that its own command reads.
TEST(AppendedLayerNorm, RefusesArenasOverTheExchangeWindow) {
  // The range 0x50000–0x60000 begins where the staged pair lands (0x50000 in the staging test).
  Schedule schedule = empty_schedule(2);
  const std::vector<RowShardPlacement> input{
      resident(schedule, {0, 0, 2, 16, TensorId{0}, 0xb0000}),
      resident(schedule, {1, 2, 2, 16, TensorId{1}, 0xb0000})};
  const Schedule before = schedule;
  const CompileError error =
      CompileError::memory("appended FP16 affine layer norm arena overlaps the exchange window");
  EXPECT_THAT(append_affine_layer_norm_f16(schedule, input,
                                           AppendAffineLayerNormConfig{0x50000, 0x60000, EPSILON}),
              FailedWith(error));
  // This arena reaches 8 bytes on each side of 0x58000 and is refused, so the window extends past
  // 0x57ff8.
  const MemoryArena window{0x57ff8, 0x58008};
  EXPECT_THAT(append_affine_layer_norm_f16_in_arenas(schedule, input, PLAIN, std::span(&window, 1)),
              FailedWith(error));
  EXPECT_EQ(schedule, before);
  // An arena ending where the window starts is fine.
  ASSERT_THAT(append_affine_layer_norm_f16(schedule, input,
                                           AppendAffineLayerNormConfig{0x4f000, 0x50000, EPSILON}),
              Succeeded());
  expect_sound(schedule, VerifyOptions::strict());
}

// The pair once landed at 0xffffffb8, which no exchange can send from: an
// arena past the tile's memory is refused, and so is an input shard in the
// exchange window (the staged pair lands there while the shard is read) or
// past the tile's memory.
TEST(AppendedLayerNorm, RefusesMemoryPastTheTileAndInputsInTheWindow) {
  Schedule schedule = empty_schedule(2);
  const std::vector<RowShardPlacement> input{
      resident(schedule, {0, 0, 2, 16, TensorId{0}, 0xb0000}),
      resident(schedule, {1, 2, 2, 16, TensorId{1}, 0xb0000})};
  const Schedule before = schedule;
  const CompileError past =
      CompileError::memory("appended FP16 affine layer norm arena extends past the tile's memory");
  // This arena ends far past the tile's memory. The same error comes from a data limit just 8
  // bytes past 0xe8000.
  const MemoryArena top{0xffff0000, 0xffffffc0};
  EXPECT_THAT(append_affine_layer_norm_f16_in_arenas(schedule, input, PLAIN, std::span(&top, 1)),
              FailedWith(past));
  EXPECT_THAT(append_affine_layer_norm_f16(schedule, input,
                                           AppendAffineLayerNormConfig{0xb0000, 0xe8008, EPSILON}),
              FailedWith(past));
  struct Case {
    std::uint32_t address;
    CompileError error;
  };
  // Each shard is 2 × 16 × 2 = 64 bytes. 0x57fe0 lies inside the window, 0x4ffe0 + 64 = 0x50020
  // crosses into it, and 0xe7fe0 + 64 = 0xe8020 runs past 0xe8000.
  const Case cases[] = {
      {0x57fe0, CompileError::memory_on(
                    1, "layer norm input shard on tile 1 at 0x57fe0 overlaps the exchange window")},
      {0x4ffe0, CompileError::memory_on(
                    1, "layer norm input shard on tile 1 at 0x4ffe0 overlaps the exchange window")},
      {0xe7fe0,
       CompileError::memory_on(
           1, "layer norm input shard on tile 1 at 0xe7fe0 extends past the tile's memory")},
  };
  for (const Case& c : cases) {
    std::vector<RowShardPlacement> moved = input;
    moved[1].address = c.address;
    EXPECT_THAT(append_affine_layer_norm_f16(schedule, moved, PLAIN), FailedWith(c.error));
  }
  EXPECT_EQ(schedule, before);
  // Just below the window and up to the end of the memory are fine.
  std::vector<RowShardPlacement> edges = input;
  // 0x4ffc0 + 64 = 0x50000 and 0xe7fc0 + 64 = 0xe8000 end exactly on the two bounds.
  edges[0].address = 0x4ffc0;
  edges[1].address = 0xe7fc0;
  // A fresh schedule, so the resident allocations match the moved addresses.
  Schedule at_edges = empty_schedule(2);
  for (const RowShardPlacement& shard : edges)
    resident(at_edges, shard);
  ASSERT_THAT(append_affine_layer_norm_f16(at_edges, edges, PLAIN), Succeeded());
  expect_sound(at_edges, VerifyOptions::strict());
}

TEST(AppendedLayerNorm, RejectsIncompatibleInputLeavingTheScheduleUnchanged) {
  const RowShardPlacement shard{0, 0, 4, 16, TensorId{0}, 0xb0000};
  auto changed = [&](auto change) {
    RowShardPlacement other{1, 4, 4, 16, TensorId{1}, 0xb0000};
    change(other);
    return std::vector<RowShardPlacement>{shard, other};
  };
  // The permissive policy: both arena lists cover the whole data range.
  const MemoryPolicy plain_policy{{{DATA_BASE, DATA_LIMIT}}, {{DATA_BASE, DATA_LIMIT}}};
  struct Case {
    std::vector<RowShardPlacement> input;
    AppendAffineLayerNormConfig config;
    MemoryPolicy memory;
    CompileError error;
  };
  const CompileError incompatible = CompileError::graph(INCOMPATIBLE);
  // The cases are: an empty input; a second shard with different columns, tile 2 out of range, a
  // misaligned address or zero rows; a sole shard of 0 or 24 columns; a misaligned or empty config
  // range; and an empty policy. The last two make the first list too small for the 64-byte
  // allocation and the second too small for the 128-byte output. The trailing 0 or 1 in the error
  // follows which list ran short.
  const std::vector<Case> cases{
      {{}, PLAIN, plain_policy, incompatible},
      {changed([](auto& s) { s.columns = 32; }), PLAIN, plain_policy, incompatible},
      {changed([](auto& s) { s.tile = 2; }), PLAIN, plain_policy, incompatible},
      {changed([](auto& s) { s.address += 4; }), PLAIN, plain_policy, incompatible},
      {changed([](auto& s) { s.rows = 0; }), PLAIN, plain_policy, incompatible},
      {std::vector<RowShardPlacement>{{0, 0, 4, 0, TensorId{0}, 0xb0000}}, PLAIN, plain_policy,
       incompatible},
      {std::vector<RowShardPlacement>{{0, 0, 4, 24, TensorId{0}, 0xb0000}}, PLAIN, plain_policy,
       incompatible},
      {{shard}, {DATA_BASE + 4, DATA_LIMIT, EPSILON}, plain_policy, incompatible},
      {{shard}, {DATA_LIMIT, DATA_LIMIT, EPSILON}, plain_policy, incompatible},
      {{shard}, PLAIN, MemoryPolicy{}, CompileError::memory("invalid tile-memory policy")},
      {{shard},
       PLAIN,
       MemoryPolicy{{{DATA_BASE, DATA_BASE + 32}}, {{DATA_BASE, DATA_LIMIT}}},
       CompileError::memory_on(0, "no arena can hold a 64-byte SRAM allocation", 0)},
      {{shard},
       PLAIN,
       MemoryPolicy{{{DATA_BASE, DATA_LIMIT}}, {{DATA_BASE, DATA_BASE + 64}}},
       CompileError::memory_on(0, "no arena can hold a 128-byte SRAM allocation", 1)},
  };
  for (const Case& test : cases) {
    Schedule schedule = empty_schedule(2);
    resident(schedule, shard);
    resident(schedule, RowShardPlacement{1, 4, 4, 16, TensorId{1}, 0xb0000});
    const Schedule before = schedule;
    // Each failure must also leave the schedule unchanged.
    EXPECT_THAT(append_affine_layer_norm_f16_with_memory_policy(schedule, test.input, test.config,
                                                                test.memory),
                FailedWith(test.error))
        << debug_string(test.input) << " " << debug_string(test.config);
    EXPECT_EQ(schedule, before);
  }
}

TEST(AppendedLayerNorm, CheckedArithmetic) {
  Schedule schedule = empty_schedule(1);
  // 65535 × 65520 × 2 bytes is about 8.6e9, beyond a 32-bit byte count.
  const RowShardPlacement huge{0, 0, 65535, 65520, TensorId{0}, 0xb0000};
  EXPECT_THAT(
      append_affine_layer_norm_f16(schedule, std::span(&huge, 1), PLAIN),
      FailedWith(CompileError::memory("appended FP16 affine layer norm shard size overflow")));
  const RowShardPlacement input{0, 0, 4, 16, TensorId{0}, 0xb0000};
  // The append needs three fresh numbers above the largest existing one. From max − 3, the third
  // would be SIZE_MAX itself, which is refused, and from SIZE_MAX none exist.
  for (const std::size_t largest :
       {std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max() - 3}) {
    schedule.allocations = {
        Allocation{TensorId{largest}, 0, 0xc0000, 8, 0, 1, AllocationKind::home()}};
    const Schedule before = schedule;
    EXPECT_THAT(append_affine_layer_norm_f16(schedule, std::span(&input, 1), PLAIN),
                FailedWith(CompileError::memory("affine layer norm tensor ID overflow")));
    EXPECT_EQ(schedule, before);
  }
  // Three fresh numbers fit exactly.
  schedule.allocations = {Allocation{TensorId{std::numeric_limits<std::size_t>::max() - 4}, 0,
                                     0xc0000, 8, 0, 1, AllocationKind::home()}};
  EXPECT_THAT(append_affine_layer_norm_f16(schedule, std::span(&input, 1), PLAIN), Succeeded());
}

// Random row shards over random resident data: the owner agrees with the
// definition, every remote tile gets the pair once, and the result verifies
// without any alias and lowers.
TEST(AppendedLayerNorm, RandomShardsMatchTheOwnerDefinition) {
  // A fixed seed keeps each trial reproducible.
  std::mt19937 random(11);
  auto draw = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  // Two resident arenas for pressure. Outputs are expected within the second list's [0xa0000,
  // 0xc0000).
  const MemoryPolicy memory{{{0xc0000, 0xe8000}, {0x88000, 0x90000}}, {{0xa0000, 0xc0000}}};
  for (int trial = 0; trial < 60; ++trial) {
    const auto tiles = static_cast<std::uint16_t>(1 + draw(6));
    // Up to two existing phases. The append adds an exchange and then the compute, so the compute
    // lands one past the exchange at the current phase count.
    Schedule schedule = empty_schedule(tiles, draw(3));
    const std::size_t compute_phase = schedule.phases.size() + 1;
    // Input shards pack up from 0x90000 on each tile. At most 8 × 5 × 64 × 2 = 5120 bytes stays
    // below 0xa0000, outside both resident arenas, so shards never add pressure.
    std::vector<std::uint32_t> cursor(tiles, 0x90000);
    std::vector<RowShardPlacement> input;
    const auto columns = static_cast<std::uint16_t>(16 * (1 + draw(4)));
    std::uint16_t row = 0;
    for (std::size_t s = 1 + draw(8); s > 0; --s) {
      const auto tile = static_cast<std::uint16_t>(draw(tiles));
      const auto rows = static_cast<std::uint16_t>(1 + draw(5));
      input.push_back(
          resident(schedule, {tile, row, rows, columns, TensorId{input.size()}, cursor[tile]}));
      cursor[tile] += rows * columns * 2;
      row = static_cast<std::uint16_t>(row + rows);
    }
    // Up to 9 extra allocations at 0x400-byte steps from 0xc0000, each at most 512 bytes, so they
    // never overlap each other.
    for (std::size_t i = draw(10); i > 0; --i) {
      const std::size_t from = draw(4);
      schedule.allocations.push_back(
          Allocation{TensorId{100 + i}, static_cast<std::uint16_t>(draw(tiles)),
                     0xc0000 + 0x400 * static_cast<std::uint32_t>(i), 32 * (1 + draw(16)), from,
                     draw(2) == 0 ? LIVE_TO_END : from + draw(3), AllocationKind::home()});
    }
    // Recomputes pressure from the definition: an allocation counts if its start address is inside
    // a resident arena, it is born before the compute phase, and its live_until is above 0.
    std::vector<std::uint64_t> pressure(tiles, 0);
    for (const Allocation& a : schedule.allocations) {
      const bool in_resident = std::ranges::any_of(memory.resident, [&](const MemoryArena& r) {
        return r.base <= a.address && a.address < r.limit;
      });
      if (in_resident && a.live_from < compute_phase && a.live_until > 0)
        pressure[a.tile] += a.size;
    }
    // The strict comparison keeps the first shard among equal (pressure, tile) pairs.
    std::size_t owner = 0;
    for (std::size_t s = 1; s < input.size(); ++s) {
      if (std::tuple{pressure[input[s].tile], input[s].tile} <
          std::tuple{pressure[input[owner].tile], input[owner].tile})
        owner = s;
    }
    const auto appended =
        append_affine_layer_norm_f16_with_memory_policy(schedule, input, PLAIN, memory);
    ASSERT_THAT(appended, Succeeded()) << "trial " << trial;
    EXPECT_EQ(appended->affine[0].tile, input[owner].tile) << "trial " << trial;
    std::set<std::uint16_t> remote;
    for (const RowShardPlacement& shard : input) {
      if (shard.tile != input[owner].tile)
        remote.insert(shard.tile);
    }
    // Two pair tensors per distinct remote tile, however many shards that tile holds.
    EXPECT_THAT(exchange_of(schedule, compute_phase - 1).transfers, SizeIs(2 * remote.size()));
    for (std::size_t s = 0; s < input.size(); ++s) {
      const RowShardPlacement& out = appended->output[s];
      EXPECT_EQ(out.tile, input[s].tile);
      // Each output stays on its shard's tile and fits wholly within [0xa0000, 0xc0000).
      EXPECT_TRUE(out.address >= 0xa0000 && out.address + row_shard_bytes(out) <= 0xc0000);
    }
    expect_sound(schedule, VerifyOptions::strict());
  }
}

// A residual add and the norm of its sum, as an encoder layer chains them:
// the norm reads the destination shards the add wrote in place.
TEST(AppendedLayerNorm, NormOfAResidualSumVerifiesAndLowers) {
  // Destination shard s is on tile s, and the matching source is on the next tile round. Each is 8
  // rows × 64 columns.
  Schedule schedule = empty_schedule(4);
  std::vector<RowShardPlacement> destination;
  std::vector<RowShardPlacement> source;
  for (std::uint16_t s = 0; s < 4; ++s) {
    const auto rows = static_cast<std::uint16_t>(8 * s);
    destination.push_back(resident(schedule, {s, rows, 8, 64, TensorId{s}, 0xb0000}));
    source.push_back(resident(schedule, {static_cast<std::uint16_t>((s + 1) % 4), rows, 8, 64,
                                         TensorId{4u + s}, 0xb1000}));
  }
  // The add writes its sums into the destination shards, and the placements it returns feed the
  // norm.
  const auto sum = append_add_f16_row_shards_in_place(schedule, destination, source);
  ASSERT_THAT(sum, Succeeded());
  // The sources are ended before the norm, which frees their bytes for its outputs and pair.
  ASSERT_THAT(end_tensor_lifetimes(schedule, source), Succeeded());
  const auto appended = append_affine_layer_norm_f16(schedule, *sum, PLAIN);
  ASSERT_THAT(appended, Succeeded());
  // The add and the norm each contribute an exchange and a compute phase.
  EXPECT_THAT(schedule.phases, SizeIs(4));
  expect_sound(schedule, VerifyOptions::strict());
}

}  // namespace
}  // namespace vorn
