// Options of the graph compiler and the rules that make them valid.
//
// The staging window must lie inside the Vorn21 exchange window, and the data
// arenas must be non-empty windows in strictly ascending, disjoint order
// (touching allowed), all above the staging window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/memory/policy.hpp"
#include "vorn/memory/region.hpp"

namespace vorn {

// Upper end of the compiler's default high data arena; the top of high memory
// above it is left to the device runtime.
inline constexpr std::uint32_t COMPILER_HIGH_ARENA_LIMIT = 0xE0000;

struct CompilerOptions {
  // Number of tiles the schedule may use: tiles 0 .. tile_count - 1.
  std::uint16_t tile_count = 64;
  // First byte of the exchange staging window on every tile.
  std::uint32_t exchange_base = VORN21_EXCHANGE_WINDOW_BASE;
  // One past the last byte of the staging window.
  std::uint32_t exchange_limit = VORN21_EXCHANGE_WINDOW_LIMIT;
  // Windows for the tensors' home storage, tried in order.
  std::vector<MemoryArena> data_arenas{
      MemoryArena{VORN21_ORDINARY_LOW_MEMORY_BASE, VORN21_ORDINARY_LOW_MEMORY_LIMIT},
      MemoryArena{VORN21_ORDINARY_HIGH_MEMORY_BASE, COMPILER_HIGH_ARENA_LIMIT},
  };

  // True when every validity rule holds.
  bool valid() const;

  bool operator==(const CompilerOptions&) const = default;
};

void render_debug(std::string& out, const CompilerOptions& options);

}  // namespace vorn
