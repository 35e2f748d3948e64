#include "vorn/emulator/number_formats.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace vorn::emulator {
namespace {

constexpr std::uint8_t F8_SIGN = 0x80;
constexpr std::uint8_t F8_NAN = 0x7F;
constexpr std::uint8_t F8_LARGEST_FINITE = 0x7E;
constexpr int F8_EXPONENT_BIAS = 7;

// 2^exponent, exactly, for the small exponents of the FP8 format.
constexpr float power_of_two(int exponent) {
  float value = 1.0f;
  for (; exponent > 0; --exponent) {
    value *= 2.0f;
  }
  for (; exponent < 0; ++exponent) {
    value *= 0.5f;
  }
  return value;
}

constexpr float f8_magnitude(std::uint8_t code) {
  const int exponent = (code >> 3) & 0xF;
  const int mantissa = code & 0x7;
  if (exponent == 0) {
    return static_cast<float>(mantissa) * power_of_two(1 - F8_EXPONENT_BIAS - 3);
  }
  return static_cast<float>(8 + mantissa) * power_of_two(exponent - F8_EXPONENT_BIAS - 3);
}

// Values of the non-negative finite codes 0x00 ..= 0x7E, which increase with
// the code; quantising is a nearest-neighbour search in this table.
constexpr std::size_t F8_FINITE_CODES = F8_LARGEST_FINITE + 1u;

constexpr std::array<float, F8_FINITE_CODES> F8_MAGNITUDES = [] {
  std::array<float, F8_FINITE_CODES> table{};
  for (std::size_t code = 0; code < F8_FINITE_CODES; ++code) {
    table[code] = f8_magnitude(static_cast<std::uint8_t>(code));
  }
  return table;
}();

}  // namespace

std::uint16_t f16_from_float(float value) {
  return std::bit_cast<std::uint16_t>(static_cast<_Float16>(value));
}

float f16_to_float(std::uint16_t bits) {
  // Every FP16 value widened once. Widening is exact, so the table gives the
  // conversion's own bits (NaN payloads included); it spares the kernels a
  // software conversion per element read, which took about a fifth of a
  // feed-forward emulation.
  static const std::vector<float> widened = [] {
    std::vector<float> table(std::size_t{1} << 16);
    for (std::size_t i = 0; i < table.size(); ++i)
      table[i] = static_cast<float>(std::bit_cast<_Float16>(static_cast<std::uint16_t>(i)));
    return table;
  }();
  return widened[bits];
}

float f8_to_float(std::uint8_t code) {
  if ((code & F8_NAN) == F8_NAN) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  const float magnitude = F8_MAGNITUDES[code & F8_NAN];
  return (code & F8_SIGN) != 0 ? -magnitude : magnitude;
}

std::uint8_t f8_from_float(float value) {
  const std::uint8_t sign = std::signbit(value) ? F8_SIGN : 0;
  if (std::isnan(value)) {
    return static_cast<std::uint8_t>(sign | F8_NAN);
  }
  const auto& table = F8_MAGNITUDES;
  const float magnitude = std::fabs(value);
  if (magnitude >= FP8_MAX) {
    return static_cast<std::uint8_t>(sign | F8_LARGEST_FINITE);
  }
  // The first code not below the magnitude, and the one before it: the
  // nearer wins, a tie goes to the even code.
  const auto upper = std::lower_bound(table.begin(), table.end(), magnitude);
  auto code = static_cast<std::uint8_t>(upper - table.begin());
  if (code > 0) {
    const float above = table[code] - magnitude;
    const float below = magnitude - table[code - 1u];
    if (below < above || (below == above && (code & 1u) != 0)) {
      --code;
    }
  }
  return static_cast<std::uint8_t>(sign | code);
}

std::uint16_t expand_f8_to_f16(std::uint8_t code, std::int8_t scale) {
  return f16_from_float(std::ldexp(f8_to_float(code), scale));
}

}  // namespace vorn::emulator
