// The layout transitions on the emulator: a matrix written into row shards
// comes out of the A16 blocks, and out of the row shards the C16 blocks are
// gathered into, exactly, whatever the cut, the block grid and the tiles.
#include "vorn/rowwise/layout_transitions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "vorn/emulator/layout.hpp"
#include "vorn/emulator/number_formats.hpp"
#include "vorn/emulator/run.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/schedule/verify.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn::emulator {
namespace {

using ::testing::IsEmpty;
using testing::Succeeded;

// Rounds every value through FP16 and back, so the matrix holds only values that FP16 storage
// keeps exactly. That lets the round trips below be compared with exact equality.
HostMatrix stored_f16(HostMatrix m) {
  for (float& v : m.values)
    v = f16_to_float(f16_from_float(v));
  return m;
}

TEST(LayoutTransitions, RoundTripsAMatrixExactly) {
  // Shapes and matrix values come from two separately seeded streams, so each is reproducible on
  // its own.
  std::mt19937 random(31);
  std::mt19937_64 values(37);
  // Inclusive on both ends: pick(2, 9) can return 2 or 9.
  const auto pick = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(random);
  };
  const MemoryPolicy memory{{{0x88000, 0xe8000}}, {{0x58000, 0x80000}, {0x88000, 0xe8000}}};
  for (int round = 0; round < 12; ++round) {
    // parts never exceeds tiles, so shard i on tile i % tiles puts each shard on a tile of its
    // own.
    const auto tiles = static_cast<std::uint16_t>(pick(2, 9));
    const auto parts = static_cast<std::uint16_t>(pick(1, tiles));
    // Columns are 64, 128, 192 or 256, and per_block (16, 32 or 64) always divides them.
    const auto columns = static_cast<std::uint16_t>(64 * pick(1, 4));
    // Blocks of whole panels that tile the columns.
    const auto per_block = static_cast<std::uint16_t>(16 << pick(0, 2));
    // rows is a multiple of parts, at least one row per shard; e.g. parts 3 and pick 5 give 15
    // rows.
    const auto rows = static_cast<std::uint16_t>(parts * pick(1, 24));
    SCOPED_TRACE(::testing::Message()
                 << "round " << round << ": " << rows << " x " << columns << " in " << parts
                 << " shards of " << per_block << "-column blocks on " << tiles << " tiles");
    Schedule schedule;
    schedule.tile_count = tiles;
    std::vector<RowShardPlacement> shards;
    std::vector<BlockPlacement> extents;
    std::uint16_t start = 0;
    for (std::uint16_t i = 0; i < parts; ++i) {
      // The first rows % parts shards take one extra row (10 rows in 3 would give 4, 3, 3); here
      // the remainder is always 0, so every shard gets rows / parts.
      const auto count = static_cast<std::uint16_t>(rows / parts + (i < rows % parts));
      const RowShardPlacement shard{
          static_cast<std::uint16_t>(i % tiles), start, count, columns, TensorId{i}, 0x60000};
      shards.push_back(shard);
      // Home allocation of count × columns FP16 values at 2 bytes each, live from the start to the
      // end.
      schedule.allocations.push_back(Allocation{shard.tensor, shard.tile, shard.address,
                                                std::uint32_t{count} * columns * 2, 0, LIVE_TO_END,
                                                AllocationKind::home()});
      // Blocks of whole panels that may split a shard's rows in two.
      const auto split = static_cast<std::uint16_t>(count > 1 ? pick(1, count - 1) : count);
      for (std::uint16_t c = 0; c < columns / per_block; ++c) {
        for (const auto& [first, height] :
             {std::pair{start, split},
              std::pair<std::uint16_t, std::uint16_t>{static_cast<std::uint16_t>(start + split),
                                                      static_cast<std::uint16_t>(count - split)}}) {
          if (height == 0)
            continue;
          // Only the extents are set: a running index, the block column, the first row, the
          // height, the first column and the width. Tensor, tile and address are left zero.
          extents.push_back(
              BlockPlacement{TensorId{}, 0, 0, static_cast<std::uint16_t>(extents.size()), c, first,
                             height, static_cast<std::uint16_t>(c * per_block), per_block});
        }
      }
      start = static_cast<std::uint16_t>(start + count);
    }
    const auto blocks = append_row_shards_to_a16_blocks_f16(schedule, shards, extents, memory);
    ASSERT_THAT(blocks, Succeeded());
    // The targets cover the same rows as the shards but sit one tile further on, so the gather
    // moves every shard off its source tile; with at least 2 tiles, no target lands on its own
    // shard's tile.
    std::vector<RowShardPlacement> targets = shards;
    for (RowShardPlacement& t : targets)
      t.tile = static_cast<std::uint16_t>((t.tile + 1) % tiles);
    const auto back =
        append_c16_blocks_to_row_shards_f16(schedule, *blocks, targets, 0, columns, memory);
    ASSERT_THAT(back, Succeeded());
    ASSERT_THAT(verify_schedule(schedule), IsEmpty());
    const auto programs = lower_tile_programs(schedule, exchange::Topology::k720());
    ASSERT_THAT(programs, Succeeded());

    // Written after both appends and the lowering, so a failed step stops the round before any
    // emulation.
    const HostMatrix matrix = stored_f16(HostMatrix::random(rows, columns, values));
    Machine machine = Machine::with_tiles(tiles);
    ASSERT_THAT(write_row_shards(machine, shards, matrix), Succeeded());
    ASSERT_THAT(run_tile_programs(machine, *programs, exchange::Topology::k720()), Succeeded());
    const auto as_blocks = read_blocks(machine, *blocks, ElementEncoding::f16(), "A16");
    ASSERT_THAT(as_blocks, Succeeded());
    // Exact equality holds because the matrix was rounded to FP16 before it was written.
    EXPECT_EQ(*as_blocks, matrix);
    const auto as_shards = read_row_shards(machine, *back);
    ASSERT_THAT(as_shards, Succeeded());
    EXPECT_EQ(*as_shards, matrix);
  }
}

}  // namespace
}  // namespace vorn::emulator
