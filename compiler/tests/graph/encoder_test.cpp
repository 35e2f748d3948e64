/*
 * Tests the encoder layer in three forms. encoder_graph must build its 22 tensors and 15
 * operations in a fixed order, and must reject bad dimensions. EncoderWeights::deterministic must
 * follow an integer formula that the tests check entry by entry. encoder_reference is checked
 * against a known output sum, a separate double-precision oracle within a tolerance, and plain
 * single-precision loops bit for bit. Further tests check that it rejects configurations, input
 * and weights in a set order. The plain loops fix the summation order that the fast reference has
 * to reproduce exactly.
 */
#include "vorn/graph/encoder.hpp"

#include <bit>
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

// Used to build a feed-forward width whose weight count, twice this half plus one, exceeds the
// largest size_t.
constexpr std::size_t SIZE_LIMIT = std::numeric_limits<std::size_t>::max();

// The small layer whose reference output sum is known.
constexpr EncoderConfig SMALL{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};

// Fills the 4 × 8 input of SMALL row-major with (i - 9) / 16, running from -0.5625 at i = 0 to
// 1.375 at i = 31.
std::vector<float> small_input() {
  std::vector<float> input;
  for (int i = 0; i < 32; ++i)
    input.push_back((static_cast<float>(i) - 9.0f) / 16.0f);
  return input;
}

// ---------------------------------------------------------------------------
// encoder_graph

enum class Dim { Sequence, Hidden, FeedForward };

// Turns a symbolic dimension into the size the given configuration gives it.
std::size_t dim(const EncoderConfig& config, Dim d) {
  switch (d) {
    case Dim::Sequence:
      return config.sequence;
    case Dim::Hidden:
      return config.hidden;
    case Dim::FeedForward:
      return config.feed_forward;
  }
  // Only a Dim value outside the three enumerators reaches this return.
  return 0;
}

// One expected graph tensor: its name, the two symbolic dimensions of its 2-D shape, and its kind.
struct ExpectedTensor {
  std::string_view name;
  Dim rows;
  Dim columns;
  TensorKind kind;
};

using enum Dim;
// Index i is tensor id i: the input, then the six weights, then one intermediate per operation in
// operation order, with the final residual as the only output.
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
  // These are indices into EXPECTED_TENSORS. For example, q reads norm1 (7) and wq (1), and
  // ffn_residual adds attention_residual (16) to ffn_down (20).
  std::vector<std::size_t> inputs;  // tensor ids, left operand first
};

std::vector<ExpectedOp> expected_ops() {
  // The LayerNorm parameter 1e-5 matches the constant that both the oracle and the plain loops add
  // to the variance.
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
  // Second config: sequence 9, hidden 6 and feed-forward 5 all differ, and 3 heads divide the
  // hidden width evenly.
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
      // Together with the producer check above, this ties op n to tensor 7 + n in both directions.
      EXPECT_EQ(op.output, TensorId{7 + n});
    }
    EXPECT_THAT(graph->outputs, ElementsAre(TensorId{21}));
  }
}

TEST(EncoderGraph, RejectsInvalidDimensions) {
  // The cases cover 3 heads that do not divide 64, a zero sequence, hidden width or head count,
  // and a hidden width of 2 below 4 heads. All of them get the same message.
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
  // The other fields keep their defaults, which the debug test shows are 32, 64 and 4.
  const Result<Graph> graph = encoder_graph({.feed_forward = 0});
  ASSERT_THAT(graph, Succeeded());
  EXPECT_THAT(graph->validate(), FailedWith(CompileError::graph("invalid tensor w1")));
}

// ---------------------------------------------------------------------------
// EncoderWeights::deterministic

TEST(EncoderWeights, MatricesHaveTheirSizes) {
  // Default configuration: hidden 64 and feed-forward 256.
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
  // The divisors are sqrt(50 × 64) and sqrt(50 × 256). Worked example: wq[100] = (1700 + 31) mod
  // 101 - 50 = 14 - 50 = -36. The first entries show salts 1 to 6 for wq, wk, wv, wo, w1 and w2;
  // for instance w2[0] = 186 mod 101 - 50 = 35.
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
    // Rounding recovers the integer numerator, and the next line checks that the stored value is
    // exactly that numerator over the divisor, with no other rounding.
    const long numerator = std::lround(weights.w1[i] * divisor);
    ASSERT_EQ(weights.w1[i], static_cast<float>(numerator) / divisor) << i;
    if (i > 0) {
      // Adding 50 moves each numerator into 0 to 100 before the modulo, so negative values never
      // reach %.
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
  // Sum of the 32 outputs of SMALL on small_input, to within 1e-4.
  EXPECT_NEAR(sum, 107.46423f, 1e-4f);

  // A second call on the same arguments must give an identical vector, element for element.
  const Result<std::vector<float>> again = encoder_reference(SMALL, input, weights);
  ASSERT_THAT(again, Succeeded());
  EXPECT_EQ(*again, *output);
}

// An independent double-precision encoder: per-head score matrices, softmax
// by the textbook formula, no shared kernels with the library.
std::vector<double> oracle(const EncoderConfig& c, const std::vector<float>& input,
                           const EncoderWeights& w) {
  const std::size_t s = c.sequence, h = c.hidden, f = c.feed_forward;
  // Reads a row-major float matrix with cols columns as a double.
  auto at = [](const std::vector<float>& m, std::size_t cols, std::size_t r, std::size_t col) {
    return static_cast<double>(m[r * cols + col]);
  };
  // Normalises each row by its population variance (divided by h) plus 1e-5, with no scale or
  // shift.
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
  // Multiplies an s × inner activation by an inner × cols weight matrix, both row-major.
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
  // Each head works on its own d consecutive columns of q, k and v; the random configurations
  // always make the hidden width a multiple of the head count.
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
        // Exponentiates without subtracting the row maximum, unlike the plain loops; the tests'
        // small values keep this finite.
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
  // The attention residual passes through a second normalisation before the feed-forward
  // projection.
  std::vector<double> up = project(normalise(residual), h, w.w1, f);
  for (double& u : up) {
    // The tanh form of GELU, evaluated in double precision.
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
  // Fixed seed, so each failing round can be reproduced from its traced configuration.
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
    // The hidden width is a whole multiple of the head count, with 1 to 4 columns per head.
    config.hidden = config.heads * pick(1, 4);
    config.feed_forward = pick(1, 9);
    const std::size_t h = config.hidden, f = config.feed_forward;
    // Random weights of the exact shapes; even rounds replace them below.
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
      // The tolerance combines an absolute and a relative part: 1e-4 × (1 + |expected|), so an
      // expected 3.0 allows 4e-4.
      EXPECT_NEAR((*output)[i], expected[i], 1e-4 * (1.0 + std::fabs(expected[i]))) << i;
    }
  }
}

TEST(EncoderReference, RejectsConfigurationsBeforeReadingInput) {
  struct Case {
    EncoderConfig config;
    std::string_view message;
  };
  // 2^40, so products of two such sizes overflow a 64-bit size_t.
  const std::size_t big = std::size_t{1} << 40;
  // Each overflow case breaks a chosen set of products. The first overflows both sequence × hidden
  // and hidden × hidden, so activations are checked before attention weights. A hidden width of
  // 2^33 overflows only hidden × hidden. The last case overflows only sequence × feed-forward.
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
    // Input and weights are empty, so any check of them would give a different message; each case
    // must fail on its configuration first.
    EXPECT_THAT(encoder_reference(c.config, {}, EncoderWeights{}),
                FailedWith(CompileError::graph(std::string(c.message))))
        << debug_string(c.config);
  }
}

TEST(EncoderReference, RejectsInputOfWrongLength) {
  const EncoderWeights weights = EncoderWeights::deterministic(SMALL);
  // Lengths around the expected 32, including empty input and twice the size.
  for (std::size_t length : {std::size_t{0}, std::size_t{31}, std::size_t{33}, std::size_t{64}}) {
    const std::vector<float> input(length, 0.5f);
    EXPECT_THAT(encoder_reference(SMALL, input, weights),
                FailedWith(CompileError::graph("encoder input size mismatch")))
        << length;
  }
}

TEST(EncoderReference, RejectsEachWeightOfWrongSize) {
  struct Case {
    // A pointer to member, so each case damages one matrix of an otherwise valid set.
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
    // Each matrix is tried one entry short and one entry long, and both must fail with that
    // matrix's message.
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
  // SMALL expects w1 to have 8 × 16 = 128 entries, but width 32 gives 256, so w1 and w2 both
  // mismatch.
  EncoderConfig other = SMALL;
  other.feed_forward = 32;
  EXPECT_THAT(encoder_reference(SMALL, small_input(), EncoderWeights::deterministic(other)),
              FailedWith(CompileError::graph("encoder weight w1 size mismatch")));
}

// The reference written as plain loops, one output at a time, each sum from
// +0 in increasing index order: the definition the fast reference must match
// bit for bit.
namespace plain {

std::vector<float> matmul(const std::vector<float>& left, const std::vector<float>& right,
                          std::size_t rows, std::size_t inner, std::size_t columns) {
  std::vector<float> out(rows * columns);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < inner; ++k)
        sum = left[r * inner + k] * right[k * columns + c] + sum;
      out[r * columns + c] = sum;
    }
  }
  return out;
}

// Row mean first, then the sum of squared deviations. The row is scaled by a reciprocal square
// root, not divided, which fixes the exact rounding.
std::vector<float> normalise(const std::vector<float>& in, std::size_t rows, std::size_t columns) {
  std::vector<float> out(in.size());
  const auto count = static_cast<float>(columns);
  for (std::size_t r = 0; r < rows; ++r) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < columns; ++c)
      sum = sum + in[r * columns + c];
    const float mean = sum / count;
    float squares = 0.0f;
    for (std::size_t c = 0; c < columns; ++c) {
      const float d = in[r * columns + c] - mean;
      squares = squares + d * d;
    }
    // Multiplying by this precomputed reciprocal gives different low bits from dividing by the
    // square root.
    const float scale = 1.0f / sqrtf(squares / count + 1e-5f);
    for (std::size_t c = 0; c < columns; ++c)
      out[r * columns + c] = (in[r * columns + c] - mean) * scale;
  }
  return out;
}

std::vector<float> add(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    out[i] = a[i] + b[i];
  return out;
}

std::vector<float> encoder(const EncoderConfig& c, const std::vector<float>& input,
                           const EncoderWeights& w) {
  const std::size_t s = c.sequence, h = c.hidden, f = c.feed_forward;
  const std::vector<float> n1 = normalise(input, s, h);
  const std::vector<float> q = matmul(n1, w.wq, s, h, h);
  const std::vector<float> k = matmul(n1, w.wk, s, h, h);
  const std::vector<float> v = matmul(n1, w.wv, s, h, h);
  const std::size_t d = h / c.heads;
  const float divisor = sqrtf(static_cast<float>(d));
  std::vector<float> context(s * h, 0.0f);
  for (std::size_t head = 0; head < c.heads; ++head) {
    const std::size_t o = head * d;
    for (std::size_t r = 0; r < s; ++r) {
      std::vector<float> scores(s);
      for (std::size_t t = 0; t < s; ++t) {
        float sum = 0.0f;
        for (std::size_t j = 0; j < d; ++j)
          sum = q[r * h + o + j] * k[t * h + o + j] + sum;
        scores[t] = sum / divisor;
      }
      // Subtracts the row maximum before expf, so every exponent is at most 1 and the largest is
      // exactly 1.
      float maximum = -std::numeric_limits<float>::infinity();
      for (float x : scores)
        maximum = x > maximum ? x : maximum;
      float total = 0.0f;
      for (float& x : scores) {
        x = expf(x - maximum);
        total = total + x;
      }
      for (float& x : scores)
        x = x / total;
      // Context sums run over t in rising order for each output column j of the head.
      for (std::size_t j = 0; j < d; ++j) {
        float sum = 0.0f;
        for (std::size_t t = 0; t < s; ++t)
          sum = scores[t] * v[t * h + o + j] + sum;
        context[r * h + o + j] = sum;
      }
    }
  }
  const std::vector<float> residual = add(input, matmul(context, w.wo, s, h, h));
  std::vector<float> up = matmul(normalise(residual, s, h), w.w1, s, h, f);
  for (float& x : up) {
    // The cube is computed as (x × x) × x, and the halved x is multiplied last; the fast reference
    // must round in this same order.
    const float cube = (x * x) * x;
    x = (0.5f * x) * (1.0f + tanhf(0.7978846f * (x + 0.044715f * cube)));
  }
  return add(residual, matmul(up, w.w2, s, f, h));
}

}  // namespace plain

// Random layers, inputs and weights whose values span many binades (so a
// single term added out of order would show in the low bits), including
// sizes that end in partial register blocks and inner dimensions that cross
// the blocks the fast products store between: every output bit agrees with
// the plain loops.
TEST(EncoderReference, EqualsThePlainLoopsBitForBit) {
  // Fixed seed; the same stream feeds both the random configurations and the random values.
  std::mt19937 rng(32);
  auto pick = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  // Each value is a mantissa in [-2, 2] times 2^e with e in -12 to 3, so magnitudes span about
  // sixteen binades.
  std::uniform_real_distribution<float> mantissa(-2.0f, 2.0f);
  std::uniform_int_distribution<int> exponent(-12, 3);
  auto random_matrix = [&](std::size_t n) {
    std::vector<float> m(n);
    for (float& x : m)
      x = std::ldexp(mantissa(rng), exponent(rng));
    // A few exact zeros of either sign.
    for (std::size_t i = 0; i < n; i += 37)
      m[i] = i % 2 == 0 ? 0.0f : -0.0f;
    return m;
  };
  // Fixed edge shapes: a 1 × 1 layer, a feed-forward width of 1030, a sequence of 600 and a hidden
  // width of 520 with 65 columns per head.
  std::vector<EncoderConfig> configs = {
      {.sequence = 1, .hidden = 1, .heads = 1, .feed_forward = 1},
      {.sequence = 37, .hidden = 24, .heads = 3, .feed_forward = 1030},
      {.sequence = 600, .hidden = 8, .heads = 2, .feed_forward = 9},
      {.sequence = 5, .hidden = 520, .heads = 8, .feed_forward = 13},
  };
  for (int round = 0; round < 40; ++round) {
    EncoderConfig config;
    config.sequence = pick(1, 70);
    config.heads = pick(1, 4);
    config.hidden = config.heads * pick(1, 21);
    config.feed_forward = pick(1, 40);
    configs.push_back(config);
  }
  for (std::size_t round = 0; round < configs.size(); ++round) {
    const EncoderConfig& config = configs[round];
    SCOPED_TRACE(debug_string(config));
    const std::size_t h = config.hidden, f = config.feed_forward;
    EncoderWeights weights = EncoderWeights::deterministic(config);
    // Even rounds keep the deterministic weights and odd rounds use random ones.
    if (round % 2 == 1) {
      weights = {random_matrix(h * h), random_matrix(h * h), random_matrix(h * h),
                 random_matrix(h * h), random_matrix(h * f), random_matrix(f * h)};
    }
    const std::vector<float> input = random_matrix(config.sequence * h);
    const Result<std::vector<float>> fast = encoder_reference(config, input, weights);
    ASSERT_THAT(fast, Succeeded());
    const std::vector<float> expected = plain::encoder(config, input, weights);
    ASSERT_EQ(fast->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // NaN payloads are not part of the contract; any other value is.
      if (std::isnan(expected[i])) {
        EXPECT_TRUE(std::isnan((*fast)[i])) << i;
        continue;
      }
      // Comparing raw bits makes +0 and -0 differ and leaves no tolerance at all.
      ASSERT_EQ(std::bit_cast<std::uint32_t>((*fast)[i]), std::bit_cast<std::uint32_t>(expected[i]))
          << i << ": " << (*fast)[i] << " != " << expected[i];
    }
  }
}

TEST(EncoderDebug, RendersFieldNames) {
  EXPECT_EQ(debug_string(EncoderConfig{}),
            "EncoderConfig { sequence: 32, hidden: 64, heads: 4, feed_forward: 256 }");
  // One-element wq and w2 and empty others show how lists render: 1.5 and -2 are printed in short
  // form, and empty lists as [].
  const EncoderWeights weights{{1.5f}, {}, {}, {}, {}, {-2.0f}};
  EXPECT_EQ(debug_string(weights),
            "EncoderWeights { wq: [1.5], wk: [], wv: [], wo: [], w1: [], w2: [-2] }");
}

}  // namespace
}  // namespace vorn
