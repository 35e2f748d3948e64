// The fixed figures of a Vorn21 tile that planners size their work by, and
// that the emulator checks launches against: the worker threads of a tile,
// the largest exchange transfer, and the SRAM map.
//
// Every SRAM bound the library uses on a tile is one of the constants below;
// no other code spells them as numbers.
#pragma once

#include <cstdint>

#include "vorn/exchange/error.hpp"
#include "vorn/exchange/instruction_set.hpp"

namespace vorn {

// Hardware worker threads of a tile: planners set a command's
// `worker_count` to this and split counts of units over it.
inline constexpr std::uint8_t VORN21_WORKERS = 6;

// One exchange transfer carries at most this many bytes; every planner sizes
// whatever it moves whole to fit.
inline constexpr std::uint32_t MAX_TRANSFER_BYTES = exchange::MAX_TRANSFER_WORDS * 4;

// Every received copy lands in [VORN21_EXCHANGE_WINDOW_BASE, VORN21_EXCHANGE_WINDOW_LIMIT):
// the receive window the exchange instructions address.
inline constexpr std::uint32_t VORN21_EXCHANGE_WINDOW_BASE = exchange::RECEIVE_WINDOW_BASE;
inline constexpr std::uint32_t VORN21_EXCHANGE_WINDOW_LIMIT = exchange::RECEIVE_WINDOW_LIMIT;
inline constexpr std::uint32_t VORN21_EXCHANGE_WINDOW_BYTES =
    VORN21_EXCHANGE_WINDOW_LIMIT - VORN21_EXCHANGE_WINDOW_BASE;
// Ordinary low memory, the graph compiler's default home arena.
inline constexpr std::uint32_t VORN21_ORDINARY_LOW_MEMORY_BASE = 0x58000;
inline constexpr std::uint32_t VORN21_ORDINARY_LOW_MEMORY_LIMIT = 0x80000;
// Interleaved memory: GEMM accumulators, expanded FP8 weights, score blocks.
inline constexpr std::uint32_t VORN21_INTERLEAVED_MEMORY_BASE = 0x80000;
inline constexpr std::uint32_t VORN21_INTERLEAVED_MEMORY_LIMIT = 0x88000;
// Ordinary high memory; a data limit never lies above its limit, which is the
// end of the tile's memory.
inline constexpr std::uint32_t VORN21_ORDINARY_HIGH_MEMORY_BASE = 0x88000;
inline constexpr std::uint32_t VORN21_ORDINARY_HIGH_MEMORY_LIMIT = 0xE8000;

}  // namespace vorn
