// Encoder layers and stacks on the emulator: the default layer computes
// encoder_reference's numbers within the FP16 chain's bound, every form of
// layer equals its bit-exact model and stays within its bound, at any depth.
#include "vorn/emulator/encoder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "vorn/exchange/topology.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn::emulator {
namespace {

using testing::Succeeded;

EncoderLayerConfig layer(std::uint16_t sequence, std::uint16_t hidden, std::uint16_t heads,
                         std::uint16_t feed_forward, std::uint16_t tiles) {
  EncoderLayerConfig c;
  c.sequence = sequence;
  c.hidden = hidden;
  c.heads = heads;
  c.feed_forward = feed_forward;
  c.tile_count = tiles;
  return c;
}

// The encoder's fixed input: element i is ((i mod 19) − 9) / 16.
HostMatrix fixed_input(std::size_t rows, std::size_t columns) {
  HostMatrix m{rows, columns, std::vector<float>(rows * columns)};
  for (std::size_t i = 0; i < m.values.size(); ++i)
    m.values[i] = static_cast<float>(static_cast<int>(i % 19) - 9) / 16.0f;
  return m;
}

EncoderEmulation emulate(const EncoderPlan& plan, std::span<const EncoderParameters> parameters,
                         const HostMatrix& input) {
  const auto programs = lower_tile_programs(plan.schedule, exchange::Topology::k720());
  EXPECT_THAT(programs, Succeeded());
  const auto emulated = emulate_encoder(plan, *programs, parameters, input);
  EXPECT_THAT(emulated, Succeeded());
  return emulated.value_or(EncoderEmulation{});
}

// The default layer, and layers whose deterministic weights and fixed input
// hold many copies of one column or row (hidden 192 repeats every 101
// columns of 192; the input's rows repeat every 19 rows): copies carry one
// error, and counting them as independent left these correct layers over
// the bound.
TEST(EncoderEmulation, LayersComputeTheReferenceWithinTheChainsBound) {
  struct Case {
    std::uint16_t sequence, hidden, heads, feed_forward, tiles;
  };
  for (const Case c :
       {Case{32, 64, 4, 256, 64}, Case{64, 192, 3, 768, 64}, Case{40, 128, 2, 256, 32}}) {
    SCOPED_TRACE(::testing::Message()
                 << c.sequence << " x " << c.hidden << ", " << c.heads << " heads");
    const EncoderConfig reference_config{c.sequence, c.hidden, c.heads, c.feed_forward};
    const auto plan = plan_encoder_layer(EncoderLayerConfig::of(reference_config, c.tiles));
    ASSERT_THAT(plan, Succeeded());
    const EncoderParameters parameters =
        EncoderParameters::reference(plan->config, EncoderWeights::deterministic(reference_config));
    const EncoderEmulation result =
        emulate(*plan, std::span(&parameters, 1), fixed_input(c.sequence, c.hidden));
    EXPECT_EQ(result.model.check.max_absolute_error, 0.0) << describe(result.model.check);
    EXPECT_TRUE(result.steps.within_bound()) << describe(result.steps);
    ASSERT_TRUE(result.reference.has_value());
    EXPECT_TRUE(result.reference->within_bound()) << describe(*result.reference);
    // The bound is tight enough to mean something: the worst value uses a
    // good part of it.
    EXPECT_GT(result.reference->max_bound_ratio, 0.01) << describe(*result.reference);
    EXPECT_EQ(result.output.rows, c.sequence);
  }
}

TEST(EncoderEmulation, EveryFormEqualsItsModelAndStaysWithinItsBound) {
  std::mt19937_64 random(41);
  EncoderLayerConfig post = layer(32, 64, 4, 256, 64);
  post.norm = NormPlacement::Post;
  post.biases = true;
  EncoderLayerConfig fp8 = layer(40, 128, 2, 256, 64);
  fp8.weight_type = GemmDataType::f16_f8_weights(-4);
  fp8.biases = true;
  struct Case {
    EncoderLayerConfig config;
    std::uint16_t layers;
  };
  for (const Case& c : {Case{post, 2}, Case{fp8, 1}, Case{layer(30, 192, 3, 128, 32), 3},
                        Case{layer(36, 128, 4, 128, 48), 4}}) {
    SCOPED_TRACE(debug_string(c.config));
    const auto plan = plan_encoder_stack(c.config, c.layers);
    ASSERT_THAT(plan, Succeeded());
    std::vector<EncoderParameters> parameters;
    for (std::uint16_t n = 0; n < c.layers; ++n)
      parameters.push_back(EncoderParameters::random(plan->config, random));
    const HostMatrix input = HostMatrix::random(c.config.sequence, c.config.hidden, random);
    const EncoderEmulation result = emulate(*plan, parameters, input);
    EXPECT_EQ(result.model.check.values,
              std::size_t{c.layers} * c.config.sequence * c.config.hidden);
    EXPECT_EQ(result.model.check.max_absolute_error, 0.0) << describe(result.model.check);
    EXPECT_TRUE(result.steps.within_bound()) << describe(result.steps);
    EXPECT_GT(result.steps.max_bound_ratio, 0.01) << describe(result.steps);
    EXPECT_FALSE(result.reference.has_value());
  }
}

// The model check is exact, so a single changed value anywhere is a fault:
// here the input the programs read differs from the one the model is given.
TEST(EncoderEmulation, TheModelCheckCatchesAnyDifference) {
  std::mt19937_64 random(43);
  const auto plan = plan_encoder_layer(layer(32, 64, 4, 256, 64));
  ASSERT_THAT(plan, Succeeded());
  const EncoderParameters parameters = EncoderParameters::random(plan->config, random);
  const HostMatrix input = HostMatrix::random(32, 64, random);
  const auto model = encoder_layer_model(plan->config, parameters, input);
  ASSERT_THAT(model, Succeeded());
  HostMatrix changed = input;
  changed.values[77] += 0.25f;
  const auto other = encoder_layer_model(plan->config, parameters, changed);
  ASSERT_THAT(other, Succeeded());
  EXPECT_NE(*model, *other);
  EXPECT_THAT(
      encoder_layer_model(plan->config, parameters, HostMatrix{3, 64, {}}),
      testing::FailedWith(EmulationError::matrix("input is 3 x 64, the layer needs 32 x 64")));
}

}  // namespace
}  // namespace vorn::emulator
