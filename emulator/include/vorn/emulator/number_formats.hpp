// The element encodings the emulated kernels read and write: FP32, FP16 and
// the FP8 weight format, all little-endian in tile SRAM.
//
// FP16 is IEEE binary16; conversions from float round to nearest, ties to
// even, and overflow to infinity. FP8 is the emulator's own choice of a 1-4-3
// format: one sign bit, four exponent bits with bias 7 and three mantissa
// bits; exponent 0 holds subnormals (m × 2^-9), there are no infinities, and
// the codes S.1111.111 are NaN, so the finite range is ±448. Quantising a
// float to FP8 rounds to nearest, ties to the even code, and saturates to
// ±448. An FP8 weight q with scale s stands for fp8(q) × 2^s; the expansion to
// FP16 computes that product exactly in float and rounds it once to FP16.
#pragma once

#include <cstdint>

namespace vorn::emulator {

// Largest finite FP8 magnitude (code 0x7E).
inline constexpr float FP8_MAX = 448.0f;

// FP16 bits of `value`, rounded to nearest even; overflow gives infinity.
std::uint16_t f16_from_float(float value);

// The float value of FP16 bits (exact).
float f16_to_float(std::uint16_t bits);

// The float value of an FP8 code (exact); NaN for the two NaN codes.
float f8_to_float(std::uint8_t code);

// The FP8 code nearest to `value`, ties to the even code, saturating to
// ±FP8_MAX; NaN gives the positive or negative NaN code by the sign.
std::uint8_t f8_from_float(float value);

// FP16 bits of the weight that code `code` with scale `scale` stands for:
// fp8(code) × 2^scale rounded once to FP16.
std::uint16_t expand_f8_to_f16(std::uint8_t code, std::int8_t scale);

}  // namespace vorn::emulator
