// The appended GEMM on distributed A16 blocks and the C16 bias add: the
// worked examples, the faults of composition they used to hit, and the
// invariants every result keeps (it verifies and lowers on k720).
#include "vorn/gemm/appended_gemm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <tuple>

#include "gemm/appended_gemm_steps.hpp"
#include "gemm_test_support.hpp"
#include "vorn/common/kernels.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/gemm/row_block.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/schedule/verify.hpp"
#include "vorn/testing/matchers.hpp"
#include "vorn/testing/shared_bytes.hpp"

namespace vorn {
namespace {

using gemm_detail::choose_resident_tile_rotation_in_arenas;
using gemm_test::config;
using testing::FailedWith;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testing::Succeeded;

// Each tile's cursor in distributed_input starts here, so a tile's input blocks are packed upward
// from this address with no gaps between them.
constexpr std::uint32_t INPUT_BASE = VORN21_ORDINARY_LOW_MEMORY_BASE;

// Keeps only each reported violation's message, moved out of the result, so a failing expectation
// prints readable text; an empty vector means verify_schedule found nothing.
std::vector<std::string> violations(const Schedule& schedule) {
  std::vector<std::string> out;
  for (ScheduleViolation& v : verify_schedule(schedule))
    out.push_back(std::move(v.message));
  return out;
}

// A schedule counts as sound only if it passes three checks in turn: the verifier reports nothing,
// testing::shared_live_bytes reports nothing, and lowering onto the k720 topology succeeds.
void expect_sound(const Schedule& schedule) {
  EXPECT_THAT(violations(schedule), IsEmpty());
  EXPECT_THAT(testing::shared_live_bytes(schedule), IsEmpty());
  EXPECT_THAT(lower_schedule(schedule, exchange::Topology::k720()), Succeeded());
}

// A schedule of `tiles` tiles that holds, as a previous operator would leave
// them, resident A16 blocks with the extents of the left blocks of `c`, block i
// on tile `tile_of(i, left tile)`, packed per tile from INPUT_BASE.
template <class TileOf>
std::vector<BlockPlacement> distributed_input(Schedule& schedule, const BlockedGemmConfig& c,
                                              TileOf tile_of) {
  // The product is planned once only to learn the extents and home tiles of its left blocks; the
  // plan's own schedule is not used, and both arena lists of the policy are the config's data
  // range.
  const auto plan = plan_appended_blocked_gemm_with_memory_policy(
      schedule, c, MemoryPolicy{{{c.data_base, c.data_limit}}, {{c.data_base, c.data_limit}}});
  EXPECT_TRUE(plan.has_value());
  // One cursor per tile: two 12 × 64 blocks sent to tile 1 land at INPUT_BASE and INPUT_BASE +
  // 1536, while a block on another tile starts again at INPUT_BASE.
  std::vector<std::uint32_t> cursors(schedule.tile_count, INPUT_BASE);
  std::vector<BlockPlacement> input;
  // Input tensors are numbered upward from 1000, one per left block in plan order, so each block
  // has its own id.
  std::size_t tensor = 1000;
  for (std::size_t i = 0; i < plan->left.size(); ++i) {
    BlockPlacement block = plan->left[i];
    block.tensor = TensorId{tensor++};
    // tile_of receives the block's index and the tile the plan chose for its left block; returning
    // that tile keeps the block local, and any other tile makes it remote to the GEMM.
    block.tile = tile_of(i, block.tile);
    block.address = cursors[block.tile];
    // FP16 elements take two bytes each, so a 12 × 64 block needs 1536 bytes.
    const std::uint32_t size = std::uint32_t{block.rows} * block.columns * 2;
    cursors[block.tile] += size;
    // Resident from phase 0 to the end of the schedule, as a previous operator would leave its
    // output.
    schedule.allocations.push_back(Allocation{block.tensor, block.tile, block.address, size, 0,
                                              LIVE_TO_END, AllocationKind::home()});
    input.push_back(block);
  }
  return input;
}

// A schedule with a tile count and nothing else: no phases and no allocations.
Schedule empty_schedule(std::uint16_t tiles) {
  Schedule s;
  s.tile_count = tiles;
  return s;
}

// Every GEMM in this file is FP16; only the data range's base varies, and it defaults to 0xb0000.
BlockedGemmConfig f16(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns,
                      std::uint16_t inner_block, std::uint16_t row_block, std::uint16_t tiles,
                      std::uint32_t data_base = 0xb0000) {
  BlockedGemmConfig c =
      config(rows, inner, columns, 64, inner_block, row_block, tiles, GemmDataType::f16());
  c.data_base = data_base;
  return c;
}

// ---- Tile rotation --------------------------------------------------------

TEST(ResidentTileRotation, AvoidsTheLoadedTile) {
  // Tile 0 already holds 128 live bytes inside the arena, so a rotation that adds more to tile 0
  // raises the peak.
  Schedule parent = empty_schedule(4);
  parent.allocations.push_back(
      Allocation{TensorId{0}, 0, 0xa0000, 128, 0, LIVE_TO_END, AllocationKind::home()});
  // Two child blocks, each 1 row × 32 columns (64 bytes), on tiles 0 and 1.
  const std::vector<BlockPlacement> child{
      BlockPlacement{TensorId{1}, 0, 0, 0, 0, 0, 1, 0, 32},
      BlockPlacement{TensorId{2}, 1, 0, 0, 1, 0, 1, 32, 32},
  };
  const MemoryArena arena{0xa0000, 0xe8000};
  // Traced as in the brute-force test below: rotation 0 loads the four tiles with 192, 64, 0, 0;
  // rotation 1 with 128, 64, 64, 0; rotation 2 with 128, 0, 64, 64; rotation 3 with 192, 0, 0, 64.
  // Rotations 1 and 2 tie on peak and on squares, and the lower rotation wins.
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child, 2, std::span(&arena, 1)), 1);
  // With no tiles there is nothing to rotate, and the answer is rotation 0.
  EXPECT_EQ(
      choose_resident_tile_rotation_in_arenas(empty_schedule(0), child, 2, std::span(&arena, 1)),
      0);
}

// Against the definition: every rotation's key computed from scratch.
TEST(ResidentTileRotation, MatchesBruteForceOnRandomLoads) {
  // A fixed seed keeps the 200 trials the same on every run.
  std::mt19937 random(7);
  // The gap between the two arenas, and the range from 0x98000 below them, hold parent bytes that
  // must not count towards a tile's load.
  const std::vector<MemoryArena> arenas{{0xa0000, 0xb0000}, {0xc0000, 0xe8000}};
  auto draw = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  for (int trial = 0; trial < 200; ++trial) {
    const auto tiles = static_cast<std::uint16_t>(1 + draw(9));
    Schedule parent = empty_schedule(tiles);
    for (std::uint32_t i = draw(12); i > 0; --i) {
      // Parent allocations start on 4 KiB steps and have sizes in multiples of 64 bytes, so
      // scanning in 64-byte steps below measures them exactly; live_from varies, and the reference
      // ignores it.
      parent.allocations.push_back(Allocation{TensorId{i}, static_cast<std::uint16_t>(draw(tiles)),
                                              0x98000 + 0x1000 * draw(0x40), 64 * (1 + draw(200)),
                                              draw(3), LIVE_TO_END, AllocationKind::home()});
    }
    std::vector<BlockPlacement> child;
    for (std::uint32_t i = draw(6); i > 0; --i) {
      // Child blocks take 1 to 16 rows and 16 to 64 columns on random tiles, and several may share
      // a tile.
      child.push_back(BlockPlacement{TensorId{100 + i}, static_cast<std::uint16_t>(draw(tiles)), 0,
                                     0, 0, 0, static_cast<std::uint16_t>(1 + draw(16)), 0,
                                     static_cast<std::uint16_t>(16 * (1 + draw(4)))});
    }
    // A tile's parent load is the number of bytes that lie both inside an arena and inside some
    // allocation of that tile. Overlapping allocations are counted once, because the scan checks
    // each 64-byte step a single time.
    std::vector<std::uint64_t> parent_bytes(tiles, 0);
    for (std::uint16_t t = 0; t < tiles; ++t) {
      for (std::uint32_t byte = 0x98000; byte < 0xe8000; byte += 64) {
        const bool in_arena = std::ranges::any_of(
            arenas, [&](const MemoryArena& a) { return a.base <= byte && byte < a.limit; });
        const bool used = std::ranges::any_of(parent.allocations, [&](const Allocation& a) {
          return a.tile == t && a.address <= byte && byte < a.address + a.size;
        });
        parent_bytes[t] += in_arena && used ? 64 : 0;
      }
    }
    // Keys compare lexicographically: the lowest peak load first, then the smaller sum of squares
    // (the more even spread), then the lower rotation.
    std::tuple<std::uint64_t, double, std::uint16_t> best{};
    for (std::uint16_t r = 0; r < tiles; ++r) {
      std::vector<std::uint64_t> load = parent_bytes;
      for (const BlockPlacement& b : child)
        load[(b.tile + r) % tiles] += std::uint64_t{b.rows} * b.columns * 2;
      double squares = 0;
      for (std::uint64_t l : load)
        squares += static_cast<double>(l) * static_cast<double>(l);
      const std::tuple key{*std::ranges::max_element(load), squares, r};
      // Rotation 0 always seeds best, because the value-initialized tuple is all zeros and would
      // beat every real key.
      if (r == 0 || key < best)
        best = key;
    }
    // Only the rotation is compared; the peak and squares serve only to pick it.
    EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child, 2, arenas), std::get<2>(best))
        << "trial " << trial;
  }
}

// ---- Appended GEMM --------------------------------------------------------

TEST(AppendedGemm, OneRemoteInputBlockGivesOneTransferAndOneCopy) {
  // Two tiles, with one 12 × 64 input block resident on tile 1 at 0xa0000.
  Schedule schedule = empty_schedule(2);
  schedule.allocations.push_back(
      Allocation{TensorId{0}, 1, 0xa0000, 12 * 64 * 2, 0, LIVE_TO_END, AllocationKind::home()});
  const std::vector<BlockPlacement> input{
      BlockPlacement{TensorId{0}, 1, 0xa0000, 0, 0, 0, 12, 0, 64}};
  // One row block of 12 rows and one inner block of 64 give a single left block; the plan puts it
  // on tile 0, so the input on tile 1 must travel.
  const auto appended =
      append_blocked_gemm_f16_with_a16_blocks(schedule, input, f16(12, 64, 64, 64, 12, 2));
  ASSERT_THAT(appended, Succeeded());
  EXPECT_THAT(appended->output, SizeIs(1));
  const auto* prelude = schedule.phases[0].as_exchange();
  ASSERT_NE(prelude, nullptr);
  ASSERT_THAT(prelude->transfers, SizeIs(1));
  // Source tile 1, destination tile 0, tensor 0, 1536 bytes: the whole 12 × 64 FP16 block in one
  // transfer.
  EXPECT_EQ(prelude->transfers[0], (Transfer{1, 0, TensorId{0}, 1536}));
  const auto* copy = schedule.phases[1].as_compute();
  ASSERT_NE(copy, nullptr);
  ASSERT_THAT(copy->commands, SizeIs(1));
  const KernelCommand& command = copy->commands[0];
  EXPECT_EQ(command.specialization.operation, "copy_u64");
  EXPECT_EQ(command.specialization.role, "distributed A16 GEMM input placement");
  // 192 equals the 1536 bytes counted in 8-byte words, the unit copy_u64 moves.
  EXPECT_EQ(command.arguments, (SmallList<std::uint32_t>{192, 32, 0}));
  EXPECT_EQ(command.metadata.find("label"), "place distributed GEMM input");
  // The left block lives from the copy to the end of the GEMM.
  const TensorId left_tensor = command.output;
  for (const Allocation& a : schedule.allocations) {
    if (a.tensor == left_tensor && a.kind.is_home()) {
      // Phase 1 is the copy that writes the left block; phase 0 is the prelude exchange.
      EXPECT_EQ(a.live_from, 1u);
      EXPECT_EQ(a.live_until, schedule.phases.size());
    }
  }
  expect_sound(schedule);
}

// Composition keeps `live_from` 0 for preloaded data; of the appended
// buffers only the weights are, everything else starts when it is written.
TEST(AppendedGemm, OnlyWeightsAreLiveBeforeThePrelude) {
  Schedule schedule = empty_schedule(4);
  const BlockedGemmConfig c = f16(48, 128, 128, 64, 12, 4);
  // Every input block is shifted to the next tile, so none sits on the tile of its left block and
  // every block needs moving.
  const auto input = distributed_input(schedule, c, [](std::size_t, std::uint16_t t) {
    return static_cast<std::uint16_t>((t + 1) % 4);
  });
  // Only the allocations the append adds are checked; the input blocks before them keep live_from
  // 0.
  const std::size_t before = schedule.allocations.size();
  const auto appended = append_blocked_gemm_f16_with_a16_blocks(schedule, input, c);
  ASSERT_THAT(appended, Succeeded());
  for (std::size_t i = before; i < schedule.allocations.size(); ++i) {
    const Allocation& a = schedule.allocations[i];
    const bool weight = std::ranges::any_of(
        appended->right, [&](const BlockPlacement& b) { return b.tensor == a.tensor; });
    // A staging buffer starts at its own exchange phase, the right blocks (weights) start at 0 as
    // preloaded data, and everything else starts no earlier than phase 1, after the prelude.
    if (const auto* staging = a.kind.as_staging())
      EXPECT_EQ(a.live_from, staging->phase) << debug_string(a);
    else if (weight)
      EXPECT_EQ(a.live_from, 0u) << debug_string(a);
    else
      EXPECT_GE(a.live_from, 1u) << debug_string(a);
  }
  expect_sound(schedule);
}

TEST(AppendedGemm, StagingsOfOneTileArePackedInIncreasingOrder) {
  Schedule schedule = empty_schedule(2);
  const BlockedGemmConfig c = f16(24, 192, 64, 64, 12, 2);
  // Every input block on the other tile than its left block.
  const auto input = distributed_input(
      schedule, c, [](std::size_t, std::uint16_t t) { return static_cast<std::uint16_t>(1 - t); });
  // The prelude exchange is the first phase the append adds, at the index equal to the current
  // phase count.
  const std::size_t exchange_phase = schedule.phases.size();
  ASSERT_THAT(append_blocked_gemm_f16_with_a16_blocks(schedule, input, c), Succeeded());
  std::vector<std::vector<Allocation>> staged(2);
  for (const Allocation& a : schedule.allocations) {
    if (const auto* s = a.kind.as_staging(); s && s->phase == exchange_phase)
      staged[a.tile].push_back(a);
  }
  std::size_t several = 0;
  for (const auto& list : staged) {
    several += list.size() > 1 ? 1 : 0;
    // Stagings of one tile are expected in schedule order, the first at the window base and each
    // next one at the previous end rounded up to 32 bytes.
    std::uint32_t cursor = VORN21_EXCHANGE_WINDOW_BASE;
    for (const Allocation& a : list) {
      EXPECT_EQ(a.address, cursor);
      cursor = align_u32(a.address + a.size, 32);
    }
  }
  // At least one tile must stage more than one block, or the packing order is never tested.
  EXPECT_GT(several, 0u);
  expect_sound(schedule);
}

// 33 rows in row blocks of 17 and 16 and inner blocks of 16 give left blocks
// of 544 and 512 bytes; `remote_tall` tall and `remote_short` short blocks of
// tile `receiver` are staged there, the others are already on it.
struct StagingCase {
  // The count of tall (17-row) left blocks of the receiver that are made remote.
  std::size_t remote_tall = 0;
  // The count of short (16-row) left blocks of the receiver that are made remote.
  std::size_t remote_short = 0;
  // Whether the remote blocks should fit the receiver's exchange window.
  bool fits = false;
};

TEST(AppendedGemm, StagingFillsTheExchangeWindowExactly) {
  // 16 × 544 + 47 × 512 = 32,768; one more tall block is the smallest excess.
  for (const StagingCase& test : {StagingCase{16, 47, true}, StagingCase{17, 46, false}}) {
    Schedule schedule = empty_schedule(2);
    // An inner width of 2048 in blocks of 16 gives 128 left blocks per row block; indices below
    // 128 belong to the 17-row block and are the tall ones.
    const BlockedGemmConfig c = f16(33, 2048, 64, 16, 17, 2, 0xa0000);
    const std::uint16_t receiver = 1;
    std::size_t tall = 0, short_blocks = 0;
    // Blocks whose left tile is not the receiver stay put. Of the receiver's own blocks, the first
    // remote_tall tall and the first remote_short short ones are moved to the other tile, so they
    // must be staged back on the receiver.
    const auto input = distributed_input(schedule, c, [&](std::size_t i, std::uint16_t t) {
      if (t != receiver)
        return t;
      const bool is_tall = i < 128;
      const bool remote = is_tall ? tall++ < test.remote_tall : short_blocks++ < test.remote_short;
      return remote ? static_cast<std::uint16_t>(1 - receiver) : receiver;
    });
    // A copy of the schedule, to show that a refused append changes nothing.
    const Schedule before = schedule;
    const auto appended = append_blocked_gemm_f16_with_a16_blocks(schedule, input, c);
    if (test.fits) {
      ASSERT_THAT(appended, Succeeded());
      std::uint32_t end = 0;
      for (const Allocation& a : schedule.allocations) {
        // The highest end address of the receiver's stagings in phase 0, the prelude exchange.
        if (const auto* s = a.kind.as_staging(); s && s->phase == 0 && a.tile == receiver)
          end = std::max(end, a.address + a.size);
      }
      EXPECT_EQ(end, VORN21_EXCHANGE_WINDOW_LIMIT);
      expect_sound(schedule);
    } else {
      EXPECT_THAT(appended,
                  FailedWith(CompileError::memory_on(
                      1, "distributed A16 GEMM input staging exhausts tile 1 exchange window", 0)));
      EXPECT_EQ(schedule, before);
    }
  }
}

TEST(AppendedGemm, RejectsBadInputLeavingTheScheduleUnchanged) {
  const BlockedGemmConfig c = f16(12, 64, 64, 64, 12, 2);
  // The valid block: 12 × 64 on tile 1 at 0xa0000, matching the allocation each case puts in the
  // schedule. Each variant below changes one field.
  const BlockPlacement block{TensorId{0}, 1, 0xa0000, 0, 0, 0, 12, 0, 64};
  BlockPlacement wrong_rows = block;
  wrong_rows.rows = 11;
  BlockPlacement far_tile = block;
  far_tile.tile = 2;
  BlockedGemmConfig f32 = c;
  f32.data_type = GemmDataType::f32();
  BlockedGemmConfig three_tiles = c;
  three_tiles.tile_count = 3;
  BlockPlacement in_window = block;
  // A block of 1536 bytes at 0x57F00 ends at 0x58500, across the exchange window's end.
  in_window.address = 0x57F00;
  BlockPlacement past_memory = block;
  // A block of 1536 bytes at 0xE7F00 ends at 0xE8500, past 0xe8000, where the memory these tests
  // use ends.
  past_memory.address = 0xE7F00;
  const MemoryPolicy window_arena{{{0x50000, 0x58000}}, {{0xb0000, 0xe8000}}};
  const MemoryPolicy no_policy{};
  struct Case {
    std::vector<BlockPlacement> input;
    BlockedGemmConfig config;
    MemoryPolicy memory;
    CompileError error;
  };
  // The policy that is valid for this GEMM, so each case's error comes from the one thing it
  // changes.
  const MemoryPolicy plain{{{0xb0000, 0xe8000}}, {{0xb0000, 0xe8000}}};
  const std::vector<Case> cases{
      {{block}, f32, plain, CompileError::graph("A16 block composition requires an FP16 GEMM")},
      {{wrong_rows}, c, plain, CompileError::graph("GEMM input block (0, 0) is missing")},
      {{far_tile}, c, plain, CompileError::graph("GEMM input block on tile 2 beyond 2 tiles")},
      {{block},
       three_tiles,
       plain,
       CompileError::graph("composed schedules have different tile counts")},
      {{block}, c, no_policy, CompileError::memory("invalid tile-memory policy")},
      {{block},
       c,
       window_arena,
       CompileError::memory("appended GEMM arena overlaps the exchange window")},
      // Weights placed near 2^32 used to plan, verify and fail only in the
      // lowering, whose send words cannot name them.
      {{block},
       c,
       MemoryPolicy{{{0xfff00000, 0xfffff000}}, {{0xb0000, 0xe8000}}},
       CompileError::memory("appended GEMM arena extends past the tile's memory")},
      {{block},
       c,
       MemoryPolicy{{{0xb0000, 0xe8000}}, {{0xb0000, 0xe8020}}},
       CompileError::memory("appended GEMM arena extends past the tile's memory")},
      // The prelude stages copies in the window while the inputs are live.
      {{in_window},
       c,
       plain,
       CompileError::memory_on(1,
                               "GEMM input block on tile 1 at 0x57f00 overlaps the exchange "
                               "window")},
      {{past_memory},
       c,
       plain,
       CompileError::memory_on(1,
                               "GEMM input block on tile 1 at 0xe7f00 extends past the "
                               "tile's memory")},
  };
  for (const Case& test : cases) {
    // Each case starts from the same two-tile schedule holding the valid block's tensor, resident
    // on tile 1.
    Schedule schedule = empty_schedule(2);
    schedule.allocations.push_back(
        Allocation{TensorId{0}, 1, 0xa0000, 1536, 0, LIVE_TO_END, AllocationKind::home()});
    const Schedule before = schedule;
    EXPECT_THAT(append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
                    schedule, test.input, test.config, test.memory),
                FailedWith(test.error));
    // Every refusal leaves the schedule exactly as it was before the call.
    EXPECT_EQ(schedule, before);
  }
}

TEST(AppendedGemm, InputBlockSizePastThirtyTwoBitsFails) {
  Schedule schedule = empty_schedule(2);
  // 65535 × 65535 × 2 is about 8.6 billion bytes, more than a 32-bit size can hold, so the size
  // check must fail instead of wrapping.
  const BlockPlacement huge{TensorId{0}, 1, 0xa0000, 0, 0, 0, 65535, 0, 65535};
  EXPECT_THAT(append_blocked_gemm_f16_with_a16_blocks(schedule, std::span(&huge, 1),
                                                      f16(12, 64, 64, 64, 12, 2)),
              FailedWith(CompileError::memory("A16 input block size overflow")));
}

// The plan an append uses refuses on its own what the append refuses: an
// FP32 product (its left and output blocks would be moved as FP16, half
// their size, onto each other) and arenas the lowering could not address.
TEST(AppendedGemmPlan, RefusesWhatTheAppendRefuses) {
  // 24 rows in row blocks of 12 on two tiles: a product the plain policy accepts, as the final
  // check confirms.
  const BlockedGemmConfig c = f16(24, 64, 64, 64, 12, 2);
  BlockedGemmConfig f32 = c;
  f32.data_type = GemmDataType::f32();
  const MemoryPolicy plain{{{0xb0000, 0xe8000}}, {{0xb0000, 0xe8000}}};
  struct Case {
    BlockedGemmConfig config;
    MemoryPolicy memory;
    CompileError error;
  };
  // In order: an FP32 product, an arena reaching past the tile's memory, one lying on the exchange
  // window, and a second arena list whose only arena is empty.
  const Case cases[] = {
      {f32, plain, CompileError::graph("A16 block composition requires an FP16 GEMM")},
      {c, MemoryPolicy{{{0xfffff000, 0xffffff00}}, {{0xb0000, 0xe8000}}},
       CompileError::memory("appended GEMM arena extends past the tile's memory")},
      {c, MemoryPolicy{{{0x50000, 0x58000}}, {{0xb0000, 0xe8000}}},
       CompileError::memory("appended GEMM arena overlaps the exchange window")},
      {c, MemoryPolicy{{{0xb0000, 0xe8000}}, {{0xb0000, 0xb0000}}},
       CompileError::memory("invalid tile-memory policy")},
  };
  for (const Case& test : cases) {
    EXPECT_THAT(
        plan_appended_blocked_gemm_with_memory_policy(empty_schedule(2), test.config, test.memory),
        FailedWith(test.error))
        << debug_string(test.config) << debug_string(test.memory);
  }
  // The unchanged config under the plain policy succeeds, so each failure above comes only from
  // its own changed field.
  EXPECT_THAT(plan_appended_blocked_gemm_with_memory_policy(empty_schedule(2), c, plain),
              Succeeded());
}

TEST(AppendedGemmPlan, NeedsAnArena) {
  // A policy with no arenas at all is refused before any block is placed.
  EXPECT_THAT(plan_appended_blocked_gemm_with_memory_policy(
                  empty_schedule(2), f16(12, 64, 64, 64, 12, 2), MemoryPolicy{}),
              FailedWith(CompileError::memory("appended GEMM requires at least one SRAM arena")));
}

// A data range starting below the interleaved region, whose arena covers it:
// the accumulators stay at its base while left and output blocks move around
// them, never carrying an accumulator along.
TEST(AppendedGemmPlan, AccumulatorsStayInInterleavedMemory) {
  Schedule schedule = empty_schedule(3);
  // The data range starts at 0x7DA00, and its arena covers the interleaved memory base as well.
  const BlockedGemmConfig c = f16(24, 64, 64, 64, 12, 3, 0x7DA00);
  const auto input = distributed_input(schedule, c, [](std::size_t, std::uint16_t t) {
    return static_cast<std::uint16_t>((t + 1) % 3);
  });
  const auto plan = plan_appended_blocked_gemm_with_memory_policy(
      schedule, c, MemoryPolicy{{{0x7DA00, 0xe8000}}, {{0x7DA00, 0xe8000}}});
  ASSERT_THAT(plan, Succeeded());
  // This assumes the plan numbers its left, right and output blocks first and its accumulators
  // right after them, one per output block; those are the tensors checked here.
  const std::size_t scratch = plan->left.size() + plan->right.size() + plan->output.size();
  for (const Allocation& a : plan->schedule.allocations) {
    if (a.tensor.value >= scratch && a.tensor.value < scratch + plan->output.size()) {
      EXPECT_EQ(a.address, VORN21_INTERLEAVED_MEMORY_BASE);
    }
  }
  // The same config then has to append, verify and lower on the schedule that holds the
  // distributed input.
  ASSERT_THAT(append_blocked_gemm_f16_with_a16_blocks(schedule, input, c), Succeeded());
  expect_sound(schedule);
}

TEST(AppendedGemmPlan, RefusesScratchOverLiveData) {
  Schedule schedule = empty_schedule(2);
  // Each tile keeps 64 live bytes at the interleaved base, the address the accumulators take even
  // when the arenas start at 0xb0000.
  for (std::uint16_t t = 0; t < 2; ++t) {
    schedule.allocations.push_back(Allocation{TensorId{t}, t, VORN21_INTERLEAVED_MEMORY_BASE, 64, 0,
                                              LIVE_TO_END, AllocationKind::home()});
  }
  // The message gives the interleaved base as 0x80000 and names tile 0, the first tile where
  // scratch meets live data.
  EXPECT_THAT(plan_appended_blocked_gemm_with_memory_policy(
                  schedule, f16(12, 64, 64, 64, 12, 2),
                  MemoryPolicy{{{0xb0000, 0xe8000}}, {{0xb0000, 0xe8000}}}),
              FailedWith(CompileError::memory_on(
                  0, "appended GEMM scratch on tile 0 overlaps live data at 0x80000", 0)));
}

// Whether an appended product fits is settled before its phases are built:
// on random parents holding live and dead data in data ranges from roomy to
// far too small, fitting fails with the append's own error, or gives the
// blocks exactly where the finished plan puts them.
TEST(AppendedGemmPlan, FitsBeforeBuildingAnyPhase) {
  // A fixed seed keeps the 80 random parents the same on every run.
  std::mt19937 rng(4096);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<>(lo, hi)(rng); };
  int fitted_count = 0;
  int refused = 0;
  for (int trial = 0; trial < 80; ++trial) {
    const auto tiles = static_cast<std::uint16_t>(pick(2, 12));
    const auto rows = static_cast<std::uint16_t>(pick(12, 200));
    const auto inner = static_cast<std::uint16_t>(64 * pick(1, 3));
    const auto columns = static_cast<std::uint16_t>(64 * pick(1, 3));
    const auto inner_block = static_cast<std::uint16_t>(16 * pick(1, 4));
    // Some shapes have no usable row block on this many tiles; those trials are skipped rather
    // than counted.
    const auto candidates =
        gemm_row_block_candidates_for(rows, inner_block, columns, 64, tiles, GemmDataType::f16());
    if (candidates.empty())
      continue;
    BlockedGemmConfig c = config(rows, inner, columns, 64, inner_block,
                                 candidates[pick(0, static_cast<int>(candidates.size()) - 1)],
                                 tiles, GemmDataType::f16());
    // A data range from 4 KiB to 288 KiB, from roomy down to far too small for most shapes.
    c.data_limit = c.data_base + static_cast<std::uint32_t>(pick(1, 72)) * 0x1000;
    Schedule parent = empty_schedule(tiles);
    // One empty exchange phase gives allocations ending at phase 1 a phase to die after, so the
    // parent holds dead data as well as live.
    parent.phases.push_back(Phase::exchange({}));
    for (int i = pick(0, 3 * tiles); i > 0; --i) {
      const auto tile = static_cast<std::uint16_t>(pick(0, tiles - 1));
      // Parent allocations of 1 KiB sit in the first 64 KiB of the data range, and they may
      // overlap each other.
      const auto address = c.data_base + static_cast<std::uint32_t>(pick(0, 63)) * 0x400;
      // Live to the end, or dead once the parent's only phase has run.
      const std::size_t until = pick(0, 1) == 0 ? LIVE_TO_END : 1;
      parent.allocations.push_back(Allocation{TensorId{parent.allocations.size()}, tile, address,
                                              0x400, 0, until, AllocationKind::home()});
    }
    const MemoryArena arena{c.data_base, c.data_limit};
    const MemoryPolicy memory{{arena}, {arena}};
    SCOPED_TRACE(debug_string(c));
    // Fitting alone and the full plan run on the same parent, config and policy.
    const auto fitted = gemm_detail::fit_appended_blocked_gemm(parent, c, memory);
    const auto plan = plan_appended_blocked_gemm_with_memory_policy(parent, c, memory);
    if (!plan) {
      ++refused;
      // A refused plan must fail during fitting with the very same error.
      EXPECT_THAT(fitted, FailedWith(plan.error()));
      continue;
    }
    ++fitted_count;
    ASSERT_THAT(fitted, Succeeded());
    // Fitting builds no phases; it only places blocks.
    EXPECT_THAT(fitted->placed.plan.schedule.phases, IsEmpty());
    EXPECT_EQ(fitted->blocks.left, plan->left);
    EXPECT_EQ(fitted->blocks.right, plan->right);
    EXPECT_EQ(fitted->blocks.output, plan->output);
  }
  // Both outcomes must happen more than 10 times in 80 trials, so neither branch goes untested.
  EXPECT_GT(fitted_count, 10);
  EXPECT_GT(refused, 10);
}

// ---- Bias add ------------------------------------------------------------

// Four resident 12 × 64 output blocks at 0xa0000, block (r, c) on tile 2r + c.
std::pair<Schedule, std::vector<BlockPlacement>> four_outputs() {
  // Each output block is 12 × 64 FP16 (1536 bytes) at 0xa0000; tensor ids 0 to 3 equal the tile
  // numbers.
  Schedule schedule = empty_schedule(4);
  std::vector<BlockPlacement> output;
  for (std::uint16_t r = 0; r < 2; ++r) {
    for (std::uint16_t c = 0; c < 2; ++c) {
      const auto tile = static_cast<std::uint16_t>(2 * r + c);
      output.push_back(BlockPlacement{TensorId{tile}, tile, 0xa0000, r, c,
                                      static_cast<std::uint16_t>(12 * r), 12,
                                      static_cast<std::uint16_t>(64 * c), 64});
      schedule.allocations.push_back(
          Allocation{TensorId{tile}, tile, 0xa0000, 1536, 0, LIVE_TO_END, AllocationKind::home()});
    }
  }
  return {schedule, output};
}

TEST(BiasAdd, OneBiasPerColumnBlockSharedByItsRows) {
  auto [schedule, output] = four_outputs();
  // The arena runs from 0xa0000 to 0xe8000, so on each tile the first free bytes start just past
  // the resident output block.
  const auto biases = append_bias_f16_c16(schedule, output, 0xa0000, 0xe8000);
  ASSERT_THAT(biases, Succeeded());
  ASSERT_THAT(*biases, SizeIs(2));
  for (std::uint16_t c = 0; c < 2; ++c) {
    // Bias c is tensor 4 + c, the next free id after outputs 0 to 3; it is one row of 64 FP16
    // values (128 bytes) on tile c, the home of block (0, c), at 0xa0000 + 1536.
    EXPECT_EQ((*biases)[c], (BlockPlacement{TensorId{4u + c}, c, 0xa0000 + 1536, 0, c, 0, 1,
                                            static_cast<std::uint16_t>(64 * c), 64}));
  }
  const auto* exchange = schedule.phases[0].as_exchange();
  ASSERT_NE(exchange, nullptr);
  // Row block 1 sits on tiles 2 and 3, so bias 4 goes from tile 0 to tile 2 and bias 5 from tile 1
  // to tile 3.
  EXPECT_EQ(exchange->transfers,
            (std::vector<Transfer>{{0, 2, TensorId{4}, 128}, {1, 3, TensorId{5}, 128}}));
  const auto* compute = schedule.phases[1].as_compute();
  ASSERT_NE(compute, nullptr);
  // One add per output block, four in all, even though there are only two biases.
  ASSERT_THAT(compute->commands, SizeIs(4));
  const KernelCommand& first = compute->commands[0];
  EXPECT_EQ(first.specialization.operation, kernels::format_kernel_name(kernels::AddBiasF16C16{}));
  EXPECT_EQ(first.specialization.role, "blocked-bias");
  EXPECT_EQ(first.arguments, (SmallList<std::uint32_t>{12, 2, 0}));
  // The add reads the output block and its bias and writes the block in place.
  EXPECT_EQ(first.inputs, (SmallList<TensorId>{TensorId{0}, TensorId{4}}));
  EXPECT_EQ(first.output, TensorId{0});
  EXPECT_EQ(first.metadata.find("label"), "blocked bias add");
  expect_sound(schedule);
}

// Two output blocks of one column on one tile read one staged copy: a
// two-wave product puts them there.
TEST(BiasAdd, BlocksOfOneColumnOnOneTileShareTheirStagedBias) {
  // 48 rows in blocks of 12 and two 64-column blocks give eight output blocks on four tiles,
  // placed in the two waves asserted below.
  auto plan = plan_blocked_gemm(config(48, 64, 128, 64, 64, 12, 4, GemmDataType::f16()));
  ASSERT_THAT(plan, Succeeded());
  ASSERT_THAT(plan->wave_starts, SizeIs(2));
  // The bias exchange is the first phase the append adds, at the index equal to the current phase
  // count.
  const std::size_t exchange_phase = plan->schedule.phases.size();
  ASSERT_THAT(append_bias_f16_c16(plan->schedule, plan->output, 0xa0000, 0xe8000), Succeeded());
  const auto& transfers = plan->schedule.phases[exchange_phase].as_exchange()->transfers;
  // No bias tensor may be sent twice to one tile; blocks of one column on one tile share a single
  // staged copy.
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_FALSE(transfers[i].tensor == transfers[j].tensor &&
                   transfers[i].destination_tile == transfers[j].destination_tile);
    }
  }
  // The last phase holds one add per output block.
  EXPECT_THAT(plan->schedule.phases.back().as_compute()->commands, SizeIs(plan->output.size()));
  EXPECT_THAT(violations(plan->schedule), IsEmpty());
  EXPECT_THAT(lower_schedule(plan->schedule, exchange::Topology::k720()), Succeeded());
}

TEST(BiasAdd, RejectsBadOutputLeavingTheScheduleUnchanged) {
  const auto [base_schedule, output] = four_outputs();
  // Each variant changes one field of the four valid blocks: a 128-column block, column 1
  // renumbered 2, a tile beyond the four, a block across the window, a block past memory.
  auto wide = output;
  wide[0].columns = 128;
  auto gap = output;
  gap[1].block_column = 2;
  gap[3].block_column = 2;
  auto far = output;
  far[3].tile = 4;
  auto in_window = output;
  // 0x57C00 + 1536 = 0x58200, across the exchange window's end.
  in_window[1].address = 0x57C00;
  auto past_memory = output;
  // 0xE7A20 + 1536 = 0xE8020, past 0xe8000.
  past_memory[2].address = 0xE7A20;
  // Empty output, empty arenas, and a misaligned arena base (0xa0004) are refused with the same
  // shape message as a block that is not 64 columns wide.
  const std::string shape = "C16 bias add requires 64-column output blocks and aligned SRAM";
  struct Case {
    std::vector<BlockPlacement> output;
    std::vector<MemoryArena> arenas;
    CompileError error;
  };
  const std::vector<MemoryArena> plain{{0xa0000, 0xe8000}};
  const std::vector<Case> cases{
      {wide, plain, CompileError::graph(shape)},
      {output, {{0xa0004, 0xe8000}}, CompileError::graph(shape)},
      {{}, plain, CompileError::graph(shape)},
      {output, {}, CompileError::graph(shape)},
      {gap, plain, CompileError::graph("C16 output has a missing column block")},
      {far, plain, CompileError::graph("C16 output block on tile 4 beyond 4 tiles")},
      {output,
       {{0x50000, 0x58000}},
       CompileError::memory("C16 bias arena overlaps the exchange window")},
      {output,
       {{0xa0000, 0xe8008}},
       CompileError::memory("C16 bias arena extends past the tile's memory")},
      {in_window, plain,
       CompileError::memory_on(1,
                               "C16 output block on tile 1 at 0x57c00 overlaps the exchange "
                               "window")},
      {past_memory, plain,
       CompileError::memory_on(2,
                               "C16 output block on tile 2 at 0xe7a20 extends past the "
                               "tile's memory")},
  };
  for (const Case& test : cases) {
    // Every case starts from an unchanged copy of the four-block schedule and must leave it equal
    // to that copy.
    Schedule schedule = base_schedule;
    EXPECT_THAT(append_bias_f16_c16_in_arenas(schedule, test.output, test.arenas),
                FailedWith(test.error));
    EXPECT_EQ(schedule, base_schedule);
  }
}

// Columns are placed in order: with blocks in columns 0 and 2 and an arena
// too small for one bias, column 0's allocation fails first, exactly as it
// does when column 0 is all there is; the missing column 1 comes only when
// its turn does.
TEST(BiasAdd, ReportsColumnsInTheirOrder) {
  // Shows that columns are processed one after another, in column order.
  const auto [base_schedule, output] = four_outputs();
  auto gap = output;
  gap[1].block_column = 2;
  gap[3].block_column = 2;
  // Blocks (0, 0) and (1, 0) alone make up column 0 of the four outputs.
  const std::vector<BlockPlacement> column_zero{output[0], output[2]};
  // A 64-byte arena cannot hold one 128-byte bias.
  const std::vector<MemoryArena> small{{0xe7fc0, 0xe8000}};
  Schedule alone = base_schedule;
  const auto expected = append_bias_f16_c16_in_arenas(alone, column_zero, small);
  ASSERT_FALSE(expected.has_value());
  // The error for column 0 alone must be an allocation failure, not the missing-column error, or
  // the comparison below would prove nothing.
  ASSERT_NE(expected.error(), CompileError::graph("C16 output has a missing column block"));
  Schedule schedule = base_schedule;
  EXPECT_THAT(append_bias_f16_c16_in_arenas(schedule, gap, small), FailedWith(expected.error()));
  EXPECT_EQ(schedule, base_schedule);
  // With room for column 0, the missing column is what stops it.
  const std::vector<MemoryArena> one_bias{{0xe7f80, 0xe8000}};
  EXPECT_THAT(append_bias_f16_c16_in_arenas(schedule, gap, one_bias),
              FailedWith(CompileError::graph("C16 output has a missing column block")));
  EXPECT_EQ(schedule, base_schedule);
}

// A schedule that already holds the largest tensor number leaves none for
// the appended operator: it fails with its own overflow error instead of
// wrapping its numbers around to 0.
TEST(AppendedGemmAndBias, NeverWrapTensorNumbers) {
  // The largest possible tensor id; any id past it would wrap around to 0.
  constexpr TensorId LAST{std::numeric_limits<std::size_t>::max()};
  const Allocation last{LAST, 0, 0xd0000, 8, 0, LIVE_TO_END, AllocationKind::home()};
  {
    Schedule schedule = empty_schedule(4);
    const BlockedGemmConfig c = f16(24, 64, 64, 64, 12, 4);
    const auto input =
        distributed_input(schedule, c, [](std::size_t, std::uint16_t t) { return t; });
    // The last id is added after the input blocks, so the GEMM has to number its new tensors past
    // it.
    schedule.allocations.push_back(last);
    const Schedule before = schedule;
    EXPECT_THAT(append_blocked_gemm_f16_with_a16_blocks(schedule, input, c),
                FailedWith(CompileError::graph("GEMM tensor ID overflow")));
    EXPECT_EQ(schedule, before);
  }
  {
    // The same check for the bias add on the four resident output blocks.
    auto [schedule, output] = four_outputs();
    schedule.allocations.push_back(last);
    const Schedule before = schedule;
    EXPECT_THAT(append_bias_f16_c16(schedule, output, 0xa0000, 0xe8000),
                FailedWith(CompileError::graph("C16 bias tensor ID overflow")));
    EXPECT_EQ(schedule, before);
  }
}

TEST(BiasAdd, LocalBiasNeedsNoStaging) {
  auto [schedule, output] = four_outputs();
  // Keeping row block 0 leaves blocks on tiles 0 and 1, the very tiles the biases get, so nothing
  // has to travel.
  output.resize(2);  // row block 0 only: each bias lives with its block
  ASSERT_THAT(append_bias_f16_c16(schedule, output, 0xa0000, 0xe8000), Succeeded());
  // The exchange phase is still appended, but it carries no transfers.
  EXPECT_THAT(schedule.phases[0].as_exchange()->transfers, IsEmpty());
  EXPECT_TRUE(std::ranges::none_of(schedule.allocations,
                                   [](const Allocation& a) { return a.kind.as_staging(); }));
  expect_sound(schedule);
}

// The whole layer: distributed input, appended GEMM, bias; it verifies and
// lowers for several shapes and input spreads.
TEST(AppendedGemmWithBias, VerifiesAndLowers) {
  BlockedGemmConfig fp8_weights = f16(48, 128, 128, 64, 12, 4);
  // The same shape as the first case, but with FP8 weights.
  fp8_weights.data_type = GemmDataType::f16_f8_weights(-2);
  // shift moves each input block that many tiles onward from its left block's tile; shifts of 1,
  // 3, 5 and 2 spread the inputs differently.
  for (const auto& [c, shift] :
       {std::pair{f16(48, 128, 128, 64, 12, 4), 1}, std::pair{f16(48, 64, 128, 64, 12, 4), 3},
        std::pair{f16(96, 256, 192, 64, 24, 8), 5}, std::pair{fp8_weights, 2}}) {
    Schedule schedule = empty_schedule(c.tile_count);
    const auto input = distributed_input(schedule, c, [&](std::size_t, std::uint16_t t) {
      return static_cast<std::uint16_t>((t + shift) % c.tile_count);
    });
    const auto appended = append_blocked_gemm_f16_with_a16_blocks(schedule, input, c);
    ASSERT_THAT(appended, Succeeded());
    // The bias is placed in the same data range the GEMM was given.
    ASSERT_THAT(append_bias_f16_c16(schedule, appended->output, c.data_base, c.data_limit),
                Succeeded());
    expect_sound(schedule);
  }
}

// Layers one after another, each reading the previous layer's output blocks
// as its input: every append meets live weights, dead left blocks and the
// previous outputs, and the whole schedule still verifies and lowers.
TEST(AppendedGemmWithBias, ChainedLayersVerifyAndLower) {
  // 4, 6 and 16 tiles.
  for (const std::uint16_t tiles : {std::uint16_t{4}, std::uint16_t{6}, std::uint16_t{16}}) {
    // Columns equal the inner width, so each layer's output blocks have the extents the next
    // layer's input needs.
    const BlockedGemmConfig c = f16(48, 128, 128, 64, 12, tiles, 0xa0000);
    Schedule schedule = empty_schedule(tiles);
    std::vector<BlockPlacement> input = distributed_input(
        schedule, c,
        [&](std::size_t, std::uint16_t t) { return static_cast<std::uint16_t>((t + 1) % tiles); });
    for (int layer = 0; layer < 4; ++layer) {
      const auto appended = append_blocked_gemm_f16_with_a16_blocks(schedule, input, c);
      ASSERT_THAT(appended, Succeeded()) << "tiles " << tiles << " layer " << layer;
      ASSERT_THAT(append_bias_f16_c16(schedule, appended->output, c.data_base, c.data_limit),
                  Succeeded());
      // The next layer reads this layer's output blocks, which stay resident after their bias add.
      input = appended->output;
    }
    // The whole four-layer schedule is checked once, at the end.
    expect_sound(schedule);
  }
}

}  // namespace
}  // namespace vorn
