#include "graph/reference_products.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::reference {
namespace {

// A matrix of `rows` x `stride` floats, with the view's `columns` starting at
// `offset` in every row.
struct Stored {
  std::vector<float> values;
  std::size_t stride = 0;
  std::size_t offset = 0;
};

// Random shapes (partial register blocks, inner dimensions across the
// blocks that are stored between), views inside wider matrices, and sums
// that start from earlier values: every width gives the bits of the plain
// loop, and nothing outside the output view changes.
TEST(ReferenceProducts, EveryWidthEqualsThePlainLoopBitForBit) {
  std::mt19937 rng(7);
  auto pick = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  std::uniform_real_distribution<float> mantissa(-2.0f, 2.0f);
  std::uniform_int_distribution<int> exponent(-14, 6);
  auto stored = [&](std::size_t rows, std::size_t columns) {
    Stored m;
    m.offset = pick(0, 5);
    m.stride = m.offset + columns + pick(0, 9);
    m.values.resize(rows * m.stride);
    for (float& x : m.values)
      x = std::ldexp(mantissa(rng), exponent(rng));
    return m;
  };
  for (int round = 0; round < 60; ++round) {
    const std::size_t rows = pick(1, 23);
    const std::size_t inner = round % 6 == 0 ? pick(500, 1100) : pick(1, 70);
    const std::size_t columns = round % 5 == 0 ? pick(120, 300) : pick(1, 40);
    SCOPED_TRACE(::testing::Message() << rows << " x " << inner << " x " << columns);
    const Stored left = stored(rows, inner);
    const Stored right = stored(inner, columns);
    const Stored start = stored(rows, columns);

    std::vector<float> expected = start.values;
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < columns; ++c) {
        float& sum = expected[r * start.stride + start.offset + c];
        for (std::size_t k = 0; k < inner; ++k) {
          sum = left.values[r * left.stride + left.offset + k] *
                    right.values[k * right.stride + right.offset + c] +
                sum;
        }
      }
    }
    for (const ProductLanes lanes : {ProductLanes::Four, ProductLanes::Eight}) {
      if (!product_lanes_supported(lanes))
        continue;
      SCOPED_TRACE(lanes == ProductLanes::Four ? "four lanes" : "eight lanes");
      std::vector<float> out = start.values;
      accumulate_product_with(lanes, {left.values.data() + left.offset, left.stride},
                              {right.values.data() + right.offset, right.stride},
                              {out.data() + start.offset, start.stride}, rows, inner, columns);
      for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(expected[i]))
            << "element " << i / start.stride << ", " << i % start.stride;
      }
    }
  }
}

TEST(ReferenceProducts, FourLanesRunEverywhere) {
  EXPECT_TRUE(product_lanes_supported(ProductLanes::Four));
}

}  // namespace
}  // namespace vorn::reference
