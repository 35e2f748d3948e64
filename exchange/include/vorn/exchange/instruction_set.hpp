// The exchange instruction set: every word kind, the bit layout of every
// field, the framing words, the idle row and the receive window. This is the
// only place that spells a field's position or width, an opcode or a fixed
// word; the encoder, the lowering, the emulator's decoder and the tests all
// encode and decode through it.
//
// A word's class is decided by its top bits alone; the classes are disjoint.
// Every field has one `BitField`: `encode` masks a value to the field's width
// and moves it into place, `decode` reads it back, `replace` rewrites it in a
// word and keeps every other bit. Encoders are total (they mask); a caller that
// must not lose bits compares its value with the field's `max` first. The word
// constructors here are total too; the fallible ones (`encode_send`,
// `set_instruction_advance`) live in instruction.hpp. Everything is constexpr
// and costs a few bit operations.
//
// Bits that no word of this library ever sets are named `*_RESERVED_BITS`: the
// flag bits of PIC and XPIC delays (the flag argument is always 0), the PIC
// value bits between and above the two receive bits, and the bit between the
// two halves of a send continuation's count. A decoder may reject a word with
// any of them set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorn::exchange {

// A field of `width` bits starting at bit `shift`.
struct BitField {
  unsigned shift = 0;
  unsigned width = 0;

  // Largest value the field holds.
  constexpr std::uint32_t max() const { return width >= 32 ? ~0u : (1u << width) - 1u; }
  // The field's bits within a word.
  constexpr std::uint32_t mask() const { return max() << shift; }
  // `value` masked to the field's width, moved into place.
  constexpr std::uint32_t encode(std::uint32_t value) const { return (value & max()) << shift; }
  // The field's value in `word`.
  constexpr std::uint32_t decode(std::uint32_t word) const { return (word >> shift) & max(); }
  // `word` with the field set to `value` (masked) and every other bit kept.
  constexpr std::uint32_t replace(std::uint32_t word, std::uint32_t value) const {
    return (word & ~mask()) | encode(value);
  }

  bool operator==(const BitField&) const = default;
};

// Bytes per exchange word; addresses in send and PIC words count words.
inline constexpr std::uint32_t EXCHANGE_WORD_BYTES = 4;

// ---- Framing words and rows ------------------------------------------------

// First word of every row and of every tile program; advances 0.
inline constexpr std::uint32_t EXCHANGE_ROW_ENTRY = 0x41800003;
// Ends a row or a tile program; advances 0.
inline constexpr std::uint32_t EXCHANGE_ROW_RETURN = 0x43a00000;

// A row: the entry word, timed instructions, the return word, zeros to the end.
inline constexpr std::size_t EXCHANGE_ROW_WORDS = 9;
using ExchangeRow = std::array<std::uint32_t, EXCHANGE_ROW_WORDS>;

// The program of a tile without a role in an epoch. Its first two words belong
// to no timed class; it is recognised whole, never walked.
inline constexpr ExchangeRow IDLE_EXCHANGE_ROW{
    0x40C00000, 0x41800001, EXCHANGE_ROW_RETURN, 0, 0, 0, 0, 0, 0};

// ---- Receive window ----------------------------------------------------------

// Every received word lands in [RECEIVE_WINDOW_BASE, RECEIVE_WINDOW_LIMIT).
inline constexpr std::uint32_t RECEIVE_WINDOW_BASE = 0x50000;
inline constexpr std::uint32_t RECEIVE_WINDOW_LIMIT = 0x58000;

// ---- Word classes ------------------------------------------------------------

enum class InstructionClass : std::uint8_t { Delay, Pic, Xpic, SendOff, Send, Other };

// Opcode bits of each timed class and the mask that selects them.
inline constexpr std::uint32_t DELAY_OPCODE = 0x40A00000;
inline constexpr std::uint32_t DELAY_OPCODE_MASK = 0xFFF80000;
inline constexpr std::uint32_t PIC_OPCODE = 0x60000000;
inline constexpr std::uint32_t PIC_OPCODE_MASK = 0xFC000000;
inline constexpr std::uint32_t XPIC_OPCODE = 0x64000000;
inline constexpr std::uint32_t XPIC_OPCODE_MASK = 0xFC000000;
inline constexpr std::uint32_t SEND_OFF_OPCODE = 0x70000000;
inline constexpr std::uint32_t SEND_OFF_OPCODE_MASK = 0xF8000000;
inline constexpr std::uint32_t SEND_OPCODE = 0x78000000;
inline constexpr std::uint32_t SEND_OPCODE_MASK = 0xF8000000;

// The class of `word` by its top bits; the classes are disjoint, so the order
// of the tests is immaterial.
constexpr InstructionClass instruction_class(std::uint32_t word) {
  if ((word & DELAY_OPCODE_MASK) == DELAY_OPCODE) {
    return InstructionClass::Delay;
  }
  if ((word & PIC_OPCODE_MASK) == PIC_OPCODE) {
    return InstructionClass::Pic;
  }
  if ((word & XPIC_OPCODE_MASK) == XPIC_OPCODE) {
    return InstructionClass::Xpic;
  }
  if ((word & SEND_OFF_OPCODE_MASK) == SEND_OFF_OPCODE) {
    return InstructionClass::SendOff;
  }
  if ((word & SEND_OPCODE_MASK) == SEND_OPCODE) {
    return InstructionClass::Send;
  }
  return InstructionClass::Other;
}

// ---- Delay: waits its field + 1 cycles -----------------------------------------

inline constexpr BitField DELAY_ADVANCE{0, 19};

// ---- PIC delay: the receiver's timed delay that configures reception ----------

inline constexpr BitField PIC_ADVANCE{19, 7};  // advances field + 1
inline constexpr BitField PIC_FLAG{18, 1};
inline constexpr BitField PIC_VALUE{0, 18};  // receive address and mode bits
// Within the value: the receive address as a word offset into the window ...
inline constexpr BitField PIC_WINDOW_WORD{0, 13};
// ... and the two mode bits (14 and 16) of a delay that writes into the window.
inline constexpr std::uint32_t PIC_RECEIVE_BITS = (1u << 14) | (1u << 16);
// Value bits 13, 15 and 17 and the flag: never set by this library.
inline constexpr std::uint32_t PIC_RESERVED_BITS =
    (1u << 13) | (1u << 15) | (1u << 17) | PIC_FLAG.mask();

// ---- XPIC delay: the receiver's timed delay naming its source -------------------

inline constexpr BitField XPIC_ADVANCE{14, 12};  // advances field + 1
inline constexpr BitField XPIC_FLAG{13, 1};
inline constexpr BitField XPIC_SOURCE{0, 13};  // the sender's physical tile
// Source of every XPIC delay of a receive role after its first.
inline constexpr std::uint32_t XPIC_CONTINUATION_SOURCE = 1600;
// The flag: never set by this library.
inline constexpr std::uint32_t XPIC_RESERVED_BITS = XPIC_FLAG.mask();

// ---- Send: transmits its count field + 1 words from a word address -------------

inline constexpr BitField SEND_COUNT{21, 6};
inline constexpr BitField SEND_ADDRESS{3, 18};  // word address
inline constexpr BitField SEND_DIRECTION{0, 3};

// ---- Send continuation: count field + 1 further words ---------------------------

// The 12-bit count is split: its low six bits sit above bit 20, its high six
// below it.
inline constexpr BitField SEND_OFF_COUNT_LOW{21, 6};
inline constexpr BitField SEND_OFF_COUNT_HIGH{14, 6};
inline constexpr std::uint32_t SEND_OFF_COUNT_MAX = 0xFFF;
inline constexpr BitField SEND_OFF_OPERAND{3, 11};
inline constexpr BitField SEND_OFF_DIRECTION{0, 3};
// Bit 20, between the count's halves: never set by this library.
inline constexpr std::uint32_t SEND_OFF_RESERVED_BITS = 1u << 20;

// Directions of a send or continuation: one way along the fabric, the other,
// or both.
inline constexpr std::uint32_t DIRECTION_FORWARD = 1;
inline constexpr std::uint32_t DIRECTION_BACKWARD = 2;
inline constexpr std::uint32_t DIRECTION_BOTH = 3;

// The bits of the split count field `n` (masked to 12 bits).
constexpr std::uint32_t encode_send_off_count(std::uint32_t n) {
  return SEND_OFF_COUNT_LOW.encode(n) | SEND_OFF_COUNT_HIGH.encode(n >> SEND_OFF_COUNT_LOW.width);
}

// The split count field of a continuation word.
constexpr std::uint32_t decode_send_off_count(std::uint32_t word) {
  return (SEND_OFF_COUNT_HIGH.decode(word) << SEND_OFF_COUNT_LOW.width) |
         SEND_OFF_COUNT_LOW.decode(word);
}

// ---- Word constructors (total: every field is masked) ---------------------------

// Waits; advances `n` + 1 (n in 0..=0x7FFFF).
constexpr std::uint32_t delay(std::uint32_t n) {
  return DELAY_OPCODE | DELAY_ADVANCE.encode(n);
}

// Receiver's timed delay that configures reception: advances `a` + 1 (a 7 bits),
// `flag` 1 bit, `value` 18 bits (receive address and mode bits).
constexpr std::uint32_t delay_pic(std::uint32_t a, std::uint32_t flag, std::uint32_t value) {
  return PIC_OPCODE | PIC_ADVANCE.encode(a) | PIC_FLAG.encode(flag) | PIC_VALUE.encode(value);
}

// Receiver's timed delay naming its source: advances `a` + 1 (a 12 bits), `flag`
// 1 bit, `source` 13 bits (the sender's physical tile, or 1600 after the first).
constexpr std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t flag, std::uint32_t source) {
  return XPIC_OPCODE | XPIC_ADVANCE.encode(a) | XPIC_FLAG.encode(flag) | XPIC_SOURCE.encode(source);
}

// Continues a transmission with `n` + 1 further words (n 12 bits), direction
// `dir` (3 bits), word operand `op` (11 bits).
constexpr std::uint32_t send_off(std::uint32_t n, std::uint32_t dir, std::uint32_t op) {
  return SEND_OFF_OPCODE | encode_send_off_count(n) | SEND_OFF_OPERAND.encode(op) |
         SEND_OFF_DIRECTION.encode(dir);
}

// A send word with every field masked; `encode_send` is the checked form.
constexpr std::uint32_t send_word(std::uint32_t n, std::uint32_t dir, std::uint32_t op) {
  return SEND_OPCODE | SEND_COUNT.encode(n) | SEND_ADDRESS.encode(op) | SEND_DIRECTION.encode(dir);
}

// ---- Advances ------------------------------------------------------------------

// Cycles `word` moves its tile's timeline: its advance field + 1 for a word of
// a timed class (a send's and a continuation's count), else 0.
constexpr std::uint32_t instruction_advance(std::uint32_t word) {
  switch (instruction_class(word)) {
    case InstructionClass::Delay:
      return DELAY_ADVANCE.decode(word) + 1;
    case InstructionClass::Pic:
      return PIC_ADVANCE.decode(word) + 1;
    case InstructionClass::Xpic:
      return XPIC_ADVANCE.decode(word) + 1;
    case InstructionClass::SendOff:
      return decode_send_off_count(word) + 1;
    case InstructionClass::Send:
      return SEND_COUNT.decode(word) + 1;
    case InstructionClass::Other:
      return 0;
  }
  return 0;
}

// ---- Addresses -----------------------------------------------------------------

// The window word of the receive address `byte_address` (which the caller has
// checked lies in the window and is word-aligned).
constexpr std::uint32_t receive_window_word(std::uint32_t byte_address) {
  return (byte_address - RECEIVE_WINDOW_BASE) / EXCHANGE_WORD_BYTES;
}

// The byte address a PIC delay's window word names.
constexpr std::uint32_t pic_receive_address(std::uint32_t word) {
  return RECEIVE_WINDOW_BASE + PIC_WINDOW_WORD.decode(word) * EXCHANGE_WORD_BYTES;
}

// The byte address a send word transmits from.
constexpr std::uint32_t send_source_address(std::uint32_t word) {
  return SEND_ADDRESS.decode(word) * EXCHANGE_WORD_BYTES;
}

static_assert((RECEIVE_WINDOW_LIMIT - RECEIVE_WINDOW_BASE) / EXCHANGE_WORD_BYTES ==
                  PIC_WINDOW_WORD.max() + 1,
              "the window word addresses exactly the receive window");
static_assert((PIC_RECEIVE_BITS & (PIC_WINDOW_WORD.mask() | PIC_RESERVED_BITS)) == 0);
static_assert((PIC_RECEIVE_BITS | PIC_WINDOW_WORD.mask() | PIC_RESERVED_BITS) ==
              (PIC_VALUE.mask() | PIC_FLAG.mask()));
static_assert(decode_send_off_count(encode_send_off_count(SEND_OFF_COUNT_MAX)) ==
              SEND_OFF_COUNT_MAX);
static_assert((encode_send_off_count(SEND_OFF_COUNT_MAX) & SEND_OFF_RESERVED_BITS) == 0);

}  // namespace vorn::exchange
