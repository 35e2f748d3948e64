// Small lists behave as vectors whether their entries fit inline or not.
#include "vorn/common/small_list.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/support/debug.hpp"

namespace vorn {
namespace {

TEST(SmallListTest, CopiesAreEqualAndIndependentInlineAndSpilled) {
  // Lengths run from empty up to 17, so both inline and spilled storage get copied. Each copy then
  // grows by one element to show it shares nothing with the original, whose size stays put.
  for (std::uint32_t length : {0u, 1u, 4u, 5u, 17u}) {
    SCOPED_TRACE(length);
    SmallList<std::uint32_t> list;
    for (std::uint32_t i = 0; i < length; ++i)
      list.push_back(i * 7);
    SmallList<std::uint32_t> copy = list;
    EXPECT_EQ(copy, list);
    EXPECT_EQ(std::vector<std::uint32_t>(copy.begin(), copy.end()),
              std::vector<std::uint32_t>(list.begin(), list.end()));
    copy.push_back(1);
    EXPECT_NE(copy, list);
    EXPECT_EQ(list.size(), length);
    // Moving carries the grown contents intact, including the appended element at the back.
    const SmallList<std::uint32_t> moved = std::move(copy);
    EXPECT_EQ(moved.size(), length + 1);
    EXPECT_EQ(moved.back(), 1u);
  }
}

TEST(SmallListTest, RendersAsAList) {
  EXPECT_EQ(debug_string(SmallList<std::size_t>{}), "[]");
  EXPECT_EQ(debug_string(SmallList<std::size_t>{1, 2, 3, 4, 5}), "[1, 2, 3, 4, 5]");
  EXPECT_EQ(debug_string(std::vector<SmallList<std::uint32_t>>{{12, 2, 0}, {}}),
            "[[12, 2, 0], []]");
}

}  // namespace
}  // namespace vorn
