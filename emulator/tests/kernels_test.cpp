/*
 * Tests the emulator's kernels at two levels: the block GEMM functions in FP32 and FP16 with the
 * FP8 expansion size check called directly on byte vectors, then whole launches through run_kernel
 * on a TileMemory. The byte helpers turn host floats into the buffers the kernels take and back
 * again. The block tests compare blocked against whole products and against a double or exact
 * integer reference. The launch tests write inputs with put, run a KernelLaunch and read outputs
 * with get. A table of broken launches then checks the exact error and that memory equals a
 * snapshot taken before.
 */
#include "vorn/emulator/kernels.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "vorn/emulator/number_formats.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn::emulator {
namespace {

using vorn::testing::FailedWith;
using vorn::testing::Succeeded;

// Copies each float's native 4-byte representation, so the result holds 4 × values.size() bytes.
std::vector<std::uint8_t> bytes_of_floats(const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Inverse of bytes_of_floats; every caller passes a whole number of 4-byte floats.
std::vector<float> floats_of_bytes(const std::vector<std::uint8_t>& bytes) {
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

// Each float is rounded to FP16 bits by f16_from_float and stored as 2 bytes in native order.
std::vector<std::uint8_t> bytes_of_f16(const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(values.size() * 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint16_t bits = f16_from_float(values[i]);
    std::memcpy(bytes.data() + 2 * i, &bits, 2);
  }
  return bytes;
}

// Inverse of bytes_of_f16: two bytes per value, widened back to float by f16_to_float.
std::vector<float> f16_of_bytes(const std::vector<std::uint8_t>& bytes) {
  std::vector<float> values(bytes.size() / 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint16_t bits = 0;
    std::memcpy(&bits, bytes.data() + 2 * i, 2);
    values[i] = f16_to_float(bits);
  }
  return values;
}

std::vector<float> random_values(std::mt19937_64& random, std::size_t n) {
  std::vector<float> values(n);
  for (auto& v : values) {
    // The top 24 bits give an integer in [0, 2^24); scaling by 2^-23 maps it to [0, 2) and
    // subtracting 1 maps it to [-1, 1). For example, 2^23 gives 0. Every value is a multiple of
    // 2^-23, so it is exact in float.
    v = static_cast<float>(random() >> 40) * 0x1p-23f - 1.0f;
  }
  return values;
}

// Columns [from, from + count) of a row-major rows × columns matrix.
std::vector<float> column_slice(const std::vector<float>& m, std::size_t rows, std::size_t columns,
                                std::size_t from, std::size_t count) {
  // Result is rows × count, row-major, row by row.
  std::vector<float> out;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = from; c < from + count; ++c) {
      out.push_back(m[r * columns + c]);
    }
  }
  return out;
}

// Splitting the inner dimension into blocks, the first with init and the rest
// with accumulate, sums every output in the same order as one init over the
// whole inner dimension: the results are bit-identical, and both are within
// the FP32 dot-product bound of a double reference.
TEST(GemmF32Block, AccumulatingInnerBlocksEqualsOneProduct) {
  std::mt19937_64 random(11);
  for (int trial = 0; trial < 20; ++trial) {
    // All sizes start at 1, so no dimension is ever zero.
    const std::size_t rows = 1 + random() % 13;
    const std::size_t columns = 1 + random() % 17;
    const std::size_t block = 1 + random() % 9;
    const std::size_t blocks = 1 + random() % 5;
    // The inner dimension is a whole number of equal blocks; for example, block 4 and blocks 3
    // give inner 12.
    const std::size_t inner = block * blocks;
    const auto left = random_values(random, rows * inner);
    const auto right = random_values(random, inner * columns);

    // Initialised in a single launch; passing false writes the product rather than adding to the
    // buffer.
    std::vector<std::uint8_t> whole(rows * columns * 4);
    ASSERT_THAT(gemm_f32_block(bytes_of_floats(left), bytes_of_floats(right), whole,
                               {rows, inner, columns}, false),
                Succeeded());
    std::vector<std::uint8_t> blocked(rows * columns * 4);
    for (std::size_t k = 0; k < blocks; ++k) {
      // Block k of the left matrix is its columns k × block onward, rows × block values.
      const auto left_block = column_slice(left, rows, inner, k * block, block);
      // In row-major order the matching rows of the right matrix are contiguous, so a plain range
      // suffices.
      const std::vector<float> right_block(right.begin() + k * block * columns,
                                           right.begin() + (k + 1) * block * columns);
      // Only the first block initialises; each later block, k > 0, adds onto what the earlier ones
      // left.
      ASSERT_THAT(gemm_f32_block(bytes_of_floats(left_block), bytes_of_floats(right_block), blocked,
                                 {rows, block, columns}, k > 0),
                  Succeeded());
    }
    // Comparing bytes demands identical bits, not just close values.
    EXPECT_EQ(blocked, whole);

    const auto result = floats_of_bytes(whole);
    const double n = static_cast<double>(inner);
    // u = 2^-24 is the FP32 unit roundoff, and gamma = n·u / (1 − n·u) bounds a length-n float dot
    // product. For inner 12, gamma ≈ 7.2e-7.
    const double gamma = n * 0x1p-24 / (1 - n * 0x1p-24);
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t j = 0; j < columns; ++j) {
        double exact = 0;
        // The error bound scales with the sum of the products' magnitudes, not with the signed
        // sum, which can cancel.
        double scale = 0;
        for (std::size_t k = 0; k < inner; ++k) {
          // A product of two floats is exact in double (24 + 24 bits fit in 53), so the reference
          // only rounds in its sums.
          exact += double{left[i * inner + k]} * right[k * columns + j];
          scale += std::fabs(double{left[i * inner + k]} * right[k * columns + j]);
        }
        EXPECT_LE(std::fabs(result[i * columns + j] - exact), gamma * scale);
      }
    }
  }
}

TEST(GemmF16Block, SumsInFloatAndRoundsOncePerLaunch) {
  // 2048 + 1 + 1: rounded after every product this would stay 2048 (2049 is
  // a tie that rounds to even); summed in float it is 2050, which FP16 holds.
  std::vector<std::uint8_t> accumulator(2);
  // Shape {rows, inner, columns} = {1, 3, 1}: a one-row left times a three-row column gives a
  // single output.
  ASSERT_THAT(gemm_f16_block(bytes_of_f16({1, 1, 1}), bytes_of_f16({2048, 1, 1}), accumulator,
                             {1, 3, 1}, false),
              Succeeded());
  EXPECT_EQ(f16_of_bytes(accumulator)[0], 2050.0f);
  // Accumulating adds the launch's float sum to the stored value, then rounds.
  accumulator = bytes_of_f16({2048});
  ASSERT_THAT(
      gemm_f16_block(bytes_of_f16({1, 1}), bytes_of_f16({1, 1}), accumulator, {1, 2, 1}, true),
      Succeeded());
  EXPECT_EQ(f16_of_bytes(accumulator)[0], 2050.0f);
}

TEST(GemmF16Block, SmallIntegerProductsAreExact) {
  std::mt19937_64 random(5);
  const std::size_t rows = 7, inner = 16, columns = 9;
  std::vector<float> left(rows * inner), right(inner * columns);
  for (auto& v : left) {
    // Values in [-4, 4]; products are at most 16 and a 16-term sum at most 256, integers that FP16
    // and float hold exactly, so equality is required.
    v = static_cast<float>(static_cast<int>(random() % 9) - 4);
  }
  for (auto& v : right) {
    v = static_cast<float>(static_cast<int>(random() % 9) - 4);
  }
  std::vector<std::uint8_t> accumulator(rows * columns * 2);
  ASSERT_THAT(gemm_f16_block(bytes_of_f16(left), bytes_of_f16(right), accumulator,
                             {rows, inner, columns}, false),
              Succeeded());
  const auto result = f16_of_bytes(accumulator);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < columns; ++j) {
      float exact = 0;
      for (std::size_t k = 0; k < inner; ++k) {
        exact += left[i * inner + k] * right[k * columns + j];
      }
      EXPECT_EQ(result[i * columns + j], exact) << i << "," << j;
    }
  }
}

TEST(KernelBlocks, RejectBuffersThatDoNotFitTheShape) {
  // Sized for FP32 at shape {4, 6, 5}: left 4·6·4 = 96, right 6·5·4 = 120, output 4·5·4 = 80
  // bytes.
  std::vector<std::uint8_t> left(4 * 6 * 4), right(6 * 5 * 4), accumulator(4 * 5 * 4);
  EXPECT_THAT(gemm_f32_block(left, right, accumulator, {4, 6, 5}, false), Succeeded());
  // Four bytes short of the 120 the right block needs.
  const std::vector<std::uint8_t> short_right(6 * 5 * 4 - 4);
  EXPECT_THAT(gemm_f32_block(left, short_right, accumulator, {4, 6, 5}, false),
              FailedWith(EmulationError::kernel(
                  "gemm_f32: right block of 116 bytes, the shape needs 120")));
  // The same FP32-sized buffers given to the FP16 kernel: left needs only 4·6·2 = 48 bytes, and
  // the size must match exactly, not merely suffice.
  EXPECT_THAT(
      gemm_f16_block(left, right, accumulator, {4, 6, 5}, false),
      FailedWith(EmulationError::kernel("gemm_f16: left block of 96 bytes, the shape needs 48")));
  // Four FP8 weights expand to four FP16 values, 8 bytes, so 7 is refused.
  std::vector<std::uint8_t> expanded(7);
  EXPECT_THAT(
      expand_f8_block(std::vector<std::uint8_t>(4), expanded, 0),
      FailedWith(EmulationError::kernel("expand_f8_f143_to_f16: 7-byte output for 4 weights")));
}

// ---- Launches on a tile's SRAM ------------------------------------------------

class KernelLaunchTest : public ::testing::Test {
 protected:
  // ASSERT fails the test here, but only returns from this helper.
  void put(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    ASSERT_THAT(memory.write(address, bytes), Succeeded());
  }
  std::vector<std::uint8_t> get(std::uint32_t address, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    // Bytes never written read back as UNWRITTEN_BYTE, which later tests use to see where writes
    // stopped.
    EXPECT_THAT(memory.read(address, bytes), Succeeded());
    return bytes;
  }

  // The fixture is built fresh for each test, so every test starts from untouched memory.
  TileMemory memory;
};

TEST_F(KernelLaunchTest, GemmReadsAndWritesTheNamedAddresses) {
  // [1 2; 3 4] × [5 6; 7 8] = [19 22; 43 50], then accumulated once more.
  put(0x50000, bytes_of_floats({1, 2, 3, 4}));
  // 0x50020 is 32 bytes past the left operand: past its 16 bytes and on the launch's 32-byte
  // alignment.
  put(0x50020, bytes_of_floats({5, 6, 7, 8}));
  // Fields in order: operation, shape {rows, inner, columns}, arguments, input addresses, output
  // address, alignment.
  KernelLaunch launch{"gemm_f32_init_small_rows", {2, 2, 2}, {}, {0x50000, 0x50020}, 0x80000, 32};
  ASSERT_THAT(run_kernel(memory, launch), Succeeded());
  EXPECT_EQ(floats_of_bytes(get(0x80000, 16)), (std::vector<float>{19, 22, 43, 50}));
  // Accumulating the same product again doubles every output, 19 to 38; the small_rows and
  // large_rows variants both run.
  launch.operation = "gemm_f32_accumulate_large_rows";
  ASSERT_THAT(run_kernel(memory, launch), Succeeded());
  EXPECT_EQ(floats_of_bytes(get(0x80000, 16)), (std::vector<float>{38, 44, 86, 100}));
}

TEST_F(KernelLaunchTest, ExpandAndCopyFollowTheirArguments) {
  // The byte values listed in the trailing comment are what the expansion decodes these four codes
  // to, before scaling.
  put(0x50000, {0x38, 0xC0, 0x00, 0x7E});  // 1, -2, 0, 448
  // Both input addresses are the same because this kernel reads one operand; differing ones are
  // refused below.
  ASSERT_THAT(run_kernel(memory, {"expand_f8_f143_to_f16",
                                  {2, 2},
                                  {4, 0xFF},  // scale -1
                                  {0x50000, 0x50000},
                                  0x80100,
                                  4}),
              Succeeded());
  EXPECT_EQ(f16_of_bytes(get(0x80100, 8)), (std::vector<float>{0.5f, -1.0f, 0.0f, 224.0f}));

  // 14 floats are 56 bytes, exactly seven 8-byte words.
  put(0x51000, bytes_of_floats({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  // The first argument, 7, is the unit count and must match the shape; the input is again named
  // twice.
  ASSERT_THAT(run_kernel(memory, {"copy_u64", {7}, {7, 1, 1}, {0x51000, 0x51000}, 0xa0000, 8}),
              Succeeded());
  EXPECT_EQ(get(0xa0000, 56), get(0x51000, 56));
  // 0xa0038 = 0xa0000 + 56, the first byte after the copied words.
  EXPECT_EQ(get(0xa0038, 1)[0], UNWRITTEN_BYTE);  // exactly 7 words
}

TEST_F(KernelLaunchTest, BiasAddAddsItsRowToEveryRowInPlace) {
  // Rows [1 2 3], [-4 0.5 2048] plus the bias [0.25 -2 1]: the last sum,
  // 2049, is not an FP16 value and rounds to even, 2048.
  put(0xa0000, bytes_of_f16({1.0f, 2.0f, 3.0f, -4.0f, 0.5f, 2048.0f}));
  put(0x50000, bytes_of_f16({0.25f, -2.0f, 1.0f}));
  // Shape {2, 3}: two rows of three FP16 values. Input 0 and the output share 0xa0000, so the
  // kernel adds in place.
  ASSERT_THAT(
      run_kernel(memory, {"add_bias_f16_c16", {2, 3}, {2, 0, 2}, {0xa0000, 0x50000}, 0xa0000, 8}),
      Succeeded());
  EXPECT_EQ(f16_of_bytes(get(0xa0000, 12)),
            (std::vector<float>{1.25f, 0.0f, 4.0f, -3.75f, -1.5f, 2048.0f}));
  // 0xa000c is 12 bytes on, just past the six 2-byte values.
  EXPECT_EQ(get(0xa000c, 1)[0], UNWRITTEN_BYTE);
}

TEST_F(KernelLaunchTest, ContractViolationsFailWithoutWriting) {
  // 64 bytes cover both gemm inputs below: 0x50000 and 0x50020, 32 bytes each at shape {2, 4, 2}.
  put(0x50000, std::vector<std::uint8_t>(64, 0));
  // A snapshot; each failing case must leave memory equal to it.
  const TileMemory before = memory;
  // Each base launch is valid on its own; each case changes exactly one field of a copy.
  const KernelLaunch gemm{"gemm_f32_init_small_rows", {2, 4, 2}, {},
                          {0x50000, 0x50020},         0x80000,   32};
  const KernelLaunch copy{"copy_u64", {8}, {8, 1, 2}, {0x50000, 0x50000}, 0xa0000, 8};
  const KernelLaunch expand{"expand_f8_f143_to_f16", {4, 8},  {32, 3},
                            {0x50000, 0x50000},      0x80000, 4};
  const KernelLaunch bias{"add_bias_f16_c16", {2, 8}, {2, 0, 2}, {0xa0000, 0x50000}, 0xa0000, 8};
  struct Case {
    KernelLaunch launch;
    EmulationError error;
  };
  // The launch is taken by value, so the lambda edits a copy and the base stays unchanged.
  const auto with = [](KernelLaunch launch, auto change) {
    change(launch);
    return launch;
  };
  // The memory cases use the sizes the shape implies: the output is 2·2·4 = 16 bytes and left is
  // 2·4·4 = 32 bytes. The bias row of 8 FP16 values is 16 bytes, so at 0xE7FF8 it would end at
  // 0xE8008, past the 0xE8000-byte SRAM.
  const Case cases[] = {
      {with(gemm, [](auto& l) { l.operation = "gemm_f64_init_small_rows"; }),
       EmulationError::kernel("no such kernel")},
      {with(gemm, [](auto& l) { l.operation = "gemm_f32_init_tall_rows"; }),
       EmulationError::kernel("no such kernel")},
      // A kernel of the device library that the emulator does not run.
      {with(gemm, [](auto& l) { l.operation = "layer_norm"; }),
       EmulationError::kernel("no such kernel")},
      {with(gemm, [](auto& l) { l.input_addresses.push_back(0x50000); }),
       EmulationError::kernel("expects 2 inputs, the launch has 3")},
      {with(gemm, [](auto& l) { l.arguments = {1}; }),
       EmulationError::kernel("expects 0 arguments, the launch has 1")},
      {with(gemm,
            [](auto& l) {
              l.shape = {2, 4};
            }),
       EmulationError::kernel("expects a shape of 3 dimensions, the launch has [2, 4]")},
      {with(gemm,
            [](auto& l) {
              l.shape = {2, 0, 2};
            }),
       EmulationError::kernel("shape [2, 0, 2] has a zero dimension")},
      {with(gemm, [](auto& l) { l.input_addresses[1] = 0x50010; }),
       EmulationError::kernel("input 1 at 0x50010 is not aligned to 32 bytes")},
      {with(gemm, [](auto& l) { l.output_address = 0x80004; }),
       EmulationError::kernel("output at 0x80004 is not aligned to 32 bytes")},
      {with(gemm, [](auto& l) { l.alignment = 0; }),
       EmulationError::kernel("alignment 0 is not a byte alignment")},
      {with(gemm,
            [](auto& l) {
              // Left alone would take 2^31 · 2^31 · 4 = 2^64 bytes.
              l.shape = {1u << 31, 1u << 31, 8};
            }),
       EmulationError::kernel("shape [2147483648, 2147483648, 8] overflows the byte count")},
      {with(gemm, [](auto& l) { l.output_address = 0xE8000; }),
       EmulationError::memory("16-byte write at 0xe8000 leaves the 0xe8000-byte tile SRAM")},
      {with(gemm, [](auto& l) { l.input_addresses[0] = 0xE8000; }),
       EmulationError::memory("32-byte read at 0xe8000 leaves the 0xe8000-byte tile SRAM")},
      {with(copy,
            [](auto& l) {
              // The unit count 8 still matches the shape; only the other two entries make the
              // split invalid. The base {8, 1, 2} is accepted.
              l.arguments = {8, 2, 0};
            }),
       EmulationError::kernel("arguments [8, 2, 0] do not split 8 units over 6 workers")},
      {with(copy, [](auto& l) { l.shape = {9}; }),
       EmulationError::kernel("shape [9] does not match the 8 units of its arguments")},
      {with(copy, [](auto& l) { l.input_addresses[1] = 0x50008; }),
       EmulationError::kernel("reads one operand but its inputs are at 0x50000 and 0x50008")},
      {with(expand, [](auto& l) { l.arguments[0] = 31; }),
       EmulationError::kernel("argument 31 is not the weight count of shape [4, 8]")},
      {with(expand, [](auto& l) { l.arguments[1] = 256; }),
       EmulationError::kernel("scale argument 256 does not fit 8 bits")},
      {with(bias,
            [](auto& l) {
              // The bias arguments count 2 units, so 3 rows no longer match.
              l.shape = {3, 8};
            }),
       EmulationError::kernel("shape [3, 8] does not match the 2 units of its arguments")},
      {with(bias,
            [](auto& l) {
              // The same split check as for copy_u64, here refusing [2, 1, 0] where [2, 0, 2]
              // passes.
              l.arguments = {2, 1, 0};
            }),
       EmulationError::kernel("arguments [2, 1, 0] do not split 2 units over 6 workers")},
      {with(bias, [](auto& l) { l.output_address = 0xa0008; }),
       EmulationError::kernel("adds in place but reads its block at 0xa0000 and writes 0xa0008")},
      {with(bias, [](auto& l) { l.input_addresses[1] = 0xE7FF8; }),
       EmulationError::memory("16-byte read at 0xe7ff8 leaves the 0xe8000-byte tile SRAM")},
  };
  for (const auto& c : cases) {
    // debug_string labels a failure with the launch that caused it.
    EXPECT_THAT(run_kernel(memory, c.launch), FailedWith(c.error)) << debug_string(c.launch);
    // Equality after each case shows every check happens before any byte is written.
    EXPECT_EQ(memory, before) << debug_string(c.launch);
  }
}

}  // namespace
}  // namespace vorn::emulator
