// Row shards into A16 blocks and C16 blocks into row shards: where every
// block is read and written, the steps the window allows, the refusals, and
// random layouts that always verify and lower.
#include "vorn/rowwise/layout_transitions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "planning/partition.hpp"
#include "rowwise_test_support.hpp"
#include "vorn/common/kernels.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn {
namespace {

using rowwise_test::compute_of;
using rowwise_test::empty_schedule;
using rowwise_test::exchange_of;
using rowwise_test::expect_sound;
using rowwise_test::resident;
using testing::FailedWith;
using ::testing::SizeIs;
using testing::Succeeded;

// Memory policy shared by every transition call here. The refusal test shows the second group of
// ranges being checked as arenas: moved to 0x50000..0x58000 it overlaps the exchange window, and
// ending at 0xe8040 it runs past the tile's 0xe8000 end. So the ranges given here lie between the
// window and that end.
const MemoryPolicy MEMORY{{{0x88000, 0xe8000}}, {{0x58000, 0x80000}, {0x88000, 0xe8000}}};

// Shards of `rows` cut into `parts` balanced parts, part i on tile i, each at
// 0xa0000 and resident, tensors from 100.
std::vector<RowShardPlacement> shards(Schedule& schedule, std::uint16_t rows, std::uint16_t parts,
                                      std::uint16_t columns) {
  std::vector<RowShardPlacement> out;
  for (std::uint16_t i = 0; i < parts; ++i) {
    // balanced_part yields part i's first row and row count. With 24 rows in 2 parts this is rows
    // 0..12 on tile 0 and rows 12..24 on tile 1, which the first test's expected tiles and offsets
    // rely on.
    const auto [start, count] = planning::balanced_part(rows, parts, i);
    // resident registers the shard's home allocation. Without it the A16 transition refuses with a
    // 'has no home' error, as the refusal test shows by renaming one shard's tensor.
    out.push_back(resident(schedule, RowShardPlacement{i, static_cast<std::uint16_t>(start),
                                                       static_cast<std::uint16_t>(count), columns,
                                                       TensorId{100u + i}, 0xa0000}));
  }
  return out;
}

// A grid of blocks of `columns_per_block` columns over the row cut of
// `shards`, block (r, c) on tile (r + c) mod tiles, tensors from 200.
std::vector<BlockPlacement> grid(const std::vector<RowShardPlacement>& row_cut,
                                 std::uint16_t columns, std::uint16_t columns_per_block,
                                 std::uint16_t tiles) {
  std::vector<BlockPlacement> out;
  for (std::uint16_t r = 0; r < row_cut.size(); ++r) {
    // Integer division drops a trailing partial block, and the tests here always pass whole
    // multiples. Tensors are numbered from 200 in row-major order, so block (r, c) is at index r *
    // (columns / columns_per_block) + c. With 192 columns of 64 on 4 tiles, index 1 is (0, 1) on
    // tile 1 and index 4 is (1, 1) on tile 2.
    for (std::uint16_t c = 0; c < columns / columns_per_block; ++c)
      out.push_back(
          BlockPlacement{TensorId{200u + out.size()}, static_cast<std::uint16_t>((r + c) % tiles),
                         0xb0000, r, c, row_cut[r].row_start, row_cut[r].rows,
                         static_cast<std::uint16_t>(c * columns_per_block), columns_per_block});
  }
  return out;
}

// C16 blocks as a GEMM leaves them: resident homes of their own.
std::vector<BlockPlacement> resident_blocks(Schedule& schedule, std::vector<BlockPlacement> blocks,
                                            std::uint32_t stride) {
  // Per-tile cursor of the next free address. Blocks sharing a tile get homes stride bytes apart,
  // replacing the grid's common 0xb0000.
  std::map<std::uint16_t, std::uint32_t> next;
  for (BlockPlacement& b : blocks) {
    // try_emplace seeds a tile at 0xb0000 only for its first block; later blocks on that tile
    // continue from the advanced cursor.
    auto [at, inserted] = next.try_emplace(b.tile, 0xb0000);
    b.address = at->second;
    at->second += stride;
    // The home holds FP16 data at two bytes per element. A 12 × 64 block takes 1536 bytes, under
    // the 0x800 stride, and a 64 × 64 block takes exactly the 0x2000 stride, so homes on one tile
    // do not overlap.
    schedule.allocations.push_back(Allocation{b.tensor, b.tile, b.address,
                                              std::uint32_t{b.rows} * b.columns * 2, 0, LIVE_TO_END,
                                              AllocationKind::home()});
  }
  return blocks;
}

TEST(RowShardsToA16Blocks, EachBlockIsReadInPlaceFromItsShard) {
  // Four tiles and one leading empty phase, so the transition's compute phase is phase 1.
  Schedule schedule = empty_schedule(4, 1);
  const auto input = shards(schedule, 24, 2, 64);
  // Two row blocks that split the second shard, and one equal to the first.
  const std::vector<BlockPlacement> extents{
      {TensorId{}, 0, 0, 0, 1, 0, 12, 32, 32},
      {TensorId{}, 0, 0, 1, 0, 12, 6, 0, 16},
      {TensorId{}, 0, 0, 2, 3, 18, 6, 48, 16},
  };
  const auto blocks = append_row_shards_to_a16_blocks_f16(schedule, input, extents, MEMORY);
  ASSERT_THAT(blocks, Succeeded());
  ASSERT_THAT(*blocks, SizeIs(3));
  ASSERT_THAT(schedule.phases, SizeIs(2));
  const auto& commands = compute_of(schedule, 1).commands;
  ASSERT_THAT(commands, SizeIs(3));
  // These are the tile and the row offset of each block within its shard. Extent 0 is all of shard
  // 0. Extent 1 starts at row 12, the first row of shard 1, so its offset is 0. Extent 2 starts at
  // row 18, so its offset is 18 − 12 = 6.
  const std::uint16_t tiles[] = {0, 1, 1};
  const std::uint16_t offsets[] = {0, 0, 6};
  // The expected addresses show the shard stored as 16-column panels of 32 bytes per row, each 32
  // × 12 = 384 bytes for a 12-row shard. A view starts at the panel holding the block's first
  // column: extent 0 (columns 32..64) starts two panels in, and extent 2 (columns 48..64) three
  // panels in. The row offset goes in the arguments instead of the address.
  const std::uint32_t views[] = {0xa0000 + 2 * 32 * 12, 0xa0000, 0xa0000 + 3 * 32 * 12};
  for (std::size_t i = 0; i < 3; ++i) {
    const BlockPlacement& b = (*blocks)[i];
    EXPECT_EQ(b.tile, tiles[i]);
    EXPECT_EQ(b.row_start, extents[i].row_start);
    EXPECT_EQ(b.columns, extents[i].columns);
    const KernelCommand& c = commands[i];
    EXPECT_EQ(c.tile, tiles[i]);
    EXPECT_EQ(c.output, b.tensor);
    EXPECT_EQ(c.specialization.operation, "row_shard_to_a16_block_f16");
    // The arguments are the block's rows, then 12 (the row count of both shards here), then the
    // block's row offset in its shard.
    EXPECT_EQ(c.arguments, (SmallList<std::uint32_t>{extents[i].rows, 12, offsets[i]}));
    EXPECT_EQ(c.specialization.shape,
              (SmallList<std::size_t>{extents[i].rows, extents[i].columns}));
    // The view names the block's panels of the shard, for as long as the
    // shard lives.
    const auto view = std::ranges::find(schedule.allocations, c.inputs[0], &Allocation::tensor);
    ASSERT_NE(view, schedule.allocations.end());
    EXPECT_EQ(view->address, views[i]);
    // The view's size counts whole panels over all 12 shard rows. Extent 1 reads only 6 rows, yet
    // its view is one full 384-byte panel.
    EXPECT_EQ(view->size, extents[i].columns / 16 * 32 * 12);
    EXPECT_EQ(view->live_from, 0u);
    EXPECT_EQ(view->live_until, LIVE_TO_END);
  }
  expect_sound(schedule);
}

TEST(C16BlocksToRowShards, OnlyTheColumnRangeMovesIntoItsShards) {
  Schedule schedule = empty_schedule(4, 1);
  // Target shards are on tiles 2 and 3, with columns, tensor and address left zero. The outputs
  // still report 64 columns, the count passed to the call.
  std::vector<RowShardPlacement> cut{{2, 0, 12, 0, {}, 0}, {3, 12, 12, 0, {}, 0}};
  // Q, K and V side by side: 3 × 64 columns; the transition takes K.
  const auto blocks = resident_blocks(schedule, grid(cut, 192, 64, 4), 0x800);
  // first = 64 with 64 columns selects columns 64..128, exactly column block 1 of the 64-column
  // grid.
  const auto out = append_c16_blocks_to_row_shards_f16(schedule, blocks, cut, 64, 64, MEMORY);
  ASSERT_THAT(out, Succeeded());
  ASSERT_THAT(*out, SizeIs(2));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*out)[i].tile, cut[i].tile);
    EXPECT_EQ((*out)[i].row_start, cut[i].row_start);
    EXPECT_EQ((*out)[i].columns, 64);
  }
  // The phases are the leading empty one, one exchange (phase 1) and one compute (phase 2). Each
  // moved block is 12 × 64 × 2 = 1536 bytes.
  ASSERT_THAT(schedule.phases, SizeIs(3));
  // K's blocks (column block 1) are on tiles 1 and 2: the first moves to
  // tile 2, the second to tile 3.
  EXPECT_EQ(
      exchange_of(schedule, 1).transfers,
      (std::vector<Transfer>{{1, 2, blocks[1].tensor, 1536}, {2, 3, blocks[4].tensor, 1536}}));
  // Each command writes one moved block into its shard. The second is block (1, 1), whose 12 rows
  // start at row 0 of the 12-row shard on tile 3, hence arguments 12, 12, 0.
  const auto& commands = compute_of(schedule, 2).commands;
  ASSERT_THAT(commands, SizeIs(2));
  EXPECT_EQ(commands[0].specialization.operation, "c16_block_to_row_shard_f16");
  EXPECT_EQ(commands[0].inputs[0], blocks[1].tensor);
  EXPECT_EQ(commands[1].arguments, (SmallList<std::uint32_t>{12, 12, 0}));
  expect_sound(schedule);
}

TEST(C16BlocksToRowShards, AShardBeyondOneWindowGathersInSeveralSteps) {
  // One 64-row shard of 512 columns on tile 0, from eight remote 64 × 64
  // blocks of 8 KiB: four fill a window, so two steps.
  Schedule schedule = empty_schedule(9, 1);
  // A single 64-row target sits on tile 0. The loop below moves block column c to tile 1 + c, so
  // every block is remote and each tile holds one.
  std::vector<RowShardPlacement> cut{{0, 0, 64, 0, {}, 0}};
  auto cells = grid(cut, 512, 64, 9);
  for (BlockPlacement& b : cells)
    b.tile = static_cast<std::uint16_t>(1 + b.block_column);
  // The 0x2000 stride equals one block's 8192 bytes. Four blocks make 32 KiB, a full window, so
  // the gather needs a second step.
  const auto blocks = resident_blocks(schedule, cells, 0x2000);
  const auto out = append_c16_blocks_to_row_shards_f16(schedule, blocks, cut, 0, 512, MEMORY);
  ASSERT_THAT(out, Succeeded());
  // One leading phase plus two (exchange, compute) pairs: exchanges at phases 1 and 3, computes at
  // phases 2 and 4.
  ASSERT_THAT(schedule.phases, SizeIs(5));
  EXPECT_THAT(exchange_of(schedule, 1).transfers, SizeIs(4));
  EXPECT_THAT(exchange_of(schedule, 3).transfers, SizeIs(4));
  EXPECT_THAT(compute_of(schedule, 2).commands, SizeIs(4));
  EXPECT_THAT(compute_of(schedule, 4).commands, SizeIs(4));
  // The shard lives from the first step on, so every step writes into it.
  for (const Allocation& a : schedule.allocations) {
    if (a.tensor == (*out)[0].tensor) {
      EXPECT_EQ(a.live_from, 2u);
    }
  }
  expect_sound(schedule);
}

TEST(LayoutTransitions, RefuseWhatTheyCannotMoveLeavingTheScheduleUnchanged) {
  // Every case runs on a copy of this starting schedule. It holds 24 × 64 row shards on tiles 0
  // and 1, and four 12 × 64 C16 blocks of a 128-column grid on tiles 0, 1, 1 and 2.
  Schedule base = empty_schedule(4, 1);
  const auto input = shards(base, 24, 2, 64);
  std::vector<RowShardPlacement> cut{{2, 0, 12, 0, {}, 0}, {3, 12, 12, 0, {}, 0}};
  const auto blocks = resident_blocks(base, grid(cut, 128, 64, 4), 0x800);
  // A valid A16 extent: block (0, 0), covering all of shard 0 (rows 0..12, columns 0..64). Each
  // bad case changes one field of it or of the inputs.
  const BlockPlacement good{TensorId{}, 0, 0, 0, 0, 0, 12, 0, 64};
  const std::string shape =
      "layout transition requires row shards and blocks of whole 16-column panels";
  struct A16Case {
    std::vector<RowShardPlacement> shards;
    std::vector<BlockPlacement> extents;
    MemoryPolicy memory;
    CompileError error;
  };
  auto narrow = good;
  // 40 columns is not a whole number of 16-column panels.
  narrow.columns = 40;
  auto straddling = good;
  // Rows 6..18 cross row 12, where shard 0 ends and shard 1 begins.
  straddling.row_start = 6;
  auto wide = good;
  // Columns 32..96 run past the shards' 64 columns.
  wide.column_start = 32;
  auto unheld = input;
  // Tensor 7 has no home allocation. The refusal names shard 1 even though the good extent reads
  // only shard 0, so every input shard's home is checked.
  unheld[1].tensor = TensorId{7};
  auto far = input;
  // Tile 4 is outside tiles 0..3.
  far[0].tile = 4;
  auto in_window = input;
  // Shard 1 is 1536 bytes, so starting at 0x57c00 it reaches 0x58200 and crosses 0x58000, the top
  // of the exchange window.
  in_window[1].address = 0x57C00;
  const MemoryPolicy window{{{0x88000, 0xe8000}}, {{0x50000, 0x58000}}};
  const std::vector<A16Case> a16{
      {input, {}, MEMORY, CompileError::graph(shape)},
      {{}, {good}, MEMORY, CompileError::graph(shape)},
      {input, {narrow}, MEMORY, CompileError::graph(shape)},
      {far, {good}, MEMORY, CompileError::graph("layout transition tile 4 beyond 4 tiles")},
      {input,
       {straddling},
       MEMORY,
       CompileError::graph("A16 block rows 6..18 lie in no single row shard")},
      {input,
       {wide},
       MEMORY,
       CompileError::graph("A16 block columns 32..96 lie past the row shards' 64 columns")},
      {unheld, {good}, MEMORY, CompileError::graph("row shard tensor 7 has no home on tile 1")},
      {input,
       {good},
       window,
       CompileError::memory("layout transition arena overlaps the exchange window")},
      {input,
       {good},
       MemoryPolicy{{{0x88000, 0xe8000}}, {{0x88000, 0xe8040}}},
       CompileError::memory("layout transition arena extends past the tile's memory")},
      {in_window,
       {good},
       MEMORY,
       CompileError::memory_on(1, "row shard on tile 1 at 0x57c00 overlaps the exchange window")},
      {input, {good}, MemoryPolicy{}, CompileError::memory("invalid tile-memory policy")},
  };
  // Each case starts from a fresh copy of base. Equality afterwards shows that a refusal adds no
  // phase and no allocation.
  for (const A16Case& c : a16) {
    Schedule schedule = base;
    EXPECT_THAT(append_row_shards_to_a16_blocks_f16(schedule, c.shards, c.extents, c.memory),
                FailedWith(c.error));
    EXPECT_EQ(schedule, base);
  }

  struct C16Case {
    std::vector<BlockPlacement> blocks;
    std::vector<RowShardPlacement> targets;
    std::uint16_t first;
    std::uint16_t columns;
    CompileError error;
  };
  auto missing = blocks;
  // Dropping block (0, 1) leaves columns 64..128 of rows 0..12 uncovered.
  missing.erase(missing.begin() + 1);
  auto tall = blocks;
  // With 13 rows, the block runs from row 0 into shard 1, which starts at row 12.
  tall[0].rows = 13;
  auto one_target = cut;
  // Without the second target, the blocks of rows 12..24 have no shard to go to.
  one_target.pop_back();
  auto past_memory = blocks;
  // Block (0, 1) is 1536 bytes, so starting at 0xe7e00 it ends at 0xe8400, past 0xe8000.
  past_memory[1].address = 0xE7E00;
  // 200 × 64 × 2 = 25600 bytes would go from tile 0 to tile 1, more than one exchange transfer may
  // carry.
  std::vector<BlockPlacement> huge{{TensorId{300}, 0, 0xb0000, 0, 0, 0, 200, 0, 64}};
  const std::vector<RowShardPlacement> huge_target{{1, 0, 200, 0, {}, 0}};
  // first = 8 and a count of 100 columns each leave partial panels. Columns 32..96 are whole
  // panels, but they cut through both 64-column blocks and are refused with the same message.
  const std::vector<C16Case> c16{
      {blocks, {}, 0, 128, CompileError::graph(shape)},
      {blocks, cut, 8, 64, CompileError::graph(shape)},
      {blocks, cut, 0, 100, CompileError::graph(shape)},
      {blocks, cut, 32, 64, CompileError::graph(shape)},
      {missing, cut, 0, 128, CompileError::graph("C16 blocks do not cover row shard rows 0..12")},
      {tall, cut, 0, 128, CompileError::graph("C16 block rows 0..13 lie in no single row shard")},
      {blocks, one_target, 0, 128,
       CompileError::graph("C16 block rows 12..24 lie in no single row shard")},
      {huge, huge_target, 0, 64,
       CompileError::graph("25600-byte C16 block exceeds one exchange transfer")},
      {past_memory, cut, 0, 128,
       CompileError::memory_on(1,
                               "C16 block on tile 1 at 0xe7e00 extends past the tile's "
                               "memory")},
  };
  for (const C16Case& c : c16) {
    Schedule schedule = base;
    EXPECT_THAT(append_c16_blocks_to_row_shards_f16(schedule, c.blocks, c.targets, c.first,
                                                    c.columns, MEMORY),
                FailedWith(c.error));
    EXPECT_EQ(schedule, base);
  }
}

// Random shard cuts, block grids and tile spreads: the round trip row shards
// → A16 blocks and C16 blocks → row shards always verifies and lowers, every
// block is read from and written to the shard holding its rows, and no
// step's staging overflows a window.
TEST(LayoutTransitions, RandomLayoutsVerifyAndLower) {
  // A fixed seed, so every run checks the same 40 layouts.
  std::mt19937 random(29);
  // uniform_int_distribution includes both bounds.
  const auto pick = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(random);
  };
  for (int round = 0; round < 40; ++round) {
    const auto tiles = static_cast<std::uint16_t>(pick(2, 12));
    const auto parts = static_cast<std::uint16_t>(pick(1, tiles));
    // rows is a multiple of parts, so the balanced cut gives every shard the same non-zero row
    // count.
    const auto rows = static_cast<std::uint16_t>(parts * pick(1, 40));
    // A multiple of 64, so the 64-column grid covers every column.
    const auto columns = static_cast<std::uint16_t>(64 * pick(1, 6));
    Schedule schedule = empty_schedule(tiles, 1);
    const auto input = shards(schedule, rows, parts, columns);
    SCOPED_TRACE(::testing::Message() << "round " << round << ": " << rows << " x " << columns
                                      << " in " << parts << " shards on " << tiles << " tiles");
    const auto extents = grid(input, columns, 64, tiles);
    const auto a16 = append_row_shards_to_a16_blocks_f16(schedule, input, extents, MEMORY);
    ASSERT_THAT(a16, Succeeded());
    // grid builds block row r from shard r, so each A16 block must be on that shard's tile.
    for (std::size_t i = 0; i < a16->size(); ++i)
      EXPECT_EQ((*a16)[i].tile, input[extents[i].block_row].tile);
    // The blocks go back into shards on other tiles.
    std::vector<RowShardPlacement> targets = input;
    // tiles is at least 2, so (t + 1) mod tiles never equals t, and every block must cross the
    // exchange.
    for (RowShardPlacement& t : targets)
      t.tile = static_cast<std::uint16_t>((t.tile + 1) % tiles);
    const std::size_t before = schedule.phases.size();
    const auto back =
        append_c16_blocks_to_row_shards_f16(schedule, *a16, targets, 0, columns, MEMORY);
    ASSERT_THAT(back, Succeeded());
    std::size_t commands = 0;
    // The gather appends (exchange, compute) pairs starting at index before, so p walks the
    // exchanges and p + 1 their computes.
    for (std::size_t p = before; p < schedule.phases.size(); p += 2) {
      std::map<std::uint16_t, std::uint64_t> staged;
      // Per destination, each transfer is rounded up to a multiple of 32 bytes (1000 bytes counts
      // as 1024). The sum is held to one 32 KiB window.
      for (const Transfer& t : exchange_of(schedule, p).transfers)
        staged[t.destination_tile] += (t.bytes + 31) / 32 * 32;
      for (const auto& [tile, bytes] : staged)
        EXPECT_LE(bytes, 32u * 1024 + 31) << "tile " << tile;
      commands += compute_of(schedule, p + 1).commands.size();
    }
    // One command per A16 block across all steps, so no block is dropped or written twice.
    EXPECT_EQ(commands, a16->size());
    expect_sound(schedule);
  }
}

}  // namespace
}  // namespace vorn
