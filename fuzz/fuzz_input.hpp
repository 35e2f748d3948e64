// The byte reader every harness draws its choices from, and the one way a
// harness reports a finding.
//
// Past the end of the input every read gives 0, so a short input is a valid
// (small) case rather than a rejected one, and the fuzzer can grow inputs one
// byte at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace vorn::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data, size) {}

  bool empty() const { return position_ >= data_.size(); }
  std::uint8_t u8() { return empty() ? 0 : data_[position_++]; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
  std::uint32_t u32() { return u16() | (std::uint32_t{u16()} << 16); }
  std::uint64_t u64() { return u32() | (std::uint64_t{u32()} << 32); }
  bool flag() { return (u8() & 1) != 0; }
  // A value in [0, bound); 0 when bound is 0.
  std::uint32_t below(std::uint32_t bound) { return bound == 0 ? 0 : u32() % bound; }
  // A value in [low, high].
  std::uint32_t between(std::uint32_t low, std::uint32_t high) {
    return low + below(high - low + 1);
  }
  // Mostly small values, sometimes anything: the limits of a field are where
  // faults hide, so one read in eight takes the whole range.
  std::uint32_t small_or_any(std::uint32_t small_bound) {
    return (u8() & 7) == 0 ? u32() : below(small_bound);
  }
  // A size or count: mostly in [1, small], one read in sixteen any 16-bit
  // value (0 included).
  std::uint16_t dimension(std::uint32_t small) {
    return static_cast<std::uint16_t>((u8() & 15) == 0 ? u16() : between(1, small));
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t position_ = 0;
};

// A harness found a fault: say which invariant broke, then stop the run so
// libFuzzer keeps the input.
[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz finding: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void require(bool holds, std::string_view what) {
  if (!holds)
    fail(what);
}

}  // namespace vorn::fuzz
