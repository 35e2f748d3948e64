// Shared checks and generators for the exchange tests: row framing and random
// plans on the k720 board.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "vorn/exchange/error.hpp"
#include "vorn/exchange/instruction.hpp"
#include "vorn/exchange/instruction_set.hpp"
#include "vorn/exchange/topology.hpp"

namespace vorn::exchange::testing {

// A row's framing words, short enough to line up in the expected rows.
inline constexpr std::uint32_t E = EXCHANGE_ROW_ENTRY;
inline constexpr std::uint32_t R = EXCHANGE_ROW_RETURN;

// A send word the encoder accepts.
inline std::uint32_t send(std::uint32_t n, std::uint32_t dir, std::uint32_t op) {
  return encode_send(n, dir, op).value();
}

// Entry word first, then timed words only, then exactly one return word, then
// nothing but zeros.
inline ::testing::AssertionResult IsFramedRow(std::span<const std::uint32_t> row) {
  if (row.empty() || row[0] != EXCHANGE_ROW_ENTRY) {
    return ::testing::AssertionFailure() << "row does not begin with the entry word";
  }
  const auto ret = std::find(row.begin(), row.end(), EXCHANGE_ROW_RETURN);
  if (ret == row.end()) {
    return ::testing::AssertionFailure() << "row has no return word";
  }
  for (auto it = row.begin() + 1; it != ret; ++it) {
    if (instruction_advance(*it) == 0) {
      return ::testing::AssertionFailure()
             << "untimed word " << *it << " at " << (it - row.begin());
    }
  }
  for (auto it = ret + 1; it != row.end(); ++it) {
    if (*it != 0) {
      return ::testing::AssertionFailure()
             << "word " << *it << " after the return at " << (it - row.begin());
    }
  }
  return ::testing::AssertionSuccess();
}

// Words a row transmits: the advances of its sends and send continuations.
inline std::uint32_t words_sent(std::span<const std::uint32_t> row) {
  std::uint32_t sent = 0;
  for (std::uint32_t w : row) {
    if ((w & 0xF0000000u) == 0x70000000u) {
      sent += instruction_advance(w);
    }
  }
  return sent;
}

// A value drawn uniformly from [lo, hi].
inline std::uint32_t uniform(std::mt19937& rng, std::uint32_t lo, std::uint32_t hi) {
  return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
}

// A uniformly drawn logical tile of the k720 board.
inline std::uint16_t random_tile(std::mt19937& rng) {
  return std::uniform_int_distribution<std::uint16_t>(0, K720_TILE_COUNT - 1)(rng);
}

// A word count, biased towards the boundaries where the encoding changes.
inline std::uint32_t random_count(std::mt19937& rng) {
  static constexpr std::uint32_t kEdges[] = {1,  2,  51, 52,   53,
                                             64, 65, 66, 4147, MAX_TRANSFER_WORDS};
  if (rng() % 4 == 0) {
    return kEdges[rng() % std::size(kEdges)];
  }
  return std::uniform_int_distribution<std::uint32_t>(1, MAX_TRANSFER_WORDS)(rng);
}

// `size` distinct logical tiles other than `sender`.
inline std::vector<std::uint16_t> random_receivers(std::mt19937& rng, std::uint16_t sender,
                                                   std::size_t size) {
  std::vector<std::uint16_t> out;
  while (out.size() < size) {
    const std::uint16_t t = random_tile(rng);
    if (t != sender && std::find(out.begin(), out.end(), t) == out.end()) {
      out.push_back(t);
    }
  }
  return out;
}

}  // namespace vorn::exchange::testing
