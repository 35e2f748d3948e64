// Blocked attention end to end: planned, verified, lowered for k720 and
// emulated against a host softmax attention; and the attention kernels'
// contracts and panel arithmetic on their own.
#include "vorn/emulator/attention.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <vector>

#include "vorn/emulator/number_formats.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/schedule/verify.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn::emulator {
namespace {

using ::testing::IsEmpty;
using vorn::testing::FailedWith;
using vorn::testing::Succeeded;

// Passes the arguments through in order and fixes the same last two address fields for every case.
FlashAttentionConfig config(std::uint16_t batch, std::uint16_t query_sequence,
                            std::uint16_t sequence, std::uint16_t hidden, std::uint16_t heads,
                            std::uint16_t query_block, std::uint16_t key_block,
                            std::uint16_t tiles) {
  return FlashAttentionConfig{batch,       query_sequence, sequence, hidden,  heads,
                              query_block, key_block,      tiles,    0xa0000, 0xe8000};
}

// Each case is planned, verified strictly, lowered for the k720 topology and emulated, and its
// result must stay within the bound against the host attention.
TEST(AttentionEmulation, MatchesTheHostSoftmaxAttention) {
  const FlashAttentionConfig cases[] = {
      config(1, 0, 16, 64, 2, 0, 0, 8),       // one key block
      config(1, 0, 40, 64, 2, 7, 16, 16),     // three key blocks: initial, middle, final
      config(2, 13, 40, 88, 4, 7, 16, 16),    // head dimension 22 straddles panels
      config(1, 12, 50, 144, 2, 12, 13, 64),  // head dimension 72, one task per head, striped
      config(1, 0, 35, 64, 1, 0, 17, 8),      // short blocks narrower than the block columns
      config(3, 0, 64, 32, 2, 0, 0, 96),      // automatic blocking, several batches
  };
  for (const FlashAttentionConfig& c : cases) {
    SCOPED_TRACE(debug_string(c));
    const auto plan = plan_flash_attention(c);
    ASSERT_THAT(plan, Succeeded());
    EXPECT_THAT(verify_schedule(plan->schedule, VerifyOptions::strict()), IsEmpty());
    const auto lowered = lower_schedule(plan->schedule, exchange::Topology::k720());
    ASSERT_THAT(lowered, Succeeded());
    const auto report = emulate_attention(*plan, lowered->programs, 7);
    ASSERT_THAT(report, Succeeded());
    EXPECT_TRUE(report->within_bound()) << debug_string(*report);
    EXPECT_GT(report->check.max_absolute_error, 0.0);  // FP16 rounding is visible
    // Every task is launched in all phases except one in five, rounded down: 10 phases and 4 tasks
    // give 4 × (10 − 2) = 32 launches.
    EXPECT_EQ(report->run.kernel_launches, plan->tasks.size() * (plan->schedule.phases.size() -
                                                                 plan->schedule.phases.size() / 5));
  }
}

// The check can fail: a schedule that restarts the running result at the
// last key block forgets the earlier blocks.
TEST(AttentionEmulation, ForgettingEarlierKeyBlocksIsOutOfBound) {
  auto plan = plan_flash_attention(config(1, 0, 48, 64, 2, 8, 16, 16));
  ASSERT_THAT(plan, Succeeded());
  // The second-to-last phase is taken as a compute phase without a check, and every command in it
  // becomes the initial merge, which starts the result afresh.
  auto& merges = plan->schedule.phases[plan->schedule.phases.size() - 2].as_compute()->commands;
  for (KernelCommand& command : merges)
    command.specialization.operation = kernels::format_kernel_name(
        kernels::AttentionMerge{kernels::SizeClass::Large, kernels::MergeRole::Initial});
  // This call uses the overload that takes no lowered programs.
  const auto report = emulate_attention(*plan, 3);
  ASSERT_THAT(report, Succeeded());
  EXPECT_FALSE(report->within_bound());
}

// Each case is composed into one schedule, then lowered and emulated; it must stay within its
// bound and show a nonzero FP16 error.
TEST(AttentionEmulation, RowShardsComposedAndGatheredMatchTheHost) {
  const FlashAttentionConfig cases[] = {
      config(1, 0, 17, 88, 4, 0, 0, 32),    // three 88-column shards, heads of 22 columns
      config(1, 0, 40, 144, 2, 0, 16, 32),  // heads of 72 columns, three key blocks
      config(1, 12, 48, 64, 2, 0, 12, 16),  // owners receive two key blocks of a head at once
      config(1, 0, 30, 64, 4, 0, 0, 64),    // one key block
  };
  for (const FlashAttentionConfig& c : cases) {
    SCOPED_TRACE(debug_string(c));
    const auto composed = compose_attention(c);
    ASSERT_THAT(composed, Succeeded());
    const auto lowered = lower_schedule(composed->schedule, exchange::Topology::k720());
    ASSERT_THAT(lowered, Succeeded());
    const auto report = emulate_composed_attention(*composed, lowered->programs, 5);
    ASSERT_THAT(report, Succeeded());
    EXPECT_TRUE(report->within_bound()) << debug_string(*report);
    EXPECT_GT(report->check.max_absolute_error, 0.0);
  }
}

TEST(AttentionEmulation, EncoderAttentionHalfMatchesTheHost) {
  // Attention, the residual add of the layer input and the affine layer norm
  // as one schedule.
  const std::uint32_t epsilon = std::bit_cast<std::uint32_t>(1e-5f);
  // The same schedule is later checked against a reference that has been changed on purpose, so
  // each case has to pass once and fail once.
  const FlashAttentionConfig cases[] = {
      config(1, 0, 17, 64, 4, 0, 0, 32),
      config(1, 0, 40, 144, 2, 0, 16, 32),
      config(1, 12, 48, 64, 2, 0, 12, 16),
  };
  for (const FlashAttentionConfig& c : cases) {
    SCOPED_TRACE(debug_string(c));
    const auto block = compose_attention_block(c, epsilon);
    ASSERT_THAT(block, Succeeded());
    const auto lowered = lower_schedule(block->attention.schedule, exchange::Topology::k720());
    ASSERT_THAT(lowered, Succeeded());
    const auto report = emulate_attention_block(*block, lowered->programs, 9);
    ASSERT_THAT(report, Succeeded());
    EXPECT_TRUE(report->within_bound()) << debug_string(*report);
    EXPECT_GT(report->check.max_absolute_error, 0.0);
    // The check can fail: the same run compared with a reference whose
    // shift row is read from the scale row's place.
    AttentionBlock misread = *block;
    misread.affine[1].address = misread.affine[0].address;
    const auto broken = emulate_attention_block(misread, lowered->programs, 9);
    ASSERT_THAT(broken, Succeeded());
    EXPECT_FALSE(broken->within_bound());
  }
}

// `rows` rows of `columns` FP16 values as A16 panels, built panel by panel:
// 16 columns per panel, the last one possibly narrower.
std::vector<std::uint8_t> panels(const std::vector<float>& values, std::size_t rows,
                                 std::size_t columns) {
  // Panels are written one after another, and within each panel row by row; each FP16 value is
  // stored low byte first. For 5 rows of 22 columns, panel 0 takes 5 × 16 × 2 = 160 bytes and
  // panel 1 takes 5 × 6 × 2 = 60 bytes.
  std::vector<std::uint8_t> out;
  for (std::size_t first = 0; first < columns; first += 16) {
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t c = first; c < std::min(first + 16, columns); ++c) {
        const std::uint16_t bits = f16_from_float(values[i * columns + c]);
        out.push_back(static_cast<std::uint8_t>(bits & 0xFF));
        out.push_back(static_cast<std::uint8_t>(bits >> 8));
      }
    }
  }
  return out;
}

// Round-trips through FP16, so the expected values carry the device's rounding.
float f16(float value) {
  return f16_to_float(f16_from_float(value));
}

TEST(AttentionKernels, PackAndUnpackHeadsAcrossPanels) {
  struct Case {
    std::size_t columns;
    std::uint32_t head;
    std::uint32_t dimension;
  };
  // Head 1 of 22 starts in panel 1 at offset 6; head 3 of 22 in an 88-column
  // shard ends in the 8-column last panel; head 1 of 72 starts in panel 4.
  for (const Case& k : {Case{96, 1, 22}, Case{88, 3, 22}, Case{88, 0, 22}, Case{144, 1, 72}}) {
    SCOPED_TRACE(::testing::Message() << k.columns << " columns, head " << k.head);
    constexpr std::uint32_t rows = 5;
    std::vector<float> values(rows * k.columns);
    for (std::size_t i = 0; i < values.size(); ++i)
      values[i] = static_cast<float>(i % 97) / 8.0f - 5.0f;
    const std::vector<std::uint8_t> shard = panels(values, rows, k.columns);
    // Head 1 of 22 gives first 22, which lies in panel 1 at offset 6.
    const std::uint32_t first = k.head * k.dimension;
    const std::uint32_t offset = first % 16;
    // The panels that hold the head, cut off at the shard's end. Head 1 of 22 in 96 columns: (6 +
    // 22 + 15) / 16 × 16 = 32. Head 3 of 22 in 88 columns: first is 66 and its panel starts at
    // column 64, so min(32, 88 − 64) = 24. Head 1 of 72 in 144 columns: min(80, 80) = 80.
    const std::uint32_t source_columns =
        std::min<std::uint32_t>((offset + k.dimension + 15) / 16 * 16,
                                static_cast<std::uint32_t>(k.columns) - first / 16 * 16);
    // A full panel holds rows × 16 × 2 = rows × 32 bytes, so the head's first panel begins that
    // many bytes per panel into the shard.
    const std::uint32_t source = 0xa0000 + first / 16 * rows * 32;
    // The packed row width, rounded up to whole panels: 22 becomes 32 and 72 becomes 80.
    const std::uint32_t width = (k.dimension + 15) / 16 * 16;
    for (const auto operand : {kernels::AttentionOperand::Query, kernels::AttentionOperand::Key}) {
      TileMemory memory;
      ASSERT_THAT(memory.write(0xa0000, shard), Succeeded());
      const KernelLaunch pack{kernels::format_kernel_name(kernels::AttentionPack{operand}),
                              {rows, k.dimension},
                              {rows, source_columns, offset},
                              {source, source},
                              0xb0000,
                              8};
      ASSERT_THAT(run_kernel(memory, pack), Succeeded());
      std::vector<std::uint8_t> packed(rows * width * 2);
      ASSERT_THAT(memory.read(0xb0000, packed), Succeeded());
      // Only queries are scaled, by 1/√dimension. The value is rounded to FP16 before and after
      // scaling, and the packed columns from dimension to width must be zero.
      const float scale = operand == kernels::AttentionOperand::Query
                              ? 1.0f / std::sqrt(static_cast<float>(k.dimension))
                              : 1.0f;
      for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t c = 0; c < width; ++c) {
          std::uint16_t bits = 0;
          std::memcpy(&bits, packed.data() + (i * width + c) * 2, 2);
          const float expected =
              c < k.dimension ? f16(f16(values[i * k.columns + first + c]) * scale) : 0.0f;
          ASSERT_EQ(f16_to_float(bits), expected) << i << ", " << c;
        }
      }
      // The unpack half runs once per case, on the key packing.
      if (operand == kernels::AttentionOperand::Query)
        continue;
      // The packed head, unpadded, gathered into an empty shard with a
      // marker behind it: exactly the head's columns change.
      std::vector<std::uint8_t> head(rows * k.dimension * 2);
      // Drops the padding: packed rows are width × 2 bytes apart, while the head's rows are
      // dimension × 2 bytes apart.
      for (std::size_t i = 0; i < rows; ++i)
        std::memcpy(head.data() + i * k.dimension * 2, packed.data() + i * width * 2,
                    k.dimension * 2);
      ASSERT_THAT(memory.write(0xc0000, head), Succeeded());
      std::vector<std::uint8_t> empty(shard.size() + 64, 0);
      // The 64 marker bytes after the shard show whether the unpack writes past it.
      std::fill(empty.begin() + static_cast<std::ptrdiff_t>(shard.size()), empty.end(), 0xAB);
      ASSERT_THAT(memory.write(0xd0000, empty), Succeeded());
      // The arguments give the row count, the head's first column and the shard's column count.
      const KernelLaunch unpack{"attention_unpack_head_f16",
                                {rows, k.dimension},
                                {rows, first, static_cast<std::uint32_t>(k.columns)},
                                {0xc0000, 0xc0000},
                                0xd0000,
                                8};
      ASSERT_THAT(run_kernel(memory, unpack), Succeeded());
      std::vector<std::uint8_t> gathered(empty.size());
      ASSERT_THAT(memory.read(0xd0000, gathered), Succeeded());
      // The expected result is the shard with only the head's columns filled in, and the markers
      // left intact.
      std::vector<float> only_head(values.size(), 0.0f);
      for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t c = first; c < first + k.dimension; ++c)
          only_head[i * k.columns + c] = values[i * k.columns + c];
      std::vector<std::uint8_t> expected = panels(only_head, rows, k.columns);
      expected.insert(expected.end(), 64, 0xAB);
      EXPECT_EQ(gathered, expected);
    }
  }
}

// Each case changes one field of a valid launch, and the kernel must refuse it with the exact
// error message.
TEST(AttentionKernels, RefuseLaunchesOutsideTheirContract) {
  const KernelLaunch softmax{
      "attention_softmax_large_query_large_key_f16", {4, 16}, {}, {0x80000, 0x80000}, 0xa0000, 8};
  const KernelLaunch finalise{"attention_f32_to_f16", {4, 22}, {44},
                              {0xa0000, 0xa1000},     0xa2000, 8};
  const KernelLaunch pack{"attention_pack_query_f16", {4, 22}, {4, 32, 6},
                          {0x50000, 0x50000},         0xa0000, 8};
  const auto with = [](KernelLaunch launch, auto change) {
    change(launch);
    return launch;
  };
  struct Case {
    KernelLaunch launch;
    EmulationError error;
  };
  const Case cases[] = {
      {with(softmax, [](auto& l) { l.input_addresses[1] = 0x80040; }),
       EmulationError::kernel("reads one operand but its inputs are at 0x80000 and 0x80040")},
      {with(softmax,
            [](auto& l) {
              l.shape = {4, 0};
            }),
       EmulationError::kernel("shape [4, 0] has an extent of 0 or beyond the tile's SRAM")},
      {with(softmax, [](auto& l) { l.output_address = 0xa0004; }),
       EmulationError::kernel("output at 0xa0004 is not aligned to 8 bytes")},
      {with(finalise, [](auto& l) { l.arguments = {43}; }),
       EmulationError::kernel("argument 43 is not half the values of shape [4, 22]")},
      {with(finalise, [](auto& l) { l.arguments = {}; }),
       EmulationError::kernel("expects 1 arguments, the launch has 0")},
      {with(pack,
            [](auto& l) {
              // 22 columns at offset 6 span 28 columns, which is two panels (32), so 27 frames no
              // whole panels.
              l.arguments = {4, 27, 6};
            }),
       EmulationError::kernel("arguments [4, 27, 6] do not frame 4 rows of 22 columns in panels")},
      {with(pack,
            [](auto& l) {
              // An offset of 16 lies outside a 16-column panel.
              l.arguments = {4, 32, 16};
            }),
       EmulationError::kernel("arguments [4, 32, 16] do not frame 4 rows of 22 columns in panels")},
      {KernelLaunch{
           "attention_unpack_head_f16", {4, 22}, {4, 66, 87}, {0xa0000, 0xa0000}, 0xb0000, 8},
       EmulationError::kernel(
           "arguments [4, 66, 87] do not place 4 rows of 22 columns in a row shard")},
      {with(pack,
            [](auto& l) {
              l.shape = {0x100000, 0x100000};
            }),
       EmulationError::kernel(
           "shape [1048576, 1048576] has an extent of 0 or beyond the tile's SRAM")},
  };
  for (const Case& k : cases) {
    TileMemory memory;
    EXPECT_THAT(run_kernel(memory, k.launch), FailedWith(k.error)) << debug_string(k.launch);
    // A refused launch must leave the memory equal to a fresh one, so nothing may be written
    // before the refusal.
    EXPECT_EQ(memory, TileMemory{});
  }
  // Weights whose recorded key rows exceed the block are refused.
  TileMemory memory;
  std::vector<std::uint8_t> state(8, 0);
  const std::uint32_t keys = 20;
  // The key row count is stored at byte 4 of the state in the host's byte order. 20 exceeds the
  // launch's 16 block columns.
  std::memcpy(state.data() + 4, &keys, 4);
  ASSERT_THAT(memory.write(0xa0000, state), Succeeded());
  const KernelLaunch pv{
      "attention_pv_init_large_rows", {1, 16, 32}, {}, {0xa0000, 0xb0000}, 0x80000, 8};
  EXPECT_THAT(run_kernel(memory, pv),
              FailedWith(EmulationError::kernel("weights hold 20 key rows, the block has 16 "
                                                "columns")));
}

}  // namespace
}  // namespace vorn::emulator
