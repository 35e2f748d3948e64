/*
 * Pins the exact word and cycle advance that each instruction constructor yields, including how
 * out-of-range arguments are masked. It checks that the checked encode_send rejects any operand
 * past its field. It also checks that set_instruction_advance retimes delay, PIC and XPIC words
 * without touching their other bits, and leaves the word untouched when it fails.
 */
#include "vorn/exchange/instruction.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "row_checks.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn::exchange {
namespace {

using testing::send;
using vorn::testing::FailedWith;
using vorn::testing::HasValue;
using vorn::testing::Succeeded;

TEST(Instruction, EncodesExactWords) {
  struct Case {
    std::uint32_t word;
    std::uint32_t expected;
    std::uint32_t advance;
  };
  // Timed words take their advance field plus one cycle, while framing and zero words take none.
  // The constructors mask rather than reject, so delay(0x80000) and delay_pic(128, 2, 0x40000)
  // lose every out-of-range bit and take one cycle.
  const Case cases[] = {
      {EXCHANGE_ROW_ENTRY, 0x41800003, 0},
      {EXCHANGE_ROW_RETURN, 0x43A00000, 0},
      {0, 0, 0},
      {delay(0), 0x40A00000, 1},
      {delay(139), 0x40A0008B, 140},
      {delay(0x7FFFF), 0x40A7FFFF, 0x80000},
      {delay(0x80000), 0x40A00000, 1},  // masked to the 19-bit field
      {delay_pic(50, 0, 0), 0x61900000, 51},
      {delay_pic(51, 0, PIC_RECEIVE_BITS), 0x61994000, 52},
      {delay_pic(127, 1, 0x3FFFF), 0x63FFFFFF, 128},
      {delay_pic(128, 2, 0x40000), 0x60000000, 1},
      {delay_xpic(112, 0, 0), 0x641C0000, 113},
      {delay_xpic(0, 0, XPIC_CONTINUATION_SOURCE), 0x64000640, 1},
      {delay_xpic(4095, 0, 0), 0x67FFC000, 4096},
      {delay_xpic(4095, 1, 0x1FFF), 0x67FFFFFF, 4096},
      {send_off(35, 1, 0), 0x74600001, 36},
      {send_off(4083, 3, 0), 0x766FC003, 4084},
      {send_off(4095, 7, 0x7FF), 0x77EFFFFF, 4096},
      {send(0, 1, 0), 0x78000001, 1},
      {send(63, 1, 0), 0x7FE00001, 64},
      {send(63, 3, 0x3FFFF), 0x7FFFFFFB, 64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.word, c.expected) << std::hex << c.expected;
    EXPECT_EQ(instruction_advance(c.word), c.advance) << std::hex << c.expected;
  }
}

TEST(Instruction, EncodeSendRejectsOperandsBeyondTheirFields) {
  // One error text covers all three operands. Each failing case puts a single operand one past its
  // field, while the all-maximum case shows that the limits themselves still encode.
  const auto error = ExchangeError::schedule("send instruction operand");
  EXPECT_THAT(encode_send(64, 1, 0), FailedWith(error));
  EXPECT_THAT(encode_send(0, 8, 0), FailedWith(error));
  EXPECT_THAT(encode_send(0, 1, 0x40000), FailedWith(error));
  EXPECT_THAT(encode_send(63, 7, 0x3FFFF), HasValue(0x7FFFFFFFu));
}

// Every constructor, with random fields in range, yields a word whose advance
// is the one it was built with and that `set_instruction_advance` can move to
// any other value in range without touching the remaining bits.
TEST(Instruction, AdvanceRoundTripsThroughEveryConstructor) {
  // A fixed seed lets a failure reproduce.
  std::mt19937 rng(20240611);
  auto draw = [&](std::uint32_t max) {
    return std::uniform_int_distribution<std::uint32_t>(0, max)(rng);
  };
  for (int i = 0; i < 2000; ++i) {
    const std::uint32_t flag = draw(1);
    const std::uint32_t dir = draw(7);

    const std::uint32_t d = draw(0x7FFFF);
    EXPECT_EQ(instruction_advance(delay(d)), d + 1);
    const std::uint32_t pa = draw(127);
    EXPECT_EQ(instruction_advance(delay_pic(pa, flag, draw(0x3FFFF))), pa + 1);
    const std::uint32_t xa = draw(4095);
    EXPECT_EQ(instruction_advance(delay_xpic(xa, flag, draw(0x1FFF))), xa + 1);
    const std::uint32_t so = draw(4095);
    EXPECT_EQ(instruction_advance(send_off(so, dir, draw(0x7FF))), so + 1);
    const std::uint32_t sn = draw(63);
    // encode_send returns a result; with every operand in range it must hold a value.
    auto s = encode_send(sn, dir, draw(0x3FFFF));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(instruction_advance(*s), sn + 1);

    // A timed word, the largest advance its field can express (the field maximum plus one), and
    // the mask of that advance field.
    struct Field {
      std::uint32_t word;
      std::uint32_t max_advance;
      std::uint32_t mask;
    };
    // Only the three delay classes are retimed; sends and other words are rejected, as the next
    // test checks.
    const Field fields[] = {
        {delay(draw(0x7FFFF)), 0x80000, DELAY_ADVANCE.mask()},
        {delay_pic(draw(127), flag, draw(0x3FFFF)), 128, PIC_ADVANCE.mask()},
        {delay_xpic(draw(4095), flag, draw(0x1FFF)), 4096, XPIC_ADVANCE.mask()},
    };
    for (const auto& f : fields) {
      std::uint32_t word = f.word;
      // Drawn from 1 because an advance of zero is rejected.
      const std::uint32_t advance =
          std::uniform_int_distribution<std::uint32_t>(1, f.max_advance)(rng);
      ASSERT_THAT(set_instruction_advance(word, advance), Succeeded());
      EXPECT_EQ(instruction_advance(word), advance);
      // Only the advance field may change.
      EXPECT_EQ(word & ~f.mask, f.word & ~f.mask);
    }
  }
}

// Each rejection has its own message and leaves the word bit-for-bit as it was. The cases are a
// zero advance, one past each delay class's maximum, and words of every other class.
TEST(Instruction, SetAdvanceFailsWithoutChangingTheWord) {
  struct Case {
    std::uint32_t word;
    std::uint32_t advance;
    const char* text;
  };
  const Case cases[] = {
      {delay(3), 0, "zero event advance"},
      {delay(3), 0x80001, "delay advance overflow"},
      {delay_pic(3, 1, 0x14004), 129, "PIC delay advance overflow"},
      {delay_xpic(3, 0, XPIC_CONTINUATION_SOURCE), 4097, "XPIC delay advance overflow"},
      {send_off(3, 3, 0), 2, "first scheduled event is not a delay"},
      {send(3, 1, 0), 2, "first scheduled event is not a delay"},
      {EXCHANGE_ROW_ENTRY, 2, "first scheduled event is not a delay"},
      {0, 2, "first scheduled event is not a delay"},
  };
  for (const auto& c : cases) {
    std::uint32_t word = c.word;
    EXPECT_THAT(set_instruction_advance(word, c.advance),
                FailedWith(ExchangeError::schedule(c.text)))
        << std::hex << c.word;
    EXPECT_EQ(word, c.word);
  }
  // 128, the PIC maximum, is stored as 127 while the flag and value survive.
  std::uint32_t pic = delay_pic(3, 1, 0x14004);
  ASSERT_THAT(set_instruction_advance(pic, 128), Succeeded());
  EXPECT_EQ(pic, delay_pic(127, 1, 0x14004));
}

}  // namespace
}  // namespace vorn::exchange
