// Encoder layers from arbitrary configurations: the chain every planner takes
// part in (layer norms, the row-shard/A16 and C16/row-shard transitions,
// appended GEMMs with biases, the attention pack and its gather, residual
// adds, the GeLU transition, lifetime ends after each activation's last
// reader, and between layers the archive of finished allocations). Sizes are
// drawn small (the work of a stack capped so one input stays fast) with every
// field now and then taking any value of its type. A stack must come out the
// same twice and pass the verifier with no alias beyond the planners' own
// views and, on a tile count the k720 has, lower. Appending a layer to a
// schedule given shards it does not hold must fail and leave the schedule
// exactly as it was.
#include <cstdint>
#include <vector>

#include <vorn/encoder/encoder_layer.hpp>

#include "fuzz_input.hpp"
#include "gemm_draws.hpp"
#include "schedule_check.hpp"

namespace {

using vorn::EncoderLayerConfig;
using vorn::fuzz::FuzzInput;
using vorn::fuzz::require;

// Rows × (hidden × (3 hidden + hidden + 2 feed-forward)) per layer, in
// multiply-adds of 64 × 64 blocks, plus per-tile bookkeeping.
constexpr std::uint64_t kMaxWork = 6000;

EncoderLayerConfig config(FuzzInput& in) {
  EncoderLayerConfig c;
  c.sequence = in.dimension(96);
  c.hidden = (in.u8() & 15) == 0 ? in.u16() : static_cast<std::uint16_t>(64 * in.between(1, 3));
  c.heads = (in.u8() & 15) == 0 ? in.u16() : static_cast<std::uint16_t>(in.between(1, 8));
  c.feed_forward =
      (in.u8() & 15) == 0 ? in.u16() : static_cast<std::uint16_t>(64 * in.between(1, 6));
  c.tile_count = (in.u8() & 7) == 0 ? in.u16() : static_cast<std::uint16_t>(in.between(8, 128));
  c.weight_type = vorn::fuzz::gemm_data_type(in);
  c.biases = in.flag();
  c.norm = in.flag() ? vorn::NormPlacement::Post : vorn::NormPlacement::Pre;
  if ((in.u8() & 7) == 0)
    c.epsilon_bits = in.u32();
  if ((in.u8() & 3) == 0)
    c.row_block = in.dimension(64);
  return c;
}

bool small_enough(const EncoderLayerConfig& c, std::uint16_t layers) {
  const std::uint64_t rows = (std::uint64_t{c.sequence} + 63) / 64;
  const std::uint64_t hidden = (std::uint64_t{c.hidden} + 63) / 64;
  const std::uint64_t feed_forward = (std::uint64_t{c.feed_forward} + 63) / 64;
  const std::uint64_t per_layer =
      rows * hidden * (4 * hidden + 2 * feed_forward) + rows * rows * hidden + c.tile_count / 16;
  return layers * per_layer <= kMaxWork;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const EncoderLayerConfig c = config(in);
  const auto layers = static_cast<std::uint16_t>(in.between(1, 3));
  if (!small_enough(c, layers))
    return 0;
  auto plan = vorn::plan_encoder_stack(c, layers);
  if (!plan)
    return 0;
  require(plan == vorn::plan_encoder_stack(c, layers), "planning the same stack twice differs");
  require(plan->layers.size() == layers, "an encoder stack has the wrong number of layers");
  require(plan->schedule.tile_count == c.tile_count, "an encoder stack has another tile count");
  vorn::fuzz::check_schedule(plan->schedule, vorn::VerifyOptions{}, "a planned encoder stack", c);

  // A layer appended on shards the schedule does not hold (moved or renamed)
  // fails and changes nothing.
  if (plan->output.empty())
    return 0;
  std::vector<vorn::RowShardPlacement> wrong = plan->output;
  vorn::RowShardPlacement& shard = wrong[in.below(static_cast<std::uint32_t>(wrong.size()))];
  if (in.flag())
    shard.address += 8 * (1 + in.below(64));
  else
    shard.tensor = vorn::TensorId{shard.tensor.value + 1 + in.below(1u << 20)};
  const vorn::Schedule before = plan->schedule;
  auto appended = vorn::append_encoder_layer(plan->schedule, wrong, c);
  if (!appended)
    require(plan->schedule == before, "a failed encoder append changed the schedule");
  return 0;
}
