#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorn/compile/compile.hpp"
#include "vorn/graph/encoder.hpp"
#include "vorn/lowering/exchange_lowering.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/schedule/verify.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn {
namespace {

using testing::Succeeded;

// The default encoder from graph to device-facing programs: every exchange
// phase lowers to one epoch with a launch, every tile gets a non-empty
// program, and lowering is deterministic.
TEST(EncoderLoweringTest, DefaultEncoderLowersForK720) {
  auto graph = encoder_graph(EncoderConfig{});
  ASSERT_THAT(graph, Succeeded());
  auto schedule = compile(*graph, CompilerOptions{});
  ASSERT_THAT(schedule, Succeeded());
  EXPECT_THAT(verify_schedule(*schedule, VerifyOptions::strict()), ::testing::IsEmpty());
  const auto topology = exchange::Topology::k720();
  auto exchanges = lower_exchanges(*schedule, topology);
  ASSERT_THAT(exchanges, Succeeded());
  ASSERT_FALSE(exchanges->empty());
  for (const auto& phase : *exchanges) {
    EXPECT_EQ(phase.epochs.size(), 1u);
    EXPECT_GE(phase.cost.launches, 1u);
  }
  auto programs = lower_tile_programs(*schedule, topology);
  ASSERT_THAT(programs, Succeeded());
  ASSERT_EQ(programs->size(), 64u);
  for (std::size_t t = 0; t < programs->size(); ++t) {
    EXPECT_EQ((*programs)[t].tile, t);
    EXPECT_FALSE((*programs)[t].steps.empty());
  }
  EXPECT_EQ(*programs, *lower_tile_programs(*schedule, topology));
  const auto lowered = lower_schedule(*schedule, topology);
  ASSERT_THAT(lowered, Succeeded());
  EXPECT_EQ(lowered->exchanges, *exchanges);
  EXPECT_EQ(lowered->programs, *programs);
}

}  // namespace
}  // namespace vorn
