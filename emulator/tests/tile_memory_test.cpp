/*
 * Checks the memory of one tile and of a whole machine. Unwritten bytes read as UNWRITTEN_BYTE,
 * and writes that span pages read back while creating only the pages they touch. Accesses past the
 * SRAM fail with memory errors and change nothing, even at addresses that would wrap in 32 bits.
 * Machine names the tile in its errors and keeps each tile's memory apart.
 */
#include "vorn/emulator/tile_memory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "vorn/testing/matchers.hpp"

namespace vorn::emulator {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using vorn::testing::FailedWith;
using vorn::testing::Succeeded;

// The values run 1, 2, … and wrap past 255 to 0 because they are uint8_t, so the pattern shows any
// shifted or misplaced byte.
std::vector<std::uint8_t> counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
  return bytes;
}

TEST(TileMemory, UnwrittenBytesReadAsThePoisonByte) {
  TileMemory memory;
  std::vector<std::uint8_t> out(16, 0);
  ASSERT_THAT(memory.read(0x80000, out), Succeeded());
  EXPECT_THAT(out, Each(UNWRITTEN_BYTE));
}

TEST(TileMemory, WritesAcrossPagesReadBackAndLeaveNeighboursUnwritten) {
  TileMemory memory;
  const auto bytes = counting_bytes(3 * TILE_SRAM_PAGE_BYTES + 5);
  // The range starts 3 bytes before a page boundary. It covers 3 bytes, then 3 whole pages, then 2
  // bytes, so it touches five pages. The expected page numbers 80 to 84 fit a 4096-byte page.
  const std::uint32_t address = 0x50000 + TILE_SRAM_PAGE_BYTES - 3;
  ASSERT_THAT(memory.write(address, bytes), Succeeded());
  std::vector<std::uint8_t> out(bytes.size() + 2);
  // The read is one byte wider on each side, so the bytes next to the written range can be
  // checked.
  ASSERT_THAT(memory.read(address - 1, out), Succeeded());
  EXPECT_EQ(out.front(), UNWRITTEN_BYTE);
  EXPECT_EQ(out.back(), UNWRITTEN_BYTE);
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 1, out.end() - 1), bytes);
  // Only the five pages the range touches exist.
  EXPECT_EQ(debug_string(memory), "TileMemory { written_pages: [80, 81, 82, 83, 84] }");
}

TEST(TileMemory, AccessesOutsideTheSramFailAndChangeNothing) {
  TileMemory memory;
  const TileMemory before = memory;
  const std::vector<std::uint8_t> two(2, 7);
  std::vector<std::uint8_t> out(2);
  // Two bytes at TILE_SRAM_BYTES - 1 overrun the end by one byte.
  EXPECT_THAT(memory.write(TILE_SRAM_BYTES - 1, two),
              FailedWith(EmulationError::memory(
                  "2-byte write at 0xe7fff leaves the 0xe8000-byte tile SRAM")));
  EXPECT_THAT(memory.read(TILE_SRAM_BYTES, out),
              FailedWith(EmulationError::memory(
                  "2-byte read at 0xe8000 leaves the 0xe8000-byte tile SRAM")));
  // An address near the top of 32 bits must not wrap into range.
  EXPECT_THAT(memory.read(std::numeric_limits<std::uint32_t>::max(), out),
              FailedWith(EmulationError::memory(
                  "2-byte read at 0xffffffff leaves the 0xe8000-byte tile SRAM")));
  // None of the failed accesses created a page.
  EXPECT_EQ(memory, before);
  // The last bytes and an empty access at the end are inside.
  EXPECT_THAT(memory.write(TILE_SRAM_BYTES - 2, two), Succeeded());
  EXPECT_THAT(memory.read(TILE_SRAM_BYTES, std::span<std::uint8_t>{}), Succeeded());
}

TEST(Machine, NamesTheTileOfAFailedAccess) {
  Machine machine = Machine::with_tiles(3);
  const std::vector<std::uint8_t> one(1, 9);
  // A memory error from the tile is returned with "tile 2: " in front.
  EXPECT_THAT(machine.write(2, TILE_SRAM_BYTES, one),
              FailedWith(EmulationError::memory(
                  "tile 2: 1-byte write at 0xe8000 leaves the 0xe8000-byte tile SRAM")));
  // Tile numbers start at 0, so tile 3 is past a 3-tile machine.
  EXPECT_THAT(machine.write(3, 0, one),
              FailedWith(EmulationError::memory("tile 3 is beyond the machine's 3 tiles")));
  ASSERT_THAT(machine.write(1, 0x100, one), Succeeded());
  std::vector<std::uint8_t> out(1);
  ASSERT_THAT(machine.read(1, 0x100, out), Succeeded());
  EXPECT_THAT(out, ElementsAre(9));
  ASSERT_THAT(machine.read(0, 0x100, out), Succeeded());
  EXPECT_THAT(out, ElementsAre(UNWRITTEN_BYTE));  // tiles do not share memory
}

}  // namespace
}  // namespace vorn::emulator
