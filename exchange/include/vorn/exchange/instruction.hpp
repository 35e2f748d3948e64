// The checked exchange instruction operations: the send constructor that
// rejects operands beyond their fields, and the rewrite of a timed word's
// advance. The words, their fields and the total constructors are in
// instruction_set.hpp, which this header includes.
//
// Both operations fail with a Schedule error and then change nothing.
#pragma once

#include <cstdint>

#include "vorn/exchange/error.hpp"
#include "vorn/exchange/instruction_set.hpp"

namespace vorn::exchange {

// Transmits `n` + 1 words (n < 64) from word address `op` (< 0x40000) in
// direction `dir` (<= 7); otherwise Schedule "send instruction operand".
[[nodiscard]] ExchangeResult<std::uint32_t> encode_send(std::uint32_t n, std::uint32_t dir,
                                                        std::uint32_t op);

// Rewrites the advance field of a delay, PIC delay or XPIC delay, keeping every
// other bit. Fails with a Schedule error, leaving `word` unchanged, for a zero
// advance, an advance too large for the field, or a word of another class.
[[nodiscard]] ExchangeResult<void> set_instruction_advance(std::uint32_t& word,
                                                           std::uint32_t advance);

}  // namespace vorn::exchange
