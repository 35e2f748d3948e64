// `vornc attention`: blocked multi-head attention planned for the tiles, on
// its own, composed with Q, K and V row shards and gathered back into row
// shards, or as the attention half of an encoder layer (those row shards plus
// the residual add of the layer input and an affine layer norm).
#include <bit>
#include <cstdio>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "commands.hpp"
#include "json.hpp"
#include "summary.hpp"

namespace vornc {

namespace {

// "auto" is 0, the planner's own choice; anything else was checked by the
// flag's validator.
std::uint16_t block_rows(const std::string& text) {
  return text == "auto" ? std::uint16_t{0} : *row_block_height(text);
}

vorn::FlashAttentionConfig attention_config(const AttentionArgs& args) {
  return vorn::FlashAttentionConfig{args.batch,
                                    args.query_sequence,
                                    args.sequence,
                                    args.hidden,
                                    args.heads,
                                    block_rows(args.query_block),
                                    block_rows(args.key_block),
                                    args.tiles,
                                    args.data_base,
                                    args.data_limit};
}

// The encoder half (an epsilon given) says so after `compose`; the other
// forms' documents have no such fields.
nlohmann::ordered_json attention_workload_json(const vorn::FlashAttentionConfig& c, bool compose,
                                               std::optional<std::uint32_t> epsilon_bits) {
  nlohmann::ordered_json out = {{"kind", "attention"},
                                {"batch_size", c.batch_size},
                                {"query_sequence_length", c.query_sequence_length},
                                {"sequence_length", c.sequence_length},
                                {"hidden_size", c.hidden_size},
                                {"attention_heads", c.attention_heads},
                                {"query_block_rows", c.query_block_rows},
                                {"key_block_rows", c.key_block_rows},
                                {"compose", compose}};
  if (epsilon_bits) {
    out["encoder_half"] = true;
    out["epsilon_bits"] = *epsilon_bits;
  }
  out["tile_count"] = c.tile_count;
  out["data_base"] = c.data_base;
  out["data_limit"] = c.data_limit;
  return out;
}

std::vector<SummaryLine> blocking_lines(const vorn::FlashAttentionConfig& c,
                                        const vorn::FlashAttentionPlan& plan) {
  const std::size_t heads = std::size_t{c.batch_size} * c.attention_heads;
  const std::size_t key_blocks = plan.key_values.size() / heads;
  return {
      {"head dimension",
       fmt::format("{} (padded {})", plan.head_dimension, plan.padded_head_dimension)},
      {"query blocks",
       fmt::format("{} rows, {} per head", plan.query_block_rows, plan.tasks.size() / heads)},
      {"tasks", fmt::format("{} (one tile each)", plan.tasks.size())},
      {"key blocks", fmt::format("{} rows ({} columns), {} per head", plan.key_block_rows,
                                 plan.key_block_columns, key_blocks)},
      {"key/value matrix",
       fmt::format("{} bytes", plan.key_values.empty() ? 0 : plan.key_values.front().matrix_size)},
  };
}

}  // namespace

int run_attention(const AttentionArgs& args) {
  const vorn::FlashAttentionConfig config = attention_config(args);
  const bool block = args.compose && !args.gather_only;
  const auto epsilon = parse_float(args.epsilon);
  if (block && !epsilon) {
    fmt::print(stderr, "vornc: --epsilon {} is not a float\n", args.epsilon);
    return 2;
  }
  const std::uint32_t epsilon_bits = block ? std::bit_cast<std::uint32_t>(*epsilon) : 0;
  vorn::Schedule schedule;
  vorn::FlashAttentionPlan plan;
  std::optional<vorn::ComposedAttention> composed;
  std::optional<vorn::AttentionBlock> encoder_half;
  if (args.compose) {
    // Planning and composition errors are the library's own.
    if (block) {
      auto built = vorn::compose_attention_block(config, epsilon_bits);
      if (!built)
        return fail(built.error());
      encoder_half = std::move(*built);
      schedule = encoder_half->attention.schedule;
      plan = encoder_half->attention.plan;
    } else {
      auto built = vorn::compose_attention(config);
      if (!built)
        return fail(built.error());
      composed = std::move(*built);
      schedule = composed->schedule;
      plan = composed->plan;
    }
  } else {
    auto planned = vorn::plan_flash_attention(config);
    if (!planned)
      return fail_with_diagnostics(planned.error(), memory_failure(planned.error(), {}),
                                   args.pictures);
    plan = std::move(*planned);
    schedule = plan.schedule;
  }
  // Pack steps name each head's panels by an alias of its shard (heads that
  // share a panel overlap inside it); a standalone plan has no aliases.
  const auto lowered = verify_and_lower(
      schedule, args.compose ? vorn::VerifyOptions{} : vorn::VerifyOptions::strict(),
      keeps_exchanges(args));
  if (!lowered)
    return 1;

  std::vector<SummaryLine> lines = blocking_lines(config, plan);
  if (encoder_half) {
    lines.push_back({"residual add", fmt::format("layer input added in place, {} row shards",
                                                 encoder_half->input.size())});
    lines.push_back({"layer norm", fmt::format("affine, epsilon {} (epsilon_q30 {}), scale/shift "
                                               "on tile {}",
                                               *epsilon, encoder_half->epsilon_q30,
                                               encoder_half->affine.front().tile)});
  }
  auto rest = schedule_lines(schedule, lowered->summaries, lowered->schedule.programs, false);
  lines.insert(lines.end(), rest.begin(), rest.end());
  int status = 0;
  if (args.emulate) {
#ifdef VORNC_WITH_EMULATOR
    auto report =
        encoder_half ? vorn::emulator::emulate_attention_block(
                           *encoder_half, lowered->schedule.programs, args.seed)
        : composed ? vorn::emulator::emulate_composed_attention(
                         *composed, lowered->schedule.programs, args.seed)
                   : vorn::emulator::emulate_attention(plan, lowered->schedule.programs, args.seed);
    const auto emulated = emulation_status(report, lines);
    if (!emulated)
      return 1;
    status = *emulated;
#else
    fmt::print(stderr, "vornc: built without the emulator\n");
    return 1;
#endif
  }
  const std::uint16_t lq =
      config.query_sequence_length != 0 ? config.query_sequence_length : config.sequence_length;
  const std::string title = fmt::format(
      "vornc attention{}: batch {}, {} queries x {} keys, hidden {}, {} heads "
      "on {} tiles (k720)",
      block ? ", the attention half of an encoder layer (attention, residual add, layer norm)"
      : args.compose ? " on row shards"
                     : "",
      config.batch_size, lq, config.sequence_length, config.hidden_size, config.attention_heads,
      config.tile_count);
  print_summary(stdout, title, lines);
  if (!write_pictures({title, lines, schedule, lowered->schedule}, args.pictures))
    return 1;
  if (!args.json_path.empty() && !write_json(args.json_path, [&](std::ostream& out) {
        write_schedule_document(
            out,
            attention_workload_json(config, args.compose,
                                    block ? std::optional(epsilon_bits) : std::nullopt),
            schedule, lowered->schedule.exchanges, lowered->schedule.programs);
      }))
    return 1;
  return status;
}

}  // namespace vornc
