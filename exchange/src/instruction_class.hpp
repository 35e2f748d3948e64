// Classification of exchange words by their top bits, shared by the encoder's
// sources. The classes are disjoint, so the order of the tests is immaterial.
#pragma once

#include <cstdint>

namespace vorn::exchange::detail {

enum class InstructionClass : std::uint8_t { Delay, Pic, Xpic, SendOff, Send, Other };

constexpr InstructionClass instruction_class(std::uint32_t word) {
  if ((word & 0xFFF80000u) == 0x40A00000u) {
    return InstructionClass::Delay;
  }
  if ((word & 0xFC000000u) == 0x60000000u) {
    return InstructionClass::Pic;
  }
  if ((word & 0xFC000000u) == 0x64000000u) {
    return InstructionClass::Xpic;
  }
  if ((word & 0xF8000000u) == 0x70000000u) {
    return InstructionClass::SendOff;
  }
  if ((word & 0xF8000000u) == 0x78000000u) {
    return InstructionClass::Send;
  }
  return InstructionClass::Other;
}

}  // namespace vorn::exchange::detail
