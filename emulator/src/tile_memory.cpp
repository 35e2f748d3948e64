/*
 * Emulates a tile's SRAM as pages that are only allocated when first written, and a machine as a
 * vector of such tiles addressed by index. Each access is first checked against TILE_SRAM_BYTES,
 * then split page by page by for_each_page_piece. Reads fill never-written pages with
 * UNWRITTEN_BYTE without allocating them. Machine::read and Machine::write check the tile index,
 * forward to that tile, and prefix the tile number onto memory errors that come back.
 */
#include "vorn/emulator/tile_memory.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace vorn::emulator {
namespace {

std::unexpected<EmulationError> outside_sram(std::string_view access, std::uint32_t address,
                                             std::size_t size) {
  return std::unexpected(
      EmulationError::memory(fmt::format("{}-byte {} at 0x{:x} leaves the 0x{:x}-byte tile SRAM",
                                         size, access, address, TILE_SRAM_BYTES)));
}

// Only memory errors get the "tile N: " prefix; every other kind of error is passed on unchanged.
std::unexpected<EmulationError> with_tile(std::uint16_t tile, EmulationError error) {
  if (const auto* memory = error.as<EmulationError::Memory>()) {
    return std::unexpected(
        EmulationError::memory(fmt::format("tile {}: {}", tile, memory->message)));
  }
  return std::unexpected(std::move(error));
}

std::unexpected<EmulationError> beyond_machine(std::uint16_t tile, std::size_t count) {
  return std::unexpected(
      EmulationError::memory(fmt::format("tile {} is beyond the machine's {} tiles", tile, count)));
}

// Calls visit(page, offset in page, bytes done before, bytes in this page)
// for each page piece of [address, address + size), in address order.
template <class Visit>
void for_each_page_piece(std::uint32_t address, std::size_t size, Visit&& visit) {
  // For address P-2 and size 5, with page size P, this yields (page 0, offset P-2, done 0, count
  // 2) and then (page 1, offset 0, done 2, count 3); a size of 0 calls visit never.
  std::size_t done = 0;
  while (done < size) {
    const std::size_t at = address + done;
    const std::size_t offset = at % TILE_SRAM_PAGE_BYTES;
    const std::size_t count = std::min(size - done, TILE_SRAM_PAGE_BYTES - offset);
    visit(at / TILE_SRAM_PAGE_BYTES, offset, done, count);
    done += count;
  }
}

}  // namespace

bool TileMemory::contains(std::uint32_t address, std::size_t size) {
  // Testing address first keeps TILE_SRAM_BYTES - address from wrapping, so no sum can overflow;
  // an empty access exactly at the end passes.
  return address <= TILE_SRAM_BYTES && size <= TILE_SRAM_BYTES - address;
}

EmulationResult<void> TileMemory::read(std::uint32_t address, std::span<std::uint8_t> out) const {
  if (!contains(address, out.size())) {
    return outside_sram("read", address, out.size());
  }
  for_each_page_piece(
      address, out.size(),
      [&](std::size_t page, std::size_t offset, std::size_t done, std::size_t count) {
        // An unallocated page reads as UNWRITTEN_BYTE and stays unallocated, so a read never
        // changes the memory.
        if (pages[page].empty()) {
          std::fill_n(out.data() + done, count, UNWRITTEN_BYTE);
        } else {
          std::memcpy(out.data() + done, pages[page].data() + offset, count);
        }
      });
  return {};
}

EmulationResult<void> TileMemory::write(std::uint32_t address,
                                        std::span<const std::uint8_t> bytes) {
  if (!contains(address, bytes.size())) {
    return outside_sram("write", address, bytes.size());
  }
  for_each_page_piece(
      address, bytes.size(),
      [&](std::size_t page, std::size_t offset, std::size_t done, std::size_t count) {
        // A page is allocated whole and filled with UNWRITTEN_BYTE, so its bytes outside this
        // write read the same as before.
        if (pages[page].empty()) {
          pages[page].assign(TILE_SRAM_PAGE_BYTES, UNWRITTEN_BYTE);
        }
        std::memcpy(pages[page].data() + offset, bytes.data() + done, count);
      });
  return {};
}

void render_debug(std::string& out, const TileMemory& memory) {
  std::vector<std::size_t> written;
  // Lists the indices of allocated pages in ascending order.
  for (std::size_t page = 0; page < memory.pages.size(); ++page) {
    if (!memory.pages[page].empty()) {
      written.push_back(page);
    }
  }
  DebugRecord(out, "TileMemory").field("written_pages", written);
}

Machine Machine::with_tiles(std::uint16_t tile_count) {
  return Machine{std::vector<TileMemory>(tile_count)};
}

EmulationResult<void> Machine::read(std::uint16_t tile, std::uint32_t address,
                                    std::span<std::uint8_t> out) const {
  // The index is checked here because the tile's own checks cover only addresses.
  if (tile >= tiles.size()) {
    return beyond_machine(tile, tiles.size());
  }
  if (auto done = tiles[tile].read(address, out); !done) {
    return with_tile(tile, std::move(done).error());
  }
  return {};
}

EmulationResult<void> Machine::write(std::uint16_t tile, std::uint32_t address,
                                     std::span<const std::uint8_t> bytes) {
  if (tile >= tiles.size()) {
    return beyond_machine(tile, tiles.size());
  }
  if (auto done = tiles[tile].write(address, bytes); !done) {
    return with_tile(tile, std::move(done).error());
  }
  return {};
}

void render_debug(std::string& out, const Machine& machine) {
  DebugRecord(out, "Machine").field("tiles", machine.tiles);
}

}  // namespace vorn::emulator
