// Encoder layers from the planners: the default layer and stacks verify and
// lower, their row blocks follow every step's limits, activations free their
// bytes for later layers, and refusals leave the schedule as it was.
#include "vorn/encoder/encoder_layer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "vorn/exchange/topology.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/schedule/verify.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn {
namespace {

using testing::FailedWith;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testing::Succeeded;

std::vector<std::string> violations(const Schedule& schedule) {
  std::vector<std::string> out;
  for (ScheduleViolation& v : verify_schedule(schedule))
    out.push_back(std::move(v.message));
  return out;
}

void expect_sound(const Schedule& schedule) {
  EXPECT_THAT(violations(schedule), IsEmpty());
  EXPECT_THAT(lower_schedule(schedule, exchange::Topology::k720()), Succeeded());
}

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

TEST(EncoderLayer, TheDefaultLayerVerifiesAndLowers) {
  const EncoderLayerConfig config = EncoderLayerConfig::of(EncoderConfig{}, 64);
  EXPECT_EQ(config, layer(32, 64, 4, 256, 64));
  const auto plan = plan_encoder_layer(config);
  ASSERT_THAT(plan, Succeeded());
  ASSERT_THAT(plan->layers, SizeIs(1));
  const EncoderLayerBuffers& l = plan->layers[0];
  EXPECT_EQ(l.input, plan->input);
  EXPECT_EQ(l.output, plan->output);
  EXPECT_EQ(l.first_phase, 0u);
  EXPECT_EQ(l.end_phase, plan->schedule.phases.size());
  // Two row blocks of 16 rows (the smallest height every step takes), the
  // shards of block r on tile r.
  EXPECT_EQ(plan->config.row_block, 16);
  ASSERT_THAT(plan->output, SizeIs(2));
  for (std::uint16_t r = 0; r < 2; ++r) {
    EXPECT_EQ(plan->output[r].tile, r);
    EXPECT_EQ(plan->output[r].row_start, 16 * r);
    EXPECT_EQ(plan->output[r].columns, 64);
  }
  // The fused projection has 3 × 64 columns of weights in 64 × 64 blocks.
  EXPECT_THAT(l.qkv.weights, SizeIs(3));
  EXPECT_THAT(l.up.weights, SizeIs(4));
  EXPECT_THAT(l.down.weights, SizeIs(4));
  EXPECT_THAT(l.qkv.bias, IsEmpty());
  EXPECT_THAT(l.norm1, SizeIs(2));
  // The peak counts each byte of ordinary memory once, and every weight's.
  std::uint64_t weights = 0;
  for (const EncoderLinear* linear : {&l.qkv, &l.projection, &l.up, &l.down}) {
    for (const BlockPlacement& b : linear->weights)
      weights += std::uint64_t{b.rows} * b.columns * 2;
  }
  std::uint64_t peak = 0;
  for (const auto& [tile, bytes] : plan->peak_sram) {
    EXPECT_LE(bytes, 0x28000u + 0x60000u) << "tile " << tile;
    peak += bytes;
  }
  EXPECT_GE(peak, weights);
  expect_sound(plan->schedule);
}

TEST(EncoderLayer, EveryFormVerifiesAndLowers) {
  struct Case {
    EncoderLayerConfig config;
    std::uint16_t layers;
  };
  EncoderLayerConfig post = layer(32, 64, 4, 256, 64);
  post.norm = NormPlacement::Post;
  post.biases = true;
  EncoderLayerConfig fp8 = layer(48, 128, 2, 256, 64);
  fp8.weight_type = GemmDataType::f16_f8_weights(-3);
  fp8.biases = true;
  for (const Case& c : {
           Case{post, 1},
           Case{fp8, 2},
           Case{layer(40, 192, 3, 384, 32), 1},
           Case{layer(97, 704, 32, 256, 1472), 1},
           Case{layer(32, 64, 4, 256, 64), 3},
       }) {
    SCOPED_TRACE(debug_string(c.config));
    const auto plan = plan_encoder_stack(c.config, c.layers);
    ASSERT_THAT(plan, Succeeded());
    ASSERT_THAT(plan->layers, SizeIs(c.layers));
    for (std::size_t n = 1; n < c.layers; ++n) {
      EXPECT_EQ(plan->layers[n].input, plan->layers[n - 1].output);
      EXPECT_EQ(plan->layers[n].first_phase, plan->layers[n - 1].end_phase);
    }
    EXPECT_EQ(plan->layers[0].qkv.bias.empty(), !c.config.biases);
    expect_sound(plan->schedule);
  }
}

// Every activation of a layer is ended by the end of the layer: a stack holds
// no more resident data per layer than its parameters, and the live bytes of
// a tile never grow with depth beyond them.
TEST(EncoderStack, ActivationsEndWithTheirLayer) {
  const auto plan = plan_encoder_stack(layer(32, 64, 4, 256, 64), 4);
  ASSERT_THAT(plan, Succeeded());
  std::set<std::size_t> parameters;
  const auto add = [&](std::span<const BlockPlacement> blocks) {
    for (const BlockPlacement& b : blocks)
      parameters.insert(b.tensor.value);
  };
  for (const EncoderLayerBuffers& l : plan->layers) {
    for (const EncoderLinear* linear : {&l.qkv, &l.projection, &l.up, &l.down}) {
      add(linear->weights);
      add(linear->bias);
    }
    for (const RowShardPlacement& s : l.norm1)
      parameters.insert(s.tensor.value);
    for (const RowShardPlacement& s : l.norm2)
      parameters.insert(s.tensor.value);
  }
  std::set<std::size_t> kept;
  for (const RowShardPlacement& s : plan->input)
    kept.insert(s.tensor.value);
  for (const RowShardPlacement& s : plan->output)
    kept.insert(s.tensor.value);
  for (const Allocation& a : plan->schedule.allocations) {
    if (!a.kind.is_home() || a.live_until != LIVE_TO_END)
      continue;
    const bool expected = parameters.contains(a.tensor.value) || kept.contains(a.tensor.value);
    // Views of the output shards live with them.
    bool inside_output = false;
    for (const RowShardPlacement& s : plan->output) {
      inside_output = inside_output || (a.tile == s.tile && a.address >= s.address &&
                                        a.address + a.size <= s.address + s.rows * s.columns * 2u);
    }
    EXPECT_TRUE(expected || inside_output) << debug_string(a);
  }
  expect_sound(plan->schedule);
}

// A stack archives what earlier layers leave between layers; appending layer
// after layer to the whole schedule plans the same steps at the same bytes.
TEST(EncoderStack, ArchivingBetweenLayersChangesNoStep) {
  EncoderLayerConfig post = layer(48, 128, 2, 256, 64);
  post.norm = NormPlacement::Post;
  post.biases = true;
  for (const EncoderLayerConfig& config : {layer(32, 64, 4, 256, 64), post}) {
    SCOPED_TRACE(debug_string(config));
    const auto stacked = plan_encoder_stack(config, 4);
    auto whole = plan_encoder_layer(config);
    ASSERT_THAT(stacked, Succeeded());
    ASSERT_THAT(whole, Succeeded());
    std::vector<RowShardPlacement> input = whole->output;
    for (int n = 1; n < 4; ++n) {
      const auto next = append_encoder_layer(whole->schedule, input, whole->config, false);
      ASSERT_THAT(next, Succeeded());
      EXPECT_EQ(*next, stacked->layers[n]);
      input = next->output;
    }
    EXPECT_EQ(whole->schedule.phases, stacked->schedule.phases);
    EXPECT_EQ(whole->schedule.allocations, stacked->schedule.allocations);
  }
}

TEST(EncoderLayer, RowBlocksFollowEveryStepsLimits) {
  // 729 rows: 13 is the shortest height whose balanced blocks keep 12 rows
  // (57 blocks, 912 tasks); 16,384 / 1024 = 16 rows would be the tallest.
  EXPECT_THAT(choose_encoder_row_block(layer(729, 1024, 16, 4096, 1472)), testing::HasValue(13));
  EncoderLayerConfig given = layer(729, 1024, 16, 4096, 1472);
  given.row_block = 16;
  EXPECT_THAT(choose_encoder_row_block(given), testing::HasValue(16));
  // 128 rows of 768: at most 21 rows; the shortest height with at least 12
  // rows in every block is 13 (ten blocks of 12 or 13).
  EXPECT_THAT(choose_encoder_row_block(layer(128, 768, 12, 3072, 1472)), testing::HasValue(13));
  // Too few tiles for the heads' tasks at any height.
  EXPECT_THAT(choose_encoder_row_block(layer(97, 704, 32, 256, 64)),
              FailedWith(CompileError::graph(
                  "encoder layer has no row block for 97 rows of width 704 with 32 heads on 64 "
                  "tiles")));
  EncoderLayerConfig too_tall = layer(64, 1024, 16, 1024, 1472);
  too_tall.row_block = 32;
  EXPECT_THAT(choose_encoder_row_block(too_tall),
              FailedWith(CompileError::graph(
                  "encoder layer has no row block for 64 rows of width 1024 with 16 heads on "
                  "1472 tiles")));
}

TEST(EncoderLayer, RefusesShapesItCannotPlan) {
  const std::string shape =
      "encoder layer requires a sequence of at least 12 rows, a hidden width and feed-forward "
      "width divisible by 64, heads dividing the hidden width into even head sizes, an FP16 "
      "type and tiles";
  EncoderLayerConfig f32 = layer(32, 64, 4, 256, 64);
  f32.weight_type = GemmDataType::f32();
  for (const EncoderLayerConfig& c :
       {layer(8, 64, 4, 256, 64), layer(32, 96, 4, 256, 64), layer(32, 64, 3, 256, 64),
        layer(32, 64, 4, 100, 64), layer(32, 64, 64, 256, 64), layer(32, 64, 4, 256, 0), f32}) {
    EXPECT_THAT(plan_encoder_layer(c), FailedWith(CompileError::graph(shape))) << debug_string(c);
  }
  EXPECT_THAT(plan_encoder_stack(layer(32, 64, 4, 256, 64), 0),
              FailedWith(CompileError::graph("encoder stack requires at least one layer")));
}

TEST(EncoderLayer, AFailedAppendLeavesTheScheduleAsItWas) {
  const EncoderLayerConfig config = layer(32, 64, 4, 256, 64);
  auto plan = plan_encoder_layer(config);
  ASSERT_THAT(plan, Succeeded());
  Schedule schedule = plan->schedule;
  // Fill tile 0's ordinary memory from the layer's end on, so some step of a
  // second layer finds no room there.
  schedule.allocations.push_back(Allocation{TensorId{1u << 30}, 0, 0x58000, 0x28000,
                                            schedule.phases.size(), LIVE_TO_END,
                                            AllocationKind::home()});
  schedule.allocations.push_back(Allocation{TensorId{(1u << 30) + 1}, 0, 0x88000, 0x60000,
                                            schedule.phases.size(), LIVE_TO_END,
                                            AllocationKind::home()});
  const Schedule before = schedule;
  const auto failed = append_encoder_layer(schedule, plan->output, config);
  ASSERT_FALSE(failed.has_value());
  const auto* memory = failed.error().as<CompileError::Memory>();
  ASSERT_NE(memory, nullptr) << failed.error().display();
  EXPECT_EQ(memory->tile, std::optional<std::uint16_t>{0});
  EXPECT_EQ(schedule, before);
  // A stack names the layer that failed.
  EncoderLayerConfig big = layer(512, 1024, 16, 4096, 64);
  const auto refused = plan_encoder_stack(big, 24);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().display(), ::testing::HasSubstr("encoder layer "));

  std::vector<RowShardPlacement> shifted = plan->output;
  shifted[0].tile = 5;
  EXPECT_THAT(append_encoder_layer(schedule, shifted, config),
              FailedWith(CompileError::graph("encoder layer input does not match the row blocks")));
  EXPECT_EQ(schedule, before);
}

}  // namespace
}  // namespace vorn
