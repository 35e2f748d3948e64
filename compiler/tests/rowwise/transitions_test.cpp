// The blocked GeLU transition and the row-sharded residual add: the worked
// examples, the staging faults the add must not have, and random layouts that
// must verify and lower.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "rowwise_test_support.hpp"
#include "vorn/common/kernels.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/gemm/blocked_gemm.hpp"
#include "vorn/gemm/gelu_transition.hpp"
#include "vorn/rowwise/residual_add.hpp"

namespace vorn {
namespace {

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

// Exchange staging allocations in schedule order, so a test can compare them exactly with the
// expected list.
std::vector<Allocation> stagings(const Schedule& schedule) {
  std::vector<Allocation> out;
  for (const Allocation& a : schedule.allocations) {
    if (a.kind.as_staging())
      out.push_back(a);
  }
  return out;
}

// ---- Blocked GeLU ------------------------------------------------------------

BlockPlacement block(std::size_t tensor, std::uint16_t tile, std::uint16_t rows,
                     std::uint16_t column_block, std::uint16_t columns = 64) {
  // All blocks are at DATA_BASE, in block row 0 and starting at row 0. Column block c starts at
  // column 64 × c whatever columns is, so two blocks on one tile share an address unless a test
  // moves one.
  return BlockPlacement{
      TensorId{tensor}, tile, DATA_BASE, 0,
      column_block,     0,    rows,      static_cast<std::uint16_t>(64 * column_block),
      columns};
}

Schedule with_blocks(std::uint16_t tiles, std::span<const BlockPlacement> blocks) {
  Schedule schedule = empty_schedule(tiles);
  for (const BlockPlacement& b : blocks) {
    // Home of rows × columns × 2 bytes, live for the whole schedule; a 13 × 64 block takes 1664
    // bytes.
    schedule.allocations.push_back(Allocation{b.tensor, b.tile, b.address,
                                              std::uint32_t{b.rows} * b.columns * 2, 0, LIVE_TO_END,
                                              AllocationKind::home()});
  }
  return schedule;
}

TEST(BlockedGelu, KeepsEveryBlockOnItsTileAboveTheLiveSource) {
  // Two 13 × 64 blocks on tiles 0 and 1, each at DATA_BASE, where each takes 1664 bytes.
  const std::vector<BlockPlacement> source{block(0, 0, 13, 0), block(1, 1, 13, 1)};
  Schedule schedule = with_blocks(2, source);
  const auto output = append_c16_to_a16_blocks_gelu_f16(schedule, source, DATA_BASE, DATA_LIMIT);
  ASSERT_THAT(output, Succeeded());
  ASSERT_THAT(*output, SizeIs(2));
  for (std::size_t i = 0; i < 2; ++i) {
    // Each output keeps its source's tile, rows and columns and gets only a new tensor and
    // address. The new tensors 2 and 3 follow the sources' 0 and 1.
    BlockPlacement expected = source[i];
    expected.tensor = TensorId{2 + i};
    expected.address = (*output)[i].address;
    EXPECT_EQ((*output)[i], expected);
    // The source's home spans DATA_BASE..DATA_BASE + 1664 for the whole schedule, so the output
    // must be placed at or above its end.
    EXPECT_GE((*output)[i].address, DATA_BASE + 1664);
  }
  // The schedule has no leading phases, so the GeLU compute is phase 0 with op 0.
  ASSERT_THAT(schedule.phases, SizeIs(1));
  const Phase::Compute& compute = compute_of(schedule, 0);
  EXPECT_EQ(compute.op, OpId{0});
  ASSERT_THAT(compute.commands, SizeIs(2));
  const KernelCommand& second = compute.commands[1];
  EXPECT_EQ(second.tile, 1);
  EXPECT_EQ(second.output, TensorId{3});
  // The source tensor appears twice among the inputs.
  EXPECT_EQ(second.inputs, (SmallList<TensorId>{TensorId{1}, TensorId{1}}));
  EXPECT_EQ(second.arguments, (SmallList<std::uint32_t>{13, 2, 1}));
  EXPECT_EQ(
      second.specialization,
      (SpecializationKey{kernels::format_kernel_name(kernels::Gelu{kernels::GeluForm::F16C16ToA16}),
                         {13, 64},
                         6,
                         "blocked-gelu",
                         8}));
  EXPECT_EQ(second.metadata,
            (Metadata{{"column_start", "64"}, {"label", "blocked GeLU"}, {"row_start", "0"}}));
  // The output gets its own 1664-byte home, live to the end like the source's.
  EXPECT_EQ(schedule.allocations.back(), (Allocation{TensorId{3}, 1, (*output)[1].address, 1664, 0,
                                                     LIVE_TO_END, AllocationKind::home()}));
  expect_sound(schedule, VerifyOptions::strict());
}

TEST(BlockedGelu, RejectsBadInputLeavingTheScheduleUnchanged) {
  const std::string shape = "blocked C16-to-A16 GeLU requires 64-column blocks and aligned SRAM";
  // A second 4-row block on tile 0, placed just past the first block's 512 bytes so the two homes
  // are disjoint.
  BlockPlacement beside = block(1, 0, 4, 1);
  beside.address += 512;
  BlockPlacement in_window = block(0, 0, 4, 0);
  in_window.address = 0x57F00;
  BlockPlacement past_memory = block(0, 0, 4, 0);
  past_memory.address = 0xE7F00;
  struct Case {
    std::vector<BlockPlacement> source;
    std::uint32_t base;
    std::uint32_t limit;
    CompileError error;
  };
  // In order, the cases are: no blocks; 63 and 128 columns; an unaligned base; an empty arena; a
  // block without rows; a tile beyond the two; arenas in the window or past memory; and 512-byte
  // blocks crossing 0x58000 or 0xe8000. The last arena, DATA_BASE..DATA_BASE + 1536, already holds
  // both homes in its first 1024 bytes, leaving room for one 512-byte output but not two.
  const std::vector<Case> cases{
      {{}, DATA_BASE, DATA_LIMIT, CompileError::graph(shape)},
      {{block(0, 0, 4, 0, 63)}, DATA_BASE, DATA_LIMIT, CompileError::graph(shape)},
      {{block(0, 0, 4, 0, 128)}, DATA_BASE, DATA_LIMIT, CompileError::graph(shape)},
      {{block(0, 0, 4, 0)}, DATA_BASE + 4, DATA_LIMIT, CompileError::graph(shape)},
      {{block(0, 0, 4, 0)}, DATA_LIMIT, DATA_LIMIT, CompileError::graph(shape)},
      {{block(0, 0, 0, 0)},
       DATA_BASE,
       DATA_LIMIT,
       CompileError::graph("blocked C16-to-A16 GeLU block has no rows")},
      {{block(0, 0, 4, 0), block(1, 2, 4, 1)},
       DATA_BASE,
       DATA_LIMIT,
       CompileError::graph("blocked C16-to-A16 GeLU block on tile 2 beyond 2 tiles")},
      {{block(0, 0, 4, 0)},
       0x57000,
       0x60000,
       CompileError::memory("blocked C16-to-A16 GeLU arena overlaps the exchange window")},
      {{block(0, 0, 4, 0)},
       DATA_BASE,
       0xe8020,
       CompileError::memory("blocked C16-to-A16 GeLU arena extends past the tile's memory")},
      {{in_window},
       DATA_BASE,
       DATA_LIMIT,
       CompileError::memory_on(0,
                               "blocked C16-to-A16 GeLU block on tile 0 at 0x57f00 overlaps "
                               "the exchange window")},
      {{past_memory},
       DATA_BASE,
       DATA_LIMIT,
       CompileError::memory_on(0,
                               "blocked C16-to-A16 GeLU block on tile 0 at 0xe7f00 extends "
                               "past the tile's memory")},
      // The second output on tile 0 finds no room left.
      {{block(0, 0, 4, 0), beside},
       DATA_BASE,
       DATA_BASE + 3 * 512,
       CompileError::memory_on(0, "no 512-byte region in SRAM arena", 0)},
  };
  for (const Case& test : cases) {
    // Every case starts from the same two homes on tile 0, whatever its source list, and must
    // leave them as they were.
    Schedule schedule = with_blocks(2, std::vector{block(0, 0, 4, 0), beside});
    const Schedule before = schedule;
    EXPECT_THAT(append_c16_to_a16_blocks_gelu_f16(schedule, test.source, test.base, test.limit),
                FailedWith(test.error))
        << debug_string(test.source);
    EXPECT_EQ(schedule, before);
  }
  Schedule schedule = empty_schedule(1);
  // A tensor ID one below the largest size_t is already taken, so two new outputs cannot both be
  // numbered above it.
  schedule.allocations.push_back(Allocation{TensorId{std::numeric_limits<std::size_t>::max() - 1},
                                            0, 0xc0000, 8, 0, 1, AllocationKind::home()});
  const std::vector<BlockPlacement> two{block(0, 0, 4, 0), block(1, 0, 4, 1)};
  EXPECT_THAT(append_c16_to_a16_blocks_gelu_f16(schedule, two, DATA_BASE, DATA_LIMIT),
              FailedWith(CompileError::memory("blocked GeLU tensor ID overflow")));
}

// The transition between two GEMMs: the C16 output of a blocked FP16 GEMM
// (with its own accumulators, staging and aliases) turned into A16 blocks.
TEST(BlockedGelu, AfterABlockedGemmVerifiesAndLowers) {
  auto plan = plan_blocked_gemm(
      BlockedGemmConfig{48, 128, 128, 64, 64, 12, 4, DATA_BASE, DATA_LIMIT, GemmDataType::f16()});
  ASSERT_THAT(plan, Succeeded());
  // The phase count before the append is the index of the GeLU's compute phase. That phase must
  // have one command per GEMM output block.
  const std::size_t phase = plan->schedule.phases.size();
  const auto output =
      append_c16_to_a16_blocks_gelu_f16(plan->schedule, plan->output, DATA_BASE, DATA_LIMIT);
  ASSERT_THAT(output, Succeeded());
  EXPECT_THAT(compute_of(plan->schedule, phase).commands, SizeIs(plan->output.size()));
  expect_sound(plan->schedule);
}

// ---- Residual add --------------------------------------------------------------

RowShardPlacement shard(std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows,
                        std::size_t tensor, std::uint16_t columns = 16,
                        std::uint32_t address = 0x90000) {
  // Default 16-column shard at 0x90000. Four rows take 128 bytes, so a second shard on the same
  // tile at 0x90080 or beyond does not overlap it.
  return RowShardPlacement{tile, row_start, rows, columns, TensorId{tensor}, address};
}

// The worked example, but with tile 0's source beside its destination rather
// than on the same bytes, so the schedule given to the add is sound itself.
TEST(ResidualAdd, OnlyTheRemoteSourceIsStaged) {
  // The destinations are rows 0..4 on tile 0 and rows 4..8 on tile 1. The sources are rows 0..4 on
  // tile 0 at 0x90100, clear of the destination's 128 bytes at 0x90000, and rows 4..8 on tile 2.
  Schedule schedule = empty_schedule(3);
  const std::vector<RowShardPlacement> destination{resident(schedule, shard(0, 0, 4, 0)),
                                                   resident(schedule, shard(1, 4, 4, 1))};
  const std::vector<RowShardPlacement> source{resident(schedule, shard(0, 0, 4, 2, 16, 0x90100)),
                                              resident(schedule, shard(2, 4, 4, 3))};
  const auto result = append_add_f16_row_shards_in_place(schedule, destination, source);
  ASSERT_THAT(result, Succeeded());
  // The add works in place, so it returns the destination placements unchanged.
  EXPECT_EQ(*result, destination);
  ASSERT_THAT(schedule.phases, SizeIs(2));
  // Only tile 2's 128-byte source crosses, to tile 1. It is staged at the bottom of tile 1's
  // window, 0x50000, and live from phase 0 to 1.
  EXPECT_EQ(exchange_of(schedule, 0).transfers, (std::vector<Transfer>{{2, 1, TensorId{3}, 128}}));
  EXPECT_EQ(stagings(schedule), (std::vector<Allocation>{{TensorId{3}, 1, 0x50000, 128, 0, 1,
                                                          AllocationKind::exchange_staging(0)}}));
  const Phase::Compute& compute = compute_of(schedule, 1);
  EXPECT_EQ(compute.op, OpId{1});
  ASSERT_THAT(compute.commands, SizeIs(2));
  // Named rather than a temporary inside EXPECT_EQ, where g++ -O3 warns
  // that the temporary's strings may be used uninitialised.
  const KernelCommand expected{
      0,
      TensorId{0},
      {TensorId{0}, TensorId{2}},
      {32, 5, 2},
      {kernels::format_kernel_name(kernels::AddF16{}), {4, 16}, 6, "row-sharded-residual", 4},
      {{"columns", "16"},
       {"label", "row-sharded residual add"},
       {"row_start", "0"},
       {"rows", "4"}}};
  // Tile 0 adds its local source, tensor 2, into destination tensor 0, which is both read and
  // written.
  EXPECT_EQ(compute.commands[0], expected);
  expect_sound(schedule, VerifyOptions::strict());
}

// Two destinations of one tile whose sources are both remote: staging both
// at the bottom of the window would let one overwrite the other before the
// adds read them. Each gets its own 32-byte-aligned offset instead.
TEST(ResidualAdd, RemoteSourcesOfOneTileGetTheirOwnOffsets) {
  Schedule schedule = empty_schedule(3);
  // Two destinations on tile 0: rows 0..3 (96 bytes) and rows 3..7 (128 bytes). Both have sources
  // on other tiles.
  const std::vector<RowShardPlacement> destination{
      resident(schedule, shard(0, 0, 3, 0, 16, 0x90000)),
      resident(schedule, shard(0, 3, 4, 1, 16, 0x90100))};
  const std::vector<RowShardPlacement> source{resident(schedule, shard(1, 0, 3, 2)),
                                              resident(schedule, shard(2, 3, 4, 3))};
  ASSERT_THAT(append_add_f16_row_shards_in_place(schedule, destination, source), Succeeded());
  // The second staging starts at 0x50000 + 96 = 0x50060, already 32-byte aligned, so the two
  // regions touch without overlapping.
  EXPECT_EQ(stagings(schedule),
            (std::vector<Allocation>{
                {TensorId{2}, 0, 0x50000, 96, 0, 1, AllocationKind::exchange_staging(0)},
                {TensorId{3}, 0, 0x50060, 128, 0, 1, AllocationKind::exchange_staging(0)}}));
  expect_sound(schedule, VerifyOptions::strict());
}

// Remote sources of one tile fill its window exactly with two shards of
// 16 KiB (each within the transfer limit); a third is one too many.
TEST(ResidualAdd, RemoteSourcesOfOneTileMustFitTheWindowTogether) {
  for (const std::uint16_t shards : {std::uint16_t{2}, std::uint16_t{3}}) {
    Schedule schedule = empty_schedule(2);
    std::vector<RowShardPlacement> destination;
    std::vector<RowShardPlacement> source;
    for (std::uint16_t s = 0; s < shards; ++s) {
      // rows is shard s's first row. Each shard is 16 rows of 512 columns, 16384 bytes, and shards
      // are laid out 0x4000 apart on each tile.
      const auto rows = static_cast<std::uint16_t>(16 * s);
      destination.push_back(resident(schedule, shard(0, rows, 16, s, 512, 0x90000 + 0x4000u * s)));
      source.push_back(resident(schedule, shard(1, rows, 16, 10 + s, 512, 0x90000 + 0x4000u * s)));
    }
    const Schedule before = schedule;
    const auto result = append_add_f16_row_shards_in_place(schedule, destination, source);
    // Two shards stage 32768 bytes, the whole window from 0x50000 to 0x58000. Three would need
    // 49152 bytes.
    if (shards == 2) {
      ASSERT_THAT(result, Succeeded());
      expect_sound(schedule, VerifyOptions::strict());
    } else {
      EXPECT_THAT(result, FailedWith(CompileError::memory_on(
                              0, "row-sharded add staging exhausts tile 0 exchange window", 0)));
      EXPECT_EQ(schedule, before);
    }
  }
}

// One remote source may take the whole window; the planner accepts it, but
// 32,768 bytes are more than one exchange transfer carries (4,148 words), so
// the lowering refuses it with the encoder's count error.
TEST(ResidualAdd, OneRemoteSourceMayFillTheWindow) {
  struct Case {
    std::uint16_t rows;
    std::uint16_t columns;
    bool remote;
    bool accepted;
  };
  // The sizes are 16 × 1024 × 2 = 32768 bytes, which fills the window, then 1 × 16386 × 2 = 32772
  // and 17 × 1024 × 2 = 34816, which exceed it. The local 64 × 1024 source (131072 bytes) is never
  // staged, so the window bound does not apply to it.
  for (const Case& test : {Case{16, 1024, true, true}, Case{1, 16386, true, false},
                           Case{17, 1024, true, false}, Case{64, 1024, false, true}}) {
    Schedule schedule = empty_schedule(2);
    // The destination is at 0x90000 and the source at 0xb0000. The largest destination, 131072
    // bytes, ends exactly at 0xb0000, so the two do not overlap.
    const std::vector<RowShardPlacement> destination{
        resident(schedule, shard(0, 0, test.rows, 0, test.columns, 0x90000))};
    const std::vector<RowShardPlacement> source{
        resident(schedule, shard(test.remote ? 1 : 0, 0, test.rows, 1, test.columns, 0xb0000))};
    const Schedule before = schedule;
    const auto result = append_add_f16_row_shards_in_place(schedule, destination, source);
    if (!test.accepted) {
      EXPECT_THAT(
          result,
          FailedWith(CompileError::graph("row-sharded add source exceeds the exchange window")));
      EXPECT_EQ(schedule, before);
      continue;
    }
    ASSERT_THAT(result, Succeeded());
    if (test.remote) {
      // The window holds the source, but one exchange moves at most 4148
      // words: the verifier says so before the lowering refuses it.
      EXPECT_THAT(rowwise_test::violations(schedule, VerifyOptions::strict()),
                  ::testing::ElementsAre(
                      ::testing::HasSubstr("exceeds the 16592 bytes one exchange moves")));
      // 8192 is the 32768-byte source counted in 4-byte words.
      EXPECT_THAT(lower_schedule(schedule, exchange::Topology::k720()),
                  FailedWith(CompileError(exchange::ExchangeError::count(8192))));
    } else {
      EXPECT_THAT(rowwise_test::violations(schedule, VerifyOptions::strict()), IsEmpty());
      EXPECT_THAT(stagings(schedule), IsEmpty());
      expect_sound(schedule, VerifyOptions::strict());
    }
  }
}

// Two destinations of one tile covering the same rows read one source: it
// is sent once and both adds read the one copy.
TEST(ResidualAdd, ASourceNeededTwiceOnATileIsSentOnce) {
  Schedule schedule = empty_schedule(2);
  const std::vector<RowShardPlacement> destination{
      resident(schedule, shard(0, 0, 4, 0, 16, 0x90000)),
      resident(schedule, shard(0, 0, 4, 1, 16, 0x90080))};
  // Both sources cover rows 0..4 on tile 1, at different addresses. Both destinations cover the
  // same rows on tile 0, yet a single transfer is expected.
  const std::vector<RowShardPlacement> source{resident(schedule, shard(1, 0, 4, 2)),
                                              resident(schedule, shard(1, 0, 4, 3, 16, 0x90080))};
  ASSERT_THAT(append_add_f16_row_shards_in_place(schedule, destination, source), Succeeded());
  EXPECT_THAT(exchange_of(schedule, 0).transfers, SizeIs(1));
  expect_sound(schedule, VerifyOptions::strict());
}

TEST(ResidualAdd, RejectsBadInputLeavingTheScheduleUnchanged) {
  // to and from are 4 × 16 shards of 128 bytes at 0x90000, on tiles 0 and 1.
  const RowShardPlacement to = shard(0, 0, 4, 0);
  const RowShardPlacement from = shard(1, 0, 4, 1);
  // changed copies a placement, applies one edit and wraps the result as a one-entry list, so each
  // case differs from to or from in a single field.
  auto changed = [](RowShardPlacement s, auto change) {
    change(s);
    return std::vector<RowShardPlacement>{s};
  };
  struct Case {
    std::vector<RowShardPlacement> destination;
    std::vector<RowShardPlacement> source;
    CompileError error;
  };
  const CompileError matching =
      CompileError::graph("row-sharded add requires matching non-empty inputs");
  const CompileError columns =
      CompileError::graph("row-sharded add inputs have incompatible columns");
  // Counts must match, so two sources for one destination is refused like an empty list. A source
  // whose row_start or rows differ counts as missing, not as a partial match. Columns of 15 on
  // both sides are refused as incompatible even though they match. 65534 × 65534 × 2 bytes exceeds
  // 32 bits. From 0x57fc0, 128 bytes reach 0x58040, and from 0xe7fe0 they reach 0xe8060.
  const std::vector<Case> cases{
      {{}, {}, matching},
      {{to}, {}, matching},
      {{to}, {from, from}, matching},
      {changed(to, [](auto& s) { s.tile = 2; }),
       {from},
       CompileError::graph("row-sharded add shard on tile 2 beyond 2 tiles")},
      {{to},
       changed(from, [](auto& s) { s.tile = 5; }),
       CompileError::graph("row-sharded add shard on tile 5 beyond 2 tiles")},
      {{to},
       changed(from, [](auto& s) { s.row_start = 1; }),
       CompileError::graph("row-sharded add source is missing")},
      {{to},
       changed(from, [](auto& s) { s.rows = 3; }),
       CompileError::graph("row-sharded add source is missing")},
      {{to}, changed(from, [](auto& s) { s.columns = 18; }), columns},
      {changed(to, [](auto& s) { s.columns = 15; }), changed(from, [](auto& s) { s.columns = 15; }),
       columns},
      {changed(to, [](auto& s) { s.rows = 0; }), changed(from, [](auto& s) { s.rows = 0; }),
       CompileError::graph("row-sharded add shard is empty")},
      {changed(to, [](auto& s) { s.columns = 0; }), changed(from, [](auto& s) { s.columns = 0; }),
       CompileError::graph("row-sharded add shard is empty")},
      {changed(to, [](auto& s) { s.rows = s.columns = 65534; }),
       changed(from, [](auto& s) { s.rows = s.columns = 65534; }),
       CompileError::memory("row-sharded add shard size overflow")},
      // A source staged on tile 0 would land on a destination in its window.
      {changed(to, [](auto& s) { s.address = 0x57FC0; }),
       {from},
       CompileError::memory_on(0,
                               "row-sharded add shard on tile 0 at 0x57fc0 overlaps the "
                               "exchange window")},
      {{to},
       changed(from, [](auto& s) { s.address = 0xE7FE0; }),
       CompileError::memory_on(1,
                               "row-sharded add shard on tile 1 at 0xe7fe0 extends past the "
                               "tile's memory")},
  };
  for (const Case& test : cases) {
    // Homes for to and from exist in every case, so the refusals come from the inputs themselves.
    Schedule schedule = empty_schedule(2);
    resident(schedule, to);
    resident(schedule, from);
    const Schedule before = schedule;
    EXPECT_THAT(append_add_f16_row_shards_in_place(schedule, test.destination, test.source),
                FailedWith(test.error))
        << debug_string(test.destination) << " " << debug_string(test.source);
    EXPECT_EQ(schedule, before);
  }
}

// Random pairs of row shardings: every result verifies with no alias at all
// (so no two staged sources share bytes), sends each (source, tile) once and
// lowers.
TEST(ResidualAdd, RandomShardingsVerifyAndLower) {
  std::mt19937 random(3);
  // random() % n, so each draw lies in 0..n − 1.
  auto draw = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  for (int trial = 0; trial < 100; ++trial) {
    const auto tiles = static_cast<std::uint16_t>(1 + draw(5));
    const auto columns = static_cast<std::uint16_t>(2 * (1 + draw(64)));
    // Zero to two leading phases, so the add's phases land at varying indices.
    Schedule schedule = empty_schedule(tiles, draw(3));
    // Per-tile address cursor. Each new shard starts where the previous shard on that tile ended,
    // rounded up to 8 bytes, so shards on a tile never overlap.
    std::vector<std::uint32_t> cursor(tiles, 0x90000);
    std::vector<RowShardPlacement> destination;
    std::vector<RowShardPlacement> source;
    std::uint16_t row = 0;
    for (std::size_t s = 1 + draw(10); s > 0; --s) {
      const auto rows = static_cast<std::uint16_t>(1 + draw(8));
      // Each row range gets one destination and one source, each on an independently drawn tile.
      // Both lists then cover the same rows, and a pair may or may not share a tile.
      for (auto* list : {&destination, &source}) {
        const auto tile = static_cast<std::uint16_t>(draw(tiles));
        list->push_back(resident(
            schedule, RowShardPlacement{tile, row, rows, columns,
                                        TensorId{schedule.allocations.size()}, cursor[tile]}));
        cursor[tile] = align_u32(cursor[tile] + rows * columns * 2, 8);
      }
      row = static_cast<std::uint16_t>(row + rows);
    }
    // After the shuffle, the add must pair sources with destinations by rows, not by position.
    std::ranges::shuffle(source, random);
    const auto result = append_add_f16_row_shards_in_place(schedule, destination, source);
    ASSERT_THAT(result, Succeeded()) << "trial " << trial;
    // The test reads the add's exchange phase second to last, before its compute phase, even when
    // tiles is 1 and nothing is remote.
    const auto& transfers = exchange_of(schedule, schedule.phases.size() - 2).transfers;
    // Row starts are distinct and both lists hold every one, so find_if always finds exactly one
    // source. Each destination whose source is on another tile adds one transfer.
    const auto remote = std::ranges::count_if(destination, [&](const RowShardPlacement& d) {
      return std::ranges::find_if(source, [&](const RowShardPlacement& s) {
               return s.row_start == d.row_start;
             })->tile != d.tile;
    });
    EXPECT_EQ(transfers.size(), static_cast<std::size_t>(remote));
    expect_sound(schedule, VerifyOptions::strict());
  }
}

}  // namespace
}  // namespace vorn
