// Internal to the emulator: the rounding quantities every host check builds
// its error bounds from, and the error of a host matrix that does not fit a
// plan. One definition each, shared by the checks of every kernel family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vorn/emulator/error.hpp"
#include "vorn/emulator/number_formats.hpp"

namespace vorn::emulator {

inline constexpr double FP32_ROUNDING = 0x1p-24;        // FP32 unit roundoff
inline constexpr double FP16_ROUNDING = 0x1p-11;        // FP16 unit roundoff
inline constexpr double FP16_HALF_SUBNORMAL = 0x1p-25;  // half the smallest FP16 subnormal
// Above the largest slope of the tanh form of GeLU (about 1.1290, near x = 1.5).
inline constexpr double GELU_SLOPE = 1.13;

// γ_m = m·u / (1 − m·u) for the FP32 unit roundoff u: the relative error bound
// of m rounded FP32 operations in a chain.
inline double gamma_fp32(std::size_t m) {
  const double mu = static_cast<double>(m) * FP32_ROUNDING;
  return mu / (1.0 - mu);
}

// `value` as it reads back after being stored as FP16.
inline float stored_f16(float value) {
  return f16_to_float(f16_from_float(value));
}

// `values` as little-endian FP16 bytes, as a tile holds them.
inline std::vector<std::uint8_t> f16_bytes(std::span<const float> values) {
  std::vector<std::uint8_t> out(values.size() * 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint16_t bits = f16_from_float(values[i]);
    out[2 * i] = static_cast<std::uint8_t>(bits & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
  }
  return out;
}

inline std::unexpected<EmulationError> matrix_error(std::string message) {
  return std::unexpected(EmulationError::matrix(std::move(message)));
}

}  // namespace vorn::emulator
