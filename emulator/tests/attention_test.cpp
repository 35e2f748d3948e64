// Blocked attention end to end: planned, verified, lowered for k720 and
// emulated against a host softmax attention; and the attention kernels'
// contracts and panel arithmetic on their own.
#include "vorn/emulator/attention.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "vorn/emulator/attention_kernels.hpp"
#include "vorn/emulator/number_formats.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/schedule/verify.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn::emulator {
namespace {

using ::testing::IsEmpty;
using vorn::testing::FailedWith;
using vorn::testing::Succeeded;

FlashAttentionConfig config(std::uint16_t batch, std::uint16_t query_sequence,
                            std::uint16_t sequence, std::uint16_t hidden, std::uint16_t heads,
                            std::uint16_t query_block, std::uint16_t key_block,
                            std::uint16_t tiles) {
  return FlashAttentionConfig{batch,       query_sequence, sequence, hidden,  heads,
                              query_block, key_block,      tiles,    0xa0000, 0xe8000};
}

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
    EXPECT_GT(report->max_absolute_error, 0.0);  // FP16 rounding is visible
    EXPECT_EQ(report->run.kernel_launches, plan->tasks.size() * (plan->schedule.phases.size() -
                                                                 plan->schedule.phases.size() / 5));
  }
}

// The check can fail: a schedule that restarts the running result at the
// last key block forgets the earlier blocks.
TEST(AttentionEmulation, ForgettingEarlierKeyBlocksIsOutOfBound) {
  auto plan = plan_flash_attention(config(1, 0, 48, 64, 2, 8, 16, 16));
  ASSERT_THAT(plan, Succeeded());
  auto& merges = plan->schedule.phases[plan->schedule.phases.size() - 2].as_compute()->commands;
  for (KernelCommand& command : merges)
    command.specialization.operation = kernels::format_kernel_name(
        kernels::AttentionMerge{kernels::SizeClass::Large, kernels::MergeRole::Initial});
  const auto report = emulate_attention(*plan, 3);
  ASSERT_THAT(report, Succeeded());
  EXPECT_FALSE(report->within_bound());
}

// Panel layout of `rows` rows of `columns` FP16 values (columns a multiple of 16).
std::vector<std::uint8_t> panels(const std::vector<float>& values, std::size_t rows,
                                 std::size_t columns) {
  std::vector<std::uint8_t> out(rows * columns * 2);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t c = 0; c < columns; ++c) {
      const std::uint16_t bits = f16_from_float(values[i * columns + c]);
      std::memcpy(out.data() + ((c / 16) * rows * 16 + i * 16 + c % 16) * 2, &bits, 2);
    }
  }
  return out;
}

TEST(AttentionKernels, PackAndUnpackAHeadThatStraddlesPanels) {
  // 5 rows of 96 columns; head 1 of dimension 22 starts at column 22: panel
  // 1, offset 6, two panels.
  constexpr std::size_t rows = 5;
  constexpr std::size_t columns = 96;
  std::vector<float> values(rows * columns);
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<float>(i % 97) / 8.0f;
  TileMemory memory;
  const std::vector<std::uint8_t> shard = panels(values, rows, columns);
  ASSERT_THAT(memory.write(0xa0000, shard), Succeeded());
  const std::uint32_t source = 0xa0000 + 1 * rows * 32;
  for (const auto operand : {kernels::AttentionOperand::Key, kernels::AttentionOperand::Query}) {
    const KernelLaunch pack{kernels::format_kernel_name(kernels::AttentionPack{operand}),
                            {rows, 22},
                            {rows, 32, 6},
                            {source, source},
                            0xb0000,
                            8};
    ASSERT_THAT(run_kernel(memory, pack), Succeeded());
    std::vector<std::uint8_t> packed(rows * 32 * 2);
    ASSERT_THAT(memory.read(0xb0000, packed), Succeeded());
    const float scale = operand == kernels::AttentionOperand::Query ? 1.0f / std::sqrt(22.0f) : 1;
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t k = 0; k < 32; ++k) {
        std::uint16_t bits = 0;
        std::memcpy(&bits, packed.data() + (i * 32 + k) * 2, 2);
        const float expected =
            k < 22 ? f16_to_float(f16_from_float(
                         f16_to_float(f16_from_float(values[i * columns + 22 + k])) * scale))
                   : 0.0f;
        EXPECT_EQ(f16_to_float(bits), expected) << i << ", " << k;
      }
    }
  }
  // The key pack (unscaled) unpacked into an empty shard writes exactly the
  // head's columns.
  const KernelLaunch key{"attention_pack_key_f16", {rows, 22}, {rows, 32, 6},
                         {source, source},         0xb0000,    8};
  ASSERT_THAT(run_kernel(memory, key), Succeeded());
  std::vector<std::uint8_t> head(rows * 22 * 2);
  for (std::size_t i = 0; i < rows; ++i)
    ASSERT_THAT(memory.read(0xb0000 + static_cast<std::uint32_t>(i * 64),
                            std::span(head).subspan(i * 44, 44)),
                Succeeded());
  ASSERT_THAT(memory.write(0xc0000, head), Succeeded());
  ASSERT_THAT(memory.write(0xd0000, std::vector<std::uint8_t>(shard.size(), 0)), Succeeded());
  const KernelLaunch unpack{"attention_unpack_head_f16", {rows, 22}, {rows, 22},
                            {0xc0000, 0xc0000},          0xd0000,    8};
  ASSERT_THAT(run_kernel(memory, unpack), Succeeded());
  std::vector<std::uint8_t> gathered(shard.size());
  ASSERT_THAT(memory.read(0xd0000, gathered), Succeeded());
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t c = 0; c < columns; ++c) {
      const std::size_t at = ((c / 16) * rows * 16 + i * 16 + c % 16) * 2;
      const bool in_head = c >= 22 && c < 44;
      EXPECT_EQ(gathered[at], in_head ? shard[at] : 0) << i << ", " << c;
      EXPECT_EQ(gathered[at + 1], in_head ? shard[at + 1] : 0) << i << ", " << c;
    }
  }
}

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
              l.arguments = {4, 16, 6};
            }),
       EmulationError::kernel("arguments [4, 16, 6] do not frame 4 rows of 22 columns in whole "
                              "panels")},
      {with(pack,
            [](auto& l) {
              l.arguments = {4, 40, 6};
            }),
       EmulationError::kernel("arguments [4, 40, 6] do not frame 4 rows of 22 columns in whole "
                              "panels")},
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
    EXPECT_EQ(memory, TileMemory{});
  }
  // Weights whose recorded key rows exceed the block are refused.
  TileMemory memory;
  std::vector<std::uint8_t> state(8, 0);
  const std::uint32_t keys = 20;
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
