/*
 * Tests import_onnx on models from OnnxModelBuilder. Each accepted form must come back with the
 * configuration, weights and recognition flags it was built with, then plan, lower to k720 tile
 * programs and run on the emulator with zero error. Specific variants must be refused with an
 * error naming the offending node and operator. A width the planner cannot place still imports and
 * is refused by planning. Malformed input must give a file or read error, and truncated or
 * randomly damaged bytes must give a result or an error, never a crash.
 */
#include "vorn/importer/onnx.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "onnx_builder.hpp"
#include "vorn/emulator/encoder.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn {
namespace {

using testing::FailedWith;
using testing::OnnxBuild;
using testing::OnnxModelBuilder;

// `name` becomes the parameterised test's suffix, so it keeps to identifier characters.
struct Accepted {
  const char* name;
  OnnxBuild build;
};

// A default OnnxBuild with one lambda's changes applied; the `auto&&` parameter makes this a
// function template.
OnnxBuild with(auto&& change) {
  OnnxBuild b;
  change(b);
  return b;
}

// One entry per exported form. gemm_export also clears `batch` because the builder's Gemm path is
// 2-D only.
const Accepted ACCEPTED[] = {
    {"pre_norm_erf_biases", {}},
    {"post_norm_bert", with([](OnnxBuild& b) { b.post_norm = true; })},
    {"pre_norm_plain_tanh_decomposed", with([](OnnxBuild& b) {
       b.biases = false;
       b.gelu = "tanh";
       b.decomposed_norm = true;
     })},
    {"gemm_export", with([](OnnxBuild& b) {
       b.gemm = true;
       b.batch = false;
     })},
    {"gelu_operator_masked", with([](OnnxBuild& b) {
       b.gelu = "op";
       b.mask = true;
     })},
    {"torch_forms", with([](OnnxBuild& b) {
       b.batch = false;
       b.transposed_weights = true;
       b.scale_by_mul = true;
       b.dropout = true;
       b.gelu = "tanh";
     })},
    {"two_post_norm_layers", with([](OnnxBuild& b) {
       b.layers = 2;
       b.post_norm = true;
       b.decomposed_norm = true;
     })},
};

class OnnxAccepted : public ::testing::TestWithParam<Accepted> {};

// The importer finds exactly the configuration and weights the model was
// built from, and the planned stack runs on the emulator within its checks.
TEST_P(OnnxAccepted, RecognisesTheStackAndItRunsOnTheEmulator) {
  const OnnxBuild& b = GetParam().build;
  OnnxModelBuilder builder(b, 7);
  const auto bytes = builder.bytes();
  // A tile count of 64 and FP16, the count checked again on the returned config below.
  const auto imported = import_onnx(bytes, OnnxImportOptions{64, GemmDataType::f16()});
  ASSERT_TRUE(imported.has_value()) << imported.error().display();
  const EncoderLayerConfig& c = imported->config;
  EXPECT_EQ(c.sequence, b.sequence);
  EXPECT_EQ(c.hidden, b.hidden);
  EXPECT_EQ(c.heads, b.heads);
  EXPECT_EQ(c.feed_forward, b.feed_forward);
  EXPECT_EQ(c.tile_count, 64);
  EXPECT_EQ(c.biases, b.biases);
  EXPECT_EQ(c.norm, b.post_norm ? NormPlacement::Post : NormPlacement::Pre);
  // "op" is expected as Erf: the builder's Gelu node has no approximate attribute, and ONNX's
  // default for it is the exact erf form.
  EXPECT_EQ(c.gelu, b.gelu == "tanh" ? GeluFunction::Tanh : GeluFunction::Erf);
  // Epsilon is compared bit for bit, not as a float value.
  EXPECT_EQ(c.epsilon_bits, std::bit_cast<std::uint32_t>(b.epsilon));
  EXPECT_EQ(imported->layers, b.layers);
  ASSERT_EQ(imported->parameters.size(), builder.parameters.size());
  for (std::size_t l = 0; l < builder.parameters.size(); ++l)
    EXPECT_EQ(imported->parameters[l], builder.parameters[l]) << "layer " << l;
  EXPECT_EQ(imported->recognised.gemm_linears, b.gemm);
  EXPECT_EQ(imported->recognised.decomposed_norms, b.decomposed_norm);
  EXPECT_EQ(imported->recognised.gelu_operator, b.gelu == "op");
  EXPECT_EQ(imported->recognised.masked, b.mask);
  // Six biased linears per layer (query, key, value, output, up, down), e.g. 12 for two layers.
  EXPECT_EQ(imported->recognised.biases, b.biases ? 6u * b.layers : 0u);

  // Plans the imported stack, lowers it for k720 and emulates it on a seeded random input. A
  // maximum absolute error of exactly 0 is required.
  const auto plan = plan_encoder_stack(c, imported->layers);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  const auto programs = lower_tile_programs(plan->schedule, exchange::Topology::k720());
  ASSERT_TRUE(programs.has_value());
  std::mt19937_64 rng(3);
  const auto input = emulator::HostMatrix::random(b.sequence, b.hidden, rng);
  const auto run = emulator::emulate_encoder(*plan, *programs, imported->parameters, input);
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->model.within_bound());
  EXPECT_EQ(run->model.check.max_absolute_error, 0.0);
  EXPECT_TRUE(run->steps.within_bound());
}

INSTANTIATE_TEST_SUITE_P(Models, OnnxAccepted, ::testing::ValuesIn(ACCEPTED),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Builds the expected model-level error from its message, the node name and the operator type.
OnnxError model_error(std::string message, std::string node, std::string op) {
  return OnnxError{OnnxError::Model{std::move(message), std::move(node), std::move(op)}};
}

TEST(OnnxImport, RefusesModelsOutsideTheSetNamingTheNode) {
  // Imports with the default options and the builder's default seed.
  const auto import = [](OnnxBuild b) {
    return import_onnx(OnnxModelBuilder(std::move(b)).bytes());
  };
  // With the batched default, axis 1 of the [1, heads, S, S] scores is not the last axis.
  EXPECT_THAT(import(with([](OnnxBuild& b) { b.softmax_axis = 1; })),
              FailedWith(model_error("node 'layer0/attention/Softmax_3' (Softmax) over axis 1: "
                                     "only the last axis is supported",
                                     "layer0/attention/Softmax_3", "Softmax")));
  EXPECT_THAT(import(with([](OnnxBuild& b) { b.extra_op = "Sin"; })),
              FailedWith(model_error(
                  "node 'extra/Sin' (Sin) is not supported: an encoder layer is built from "
                  "MatMul, Gemm, Add, Sub, Mul, Div, Pow, Sqrt, Erf, Tanh, ReduceMean, "
                  "LayerNormalization, Reshape, Transpose, Softmax, Gelu, Identity, Dropout and "
                  "Constant",
                  "extra/Sin", "Sin")));
  // Dividing by 2 scales by 0.5, while the head size 16 allows only 1/√16 = 0.25.
  EXPECT_THAT(import(with([](OnnxBuild& b) { b.score_scale = 2.0; })),
              FailedWith(model_error("node 'layer0/attention/Div' (Div) scales the attention "
                                     "scores by 0.5: only 1/√(head size) = 0.25 is supported",
                                     "layer0/attention/Div", "Div")));
  // 1e-12 lies below 2^-31, about 4.7e-10, the smallest epsilon accepted.
  EXPECT_THAT(import(with([](OnnxBuild& b) { b.epsilon = 1e-12f; })),
              FailedWith(model_error(
                  "node 'layer0/norm1/LayerNormalization' (LayerNormalization) has epsilon "
                  "1e-12: the layer norm takes epsilons from 2^-31 to 2^-10",
                  "layer0/norm1/LayerNormalization", "LayerNormalization")));
  // Gemm is 2-D; exporters use MatMul for a batched input.
  EXPECT_THAT(import(with([](OnnxBuild& b) { b.gemm = true; })),
              FailedWith(model_error("node 'layer0/attention/query/Gemm' (Gemm) multiplies a 3-D "
                                     "activation: Gemm takes [sequence, hidden] inputs",
                                     "layer0/attention/query/Gemm", "Gemm")));
}

// Widths the planners cannot place import, and planning refuses them with
// the planner's own reason.
TEST(OnnxImport, LeavesUnplaceableWidthsToThePlanner) {
  // 96 is not divisible by 64, so import succeeds and only planning refuses it.
  const auto imported =
      import_onnx(OnnxModelBuilder(with([](OnnxBuild& b) { b.hidden = 96; })).bytes());
  ASSERT_TRUE(imported.has_value()) << imported.error().display();
  EXPECT_THAT(plan_encoder_stack(imported->config, imported->layers),
              FailedWith(CompileError::graph(
                  "encoder layer requires a sequence of at least 12 rows, a hidden width and "
                  "feed-forward width divisible by 64, heads dividing the hidden width into even "
                  "head sizes, an FP16 type and tiles")));
}

TEST(OnnxImport, MalformedFilesAreErrors) {
  const auto bytes = OnnxModelBuilder(OnnxBuild{}).bytes();
  const auto file_error = [](std::string m) { return OnnxError{OnnxError::File{std::move(m)}}; };
  // The first half of the bytes is a truncated protobuf.
  EXPECT_THAT(import_onnx(std::span(bytes).first(bytes.size() / 2)),
              FailedWith(file_error("the bytes are not an ONNX model (truncated or corrupt)")));
  EXPECT_THAT(import_onnx_file("/nonexistent/model.onnx"),
              FailedWith(file_error("cannot open '/nonexistent/model.onnx'")));

  // A node reading a value nothing produces.
  OnnxModelBuilder builder(OnnxBuild{});
  builder.build();
  // Node 0 is the first layer's norm1 LayerNormalization in the default pre-norm build; its
  // activation input now names nothing.
  builder.model.mutable_graph()->mutable_node(0)->set_input(0, "missing");
  const std::string text = builder.model.SerializeAsString();
  const std::vector<std::uint8_t> broken(text.begin(), text.end());
  const auto error = import_onnx(broken);
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().display(),
            "cannot read ONNX model: node 'layer0/norm1/LayerNormalization' (LayerNormalization) "
            "reads 'missing', which no earlier node or initializer produces");

  // An initializer whose data does not match its dims.
  builder.model.mutable_graph()->mutable_node(0)->set_input(0, "input");
  // Restores the input first so only the initializer is wrong. Initializer 0 is
  // layer0/norm1/scale, made before its node, holding 64 floats in 256 bytes; the extra dim asks
  // for 64 × 2 × 4 = 512.
  builder.model.mutable_graph()->mutable_initializer(0)->add_dims(2);
  const std::string text2 = builder.model.SerializeAsString();
  const auto mismatched = import_onnx(std::vector<std::uint8_t>(text2.begin(), text2.end()));
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_THAT(mismatched.error().display(),
              ::testing::HasSubstr(
                  "initializer 'layer0/norm1/scale' holds 256 bytes, its dims [64, 2] need 512"));
}

// Whatever the bytes, the importer answers with a stack or an error: every
// prefix of a model and models with random bytes changed.
TEST(OnnxImport, DamagedModelsNeverCrash) {
  // A small model with decomposed norms, so the prefixes cut through many small nodes.
  const auto bytes = OnnxModelBuilder(with([](OnnxBuild& b) {
                       b.hidden = 64;
                       b.feed_forward = 64;
                       b.decomposed_norm = true;
                     })).bytes();
  std::size_t accepted = 0;
  // The step grows as 1 + n / 64, so every short prefix is tried and longer ones about 1.6% apart
  // (640 is followed by 651). No strict prefix may import.
  for (std::size_t n = 0; n < bytes.size(); n += 1 + n / 64)
    accepted += import_onnx(std::span(bytes).first(n)).has_value() ? 1 : 0;
  EXPECT_EQ(accepted, 0u);
  std::mt19937_64 rng(11);
  // Each of 300 trials overwrites 4 random positions, possibly the same one twice. Anything still
  // accepted must have one parameter set per layer and weights sized from its config.
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<std::uint8_t> damaged = bytes;
    for (int k = 0; k < 4; ++k)
      damaged[rng() % damaged.size()] = static_cast<std::uint8_t>(rng());
    const auto result = import_onnx(damaged);
    if (!result)
      continue;
    // Anything accepted is a consistent stack.
    ASSERT_EQ(result->parameters.size(), result->layers);
    for (const auto& p : result->parameters) {
      EXPECT_EQ(p.qkv_weights.values.size(),
                std::size_t{result->config.hidden} * 3 * result->config.hidden);
      EXPECT_EQ(p.up_weights.values.size(),
                std::size_t{result->config.hidden} * result->config.feed_forward);
    }
  }
}

}  // namespace
}  // namespace vorn
