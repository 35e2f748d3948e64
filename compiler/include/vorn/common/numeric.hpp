// Numeric helpers shared by the planners: alignment, kernel worker counts and
// overflow-checked arithmetic.
//
// Every sum or product of addresses, sizes, tile, tensor or phase numbers that
// could leave its range goes through `checked_add` / `checked_mul`, and the
// caller turns an empty result into an error with its own fixed message.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>

namespace vorn {

// `value` rounded up to the next multiple of `alignment` (any non-zero value,
// not only powers of two). Returns nullopt for a zero alignment or a result
// beyond 32 bits, so no caller gets a wrong address silently.
std::optional<std::uint32_t> checked_align_u32(std::uint32_t value, std::uint32_t alignment);

// `value` rounded up to a multiple of `alignment`. The caller guarantees a
// non-zero alignment and a result within 32 bits (checked_align_u32 otherwise);
// a violation aborts rather than returning a wrong address.
std::uint32_t align_u32(std::uint32_t value, std::uint32_t alignment);

template <std::unsigned_integral T>
constexpr std::optional<T> checked_add(T a, T b) {
  T out{};
  if (__builtin_add_overflow(a, b, &out))
    return std::nullopt;
  return out;
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_sub(T a, T b) {
  if (b > a)
    return std::nullopt;
  return static_cast<T>(a - b);
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T out{};
  if (__builtin_mul_overflow(a, b, &out))
    return std::nullopt;
  return out;
}

// Narrows an unsigned value, or nullopt when it does not fit.
template <std::unsigned_integral To, std::unsigned_integral From>
constexpr std::optional<To> checked_cast(From v) {
  if (v > static_cast<From>(static_cast<To>(~To{0})) && sizeof(From) > sizeof(To))
    return std::nullopt;
  return static_cast<To>(v);
}

// Ceiling of a / b for b > 0.
template <std::unsigned_integral T>
constexpr T div_ceil(T a, T b) {
  return static_cast<T>(a / b + (a % b != 0 ? 1 : 0));
}

}  // namespace vorn
