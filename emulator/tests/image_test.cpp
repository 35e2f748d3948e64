#include "vorn/emulator/image.hpp"

#include <bit>
#include <filesystem>
#include <random>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../src/image_format.hpp"
#include "fixtures.hpp"
#include "vorn/emulator/gemm.hpp"
#include "vorn/emulator/rowwise.hpp"
#include "vorn/gemm/blocked_gemm.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/rowwise/layer_norm.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn::emulator {
namespace {

using test::k720;
using vorn::testing::FailedWith;
using vorn::testing::Succeeded;

// An FP16 product on three tiles: its left, right and output blocks as the
// image's tensors and its lowered programs.
struct GemmImage {
  BlockedGemmPlan plan;
  ProgramImage image;
};

GemmImage gemm_image(GemmDataType type = GemmDataType::f16(), std::uint16_t tiles = 3) {
  auto plan =
      plan_blocked_gemm(BlockedGemmConfig{64, 64, 128, 64, 16, 32, tiles, 0xa0000, 0xe8000, type});
  EXPECT_TRUE(plan.has_value());
  auto programs = lower_tile_programs(plan->schedule, k720());
  EXPECT_TRUE(programs.has_value());
  ProgramImage image{
      k720(),
      {ImageTensor{"left", ImageTensorRole::Input, ElementEncoding::activations(type), plan->left},
       ImageTensor{"right", ImageTensorRole::Input, ElementEncoding::weights(type), plan->right},
       ImageTensor{"output", ImageTensorRole::Output, ElementEncoding::activations(type),
                   plan->output}},
      std::move(*programs)};
  return {std::move(*plan), std::move(image)};
}

std::vector<std::uint8_t> encoded(const ProgramImage& image) {
  auto bytes = encode_image(image);
  EXPECT_THAT(bytes, Succeeded());
  return bytes.value_or(std::vector<std::uint8_t>{});
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void put_u32_at(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Where section `kind` starts and how long it is.
std::pair<std::size_t, std::size_t> section_of(const std::vector<std::uint8_t>& b,
                                               image_format::Section kind) {
  for (std::size_t i = 0; i < image_format::SECTION_COUNT; ++i) {
    const std::size_t entry = image_format::HEADER_BYTES + i * image_format::TABLE_ENTRY_BYTES;
    if (u32_at(b, entry) == static_cast<std::uint32_t>(kind))
      return {u32_at(b, entry + 8), u32_at(b, entry + 16)};
  }
  return {0, 0};
}

// The programs, the board and the tensors come back exactly: launches with
// their kernels, arguments and annotations, exchange rows word for word.
// Encoding is deterministic: lowering twice (distinct launch objects, hash
// tables filled in another order) gives the same bytes, and the idle row and
// repeated kernels are stored once.
TEST(ProgramImage, RoundTripsExactlyAndDeterministically) {
  for (const GemmDataType& type :
       {GemmDataType::f32(), GemmDataType::f16(), GemmDataType::f16_f8_weights(-2)}) {
    const GemmImage g = gemm_image(type);
    const auto bytes = encoded(g.image);
    const auto decoded = decode_image(bytes);
    ASSERT_THAT(decoded, Succeeded());
    EXPECT_EQ(*decoded, g.image);
    EXPECT_EQ(encoded(*decoded), bytes);
    EXPECT_EQ(encoded(gemm_image(type).image), bytes);
    EXPECT_EQ(decoded->tensors[0].rows(), 64U);
    EXPECT_EQ(decoded->tensors[0].columns(), 64U);
    EXPECT_EQ(decoded->tensors[2].columns(), 128U);
  }
}

// Row shards and the programs of a whole-board plan survive the trip too.
TEST(ProgramImage, RoundTripsRowShardsOnTheWholeBoard) {
  auto plan = plan_affine_layer_norm_f16(AffineLayerNormConfig{
      2944, 64, 2, 1472, 0xa0000, 0xe8000, std::bit_cast<std::uint32_t>(1e-5f)});
  ASSERT_THAT(plan, Succeeded());
  auto programs = lower_tile_programs(plan->schedule, k720());
  ASSERT_THAT(programs, Succeeded());
  const ProgramImage image{
      k720(),
      {ImageTensor{"x", ImageTensorRole::Input, ElementEncoding::f16(), plan->input},
       ImageTensor{"affine", ImageTensorRole::Input, ElementEncoding::f16(), plan->affine},
       ImageTensor{"y", ImageTensorRole::Output, ElementEncoding::f16(), plan->output}},
      std::move(*programs)};
  const auto bytes = encoded(image);
  const auto decoded = decode_image(bytes);
  ASSERT_THAT(decoded, Succeeded());
  EXPECT_EQ(*decoded, image);
}

// A board-sized product has more launches than the loader packs at once; they
// come back exactly across the chunks, and the launches of one compute phase
// share their blocks.
TEST(ProgramImage, RoundTripsMoreLaunchesThanOneChunk) {
  BlockedGemmConfig config{2048, 2048, 2048,    64,      32,
                           0,    1472, 0xa0000, 0xe8000, GemmDataType::f32()};
  const auto row_block = choose_gemm_row_block_for_config(config);
  ASSERT_THAT(row_block, Succeeded());
  config.row_block_dimension = *row_block;
  auto plan = plan_blocked_gemm(config);
  ASSERT_THAT(plan, Succeeded());
  auto programs = lower_tile_programs(std::move(plan->schedule), k720());
  ASSERT_THAT(programs, Succeeded());
  std::size_t launches = 0;
  for (const auto& program : *programs) {
    for (const auto& step : program.steps)
      launches += step.as_compute() != nullptr;
  }
  ASSERT_GT(launches, std::size_t{1} << 16);
  const ProgramImage image{k720(), {}, std::move(*programs)};
  const auto decoded = decode_image(encoded(image));
  ASSERT_THAT(decoded, Succeeded());
  EXPECT_EQ(decoded->programs, image.programs);
  std::set<const LoweredLaunchBlock*> blocks;
  for (const auto& program : decoded->programs) {
    for (const auto& step : program.steps) {
      if (const auto* compute = step.as_compute())
        blocks.insert(compute->block.get());
    }
  }
  EXPECT_LT(blocks.size(), launches / 100);
}

// Running the image read back from its bytes writes the inputs where the
// plan put them and gives bit for bit what the programs lowered in memory
// give; the product is the host product within the type's bound.
TEST(ProgramImage, RunsLikeTheProgramsItHolds) {
  const GemmImage g = gemm_image(GemmDataType::f16());
  const auto decoded = decode_image(encoded(g.image));
  ASSERT_THAT(decoded, Succeeded());
  std::mt19937_64 random(7);
  const HostMatrix left = HostMatrix::random(64, 64, random);
  const HostMatrix right = HostMatrix::random(64, 128, random);
  const std::vector<NamedMatrix> inputs{{"right", right}, {"left", left}};
  const auto from_file = run_image(*decoded, inputs, RunOptions{2});
  const auto in_memory = run_image(g.image, inputs, RunOptions{1});
  ASSERT_THAT(from_file, Succeeded());
  EXPECT_EQ(from_file, in_memory);
  ASSERT_EQ(from_file->outputs.size(), 1U);
  const HostMatrix& out = from_file->outputs[0].matrix;
  EXPECT_EQ(from_file->outputs[0].name, "output");
  ASSERT_EQ(out.rows, 64U);
  ASSERT_EQ(out.columns, 128U);
  const HostMatrix a = stored_values(left, ElementEncoding::f16());
  const HostMatrix b = stored_values(right, ElementEncoding::f16());
  const double bound = gemm_relative_error_bound(GemmDataType::f16(), 64, 16);
  for (std::size_t i = 0; i < 64; ++i) {
    for (std::size_t j = 0; j < 128; ++j) {
      double exact = 0;
      double scale = 0;
      for (std::size_t k = 0; k < 64; ++k) {
        exact += double{a.at(i, k)} * b.at(k, j);
        scale += std::abs(double{a.at(i, k)} * b.at(k, j));
      }
      ASSERT_LE(std::abs(out.at(i, j) - exact), bound * scale + 0x1p-24) << i << ", " << j;
    }
  }
}

TEST(ProgramImage, InputsMustNameTheImagesInputsOnce) {
  const GemmImage g = gemm_image();
  std::mt19937_64 random(1);
  const HostMatrix left = HostMatrix::random(64, 64, random);
  const HostMatrix right = HostMatrix::random(64, 128, random);
  using Inputs = std::vector<NamedMatrix>;
  const struct {
    Inputs inputs;
    std::string message;
  } cases[] = {
      {Inputs{{"left", left}, {"right", right}, {"bias", left}},
       "the image has no input named \"bias\""},
      {Inputs{{"left", left}, {"right", right}, {"output", left}},
       "the image has no input named \"output\""},
      {Inputs{{"left", left}, {"left", left}}, "input \"left\" is given twice"},
      {Inputs{{"left", left}}, "input \"right\" is not given"},
      {Inputs{{"left", right}, {"right", right}},
       "input \"left\" is 64 x 128, the image holds 64 x 64"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(run_image(g.image, c.inputs), FailedWith(EmulationError::matrix(c.message)))
        << c.message;
  }
  // The seed fills only what is missing, in the image's order.
  const auto filled = fill_missing_inputs(g.image, {{"right", right}}, 5);
  ASSERT_EQ(filled.size(), 2U);
  EXPECT_EQ(filled[0].matrix, right);
  EXPECT_EQ(filled[1].name, "left");
  std::mt19937_64 same(5);
  EXPECT_EQ(filled[1].matrix, HostMatrix::random(64, 64, same));
  EXPECT_THAT(run_image(g.image, filled), Succeeded());
}

TEST(ProgramImage, EncodingRefusesTensorsNoRunCouldUse) {
  const GemmImage g = gemm_image();
  const auto with = [&](auto change) {
    ProgramImage image = g.image;
    change(image.tensors);
    return encode_image(image);
  };
  EXPECT_THAT(with([](auto& t) { t[1].name = "left"; }),
              FailedWith(ImageError::Content{"image tensor \"left\" is named twice"}));
  EXPECT_THAT(with([](auto& t) { t[0].name.clear(); }),
              FailedWith(ImageError::Content{"an image tensor has an empty name"}));
  EXPECT_THAT(with([](auto& t) { t[2].placements = std::vector<BlockPlacement>{}; }),
              FailedWith(ImageError::Content{"image tensor \"output\" has no placements"}));
  EXPECT_THAT(
      with([](auto& t) {
        t[0].placements = std::vector<RowShardPlacement>{RowShardPlacement{}};
        t[0].encoding = ElementEncoding::f32();
      }),
      FailedWith(ImageError::Content{"image tensor \"left\": row shards hold FP16 values only"}));
}

// The header's faults, each with its own message.
TEST(ProgramImage, DecodingNamesHeaderFaults) {
  const auto bytes = encoded(gemm_image().image);
  const auto changed = [&](auto change) {
    auto b = bytes;
    change(b);
    return decode_image(b);
  };
  EXPECT_THAT(
      changed([](auto& b) { b.resize(20); }),
      FailedWith(ImageError::Truncated{"image of 20 bytes is shorter than its 32-byte header"}));
  EXPECT_THAT(changed([](auto& b) { b[0] = 'X'; }),
              FailedWith(ImageError::Format{
                  "not a vorn program image: the file does not start with \"VORNIMG\""}));
  EXPECT_THAT(changed([](auto& b) {
                put_u32_at(b, 8, 2);
                image_format::reseal(b);
              }),
              FailedWith(ImageError::Format{
                  "image format version 2 is not supported; this build reads version 1"}));
  EXPECT_THAT(
      changed([](auto& b) {
        b.push_back(0);
        image_format::reseal(b);
      }),
      FailedWith(ImageError::Truncated{fmt::format("image header gives {} bytes, the file has {}",
                                                   bytes.size(), bytes.size() + 1)}));
  const auto flipped = changed([](auto& b) { b[9] ^= 1; });
  ASSERT_FALSE(flipped.has_value());
  EXPECT_NE(flipped.error().as<ImageError::Checksum>(), nullptr) << debug_string(flipped.error());
  EXPECT_THAT(flipped.error().message(), ::testing::StartsWith("header checksum 0x"));
  // The last section's last byte: the section's own checksum catches it.
  const auto last = changed([](auto& b) { b.back() ^= 0x40; });
  ASSERT_FALSE(last.has_value());
  EXPECT_THAT(last.error().message(), ::testing::StartsWith("section \"tensors\" checksum 0x"));
}

// Well-sealed bytes that describe no valid image.
TEST(ProgramImage, DecodingNamesContentFaults) {
  const auto bytes = encoded(gemm_image().image);
  const auto [programs, programs_size] = section_of(bytes, image_format::Section::Programs);
  const auto [tensors, tensors_size] = section_of(bytes, image_format::Section::Tensors);
  auto b = bytes;
  // The first program's first step: count (1 byte: 3), tile (0), steps (2
  // bytes or 1), then its kind.
  const std::size_t steps_at = programs + 2;
  const std::size_t kind_at = steps_at + ((b[steps_at] & 0x80) != 0 ? 2 : 1);
  b[kind_at] = 9;
  image_format::reseal(b);
  EXPECT_THAT(decode_image(b),
              FailedWith(ImageError::Content{fmt::format(
                  "section \"programs\" byte {}: step kind 9 is not 0, 1 or 2", kind_at)}));
  // A tensor count larger than the bytes can hold.
  b = bytes;
  b[tensors] = 100;
  image_format::reseal(b);
  EXPECT_THAT(decode_image(b), FailedWith(ImageError::Truncated{fmt::format(
                                   "section \"tensors\" byte {}: 100 tensors run past the "
                                   "section's end",
                                   tensors)}));
  // A section that claims bytes past the end of the file.
  b = bytes;
  put_u32_at(b, image_format::HEADER_BYTES + 7 * image_format::TABLE_ENTRY_BYTES + 16,
             static_cast<std::uint32_t>(tensors_size + 1));
  image_format::reseal(b);
  EXPECT_THAT(decode_image(b),
              FailedWith(ImageError::Truncated{
                  fmt::format("section \"tensors\" at byte {} of {} bytes leaves the {}-byte image",
                              tensors, tensors_size + 1, bytes.size())}));
  (void)programs_size;
}

// Every prefix, every single-byte change and random changes behind resealed
// checksums: each is an error or, behind the seal, an image that encodes
// and decodes to itself; never a crash or a read past the bytes (the
// sanitizer builds run this too).
TEST(ProgramImage, DamagedBytesAreErrorsNeverCrashes) {
  const auto bytes = encoded(gemm_image(GemmDataType::f16(), 2).image);
  for (std::size_t n = 0; n < bytes.size(); n += 1 + n / 64)
    EXPECT_FALSE(decode_image(std::span(bytes).first(n)).has_value()) << n;
  for (std::size_t at = 0; at < bytes.size(); at += 1 + at / 256) {
    auto b = bytes;
    b[at] ^= 0x5A;
    EXPECT_FALSE(decode_image(b).has_value()) << at;
  }
  std::mt19937_64 random(3);
  std::size_t accepted = 0;
  for (int trial = 0; trial < 400; ++trial) {
    auto b = bytes;
    const std::size_t first =
        image_format::HEADER_BYTES + image_format::SECTION_COUNT * image_format::TABLE_ENTRY_BYTES;
    for (int k = 0; k < 3; ++k)
      b[first + random() % (b.size() - first)] = static_cast<std::uint8_t>(random());
    image_format::reseal(b);
    const auto decoded = decode_image(b);
    if (decoded) {
      ++accepted;
      const auto again = decode_image(encoded(*decoded));
      ASSERT_THAT(again, Succeeded());
      EXPECT_EQ(*again, *decoded);
    }
  }
  EXPECT_LT(accepted, 400U);
}

TEST(ProgramImage, FilesRoundTripAndMissingFilesAreErrors) {
  const GemmImage g = gemm_image();
  const auto path = std::filesystem::temp_directory_path() / "vorn_image_test.vimg";
  const auto written = write_image_file(path, g.image);
  ASSERT_THAT(written, Succeeded());
  EXPECT_EQ(*written, std::filesystem::file_size(path));
  EXPECT_EQ(read_image_file(path), g.image);
  std::filesystem::remove(path);
  EXPECT_THAT(read_image_file(path),
              FailedWith(ImageError::File{fmt::format("cannot open {}", path.string())}));
  EXPECT_EQ(ImageError(ImageError::File{"x"}).display(), "program image file: x");
  EXPECT_EQ(debug_string(ImageError(ImageError::Truncated{"y"})), "Truncated(\"y\")");
}

// A hand-made image whose bytes are pinned: files written by this version
// must stay readable, so any change to the layout shows here and calls for
// a new format version (and docs/image-format.md).
TEST(ProgramImage, FormatVersionOneBytesArePinned) {
  LoweredComputeCommand launch;
  launch.op = OpId{2};
  launch.phase = 1;
  launch.output = TensorId{7};
  launch.inputs = {TensorId{5}, TensorId{6}};
  launch.output_address = 0xa0000;
  launch.input_addresses = {0xa0100, 0xa0200};
  launch.arguments = {3, 300};
  launch.specialization = SpecializationKey{"copy_u64", {4, 8}, 6, "body", 16};
  launch.metadata = Metadata{{"block", "(0, 1)"}, {"role", "left"}};
  const std::vector<std::uint32_t> row{0x11223344, 0x55667788};
  std::vector<LoweredTileProgram> programs(2);
  for (std::uint16_t t = 0; t < 2; ++t) {
    programs[t].tile = t;
    programs[t].steps.push_back(
        LoweredTileStep::exchange(0, 0, t == 0 ? row : std::vector<std::uint32_t>{}));
    if (t == 0)
      programs[t].steps.push_back(LoweredTileStep::compute(launch));
    else
      programs[t].steps.push_back(LoweredTileStep::idle_compute(OpId{2}, 1));
  }
  const auto topology = exchange::Topology::create({9, 4});
  ASSERT_TRUE(topology.has_value());
  const ProgramImage image{
      *topology,
      {ImageTensor{"x", ImageTensorRole::Input, ElementEncoding::f16(),
                   std::vector<RowShardPlacement>{{1, 0, 2, 16, TensorId{5}, 0xa0100}},
                   HostMatrix{2, 16, std::vector<float>(32, 0.5f)}},
       ImageTensor{"y", ImageTensorRole::Output, ElementEncoding::f8(-3),
                   std::vector<BlockPlacement>{{TensorId{7}, 0, 0xa0000, 0, 1, 0, 2, 16, 16}},
                   std::nullopt}},
      std::move(programs)};
  const auto bytes = encoded(image);
  EXPECT_EQ(decode_image(bytes), image);
  // Checked by hand against the format description: the machine section is
  // 02 09 04, the launch 01 02 01 07 02 05 06 80 80 28 02 80 82 28 80 84 28
  // 02 03 ac 02 00 00, the programs 02 00 02 00 00 00 00 01 00 01 02 00 00
  // 00 01 02 02 01.
  EXPECT_THAT(debug_string(image.tensors[0]),
              ::testing::HasSubstr("values: Some(\"2 x 16 values\")"));
  EXPECT_THAT(debug_string(image), ::testing::HasSubstr("programs: \"2 of 4 steps\""));
  EXPECT_EQ(bytes.size(), 523U);
  EXPECT_EQ(image_format::crc32_of(bytes), 0x49df3e7eU);
}

}  // namespace
}  // namespace vorn::emulator
