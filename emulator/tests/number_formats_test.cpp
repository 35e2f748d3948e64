/*
 * Checks the FP8 codec against an oracle built from the bit fields and against a brute-force
 * nearest-code search, and checks FP16 conversion against exhaustive round trips and the
 * compiler's _Float16 widening. It also checks the FP8-to-FP16 expansion with a power-of-two scale
 * against a single FP16 rounding of the exact value. The FP8 layout read here has 1 sign, 4
 * exponent and 3 mantissa bits with bias 7 and no infinities: 0x7F and 0xFF are NaN, and 0x7E is
 * the largest value, 1.75 × 2^8 = 448.
 */
#include "vorn/emulator/number_formats.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace vorn::emulator {
namespace {

// Every finite code's value, from its fields, independently of the table the
// implementation searches.
double f8_oracle(std::uint8_t code) {
  // Exponent 0 is subnormal, m/8 × 2^-6 (0x01 is 2^-9). Otherwise the value is (1 + m/8) ×
  // 2^(e-7): 0x38 has e = 7 and m = 0, giving 1.0.
  const int exponent = (code >> 3) & 0xF;
  const int mantissa = code & 7;
  const double magnitude = exponent == 0 ? std::ldexp(mantissa / 8.0, -6)
                                         : std::ldexp(1.0 + mantissa / 8.0, exponent - 7);
  return (code & 0x80) != 0 ? -magnitude : magnitude;
}

bool f8_is_nan(std::uint8_t code) {
  // Only 0x7F and 0xFF have all seven low bits set.
  return (code & 0x7F) == 0x7F;
}

TEST(Fp8, DecodesEveryCodeFromItsFields) {
  for (int c = 0; c < 256; ++c) {
    const auto code = static_cast<std::uint8_t>(c);
    if (f8_is_nan(code)) {
      EXPECT_TRUE(std::isnan(f8_to_float(code))) << c;
    } else {
      EXPECT_EQ(f8_to_float(code), f8_oracle(code)) << c;
      // The sign holds for zero as well, so 0x80 decodes to -0.0.
      EXPECT_EQ(std::signbit(f8_to_float(code)), (c & 0x80) != 0) << c;
    }
  }
  EXPECT_EQ(f8_to_float(0x01), std::ldexp(1.0f, -9));  // smallest subnormal
  EXPECT_EQ(f8_to_float(0x08), std::ldexp(1.0f, -6));  // smallest normal
  EXPECT_EQ(f8_to_float(0x38), 1.0f);
  EXPECT_EQ(f8_to_float(0x7E), FP8_MAX);
  EXPECT_EQ(f8_to_float(0xFE), -FP8_MAX);
}

TEST(Fp8, EveryFiniteCodeRoundTrips) {
  for (int c = 0; c < 256; ++c) {
    const auto code = static_cast<std::uint8_t>(c);
    if (!f8_is_nan(code)) {
      EXPECT_EQ(f8_from_float(f8_to_float(code)), code) << c;
    }
  }
}

// Brute force over every finite code: the nearest wins, a tie the even code.
std::uint8_t nearest_code(float value) {
  std::uint8_t best = 0;
  double best_distance = std::numeric_limits<double>::infinity();
  for (int c = 0; c < 256; ++c) {
    const auto code = static_cast<std::uint8_t>(c);
    // Only codes of the value's own sign compete, so -0.0 maps to 0x80. Values past 448 find 0x7E
    // nearest, which matches saturation.
    if (f8_is_nan(code) || std::signbit(f8_oracle(code)) != std::signbit(value)) {
      continue;
    }
    const double distance = std::fabs(f8_oracle(code) - value);
    // The loop goes upward, so an even code replaces an earlier odd one at equal distance, but a
    // later odd code never replaces an even one.
    if (distance < best_distance || (distance == best_distance && (code & 1) == 0)) {
      best = code;
      best_distance = distance;
    }
  }
  return best;
}

TEST(Fp8, QuantisesToTheNearestCodeTiesToEven) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    // Magnitudes across the whole range, subnormals included.
    const double exponent = static_cast<double>(random() % 2000) / 100.0 - 11.0;
    const double sign = (random() & 1) != 0 ? -1.0 : 1.0;
    const auto value = static_cast<float>(sign * std::exp2(exponent));
    ASSERT_EQ(f8_from_float(value), nearest_code(value)) << value;
  }
  // Exact midpoints: between 1.0 (0x38, even) and 1.125 (0x39), and between
  // 1.125 and 1.25 (0x3A, even).
  EXPECT_EQ(f8_from_float(1.0625f), 0x38);
  // 1.1875 lies halfway between 1.125 (0x39, odd) and 1.25 (0x3A), so the even code wins.
  EXPECT_EQ(f8_from_float(1.1875f), 0x3A);
  // 2^-10 is the midpoint between 0 and 2^-9, and the tie goes to the even 0x00.
  EXPECT_EQ(f8_from_float(std::ldexp(1.0f, -10)), 0x00);  // half the smallest subnormal
}

TEST(Fp8, SaturatesAndKeepsNan) {
  // Overflow, infinity included, saturates to the largest finite code rather than producing NaN;
  // 460.0 is also above 448.
  EXPECT_EQ(f8_from_float(1e6f), 0x7E);
  EXPECT_EQ(f8_from_float(-1e6f), 0xFE);
  EXPECT_EQ(f8_from_float(std::numeric_limits<float>::infinity()), 0x7E);
  EXPECT_EQ(f8_from_float(460.0f), 0x7E);
  EXPECT_EQ(f8_from_float(std::numeric_limits<float>::quiet_NaN()), 0x7F);
  EXPECT_EQ(f8_from_float(-0.0f), 0x80);
}

TEST(Fp16, ConvertsWithRoundToNearestEven) {
  EXPECT_EQ(f16_from_float(1.0f), 0x3C00);
  EXPECT_EQ(f16_from_float(-2.0f), 0xC000);
  EXPECT_EQ(f16_from_float(1.0f / 3.0f), 0x3555);
  EXPECT_EQ(f16_from_float(65504.0f), 0x7BFF);
  // 65520 is the midpoint between 65504 (0x7BFF) and 65536; the tie goes to the even side, which
  // is infinity, 0x7C00.
  EXPECT_EQ(f16_from_float(65520.0f), 0x7C00);  // rounds past the largest finite value
  // FP16 spacing is 2 in [2048, 4096), so 2049 ties to 2048 and 2051 ties to 2052, the even
  // mantissa in each case.
  EXPECT_EQ(f16_from_float(2049.0f), f16_from_float(2048.0f));  // tie to even
  EXPECT_EQ(f16_from_float(2051.0f), f16_from_float(2052.0f));
  EXPECT_EQ(f16_to_float(0x0001), std::ldexp(1.0f, -24));  // smallest subnormal
  EXPECT_TRUE(std::isnan(f16_to_float(0xFFFF)));
  // All 65536 patterns: every non-NaN pattern must round-trip, and every pattern must widen to the
  // same float bits as _Float16.
  for (std::uint32_t bits = 0; bits < 0x10000; ++bits) {
    const auto b = static_cast<std::uint16_t>(bits);
    if (!std::isnan(f16_to_float(b))) {
      ASSERT_EQ(f16_from_float(f16_to_float(b)), b) << bits;
    }
    // Widening gives the conversion's own bits, NaN payloads included.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(f16_to_float(b)),
              std::bit_cast<std::uint32_t>(static_cast<float>(std::bit_cast<_Float16>(b))))
        << bits;
  }
}

TEST(Fp8, ExpandsWithItsScaleRoundedOnce) {
  EXPECT_EQ(expand_f8_to_f16(0x38, 0), 0x3C00);             // 1.0
  EXPECT_EQ(expand_f8_to_f16(0x38, 3), f16_from_float(8));  // 1.0 × 2^3
  EXPECT_EQ(expand_f8_to_f16(0xB8, -2), f16_from_float(-0.25f));
  EXPECT_EQ(expand_f8_to_f16(0x7E, 8), 0x7C00);    // 448 × 256 overflows FP16
  // 0x01 is 2^-9, and scaled by 2^-16 it is 2^-25, exactly half of FP16's smallest subnormal
  // 2^-24.
  EXPECT_EQ(expand_f8_to_f16(0x01, -16), 0x0000);  // 2^-25 rounds to zero (tie to even)
  for (int c = 0; c < 256; ++c) {
    const auto code = static_cast<std::uint8_t>(c);
    if (f8_is_nan(code)) {
      EXPECT_TRUE(std::isnan(f16_to_float(expand_f8_to_f16(code, 0)))) << c;
      continue;
    }
    for (int scale = -20; scale <= 10; ++scale) {
      // The ldexp is exact in double and the result is representable in float, so the expected
      // code comes from a single rounding to FP16.
      const auto expected = f16_from_float(static_cast<float>(std::ldexp(f8_oracle(code), scale)));
      ASSERT_EQ(expand_f8_to_f16(code, static_cast<std::int8_t>(scale)), expected)
          << c << " scale " << scale;
    }
  }
}

}  // namespace
}  // namespace vorn::emulator
