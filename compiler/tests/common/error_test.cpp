/*
 * Tests the compiler's error type and the numeric helpers next to it. The CompileError tests check
 * each variant's display and debug text, check that the variant takes part in equality, and check
 * that ExchangeError values convert into the Exchange variant. Small helper functions chain
 * through the propagation macros, so a failure at any step reaches the test unchanged. The numeric
 * tests pin alignment and checked arithmetic at the top of the uint32 range, where the checked
 * forms return nullopt and align_u32 aborts.
 */
#include "vorn/common/error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorn/common/numeric.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn {
namespace {

using exchange::ExchangeError;
using testing::FailedWith;
using testing::HasValue;

// Each case pairs a variant with its display text, which adds a prefix for each variant, and with
// its debug text, which wraps the variant name around the payload.
TEST(CompileErrorTest, DisplayPrefixesEachVariant) {
  struct Case {
    CompileError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {CompileError::graph("graph has no outputs"), "invalid graph: graph has no outputs",
       R"(Graph("graph has no outputs"))"},
      {CompileError::memory("address overflow"), "SRAM allocation failed: address overflow",
       R"(Memory("address overflow"))"},
      {ExchangeError::tile(1472), "exchange lowering failed: logical tile 1472 is out of range",
       "Exchange(Tile(1472))"},
      {ExchangeError::schedule("sender delay"),
       "exchange lowering failed: exchange schedule is not encodable: sender delay",
       R"(Exchange(Schedule("sender delay")))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(debug_string(c.error), c.debug);
  }
}

TEST(CompileErrorTest, VariantIsPartOfEquality) {
  EXPECT_NE(CompileError::graph("x"), CompileError::memory("x"));
  EXPECT_EQ(CompileError::graph("x"), CompileError::graph("x"));
  EXPECT_NE(CompileError::graph("x"), CompileError::graph("y"));
  // Assigning an ExchangeError yields the Exchange variant. as<> returns null for any other
  // variant, so the ASSERT guards the dereference below.
  CompileError converted = ExchangeError::count(0);
  ASSERT_NE(converted.as<CompileError::Exchange>(), nullptr);
  EXPECT_EQ(converted.as<CompileError::Exchange>()->error, ExchangeError::count(0));
}

// The propagation helpers must pass the callee's error through unchanged,
// including encoder errors returned into a compiler result.
[[nodiscard]] Result<int> half(int v) {
  if (v % 2 != 0)
    return graph_error("odd");
  return v / 2;
}
[[nodiscard]] exchange::ExchangeResult<int> encoder_step(int v) {
  if (v > 10)
    return std::unexpected(ExchangeError::count(static_cast<std::uint32_t>(v)));
  return v;
}
// Traces: 8 halves to 4, then to 2, and passes the encoder. 6 halves to 3, and the second half
// fails on odd. 48 reaches 12, which the encoder rejects with count 12, and that error arrives as
// a CompileError.
[[nodiscard]] Result<int> quarter_then_encode(int v) {
  VORN_ASSIGN_OR_RETURN(int h, half(v));
  VORN_ASSIGN_OR_RETURN(int q, half(h));
  VORN_TRY(encoder_step(q));
  return q;
}

TEST(CompileErrorTest, PropagationMacros) {
  EXPECT_THAT(quarter_then_encode(8), HasValue(2));
  EXPECT_THAT(quarter_then_encode(6), FailedWith(CompileError::graph("odd")));
  EXPECT_THAT(quarter_then_encode(48), FailedWith(CompileError(ExchangeError::count(12))));
}

TEST(NumericTest, AlignU32) {
  struct Case {
    std::uint32_t value, alignment, expected;
  };
  for (const auto& c : {Case{0, 16, 0}, Case{1, 16, 16}, Case{48, 16, 48}, Case{100, 24, 120},
                        Case{UINT32_MAX, 1, UINT32_MAX}, Case{0xFFFFFFF0u, 16, 0xFFFFFFF0u}}) {
    EXPECT_EQ(align_u32(c.value, c.alignment), c.expected) << c.value << " " << c.alignment;
    EXPECT_EQ(checked_align_u32(c.value, c.alignment), c.expected);
  }
}

TEST(NumericTest, CheckedAlignRejectsWhatWouldWrap) {
  // Zero alignment is rejected. 0xFFFFFFF1 rounded to 16, and UINT32_MAX rounded to 2, would both
  // need 2^32. UINT32_MAX is 3 times 1431655765, so it is already aligned to 3.
  EXPECT_EQ(checked_align_u32(5, 0), std::nullopt);
  EXPECT_EQ(checked_align_u32(0xFFFFFFF1u, 16), std::nullopt);
  EXPECT_EQ(checked_align_u32(UINT32_MAX, 2), std::nullopt);
  EXPECT_EQ(checked_align_u32(UINT32_MAX, 3), UINT32_MAX);
}

TEST(NumericTest, AlignU32AbortsRatherThanWrapping) {
  EXPECT_DEATH(align_u32(0xFFFFFFF1u, 16), "");
  EXPECT_DEATH(align_u32(1, 0), "");
}

TEST(NumericTest, CheckedArithmetic) {
  EXPECT_EQ(checked_add<std::uint32_t>(UINT32_MAX - 1, 1), UINT32_MAX);
  EXPECT_EQ(checked_add<std::uint32_t>(UINT32_MAX, 1), std::nullopt);
  // 65536 times 65535 is 2^32 minus 65536, which fits, while 65536 squared is exactly 2^32 and
  // overflows. 8193 over 1024 is just above 8, so div_ceil gives 9.
  EXPECT_EQ(checked_mul<std::uint32_t>(65536, 65535), 0xFFFF0000u);
  EXPECT_EQ(checked_mul<std::uint32_t>(65536, 65536), std::nullopt);
  EXPECT_EQ(checked_sub<std::uint32_t>(1, 2), std::nullopt);
  EXPECT_EQ((checked_cast<std::uint16_t, std::size_t>(65535)), 65535);
  EXPECT_EQ((checked_cast<std::uint16_t, std::size_t>(65536)), std::nullopt);
  EXPECT_EQ(div_ceil<std::size_t>(8193, 1024), 9u);
}

}  // namespace
}  // namespace vorn
