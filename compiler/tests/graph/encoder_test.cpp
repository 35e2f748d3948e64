#include "vorn/graph/encoder.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorn/testing/matchers.hpp"

namespace vorn {
namespace {

using ::testing::ElementsAre;
using testing::FailedWith;
using testing::Succeeded;

constexpr std::size_t SIZE_LIMIT = std::numeric_limits<std::size_t>::max();

// The small layer whose reference output sum is known.
constexpr EncoderConfig SMALL{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};

std::vector<float> small_input() {
  std::vector<float> input;
  for (int i = 0; i < 32; ++i)
    input.push_back((static_cast<float>(i) - 9.0f) / 16.0f);
  return input;
}

// ---------------------------------------------------------------------------
// encoder_graph

enum class Dim { Sequence, Hidden, FeedForward };

std::size_t dim(const EncoderConfig& config, Dim d) {
  switch (d) {
    case Dim::Sequence:
      return config.sequence;
    case Dim::Hidden:
      return config.hidden;
    case Dim::FeedForward:
      return config.feed_forward;
  }
  return 0;
}

struct ExpectedTensor {
  std::string_view name;
  Dim rows;
  Dim columns;
  TensorKind kind;
};

using enum Dim;
constexpr ExpectedTensor EXPECTED_TENSORS[] = {
    {"input", Sequence, Hidden, TensorKind::Input},
    {"wq", Hidden, Hidden, TensorKind::Weight},
    {"wk", Hidden, Hidden, TensorKind::Weight},
    {"wv", Hidden, Hidden, TensorKind::Weight},
    {"wo", Hidden, Hidden, TensorKind::Weight},
    {"w1", Hidden, FeedForward, TensorKind::Weight},
    {"w2", FeedForward, Hidden, TensorKind::Weight},
    {"norm1", Sequence, Hidden, TensorKind::Intermediate},
    {"q", Sequence, Hidden, TensorKind::Intermediate},
    {"k", Sequence, Hidden, TensorKind::Intermediate},
    {"v", Sequence, Hidden, TensorKind::Intermediate},
    {"k_transpose", Hidden, Sequence, TensorKind::Intermediate},
    {"attention_scores", Sequence, Sequence, TensorKind::Intermediate},
    {"attention_softmax", Sequence, Sequence, TensorKind::Intermediate},
    {"attention_context", Sequence, Hidden, TensorKind::Intermediate},
    {"attention_projection", Sequence, Hidden, TensorKind::Intermediate},
    {"attention_residual", Sequence, Hidden, TensorKind::Intermediate},
    {"norm2", Sequence, Hidden, TensorKind::Intermediate},
    {"ffn_up", Sequence, FeedForward, TensorKind::Intermediate},
    {"ffn_gelu", Sequence, FeedForward, TensorKind::Intermediate},
    {"ffn_down", Sequence, Hidden, TensorKind::Intermediate},
    {"ffn_residual", Sequence, Hidden, TensorKind::Output},
};

struct ExpectedOp {
  std::string_view name;
  OpKind kind;
  std::vector<std::size_t> inputs;  // tensor ids, left operand first
};

std::vector<ExpectedOp> expected_ops() {
  return {
      {"norm1", OpKind::LayerNorm{1e-5f}, {0}},
      {"q", OpKind::MatMul{}, {7, 1}},
      {"k", OpKind::MatMul{}, {7, 2}},
      {"v", OpKind::MatMul{}, {7, 3}},
      {"k_transpose", OpKind::Transpose{{1, 0}}, {9}},
      {"attention_scores", OpKind::MatMul{}, {8, 11}},
      {"attention_softmax", OpKind::Softmax{1}, {12}},
      {"attention_context", OpKind::MatMul{}, {13, 10}},
      {"attention_projection", OpKind::MatMul{}, {14, 4}},
      {"attention_residual", OpKind::Add{}, {0, 15}},
      {"norm2", OpKind::LayerNorm{1e-5f}, {16}},
      {"ffn_up", OpKind::MatMul{}, {17, 5}},
      {"ffn_gelu", OpKind::Gelu{}, {18}},
      {"ffn_down", OpKind::MatMul{}, {19, 6}},
      {"ffn_residual", OpKind::Add{}, {16, 20}},
  };
}

// The default layer has pairwise distinct dimensions; the second config also
// puts the sequence above the width, so a swapped dimension shows in a shape.
TEST(EncoderGraph, BuildsTheLayerInFixedOrder) {
  const EncoderConfig configs[] = {
      EncoderConfig{},
      {.sequence = 9, .hidden = 6, .heads = 3, .feed_forward = 5},
  };
  for (const EncoderConfig& config : configs) {
    SCOPED_TRACE(debug_string(config));
    const Result<Graph> graph = encoder_graph(config);
    ASSERT_THAT(graph, Succeeded());
    EXPECT_THAT(graph->validate(), Succeeded());

    ASSERT_EQ(graph->tensors.size(), std::size(EXPECTED_TENSORS));
    for (std::size_t i = 0; i < graph->tensors.size(); ++i) {
      const Tensor& tensor = graph->tensors[i];
      const ExpectedTensor& expected = EXPECTED_TENSORS[i];
      SCOPED_TRACE(expected.name);
      EXPECT_EQ(tensor.id, TensorId{i});
      EXPECT_EQ(tensor.name, expected.name);
      EXPECT_EQ(tensor.dtype, DType::F32);
      EXPECT_THAT(tensor.shape,
                  ElementsAre(dim(config, expected.rows), dim(config, expected.columns)));
      EXPECT_EQ(tensor.kind, expected.kind);
      // The first seven are sources; tensor 7 + n is the result of op n.
      const std::optional<OpId> producer = i < 7 ? std::nullopt : std::optional<OpId>(OpId{i - 7});
      EXPECT_EQ(tensor.producer, producer);
    }

    const std::vector<ExpectedOp> ops = expected_ops();
    ASSERT_EQ(graph->ops.size(), ops.size());
    for (std::size_t n = 0; n < ops.size(); ++n) {
      const Op& op = graph->ops[n];
      SCOPED_TRACE(ops[n].name);
      EXPECT_EQ(op.id, OpId{n});
      EXPECT_EQ(op.name, ops[n].name);
      EXPECT_EQ(op.kind, ops[n].kind);
      std::vector<TensorId> inputs;
      for (std::size_t id : ops[n].inputs)
        inputs.push_back(TensorId{id});
      EXPECT_EQ(op.inputs, inputs);
      EXPECT_EQ(op.output, TensorId{7 + n});
    }
    EXPECT_THAT(graph->outputs, ElementsAre(TensorId{21}));
  }
}

TEST(EncoderGraph, RejectsInvalidDimensions) {
  const EncoderConfig cases[] = {
      {.sequence = 32, .hidden = 64, .heads = 3, .feed_forward = 256},
      {.sequence = 0, .hidden = 64, .heads = 4, .feed_forward = 256},
      {.sequence = 32, .hidden = 0, .heads = 4, .feed_forward = 256},
      {.sequence = 32, .hidden = 64, .heads = 0, .feed_forward = 256},
      {.sequence = 32, .hidden = 2, .heads = 4, .feed_forward = 256},
  };
  for (const EncoderConfig& config : cases) {
    EXPECT_THAT(encoder_graph(config),
                FailedWith(CompileError::graph("invalid encoder dimensions")))
        << debug_string(config);
  }
}

// A zero feed-forward width is not a dimension error of the builder; the
// graph it builds is rejected by validation at the first empty weight.
TEST(EncoderGraph, LeavesZeroFeedForwardToValidation) {
  const Result<Graph> graph = encoder_graph({.feed_forward = 0});
  ASSERT_THAT(graph, Succeeded());
  EXPECT_THAT(graph->validate(), FailedWith(CompileError::graph("invalid tensor w1")));
}

// ---------------------------------------------------------------------------
// EncoderWeights::deterministic

TEST(EncoderWeights, MatricesHaveTheirSizes) {
  const EncoderWeights weights = EncoderWeights::deterministic({});
  EXPECT_EQ(weights.wq.size(), 64u * 64u);
  EXPECT_EQ(weights.wk.size(), 64u * 64u);
  EXPECT_EQ(weights.wv.size(), 64u * 64u);
  EXPECT_EQ(weights.wo.size(), 64u * 64u);
  EXPECT_EQ(weights.w1.size(), 64u * 256u);
  EXPECT_EQ(weights.w2.size(), 256u * 64u);
}

// Hand-derived: the numerator is (i * 17 + salt * 31) mod 101 - 50 and the
// divisor sqrt(50 * rows) of the matrix's own row count (w2 has 256 rows).
TEST(EncoderWeights, FollowsTheIntegerFormula) {
  const EncoderWeights weights = EncoderWeights::deterministic({});
  const float rows_64 = sqrtf(3200.0f);
  const float rows_256 = sqrtf(12800.0f);
  struct Case {
    std::string_view matrix;
    const std::vector<float>* values;
    std::size_t index;
    float numerator;
    float divisor;
  };
  const Case cases[] = {
      {"wq", &weights.wq, 0, -19.0f, rows_64},   {"wk", &weights.wk, 0, 12.0f, rows_64},
      {"wv", &weights.wv, 0, 43.0f, rows_64},    {"wo", &weights.wo, 0, -27.0f, rows_64},
      {"w1", &weights.w1, 0, 4.0f, rows_64},     {"w2", &weights.w2, 0, 35.0f, rows_256},
      {"wq", &weights.wq, 100, -36.0f, rows_64}, {"w1", &weights.w1, 300, -47.0f, rows_64},
      {"w2", &weights.w2, 64, 12.0f, rows_256},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((*c.values)[c.index], c.numerator / c.divisor) << c.matrix << "[" << c.index << "]";
  }
}

// Across the whole of w1 every entry is an integer numerator over sqrt(50 *
// rows), and each numerator is the previous one plus 17 modulo 101 (shifted
// to -50 .. 50): together with the first entries above this pins the formula
// at every index, including past the first row and the first period.
TEST(EncoderWeights, StepsTheNumeratorBySeventeen) {
  const EncoderWeights weights = EncoderWeights::deterministic({});
  const float divisor = sqrtf(3200.0f);
  long previous = 0;
  for (std::size_t i = 0; i < weights.w1.size(); ++i) {
    const long numerator = std::lround(weights.w1[i] * divisor);
    ASSERT_EQ(weights.w1[i], static_cast<float>(numerator) / divisor) << i;
    if (i > 0) {
      ASSERT_EQ((numerator + 50) % 101, (previous + 50 + 17) % 101) << i;
    }
    previous = numerator;
  }
}

// ---------------------------------------------------------------------------
// encoder_reference

TEST(EncoderReference, MatchesTheKnownOutputSum) {
  const EncoderWeights weights = EncoderWeights::deterministic(SMALL);
  const std::vector<float> input = small_input();
  const Result<std::vector<float>> output = encoder_reference(SMALL, input, weights);
  ASSERT_THAT(output, Succeeded());
  ASSERT_EQ(output->size(), 32u);
  float sum = 0.0f;
  for (float x : *output) {
    EXPECT_TRUE(std::isfinite(x));
    sum = sum + x;
  }
  EXPECT_NEAR(sum, 107.46423f, 1e-4f);

  const Result<std::vector<float>> again = encoder_reference(SMALL, input, weights);
  ASSERT_THAT(again, Succeeded());
  EXPECT_EQ(*again, *output);
}

// An independent double-precision encoder: per-head score matrices, softmax
// by the textbook formula, no shared kernels with the library.
std::vector<double> oracle(const EncoderConfig& c, const std::vector<float>& input,
                           const EncoderWeights& w) {
  const std::size_t s = c.sequence, h = c.hidden, f = c.feed_forward;
  auto at = [](const std::vector<float>& m, std::size_t cols, std::size_t r, std::size_t col) {
    return static_cast<double>(m[r * cols + col]);
  };
  auto normalise = [&](const std::vector<double>& x) {
    std::vector<double> out(x.size());
    for (std::size_t r = 0; r < s; ++r) {
      double mean = 0.0, variance = 0.0;
      for (std::size_t i = 0; i < h; ++i)
        mean += x[r * h + i] / static_cast<double>(h);
      for (std::size_t i = 0; i < h; ++i) {
        variance += (x[r * h + i] - mean) * (x[r * h + i] - mean) / static_cast<double>(h);
      }
      for (std::size_t i = 0; i < h; ++i) {
        out[r * h + i] = (x[r * h + i] - mean) / std::sqrt(variance + 1e-5);
      }
    }
    return out;
  };
  auto project = [&](const std::vector<double>& x, std::size_t inner, const std::vector<float>& m,
                     std::size_t cols) {
    std::vector<double> out(s * cols, 0.0);
    for (std::size_t r = 0; r < s; ++r) {
      for (std::size_t col = 0; col < cols; ++col) {
        for (std::size_t i = 0; i < inner; ++i) {
          out[r * cols + col] += x[r * inner + i] * at(m, cols, i, col);
        }
      }
    }
    return out;
  };
  const std::vector<double> x(input.begin(), input.end());
  const std::vector<double> n1 = normalise(x);
  const std::vector<double> q = project(n1, h, w.wq, h);
  const std::vector<double> k = project(n1, h, w.wk, h);
  const std::vector<double> v = project(n1, h, w.wv, h);
  const std::size_t d = h / c.heads;
  std::vector<double> context(s * h, 0.0);
  for (std::size_t head = 0; head < c.heads; ++head) {
    std::vector<std::vector<double>> p(s, std::vector<double>(s, 0.0));
    for (std::size_t r = 0; r < s; ++r) {
      double total = 0.0;
      for (std::size_t t = 0; t < s; ++t) {
        double dot = 0.0;
        for (std::size_t j = 0; j < d; ++j)
          dot += q[r * h + head * d + j] * k[t * h + head * d + j];
        p[r][t] = std::exp(dot / std::sqrt(static_cast<double>(d)));
        total += p[r][t];
      }
      for (std::size_t t = 0; t < s; ++t)
        p[r][t] /= total;
      for (std::size_t j = 0; j < d; ++j) {
        for (std::size_t t = 0; t < s; ++t)
          context[r * h + head * d + j] += p[r][t] * v[t * h + head * d + j];
      }
    }
  }
  const std::vector<double> projected = project(context, h, w.wo, h);
  std::vector<double> residual(s * h);
  for (std::size_t i = 0; i < s * h; ++i)
    residual[i] = x[i] + projected[i];
  std::vector<double> up = project(normalise(residual), h, w.w1, f);
  for (double& u : up) {
    u = 0.5 * u * (1.0 + std::tanh(std::sqrt(2.0 / std::numbers::pi) * (u + 0.044715 * u * u * u)));
  }
  const std::vector<double> down = project(up, f, w.w2, h);
  std::vector<double> out(s * h);
  for (std::size_t i = 0; i < s * h; ++i)
    out[i] = residual[i] + down[i];
  return out;
}

// Random small layers with random inputs and weights (fixed seed): the float
// reference stays within rounding distance of the double-precision oracle.
TEST(EncoderReference, AgreesWithDoublePrecisionOracle) {
  std::mt19937 rng(20240611);
  auto pick = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  std::uniform_real_distribution<float> value(-1.5f, 1.5f);
  auto random_matrix = [&](std::size_t n) {
    std::vector<float> m(n);
    for (float& x : m)
      x = value(rng);
    return m;
  };
  for (int round = 0; round < 40; ++round) {
    EncoderConfig config;
    config.sequence = pick(1, 6);
    config.heads = pick(1, 3);
    config.hidden = config.heads * pick(1, 4);
    config.feed_forward = pick(1, 9);
    const std::size_t h = config.hidden, f = config.feed_forward;
    EncoderWeights weights{random_matrix(h * h), random_matrix(h * h), random_matrix(h * h),
                           random_matrix(h * h), random_matrix(h * f), random_matrix(f * h)};
    // Half the rounds use the generated weights to cover their shapes too.
    if (round % 2 == 0)
      weights = EncoderWeights::deterministic(config);
    const std::vector<float> input = random_matrix(config.sequence * h);
    SCOPED_TRACE(debug_string(config));

    const Result<std::vector<float>> output = encoder_reference(config, input, weights);
    ASSERT_THAT(output, Succeeded());
    const std::vector<double> expected = oracle(config, input, weights);
    ASSERT_EQ(output->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_NEAR((*output)[i], expected[i], 1e-4 * (1.0 + std::fabs(expected[i]))) << i;
    }
  }
}

TEST(EncoderReference, RejectsConfigurationsBeforeReadingInput) {
  struct Case {
    EncoderConfig config;
    std::string_view message;
  };
  const std::size_t big = std::size_t{1} << 40;
  const Case cases[] = {
      {{.sequence = 0, .hidden = 8, .heads = 2, .feed_forward = 16}, "invalid encoder dimensions"},
      {{.sequence = 4, .hidden = 0, .heads = 2, .feed_forward = 16}, "invalid encoder dimensions"},
      {{.sequence = 4, .hidden = 8, .heads = 0, .feed_forward = 16}, "invalid encoder dimensions"},
      {{.sequence = 4, .hidden = 8, .heads = 3, .feed_forward = 16}, "invalid encoder dimensions"},
      {{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 0}, "invalid encoder dimensions"},
      {{.sequence = big, .hidden = big, .heads = 1, .feed_forward = 1},
       "encoder activation size overflow"},
      {{.sequence = 1, .hidden = std::size_t{1} << 33, .heads = 1, .feed_forward = 1},
       "encoder attention weight size overflow"},
      {{.sequence = 1, .hidden = 2, .heads = 1, .feed_forward = SIZE_LIMIT / 2 + 1},
       "encoder feed-forward weight size overflow"},
      {{.sequence = big, .hidden = 1, .heads = 1, .feed_forward = big},
       "encoder feed-forward activation size overflow"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(encoder_reference(c.config, {}, EncoderWeights{}),
                FailedWith(CompileError::graph(std::string(c.message))))
        << debug_string(c.config);
  }
}

TEST(EncoderReference, RejectsInputOfWrongLength) {
  const EncoderWeights weights = EncoderWeights::deterministic(SMALL);
  for (std::size_t length : {std::size_t{0}, std::size_t{31}, std::size_t{33}, std::size_t{64}}) {
    const std::vector<float> input(length, 0.5f);
    EXPECT_THAT(encoder_reference(SMALL, input, weights),
                FailedWith(CompileError::graph("encoder input size mismatch")))
        << length;
  }
}

TEST(EncoderReference, RejectsEachWeightOfWrongSize) {
  struct Case {
    std::vector<float> EncoderWeights::*matrix;
    std::string_view message;
  };
  const Case cases[] = {
      {&EncoderWeights::wq, "encoder weight wq size mismatch"},
      {&EncoderWeights::wk, "encoder weight wk size mismatch"},
      {&EncoderWeights::wv, "encoder weight wv size mismatch"},
      {&EncoderWeights::wo, "encoder weight wo size mismatch"},
      {&EncoderWeights::w1, "encoder weight w1 size mismatch"},
      {&EncoderWeights::w2, "encoder weight w2 size mismatch"},
  };
  const std::vector<float> input = small_input();
  for (const Case& c : cases) {
    for (bool shorter : {true, false}) {
      EncoderWeights weights = EncoderWeights::deterministic(SMALL);
      std::vector<float>& matrix = weights.*c.matrix;
      if (shorter) {
        matrix.pop_back();
      } else {
        matrix.push_back(0.0f);
      }
      EXPECT_THAT(encoder_reference(SMALL, input, weights),
                  FailedWith(CompileError::graph(std::string(c.message))))
          << c.message << (shorter ? " (shorter)" : " (longer)");
    }
  }
}

// Weights generated for another width of the feed-forward layer keep the
// attention matrices valid; the first feed-forward matrix is reported.
TEST(EncoderReference, RejectsWeightsOfAnotherConfiguration) {
  EncoderConfig other = SMALL;
  other.feed_forward = 32;
  EXPECT_THAT(encoder_reference(SMALL, small_input(), EncoderWeights::deterministic(other)),
              FailedWith(CompileError::graph("encoder weight w1 size mismatch")));
}

TEST(EncoderDebug, RendersFieldNames) {
  EXPECT_EQ(debug_string(EncoderConfig{}),
            "EncoderConfig { sequence: 32, hidden: 64, heads: 4, feed_forward: 256 }");
  const EncoderWeights weights{{1.5f}, {}, {}, {}, {}, {-2.0f}};
  EXPECT_EQ(debug_string(weights),
            "EncoderWeights { wq: [1.5], wk: [], wv: [], wo: [], w1: [], w2: [-2] }");
}

}  // namespace
}  // namespace vorn
