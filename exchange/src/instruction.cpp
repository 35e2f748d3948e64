#include "vorn/exchange/instruction.hpp"

#include "instruction_class.hpp"

namespace vorn::exchange {

using detail::InstructionClass;

std::uint32_t delay(std::uint32_t n) {
  return 0x40A00000u | (n & 0x7FFFFu);
}

std::uint32_t delay_pic(std::uint32_t a, std::uint32_t flag, std::uint32_t value) {
  return 0x60000000u | ((a & 0x7Fu) << 19) | ((flag & 1u) << 18) | (value & 0x3FFFFu);
}

std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t flag, std::uint32_t source) {
  return 0x64000000u | ((a & 0xFFFu) << 14) | ((flag & 1u) << 13) | (source & 0x1FFFu);
}

std::uint32_t send_off(std::uint32_t n, std::uint32_t dir, std::uint32_t op) {
  // The 12-bit count is split: its low six bits sit above bit 20, its high six
  // below it.
  return 0x70000000u | ((n & 0x3Fu) << 21) | (((n >> 6) & 0x3Fu) << 14) | ((op & 0x7FFu) << 3) |
         (dir & 7u);
}

ExchangeResult<std::uint32_t> encode_send(std::uint32_t n, std::uint32_t dir, std::uint32_t op) {
  if (n >= 64 || dir > 7 || op > 0x3FFFF) {
    return std::unexpected(ExchangeError::schedule("send instruction operand"));
  }
  return 0x78000000u | (n << 21) | (op << 3) | dir;
}

std::uint32_t instruction_advance(std::uint32_t word) {
  switch (detail::instruction_class(word)) {
    case InstructionClass::Delay:
      return (word & 0x7FFFFu) + 1;
    case InstructionClass::Pic:
      return ((word >> 19) & 0x7Fu) + 1;
    case InstructionClass::Xpic:
      return ((word >> 14) & 0xFFFu) + 1;
    case InstructionClass::SendOff:
      return ((((word >> 14) & 0x3Fu) << 6) | ((word >> 21) & 0x3Fu)) + 1;
    case InstructionClass::Send:
      return ((word >> 21) & 0x3Fu) + 1;
    case InstructionClass::Other:
      return 0;
  }
  return 0;
}

ExchangeResult<void> set_instruction_advance(std::uint32_t& word, std::uint32_t advance) {
  if (advance == 0) {
    return std::unexpected(ExchangeError::schedule("zero event advance"));
  }
  const std::uint32_t immediate = advance - 1;
  switch (detail::instruction_class(word)) {
    case InstructionClass::Delay:
      if (immediate > 0x7FFFF) {
        return std::unexpected(ExchangeError::schedule("delay advance overflow"));
      }
      word = (word & ~0x7FFFFu) | immediate;
      return {};
    case InstructionClass::Pic:
      if (immediate >= 128) {
        return std::unexpected(ExchangeError::schedule("PIC delay advance overflow"));
      }
      word = (word & ~(0x7Fu << 19)) | (immediate << 19);
      return {};
    case InstructionClass::Xpic:
      if (immediate > 4095) {
        return std::unexpected(ExchangeError::schedule("XPIC delay advance overflow"));
      }
      word = (word & ~(0xFFFu << 14)) | (immediate << 14);
      return {};
    case InstructionClass::SendOff:
    case InstructionClass::Send:
    case InstructionClass::Other:
      break;
  }
  return std::unexpected(ExchangeError::schedule("first scheduled event is not a delay"));
}

}  // namespace vorn::exchange
