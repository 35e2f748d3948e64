#include "vorn/graph/encoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "graph/reference_products.hpp"
#include "vorn/common/numeric.hpp"

namespace vorn {

void render_debug(std::string& out, const EncoderConfig& config) {
  DebugRecord(out, "EncoderConfig")
      .field("sequence", config.sequence)
      .field("hidden", config.hidden)
      .field("heads", config.heads)
      .field("feed_forward", config.feed_forward);
}

void render_debug(std::string& out, const EncoderWeights& weights) {
  DebugRecord(out, "EncoderWeights")
      .field("wq", weights.wq)
      .field("wk", weights.wk)
      .field("wv", weights.wv)
      .field("wo", weights.wo)
      .field("w1", weights.w1)
      .field("w2", weights.w2);
}

namespace {

// The single-precision value nearest 1e-5, shared by the graph and the
// reference so that both normalise alike.
constexpr float NORM_EPSILON = 1e-5f;

[[nodiscard]] Result<void> check_dimensions(const EncoderConfig& config) {
  if (config.sequence == 0 || config.hidden == 0 || config.heads == 0 ||
      config.hidden % config.heads != 0) {
    return graph_error("invalid encoder dimensions");
  }
  return {};
}

std::vector<float> deterministic_matrix(std::size_t rows, std::size_t columns, std::size_t salt) {
  const std::optional<std::size_t> count = checked_mul(rows, columns);
  // No allocation could hold such a matrix; a wrapped count would silently
  // hand back a matrix of the wrong size.
  if (!count)
    std::abort();
  const float divisor = sqrtf(50.0f * static_cast<float>(rows));
  const std::size_t salt_term = salt * 31 % 101;
  std::vector<float> matrix;
  matrix.reserve(*count);
  for (std::size_t i = 0; i < *count; ++i) {
    // Reducing the index first keeps i * 17 from wrapping; the residue is
    // unchanged.
    const std::size_t residue = (i % 101 * 17 + salt_term) % 101;
    matrix.push_back((static_cast<float>(residue) - 50.0f) / divisor);
  }
  return matrix;
}

// Row-major product of a rows x inner matrix and an inner x columns matrix.
std::vector<float> matmul(std::span<const float> left, std::span<const float> right,
                          std::size_t rows, std::size_t inner, std::size_t columns) {
  std::vector<float> out(rows * columns, 0.0f);
  reference::accumulate_product({left.data(), inner}, {right.data(), columns},
                                {out.data(), columns}, rows, inner, columns);
  return out;
}

// Normalises each row to zero mean and unit population variance, without
// scale or bias.
std::vector<float> normalise_rows(std::span<const float> in, std::size_t rows,
                                  std::size_t columns) {
  std::vector<float> out(in.size());
  const float count = static_cast<float>(columns);
  for (std::size_t r = 0; r < rows; ++r) {
    std::span<const float> row = in.subspan(r * columns, columns);
    float sum = 0.0f;
    for (float x : row)
      sum = sum + x;
    const float mean = sum / count;
    float squares = 0.0f;
    for (float x : row) {
      const float d = x - mean;
      squares = squares + d * d;
    }
    const float variance = squares / count;
    const float scale = 1.0f / sqrtf(variance + NORM_EPSILON);
    for (std::size_t c = 0; c < columns; ++c)
      out[r * columns + c] = (row[c] - mean) * scale;
  }
  return out;
}

void softmax_in_place(std::span<float> row) {
  // NaN compares false, so it never becomes the maximum.
  float maximum = -std::numeric_limits<float>::infinity();
  for (float x : row) {
    if (x > maximum)
      maximum = x;
  }
  float total = 0.0f;
  for (float& x : row) {
    x = expf(x - maximum);
    total = total + x;
  }
  for (float& x : row)
    x = x / total;
}

float gelu(float x) {
  const float cube = (x * x) * x;
  return (0.5f * x) * (1.0f + tanhf(0.7978846f * (x + 0.044715f * cube)));
}

std::vector<float> add_elementwise(std::span<const float> left, std::span<const float> right) {
  std::vector<float> out(left.size());
  for (std::size_t i = 0; i < left.size(); ++i)
    out[i] = left[i] + right[i];
  return out;
}

// Query rows whose scores are held at once: enough to keep the product
// kernels busy, few enough that a block of scores stays in cache.
constexpr std::size_t QUERY_BLOCK = 32;

// Multi-head attention without masking: each head attends over its own
// head-size slice of q, k and v with scores scaled by 1 / sqrt(head size).
// Per head, the key slice is transposed once so that the scores of a block of
// query rows are one product (each score summed over the head's columns in
// order), then each row's softmax, then the context of the block, another
// product (each output summed over the keys in order).
std::vector<float> attention_context(std::span<const float> q, std::span<const float> k,
                                     std::span<const float> v, const EncoderConfig& config) {
  const std::size_t sequence = config.sequence;
  const std::size_t hidden = config.hidden;
  const std::size_t head_size = hidden / config.heads;
  const float score_divisor = sqrtf(static_cast<float>(head_size));
  std::vector<float> context(sequence * hidden, 0.0f);
  std::vector<float> keys(head_size * sequence);  // the head's keys, transposed
  const std::size_t block_rows = std::min(sequence, QUERY_BLOCK);
  std::vector<float> scores(block_rows * sequence);
  for (std::size_t head = 0; head < config.heads; ++head) {
    const std::size_t offset = head * head_size;
    for (std::size_t t = 0; t < sequence; ++t) {
      for (std::size_t j = 0; j < head_size; ++j)
        keys[j * sequence + t] = k[t * hidden + offset + j];
    }
    for (std::size_t r = 0; r < sequence; r += block_rows) {
      const std::size_t rows = std::min(block_rows, sequence - r);
      std::fill(scores.begin(), scores.end(), 0.0f);
      reference::accumulate_product({q.data() + r * hidden + offset, hidden},
                                    {keys.data(), sequence}, {scores.data(), sequence}, rows,
                                    head_size, sequence);
      for (std::size_t i = 0; i < rows; ++i) {
        const std::span<float> row(scores.data() + i * sequence, sequence);
        for (float& score : row)
          score = score / score_divisor;
        softmax_in_place(row);
      }
      reference::accumulate_product({scores.data(), sequence}, {v.data() + offset, hidden},
                                    {context.data() + r * hidden + offset, hidden}, rows, sequence,
                                    head_size);
    }
  }
  return context;
}

// The element counts the reference works with, each checked once so that
// every index below stays inside its matrix.
struct ReferenceSizes {
  std::size_t activation = 0;      // sequence x hidden
  std::size_t attention = 0;       // hidden x hidden
  std::size_t feed_forward = 0;    // hidden x feed_forward (and its transpose shape)
  std::size_t ffn_activation = 0;  // sequence x feed_forward
};

[[nodiscard]] Result<ReferenceSizes> reference_sizes(const EncoderConfig& config) {
  VORN_TRY(check_dimensions(config));
  // The graph leaves a zero feed-forward width to validation; the reference
  // has no such step and would silently skip the feed-forward block.
  if (config.feed_forward == 0)
    return graph_error("invalid encoder dimensions");
  ReferenceSizes sizes;
  const auto activation = checked_mul(config.sequence, config.hidden);
  if (!activation)
    return graph_error("encoder activation size overflow");
  sizes.activation = *activation;
  const auto attention = checked_mul(config.hidden, config.hidden);
  if (!attention)
    return graph_error("encoder attention weight size overflow");
  sizes.attention = *attention;
  const auto feed_forward = checked_mul(config.hidden, config.feed_forward);
  if (!feed_forward)
    return graph_error("encoder feed-forward weight size overflow");
  sizes.feed_forward = *feed_forward;
  const auto ffn_activation = checked_mul(config.sequence, config.feed_forward);
  if (!ffn_activation)
    return graph_error("encoder feed-forward activation size overflow");
  sizes.ffn_activation = *ffn_activation;
  return sizes;
}

[[nodiscard]] Result<void> check_weight_sizes(const EncoderWeights& weights,
                                              const ReferenceSizes& sizes) {
  struct Expected {
    std::string_view name;
    const std::vector<float>* matrix;
    std::size_t size;
  };
  const Expected expected[] = {
      {"wq", &weights.wq, sizes.attention},    {"wk", &weights.wk, sizes.attention},
      {"wv", &weights.wv, sizes.attention},    {"wo", &weights.wo, sizes.attention},
      {"w1", &weights.w1, sizes.feed_forward}, {"w2", &weights.w2, sizes.feed_forward},
  };
  for (const Expected& e : expected) {
    if (e.matrix->size() != e.size) {
      return graph_error(fmt::format("encoder weight {} size mismatch", e.name));
    }
  }
  return {};
}

}  // namespace

EncoderWeights EncoderWeights::deterministic(const EncoderConfig& config) {
  const std::size_t hidden = config.hidden;
  const std::size_t feed_forward = config.feed_forward;
  return EncoderWeights{
      .wq = deterministic_matrix(hidden, hidden, 1),
      .wk = deterministic_matrix(hidden, hidden, 2),
      .wv = deterministic_matrix(hidden, hidden, 3),
      .wo = deterministic_matrix(hidden, hidden, 4),
      .w1 = deterministic_matrix(hidden, feed_forward, 5),
      .w2 = deterministic_matrix(feed_forward, hidden, 6),
  };
}

Result<Graph> encoder_graph(const EncoderConfig& config) {
  VORN_TRY(check_dimensions(config));
  const std::size_t sequence = config.sequence;
  const std::size_t hidden = config.hidden;
  const std::size_t feed_forward = config.feed_forward;

  Graph g;
  const TensorId input = g.input("input", {sequence, hidden});
  const TensorId wq = g.weight("wq", {hidden, hidden});
  const TensorId wk = g.weight("wk", {hidden, hidden});
  const TensorId wv = g.weight("wv", {hidden, hidden});
  const TensorId wo = g.weight("wo", {hidden, hidden});
  const TensorId w1 = g.weight("w1", {hidden, feed_forward});
  const TensorId w2 = g.weight("w2", {feed_forward, hidden});

  VORN_ASSIGN_OR_RETURN(const TensorId norm1, g.layer_norm("norm1", input, NORM_EPSILON));
  VORN_ASSIGN_OR_RETURN(const TensorId q, g.matmul("q", norm1, wq));
  VORN_ASSIGN_OR_RETURN(const TensorId k, g.matmul("k", norm1, wk));
  VORN_ASSIGN_OR_RETURN(const TensorId v, g.matmul("v", norm1, wv));
  VORN_ASSIGN_OR_RETURN(const TensorId k_transpose, g.transpose("k_transpose", k, {1, 0}));
  VORN_ASSIGN_OR_RETURN(const TensorId scores, g.matmul("attention_scores", q, k_transpose));
  VORN_ASSIGN_OR_RETURN(const TensorId softmax, g.softmax("attention_softmax", scores, 1));
  VORN_ASSIGN_OR_RETURN(const TensorId context, g.matmul("attention_context", softmax, v));
  VORN_ASSIGN_OR_RETURN(const TensorId projection, g.matmul("attention_projection", context, wo));
  VORN_ASSIGN_OR_RETURN(const TensorId residual, g.add("attention_residual", input, projection));
  VORN_ASSIGN_OR_RETURN(const TensorId norm2, g.layer_norm("norm2", residual, NORM_EPSILON));
  VORN_ASSIGN_OR_RETURN(const TensorId up, g.matmul("ffn_up", norm2, w1));
  VORN_ASSIGN_OR_RETURN(const TensorId activated, g.gelu("ffn_gelu", up));
  VORN_ASSIGN_OR_RETURN(const TensorId down, g.matmul("ffn_down", activated, w2));
  VORN_ASSIGN_OR_RETURN(const TensorId output, g.add("ffn_residual", residual, down));
  VORN_TRY(g.mark_output(output));
  return g;
}

Result<std::vector<float>> encoder_reference(const EncoderConfig& config,
                                             std::span<const float> input,
                                             const EncoderWeights& weights) {
  VORN_ASSIGN_OR_RETURN(const ReferenceSizes sizes, reference_sizes(config));
  if (input.size() != sizes.activation)
    return graph_error("encoder input size mismatch");
  VORN_TRY(check_weight_sizes(weights, sizes));

  const std::size_t sequence = config.sequence;
  const std::size_t hidden = config.hidden;
  const std::size_t feed_forward = config.feed_forward;

  const std::vector<float> norm1 = normalise_rows(input, sequence, hidden);
  const std::vector<float> q = matmul(norm1, weights.wq, sequence, hidden, hidden);
  const std::vector<float> k = matmul(norm1, weights.wk, sequence, hidden, hidden);
  const std::vector<float> v = matmul(norm1, weights.wv, sequence, hidden, hidden);
  const std::vector<float> context = attention_context(q, k, v, config);
  const std::vector<float> projected = matmul(context, weights.wo, sequence, hidden, hidden);
  const std::vector<float> residual = add_elementwise(input, projected);
  const std::vector<float> norm2 = normalise_rows(residual, sequence, hidden);
  std::vector<float> activations = matmul(norm2, weights.w1, sequence, hidden, feed_forward);
  for (float& x : activations)
    x = gelu(x);
  const std::vector<float> down = matmul(activations, weights.w2, sequence, feed_forward, hidden);
  return add_elementwise(residual, down);
}

}  // namespace vorn
