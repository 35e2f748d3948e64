/*
 * Checks the bit layout of exchange instruction words. One test requires each instruction class's
 * opcode mask, reserved bits and fields to tile all 32 bits without overlap. Another round-trips
 * random values through every BitField and through the send-continuation count encoder. A third
 * builds words with each constructor and decodes them back, and the last reads sample words field
 * by field. Fixed seeds make every random failure reproducible.
 */
#include "vorn/exchange/instruction_set.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vorn/exchange/instruction.hpp"

namespace vorn::exchange {
namespace {

// A field paired with the printable name that failing expectations report.
struct NamedField {
  std::string name;
  BitField field;
};

// Every field of every class, with the class's opcode mask and reserved bits:
// the fields of one class are disjoint and together cover the whole word.
TEST(InstructionSet, FieldsOfEachClassAreDisjointAndCoverTheWord) {
  // One instruction class: its opcode bits, the bits that must stay zero, and the fields meant to
  // fill everything else.
  struct Layout {
    std::string name;
    std::uint32_t opcode_mask;
    std::uint32_t reserved;
    std::vector<BitField> fields;
  };
  // PIC_FLAG's bits are removed from PIC's reserved set because the flag is listed as a field. The
  // single-bit fields at 14 and 16 stand for the receive bits, which the last expectation ties to
  // PIC_RECEIVE_BITS. PIC_VALUE is left out because PIC_WINDOW_WORD and those bits lie inside it.
  const Layout layouts[] = {
      {"delay", DELAY_OPCODE_MASK, 0, {DELAY_ADVANCE}},
      {"PIC",
       PIC_OPCODE_MASK,
       PIC_RESERVED_BITS & ~PIC_FLAG.mask(),
       {PIC_ADVANCE, PIC_FLAG, PIC_WINDOW_WORD, BitField{14, 1}, BitField{16, 1}}},
      {"XPIC", XPIC_OPCODE_MASK, 0, {XPIC_ADVANCE, XPIC_FLAG, XPIC_SOURCE}},
      {"send", SEND_OPCODE_MASK, 0, {SEND_COUNT, SEND_ADDRESS, SEND_DIRECTION}},
      {"send continuation",
       SEND_OFF_OPCODE_MASK,
       SEND_OFF_RESERVED_BITS,
       {SEND_OFF_COUNT_LOW, SEND_OFF_COUNT_HIGH, SEND_OFF_OPERAND, SEND_OFF_DIRECTION}},
  };
  for (const auto& layout : layouts) {
    // Coverage starts at the opcode bits, and each part is ORed in only after checking that it
    // overlaps nothing already covered. A clash reports the class and the field's shift, and the
    // final check catches any bit that no part claims.
    std::uint32_t covered = layout.opcode_mask;
    EXPECT_EQ(covered & layout.reserved, 0u) << layout.name;
    covered |= layout.reserved;
    for (const BitField& field : layout.fields) {
      EXPECT_EQ(covered & field.mask(), 0u) << layout.name << " field at bit " << field.shift;
      covered |= field.mask();
    }
    EXPECT_EQ(covered, 0xFFFFFFFFu) << layout.name;
  }
  EXPECT_EQ(PIC_RECEIVE_BITS, (BitField{14, 1}.mask() | BitField{16, 1}.mask()));
}

// Each field round-trips every value in range, `encode` stays inside the
// field, and `replace` changes the field alone.
TEST(InstructionSet, EveryFieldRoundTripsRandomValues) {
  // Every field, PIC_VALUE included: round-tripping looks at one field at a time, so overlap
  // between fields does not matter here.
  const NamedField fields[] = {
      {"DELAY_ADVANCE", DELAY_ADVANCE},
      {"PIC_ADVANCE", PIC_ADVANCE},
      {"PIC_FLAG", PIC_FLAG},
      {"PIC_VALUE", PIC_VALUE},
      {"PIC_WINDOW_WORD", PIC_WINDOW_WORD},
      {"XPIC_ADVANCE", XPIC_ADVANCE},
      {"XPIC_FLAG", XPIC_FLAG},
      {"XPIC_SOURCE", XPIC_SOURCE},
      {"SEND_COUNT", SEND_COUNT},
      {"SEND_ADDRESS", SEND_ADDRESS},
      {"SEND_DIRECTION", SEND_DIRECTION},
      {"SEND_OFF_COUNT_LOW", SEND_OFF_COUNT_LOW},
      {"SEND_OFF_COUNT_HIGH", SEND_OFF_COUNT_HIGH},
      {"SEND_OFF_OPERAND", SEND_OFF_OPERAND},
      {"SEND_OFF_DIRECTION", SEND_OFF_DIRECTION},
  };
  std::mt19937 rng(7);
  for (const auto& [name, field] : fields) {
    std::uniform_int_distribution<std::uint32_t> value_in_range(0, field.max());
    for (int i = 0; i < 500; ++i) {
      // The first value is always the field's maximum, which the uniform draws could miss for wide
      // fields.
      const std::uint32_t value = i == 0 ? field.max() : value_in_range(rng);
      // A random surrounding word, so replace is checked against arbitrary neighbouring bits.
      const std::uint32_t word = static_cast<std::uint32_t>(rng());
      EXPECT_EQ(field.decode(field.encode(value)), value) << name;
      EXPECT_EQ(field.encode(value) & ~field.mask(), 0u) << name;
      const std::uint32_t replaced = field.replace(word, value);
      EXPECT_EQ(field.decode(replaced), value) << name;
      // Replacing must leave every bit outside the field exactly as it was.
      EXPECT_EQ(replaced & ~field.mask(), word & ~field.mask()) << name;
      // A value beyond the field is masked, never spills into its neighbours.
      EXPECT_EQ(field.encode(value + field.max() + 1), field.encode(value)) << name;
    }
  }
  // The continuation count has its own encoder rather than a single BitField, so it is
  // round-tripped over its full range separately and must never set a reserved bit.
  std::uniform_int_distribution<std::uint32_t> count(0, SEND_OFF_COUNT_MAX);
  for (int i = 0; i < 500; ++i) {
    const std::uint32_t n = count(rng);
    EXPECT_EQ(decode_send_off_count(encode_send_off_count(n)), n);
    EXPECT_EQ(encode_send_off_count(n) & SEND_OFF_RESERVED_BITS, 0u);
  }
}

// The word constructors put each argument in its field, and the words they
// build belong to their class.
TEST(InstructionSet, ConstructorsDecodeToTheirArguments) {
  std::mt19937 rng(11);
  // Draws a uniform value within a field, which keeps every constructor argument in range.
  const auto draw = [&](const BitField& field) {
    return std::uniform_int_distribution<std::uint32_t>(0, field.max())(rng);
  };
  for (int i = 0; i < 1000; ++i) {
    const std::uint32_t d = draw(DELAY_ADVANCE);
    EXPECT_EQ(instruction_class(delay(d)), InstructionClass::Delay);
    EXPECT_EQ(DELAY_ADVANCE.decode(delay(d)), d);

    const std::uint32_t pa = draw(PIC_ADVANCE), pf = draw(PIC_FLAG), pv = draw(PIC_VALUE);
    const std::uint32_t pic = delay_pic(pa, pf, pv);
    EXPECT_EQ(instruction_class(pic), InstructionClass::Pic);
    EXPECT_EQ(PIC_ADVANCE.decode(pic), pa);
    EXPECT_EQ(PIC_FLAG.decode(pic), pf);
    EXPECT_EQ(PIC_VALUE.decode(pic), pv);
    // The window word is the part of the PIC value that PIC_WINDOW_WORD reads, so it equals pv
    // masked to that field's maximum.
    EXPECT_EQ(PIC_WINDOW_WORD.decode(pic), pv & PIC_WINDOW_WORD.max());

    const std::uint32_t xa = draw(XPIC_ADVANCE), xf = draw(XPIC_FLAG), xs = draw(XPIC_SOURCE);
    const std::uint32_t xpic = delay_xpic(xa, xf, xs);
    EXPECT_EQ(instruction_class(xpic), InstructionClass::Xpic);
    EXPECT_EQ(XPIC_ADVANCE.decode(xpic), xa);
    EXPECT_EQ(XPIC_FLAG.decode(xpic), xf);
    EXPECT_EQ(XPIC_SOURCE.decode(xpic), xs);

    // The continuation count's limit comes from SEND_OFF_COUNT_MAX, not from one field's maximum.
    const std::uint32_t on =
        std::uniform_int_distribution<std::uint32_t>(0, SEND_OFF_COUNT_MAX)(rng);
    const std::uint32_t od = draw(SEND_OFF_DIRECTION), oo = draw(SEND_OFF_OPERAND);
    const std::uint32_t off = send_off(on, od, oo);
    EXPECT_EQ(instruction_class(off), InstructionClass::SendOff);
    EXPECT_EQ(decode_send_off_count(off), on);
    EXPECT_EQ(SEND_OFF_DIRECTION.decode(off), od);
    EXPECT_EQ(SEND_OFF_OPERAND.decode(off), oo);
    EXPECT_EQ(off & SEND_OFF_RESERVED_BITS, 0u);

    const std::uint32_t sn = draw(SEND_COUNT), sd = draw(SEND_DIRECTION), sa = draw(SEND_ADDRESS);
    const std::uint32_t send = send_word(sn, sd, sa);
    // send_word and the checked encode_send must build the same word for in-range operands.
    EXPECT_EQ(encode_send(sn, sd, sa), send);
    EXPECT_EQ(instruction_class(send), InstructionClass::Send);
    EXPECT_EQ(SEND_COUNT.decode(send), sn);
    EXPECT_EQ(SEND_DIRECTION.decode(send), sd);
    EXPECT_EQ(SEND_ADDRESS.decode(send), sa);
    // The address field counts words, so the byte address is the field value times
    // EXCHANGE_WORD_BYTES.
    EXPECT_EQ(send_source_address(send), sa * EXCHANGE_WORD_BYTES);
  }
}

// Words the encoder and the lowering emit, read field by field.
TEST(InstructionSet, ExampleWordsDecodeToTheirFields) {
  // A multicast receiver's PIC delay patched for 0x52000: advance 52, both
  // receive bits, window word 0x800.
  const std::uint32_t pic = 0x61994800;
  EXPECT_EQ(instruction_class(pic), InstructionClass::Pic);
  // The field stores one less than the cycles the word takes, so 51 here is the advance of 52
  // named above.
  EXPECT_EQ(PIC_ADVANCE.decode(pic), 51u);
  EXPECT_EQ(PIC_FLAG.decode(pic), 0u);
  EXPECT_EQ(pic & PIC_RECEIVE_BITS, PIC_RECEIVE_BITS);
  EXPECT_EQ(pic & PIC_RESERVED_BITS, 0u);
  EXPECT_EQ(PIC_WINDOW_WORD.decode(pic), 0x800u);
  // With 4-byte words, window word 0x800 is 0x50000 + 0x800 * 4 = 0x52000, and receive_window_word
  // maps that address back.
  EXPECT_EQ(pic_receive_address(pic), 0x52000u);
  EXPECT_EQ(receive_window_word(0x52000), 0x800u);
  // Rebuilding the word from its decoded fields gives back the exact word, so no stray bit is set.
  EXPECT_EQ(pic, delay_pic(51, 0, PIC_RECEIVE_BITS | 0x800));

  // The first XPIC delay of a point-to-point receiver from physical tile 130,
  // and a continuation.
  EXPECT_EQ(XPIC_ADVANCE.decode(0x641C0082), 112u);
  EXPECT_EQ(XPIC_SOURCE.decode(0x641C0082), 130u);
  // A continuation XPIC carries XPIC_CONTINUATION_SOURCE in place of a tile, and with a zero
  // advance field it takes one cycle.
  EXPECT_EQ(XPIC_SOURCE.decode(0x64000640), XPIC_CONTINUATION_SOURCE);
  EXPECT_EQ(instruction_advance(0x64000640), 1u);

  // A 16-word send from 0x62000 in direction 1, and the continuation of a
  // 4148-word multicast.
  const std::uint32_t send = 0x79EC4001;
  EXPECT_EQ(instruction_class(send), InstructionClass::Send);
  // The count field stores one less than the number of words sent: 15 for 16.
  EXPECT_EQ(SEND_COUNT.decode(send), 15u);
  EXPECT_EQ(send_source_address(send), 0x62000u);
  EXPECT_EQ(SEND_DIRECTION.decode(send), DIRECTION_FORWARD);
  EXPECT_EQ(instruction_class(0x766FC003), InstructionClass::SendOff);
  // A 4148-word transfer is 64 words from a send with count field 63 plus 4084 from this
  // continuation, whose field stores 4083.
  EXPECT_EQ(decode_send_off_count(0x766FC003), 4083u);
  EXPECT_EQ(SEND_OFF_DIRECTION.decode(0x766FC003), DIRECTION_BOTH);
  EXPECT_EQ(SEND_OFF_OPERAND.decode(0x766FC003), 0u);

  EXPECT_EQ(DELAY_ADVANCE.decode(0x40A0008B), 139u);
  // A plain delay takes its field value plus one cycle: 139 gives 140.
  EXPECT_EQ(instruction_advance(0x40A0008B), 140u);

  // Framing and idle words belong to no timed class.
  for (std::uint32_t word : IDLE_EXCHANGE_ROW) {
    EXPECT_EQ(instruction_class(word), InstructionClass::Other) << std::hex << word;
  }
  EXPECT_EQ(instruction_class(EXCHANGE_ROW_ENTRY), InstructionClass::Other);
  // The idle row's words are pinned exactly, so any change to their encoding fails here.
  EXPECT_THAT(IDLE_EXCHANGE_ROW,
              ::testing::ElementsAre(0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(RECEIVE_WINDOW_BASE, 0x50000u);
  // The window limit is exclusive: the receiver-address patch rejects 0x58000 itself.
  EXPECT_EQ(RECEIVE_WINDOW_LIMIT, 0x58000u);
}

}  // namespace
}  // namespace vorn::exchange
