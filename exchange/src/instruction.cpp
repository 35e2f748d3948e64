/*
 * Builds send words after checking each operand against its field, and rewrites the advance of a
 * delay, PIC delay or XPIC delay word.
 */
#include "vorn/exchange/instruction.hpp"

namespace vorn::exchange {

ExchangeResult<std::uint32_t> encode_send(std::uint32_t n, std::uint32_t dir, std::uint32_t op) {
  // An operand too wide for its field fails instead of being masked into a different word.
  if (n > SEND_COUNT.max() || dir > SEND_DIRECTION.max() || op > SEND_ADDRESS.max()) {
    return std::unexpected(ExchangeError::schedule("send instruction operand"));
  }
  return send_word(n, dir, op);
}

ExchangeResult<void> set_instruction_advance(std::uint32_t& word, std::uint32_t advance) {
  // Zero must be rejected before the subtraction, because 0 - 1 would wrap to 0xFFFFFFFF.
  if (advance == 0) {
    return std::unexpected(ExchangeError::schedule("zero event advance"));
  }
  // The field holds the advance minus one, so advance 5 is stored as 4.
  const std::uint32_t immediate = advance - 1;
  // The advance field of the word's class and the error for a value beyond it.
  const auto rewrite = [&](BitField field, const char* overflow) -> ExchangeResult<void> {
    if (immediate > field.max()) {
      return std::unexpected(ExchangeError::schedule(overflow));
    }
    // The word is written only after the range check, so a failed rewrite leaves it unchanged.
    word = field.replace(word, immediate);
    return {};
  };
  switch (instruction_class(word)) {
    case InstructionClass::Delay:
      return rewrite(DELAY_ADVANCE, "delay advance overflow");
    case InstructionClass::Pic:
      return rewrite(PIC_ADVANCE, "PIC delay advance overflow");
    case InstructionClass::Xpic:
      return rewrite(XPIC_ADVANCE, "XPIC delay advance overflow");
    case InstructionClass::SendOff:
    case InstructionClass::Send:
    case InstructionClass::Other:
      break;
  }
  // Sends and unclassified words have no advance field, so the rewrite fails here.
  return std::unexpected(ExchangeError::schedule("first scheduled event is not a delay"));
}

}  // namespace vorn::exchange
