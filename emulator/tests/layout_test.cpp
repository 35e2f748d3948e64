// The layout module against brute-force oracles: the panel layout of row
// shards built panel by panel, random shard and block sets written and read
// back, the bytes each placement owns and no others, and refusals that leave
// the machine as it was.
#include "vorn/emulator/layout.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "vorn/emulator/number_formats.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn::emulator {
namespace {

using vorn::testing::FailedWith;
using vorn::testing::Succeeded;

// `rows` × `columns` FP16 values as panels, built the long way: panel after
// panel, row after row inside each, each panel at most 16 columns wide.
std::vector<std::uint8_t> panels(const HostMatrix& m, std::size_t first_row, std::size_t rows) {
  // Bytes are built explicitly little-endian, low byte first. For 2 rows × 20 columns, panel 0
  // holds columns 0–15 of both rows (64 bytes), then panel 1 holds columns 16–19 (16 bytes): 80 in
  // all.
  std::vector<std::uint8_t> out;
  for (std::size_t first = 0; first < m.columns; first += 16) {
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t c = first; c < std::min(first + 16, m.columns); ++c) {
        const std::uint16_t bits = f16_from_float(m.at(first_row + i, c));
        out.push_back(static_cast<std::uint8_t>(bits & 0xFF));
        out.push_back(static_cast<std::uint8_t>(bits >> 8));
      }
    }
  }
  return out;
}

// Reads through the machine's per-tile read; a failed read is recorded but still returns zeroed
// bytes.
std::vector<std::uint8_t> bytes_at(const Machine& machine, std::uint16_t tile,
                                   std::uint32_t address, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  EXPECT_THAT(machine.read(tile, address, out), Succeeded());
  return out;
}

// Example for 2 rows × 20 columns: (1, 17) follows panel 0's 32 values and row 0's 4 values in
// panel 1, so it is element 32 + 4 + 1 = 37.
TEST(RowShardLayout, ElementsFollowThePanelsOneToOne) {
  for (std::size_t rows = 1; rows <= 6; ++rows) {
    for (std::size_t columns = 1; columns <= 50; ++columns) {
      // The oracle numbers the values in the order the panels store them.
      std::vector<std::size_t> order(rows * columns);
      std::size_t next = 0;
      for (std::size_t first = 0; first < columns; first += 16)
        for (std::size_t i = 0; i < rows; ++i)
          for (std::size_t c = first; c < std::min(first + 16, columns); ++c)
            order[i * columns + c] = next++;
      for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t c = 0; c < columns; ++c)
          ASSERT_EQ(row_shard_element(i, c, rows, columns), order[i * columns + c])
              << rows << " x " << columns << " at (" << i << ", " << c << ")";
    }
  }
}

// Random matrices of any width cut into random shards on random tiles: every
// shard holds exactly the oracle's bytes, nothing past it is touched, and the
// matrix reads back as its FP16 values.
TEST(RowShardLayout, RandomShardsHoldThePanelsAndReadBack) {
  std::mt19937_64 random(11);
  for (int trial = 0; trial < 60; ++trial) {
    const std::size_t columns = 1 + random() % 80;
    const std::size_t rows = 1 + random() % 40;
    std::vector<RowShardPlacement> shards;
    // Consecutive shards cover the rows with no gap or overlap. Each takes 1 to 12 rows, and the
    // last is cut to what remains.
    for (std::size_t start = 0, k = 0; start < rows; ++k) {
      const std::size_t take = std::min(rows - start, 1 + random() % 12);
      // Fields are tile, first row, row count, columns, tensor and address. Addresses step by
      // 0x2000 per shard, and the largest shard, 12 × 80 × 2 = 1920 bytes, fits that step, so
      // shards on one tile never overlap.
      shards.push_back(RowShardPlacement{
          static_cast<std::uint16_t>(random() % 3), static_cast<std::uint16_t>(start),
          static_cast<std::uint16_t>(take), static_cast<std::uint16_t>(columns), TensorId{k},
          static_cast<std::uint32_t>(0x90000 + k * 0x2000)});
      start += take;
    }
    const HostMatrix matrix = HostMatrix::random(rows, columns, random);
    Machine machine = Machine::with_tiles(3);
    ASSERT_THAT(write_row_shards(machine, shards, matrix), Succeeded());
    for (const RowShardPlacement& s : shards) {
      // The size comes from the module itself, while the expected bytes come from the oracle
      // above.
      const std::size_t size = row_shard_bytes(s);
      EXPECT_EQ(bytes_at(machine, s.tile, s.address, size), panels(matrix, s.row_start, s.rows))
          << debug_string(s);
      // The byte just past each shard must be untouched.
      EXPECT_EQ(bytes_at(machine, s.tile, static_cast<std::uint32_t>(s.address + size), 1)[0],
                UNWRITTEN_BYTE);
    }
    // Reading back yields the matrix as rounded through FP16, not the original floats.
    EXPECT_THAT(read_row_shards(machine, shards),
                ::testing::Optional(stored_values(matrix, ElementEncoding::f16())));
  }
}

TEST(RowShardLayout, RowsNoShardCoversReadAsNaN) {
  // Tile 0 holds rows 0–1 and tile 1 holds row 4, leaving rows 2–3 uncovered; the read spans up to
  // the last shard's end, five rows.
  const std::vector<RowShardPlacement> shards{{0, 0, 2, 20, TensorId{0}, 0x90000},
                                              {1, 4, 1, 20, TensorId{1}, 0x90000}};
  Machine machine = Machine::with_tiles(2);
  // 80 bytes = 2 rows × 20 columns × 2. Zero bytes decode to 0, not NaN, so covered rows are
  // distinguishable.
  ASSERT_THAT(machine.write(0, 0x90000, std::vector<std::uint8_t>(80, 0)), Succeeded());
  ASSERT_THAT(machine.write(1, 0x90000, std::vector<std::uint8_t>(40, 0)), Succeeded());
  const auto read = read_row_shards(machine, shards);
  ASSERT_THAT(read, Succeeded());
  ASSERT_EQ(read->rows, 5u);
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t c = 0; c < 20; ++c)
      EXPECT_EQ(std::isnan(read->at(i, c)), i == 2 || i == 3) << i << ", " << c;
  // No shards at all read back as an empty HostMatrix.
  EXPECT_THAT(read_row_shards(machine, {}), ::testing::Optional(HostMatrix{}));
}

// Every refusal is checked before anything is written: a shard beyond the
// machine after a good one leaves the good one unwritten too.
TEST(RowShardLayout, RefusalsLeaveTheMachineAsItWas) {
  // Rows 0–1, 16 columns wide, on tile 0.
  const RowShardPlacement good{0, 0, 2, 16, TensorId{0}, 0x90000};
  const auto with = [&](std::uint16_t tile, std::uint16_t rows, std::uint16_t columns,
                        std::uint32_t address) {
    // Each variant shard starts at row 2, directly after the good one.
    return RowShardPlacement{tile, 2, rows, columns, TensorId{1}, address};
  };
  const auto matrix = [](std::size_t rows, std::size_t columns) {
    return HostMatrix{rows, columns, std::vector<float>(rows * columns, 0.5f)};
  };
  struct Case {
    std::vector<RowShardPlacement> shards;
    HostMatrix matrix;
    EmulationError error;
  };
  // The last case needs 2 × 16 × 2 = 64 bytes from 0xe7fe0, ending at 0xe8020, past the
  // 0xe8000-byte SRAM.
  const Case cases[] = {
      {{good, with(0, 2, 24, 0x91000)},
       matrix(4, 16),
       EmulationError::matrix("row shards of 16 and 24 columns")},
      {{good, with(0, 2, 16, 0x91000)},
       matrix(3, 16),
       EmulationError::matrix("matrix is 3 x 16, the shards cover 4 x 16")},
      {{good, with(0, 2, 16, 0x91000)},
       HostMatrix{4, 16, std::vector<float>(5)},
       EmulationError::matrix("matrix holds 5 values for 4 x 16")},
      {{good, with(3, 2, 16, 0x91000)},
       matrix(4, 16),
       EmulationError::memory("tile 3 is beyond the machine's 2 tiles")},
      {{good, with(1, 2, 16, 0xe7fe0)},
       matrix(4, 16),
       EmulationError::memory(
           "tile 1: 64-byte write at 0xe7fe0 leaves the 0xe8000-byte tile SRAM")},
  };
  for (const Case& c : cases) {
    // A fresh two-tile machine per case, compared below with an untouched one.
    Machine machine = Machine::with_tiles(2);
    EXPECT_THAT(write_row_shards(machine, c.shards, c.matrix), FailedWith(c.error))
        << debug_string(c.shards);
    EXPECT_EQ(machine, Machine::with_tiles(2));
  }
  // Reading applies the same width check and fails with the same error as writing.
  EXPECT_THAT(read_row_shards(Machine::with_tiles(2), cases[0].shards),
              FailedWith(EmulationError::matrix("row shards of 16 and 24 columns")));
}

TEST(ElementEncoding, FollowsTheProductsElementTypes) {
  EXPECT_EQ(ElementEncoding::activations(GemmDataType::f32()), ElementEncoding::f32());
  EXPECT_EQ(ElementEncoding::weights(GemmDataType::f32()), ElementEncoding::f32());
  EXPECT_EQ(ElementEncoding::activations(GemmDataType::f16()), ElementEncoding::f16());
  EXPECT_EQ(ElementEncoding::weights(GemmDataType::f16()), ElementEncoding::f16());
  EXPECT_EQ(ElementEncoding::activations(GemmDataType::f16_f8_weights(-3)), ElementEncoding::f16());
  EXPECT_EQ(ElementEncoding::weights(GemmDataType::f16_f8_weights(-3)), ElementEncoding::f8(-3));
  EXPECT_EQ(ElementEncoding::f32().bytes(), 4u);
  EXPECT_EQ(ElementEncoding::f16().bytes(), 2u);
  EXPECT_EQ(ElementEncoding::f8(5).bytes(), 1u);
  // FP8 with scale -2 stores value × 4 and reads back what the expansion
  // makes of the code: 0.1 → 0.40625 / 4.
  EXPECT_EQ(ElementEncoding::f8(-2).stored(0.1f), 0.1015625f);
  // 0.1 rounded to the nearest FP16 value.
  EXPECT_EQ(ElementEncoding::f16().stored(0.1f), 0.0999755859375f);
  // FP32 storage leaves a float unchanged.
  EXPECT_EQ(ElementEncoding::f32().stored(0.1f), 0.1f);
  EXPECT_EQ(debug_string(ElementEncoding::f8(-2)), "F8 { scale: -2 }");
}

// A grid of uneven blocks in every encoding: each block holds its elements
// row after row in exactly its bytes, and the matrix reads back as stored.
TEST(BlockLayout, EveryEncodingRoundTripsRowAfterRow) {
  std::vector<BlockPlacement> blocks;
  // Block rows of 5 and 7.
  const std::uint16_t row_starts[] = {0, 5, 12};
  // Block columns of 16, 4 and 17, so only the first is panel-wide.
  const std::uint16_t column_starts[] = {0, 16, 20, 37};
  for (std::uint16_t r = 0; r < 2; ++r) {
    for (std::uint16_t c = 0; c < 3; ++c) {
      const auto index = static_cast<std::uint32_t>(blocks.size());
      // Fields are tensor, tile, address, block row, block column, first row, row count, first
      // column and column count. Blocks alternate between two tiles, 0x1000 apart; the largest, 7
      // × 17 × 4 = 476 bytes, fits.
      blocks.push_back(BlockPlacement{
          TensorId{index}, static_cast<std::uint16_t>(index % 2), 0x90000 + index * 0x1000, r, c,
          row_starts[r], static_cast<std::uint16_t>(row_starts[r + 1] - row_starts[r]),
          column_starts[c], static_cast<std::uint16_t>(column_starts[c + 1] - column_starts[c])});
    }
  }
  std::mt19937_64 random(4);
  const HostMatrix matrix = HostMatrix::random(12, 37, random);
  // FP8 is checked here by its exact size and by the read-back at the end, not by a hand decode.
  for (const ElementEncoding& encoding : {ElementEncoding::f32(), ElementEncoding::f16(),
                                          ElementEncoding::f8(-2), ElementEncoding::f8(3)}) {
    SCOPED_TRACE(debug_string(encoding));
    Machine machine = Machine::with_tiles(2);
    ASSERT_THAT(write_blocks(machine, blocks, encoding, matrix, "left"), Succeeded());
    for (const BlockPlacement& b : blocks) {
      const std::size_t size = std::size_t{b.rows} * b.columns * encoding.bytes();
      // One byte more than the block, to see that nothing was written past it.
      const auto held = bytes_at(machine, b.tile, b.address, size + 1);
      EXPECT_EQ(held.back(), UNWRITTEN_BYTE) << "nothing past block " << b.tensor.value;
      // The last element of the block's first row, decoded by hand.
      const std::size_t at = (std::size_t{b.columns} - 1) * encoding.bytes();
      const float expected =
          encoding.stored(matrix.at(b.row_start, b.column_start + b.columns - 1));
      if (encoding.as<ElementEncoding::F32>()) {
        float value = 0;
        std::memcpy(&value, held.data() + at, 4);
        EXPECT_EQ(value, expected);
      } else if (encoding.as<ElementEncoding::F16>()) {
        // The FP16 code is assembled little-endian, low byte first.
        EXPECT_EQ(f16_to_float(static_cast<std::uint16_t>(held[at] | (held[at + 1] << 8))),
                  expected);
      }
    }
    EXPECT_THAT(read_blocks(machine, blocks, encoding),
                ::testing::Optional(stored_values(matrix, encoding)));
  }
}

TEST(BlockLayout, RefusalsNameTheMatrixAndLeaveTheMachineAsItWas) {
  // Row 0, columns 0–63, on tile 0.
  const BlockPlacement first{TensorId{0}, 0, 0x90000, 0, 0, 0, 1, 0, 64};
  // Block (0, 1) covers columns 64–127 but sits on tile 5 of a two-tile machine.
  const BlockPlacement beyond{TensorId{1}, 5, 0x90000, 0, 1, 0, 1, 64, 64};
  const HostMatrix row{1, 128, std::vector<float>(128, 0.25f)};
  Machine machine = Machine::with_tiles(2);
  // The tile check on the second block fails before the valid first block is written.
  EXPECT_THAT(
      write_blocks(machine, std::vector{first, beyond}, ElementEncoding::f16(), row, "bias"),
      FailedWith(
          EmulationError::memory("bias block (0, 1): tile 5 is beyond the machine's 2 tiles")));
  EXPECT_EQ(machine, Machine::with_tiles(2));
  // With only the first block the plan covers 64 of the 128 columns. The message names the matrix
  // by the label passed in.
  EXPECT_THAT(
      write_blocks(machine, std::vector{first}, ElementEncoding::f16(), row, "bias"),
      FailedWith(EmulationError::matrix("bias matrix is 1 x 128, the plan's blocks cover 1 x 64")));
  // Reading applies the same tile check and names the matrix by its own label.
  EXPECT_THAT(read_blocks(machine, std::vector{first, beyond}, ElementEncoding::f16(), "output"),
              FailedWith(EmulationError::memory(
                  "output block (0, 1): tile 5 is beyond the machine's 2 tiles")));
}

}  // namespace
}  // namespace vorn::emulator
