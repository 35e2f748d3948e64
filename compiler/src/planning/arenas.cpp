/*
 * Words the refusal of a buffer a planner reads. The window test runs first, so a range that both
 * overlaps the window and runs past memory reports only the overlap.
 */
#include "planning/arenas.hpp"

#include <fmt/format.h>

namespace vorn::planning {

Result<void> check_input_placement(std::string_view what, std::uint16_t tile, std::uint32_t address,
                                   std::uint64_t bytes) {
  if (overlaps_exchange_window(address, bytes)) {
    return memory_error_on(tile, fmt::format("{} on tile {} at 0x{:x} overlaps the exchange window",
                                             what, tile, address));
  }
  // The end is summed in 64 bits, so a high 32-bit address plus its bytes cannot wrap.
  if (ends_past_tile_memory(std::uint64_t{address} + bytes)) {
    return memory_error_on(
        tile,
        fmt::format("{} on tile {} at 0x{:x} extends past the tile's memory", what, tile, address));
  }
  return {};
}

}  // namespace vorn::planning
