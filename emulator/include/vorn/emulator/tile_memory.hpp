// Simulated tile SRAM: every tile of the emulated machine owns a
// byte-addressed memory of the Vorn21 size, [0, 0xE8000).
//
// Memory is kept in pages that come into being on their first write, so a
// board of 1,472 tiles costs only the bytes its schedule touches. A byte never
// written reads as UNWRITTEN_BYTE (0xFF), which is a NaN in FP32, FP16 and the
// FP8 format: a kernel that reads data nobody wrote produces NaNs instead of
// plausible numbers. Every access is checked against the SRAM bounds and fails
// with a Memory error rather than touching anything outside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vorn/emulator/error.hpp"
#include "vorn/memory/policy.hpp"

namespace vorn::emulator {

// Bytes of one tile's SRAM: addresses 0 .. TILE_SRAM_BYTES - 1.
inline constexpr std::uint32_t TILE_SRAM_BYTES = VORN21_ORDINARY_HIGH_MEMORY_LIMIT;
// Granule in which memory comes into being.
inline constexpr std::uint32_t TILE_SRAM_PAGE_BYTES = 4096;
// What a byte that was never written reads as.
inline constexpr std::uint8_t UNWRITTEN_BYTE = 0xFF;

static_assert(TILE_SRAM_BYTES % TILE_SRAM_PAGE_BYTES == 0);

// The SRAM of one tile.
struct TileMemory {
  // Page i holds bytes [i × TILE_SRAM_PAGE_BYTES, (i + 1) × TILE_SRAM_PAGE_BYTES);
  // an empty page was never written. Equality is structural: a page written
  // with UNWRITTEN_BYTE differs from an unwritten one.
  std::vector<std::vector<std::uint8_t>> pages =
      std::vector<std::vector<std::uint8_t>>(TILE_SRAM_BYTES / TILE_SRAM_PAGE_BYTES);

  // True when [address, address + size) lies inside the SRAM.
  static bool contains(std::uint32_t address, std::size_t size);

  // Copies `out.size()` bytes starting at `address`. Fails with Memory "{n}-byte
  // read at 0x{address} leaves the 0xe8000-byte tile SRAM".
  [[nodiscard]] EmulationResult<void> read(std::uint32_t address,
                                           std::span<std::uint8_t> out) const;

  // Stores `bytes` starting at `address`; fails like `read` ("… write …")
  // and then changes nothing.
  [[nodiscard]] EmulationResult<void> write(std::uint32_t address,
                                            std::span<const std::uint8_t> bytes);

  bool operator==(const TileMemory&) const = default;
};

// `TileMemory { written_pages: [20, 80] }`: the pages that exist.
void render_debug(std::string& out, const TileMemory& memory);

// The SRAM of every tile of an emulated machine.
struct Machine {
  // Entry t is the memory of logical tile t.
  std::vector<TileMemory> tiles;

  // A machine of `tile_count` tiles whose memory was never written.
  static Machine with_tiles(std::uint16_t tile_count);

  // `TileMemory::read` on tile `tile`, the message prefixed with "tile {tile}: ";
  // a tile beyond the machine fails with Memory "tile {tile} is beyond the
  // machine's {count} tiles".
  [[nodiscard]] EmulationResult<void> read(std::uint16_t tile, std::uint32_t address,
                                           std::span<std::uint8_t> out) const;

  // `TileMemory::write` on tile `tile`, failing as `read` does.
  [[nodiscard]] EmulationResult<void> write(std::uint16_t tile, std::uint32_t address,
                                            std::span<const std::uint8_t> bytes);

  bool operator==(const Machine&) const = default;
};

void render_debug(std::string& out, const Machine& machine);

}  // namespace vorn::emulator
