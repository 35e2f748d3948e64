// Exchange instruction words: the two framing words, the five timed
// instruction classes, and the advance (cycles moved on the tile's exchange
// timeline) of any word.
//
// Constructors are total and mask every field to its width, except
// `encode_send`, which rejects out-of-range operands. A word's class is decided
// by its top bits alone; words of no timed class (the framing words, zeros)
// advance 0. Callers that must not lose bits check their values before
// constructing a word.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "vorn/exchange/error.hpp"

namespace vorn::exchange {

// First word of every row and of every tile program; advances 0.
inline constexpr std::uint32_t EXCHANGE_ROW_ENTRY = 0x41800003;
// Ends a row or a tile program; advances 0.
inline constexpr std::uint32_t EXCHANGE_ROW_RETURN = 0x43a00000;

// A row: the entry word, timed instructions, the return word, zeros to the end.
inline constexpr std::size_t EXCHANGE_ROW_WORDS = 9;
using ExchangeRow = std::array<std::uint32_t, EXCHANGE_ROW_WORDS>;

// Waits; advances `n` + 1 (n in 0..=0x7FFFF).
std::uint32_t delay(std::uint32_t n);

// Receiver's timed delay that configures reception: advances `a` + 1 (a 7 bits),
// `flag` 1 bit, `value` 18 bits (receive address and mode bits).
std::uint32_t delay_pic(std::uint32_t a, std::uint32_t flag, std::uint32_t value);

// Receiver's timed delay naming its source: advances `a` + 1 (a 12 bits), `flag`
// 1 bit, `source` 13 bits (the sender's physical tile, or 1600 after the first).
std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t flag, std::uint32_t source);

// Continues a transmission with `n` + 1 further words (n 12 bits), direction
// `dir` (3 bits), word operand `op` (11 bits).
std::uint32_t send_off(std::uint32_t n, std::uint32_t dir, std::uint32_t op);

// Transmits `n` + 1 words (n < 64) from word address `op` (< 0x40000) in
// direction `dir` (<= 7); otherwise Schedule "send instruction operand".
ExchangeResult<std::uint32_t> encode_send(std::uint32_t n, std::uint32_t dir, std::uint32_t op);

// Cycles `word` moves its tile's timeline: field + 1 for a timed word, else 0.
std::uint32_t instruction_advance(std::uint32_t word);

// Rewrites the advance field of a delay, PIC delay or XPIC delay, keeping every
// other bit. Fails with a Schedule error, leaving `word` unchanged, for a zero
// advance, an advance too large for the field, or a word of another class.
ExchangeResult<void> set_instruction_advance(std::uint32_t& word, std::uint32_t advance);

}  // namespace vorn::exchange
