// `vornc attention`: blocked multi-head attention planned for the tiles, on
// its own, composed with Q, K and V row shards and gathered back into row
// shards, or as the attention half of an encoder layer (those row shards plus
// the residual add of the layer input and an affine layer norm).
#include <bit>
#include <cstdio>
#include <optional>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <vorn/attention/composed_attention.hpp>
#include <vorn/attention/flash_attention.hpp>
#include <vorn/schedule/schedule.hpp>
#include <vorn/schedule/verify.hpp>
#ifdef VORNC_WITH_EMULATOR
#include <vorn/emulator/attention.hpp>
#include <vorn/emulator/run.hpp>
#endif

#include "command.hpp"
#include "flags.hpp"

namespace vornc {

namespace {

// Flag values before check and plan read them. query_block and key_block stay text because "auto"
// is allowed, and epsilon stays text until the plan parses it into a float.
struct AttentionArgs {
  std::uint16_t batch = 1;           // independent sequences
  std::uint16_t sequence = 128;      // key/value rows per sequence
  std::uint16_t query_sequence = 0;  // query rows per sequence; 0 = --sequence
  std::uint16_t hidden = 256;        // model width
  std::uint16_t heads = 4;           // attention heads
  std::string query_block = "auto";  // auto or query rows per task
  std::string key_block = "auto";    // auto or key rows per key block
  bool compose = false;              // the attention half of an encoder layer on row shards
  bool gather_only = false;          // with compose: stop at the gathered row shards
  std::string epsilon = "1e-5";      // with compose: the norm's epsilon, a decimal float

  // The attention half of an encoder layer, with its add and norm.
  bool encoder_half() const { return compose && !gather_only; }
};

// The plan on its own, on row shards gathered back, or the encoder half.
struct AttentionPlan {
  // This is built in plan from the command's own flags and the shared tile count and data range.
  vorn::FlashAttentionConfig config;
  // The flags choose the alternative: the bare FlashAttentionPlan without --compose,
  // ComposedAttention with --compose --gather-only, and AttentionBlock for the encoder half.
  std::variant<vorn::FlashAttentionPlan, vorn::ComposedAttention, vorn::AttentionBlock> built;
  // It is set only for the encoder half and stays 0 otherwise.
  float epsilon = 0;  // the encoder half's

  // An AttentionBlock holds its ComposedAttention as `attention`, so both composed forms answer
  // here. It is null only for the bare plan.
  const vorn::ComposedAttention* composed() const {
    if (const auto* block = std::get_if<vorn::AttentionBlock>(&built))
      return &block->attention;
    return std::get_if<vorn::ComposedAttention>(&built);
  }
  const vorn::FlashAttentionPlan& plan() const {
    const vorn::ComposedAttention* c = composed();
    // When composed() is null the only alternative left is FlashAttentionPlan, so std::get cannot
    // fail here.
    return c ? c->plan : std::get<vorn::FlashAttentionPlan>(built);
  }
  const vorn::Schedule& schedule() const {
    const vorn::ComposedAttention* c = composed();
    return c ? c->schedule : std::get<vorn::FlashAttentionPlan>(built).schedule;
  }
  vorn::Schedule& schedule() {
    // The mutable overload reuses the const one. Casting away const is valid because *this is not
    // const here.
    return const_cast<vorn::Schedule&>(std::as_const(*this).schedule());
  }
};

// "auto" is 0, the planner's own choice; anything else was checked by the
// flag's validator.
std::uint16_t block_rows(const std::string& text) {
  // The dereference relies on the --query-block and --key-block validators having refused any
  // other text.
  return text == "auto" ? std::uint16_t{0} : *row_block_height(text);
}

void add_flags(CLI::App& app, AttentionArgs& args) {
  add_number(app, "--batch", args.batch, "independent sequences", 1);
  add_number(app, "--sequence", args.sequence, "key/value rows per sequence", 1);
  add_number(app, "--query-sequence", args.query_sequence,
             "query rows per sequence; 0 for --sequence", 0);
  add_number(app, "--hidden", args.hidden, "model width", 1);
  add_number(app, "--heads", args.heads, "attention heads", 1);
  add_block_rows(app, "--query-block", args.query_block, "auto or query rows per task");
  add_block_rows(app, "--key-block", args.key_block, "auto or key rows per key block");
  // needs and excludes make CLI11 reject --gather-only or --epsilon without --compose, and
  // --epsilon together with --gather-only, during the parse and before check runs.
  auto* compose = add_switch(
      app, "--compose", args.compose,
      "the attention half of an encoder layer: Q, K and V as row shards, the result gathered "
      "back into row shards, the layer input added and the sum layer-normed");
  auto* gather_only =
      add_switch(app, "--gather-only", args.gather_only,
                 "with --compose: stop at the gathered row shards (no add or norm, any width)")
          ->needs(compose);
  add_epsilon(app, args.epsilon, "with --compose: the norm's epsilon")
      ->needs(compose)
      ->excludes(gather_only);
}

// Checks run in order and the first failure wins. For example, --hidden 100 --heads 3 fails the
// divide check. --hidden 100 --heads 4 passes it but fails the multiple-of-16 check for the
// encoder half, while --gather-only accepts it.
std::optional<std::string> check(const AttentionArgs& args, const SharedArgs&) {
  if (args.hidden % args.heads != 0)
    return fmt::format("--heads ({}) must divide --hidden ({})", args.heads, args.hidden);
  // The norm reads whole 16-column panels.
  if (args.encoder_half() && args.hidden % 16 != 0) {
    return fmt::format(
        "--hidden ({}) must be a multiple of 16 with --compose; --compose --gather-only takes "
        "any width",
        args.hidden);
  }
  // Refusing unparsable text here keeps the dereference of parse_float in plan from ever seeing
  // nothing.
  if (args.encoder_half() && !parse_float(args.epsilon))
    return fmt::format("--epsilon {} is not a float", args.epsilon);
  return std::nullopt;
}

std::optional<AttentionPlan> plan(const AttentionArgs& args, const SharedArgs& shared) {
  // The fields follow FlashAttentionConfig's order. "auto" block sizes become 0 for the planner.
  // The empty FlashAttentionPlan is a placeholder that each branch below replaces.
  AttentionPlan out{vorn::FlashAttentionConfig{
                        args.batch, args.query_sequence, args.sequence, args.hidden, args.heads,
                        block_rows(args.query_block), block_rows(args.key_block), shared.tiles,
                        shared.data_base, shared.data_limit},
                    vorn::FlashAttentionPlan{}, 0};
  // Composition errors are the library's own, printed as they are.
  if (args.encoder_half()) {
    out.epsilon = *parse_float(args.epsilon);
    auto built =
        vorn::compose_attention_block(out.config, std::bit_cast<std::uint32_t>(out.epsilon));
    if (!built) {
      fail(built.error());
      return std::nullopt;
    }
    out.built = std::move(*built);
  } else if (args.compose) {
    auto built = vorn::compose_attention(out.config);
    if (!built) {
      fail(built.error());
      return std::nullopt;
    }
    out.built = std::move(*built);
  } else {
    auto planned = vorn::plan_flash_attention(out.config);
    if (!planned) {
      // Only the bare planner's failures go through memory_failure, so they get diagnostics and
      // pictures when asked.
      fail_with_diagnostics(planned.error(), memory_failure(planned.error(), {}), shared.pictures);
      return std::nullopt;
    }
    out.built = std::move(*planned);
  }
  return out;
}

// Pack steps name each head's panels by an alias of its shard (heads that
// share a panel overlap inside it); a standalone plan has no aliases.
vorn::VerifyOptions verify(const AttentionArgs& args) {
  // The strict verifier is used only for the bare plan. The composed forms name panels by aliases
  // that overlap inside a shard, and strict checking would refuse those.
  return args.compose ? vorn::VerifyOptions{} : vorn::VerifyOptions::strict();
}

std::vector<SummaryLine> head(const AttentionArgs&, const AttentionPlan& p) {
  const vorn::FlashAttentionConfig& c = p.config;
  const vorn::FlashAttentionPlan& plan = p.plan();
  // There is one head per sequence and attention head. For example, batch 2 with 4 heads gives 8,
  // and 32 tasks then give 4 query blocks per head; the per-head counts are integer divisions.
  const std::size_t heads = std::size_t{c.batch_size} * c.attention_heads;
  const std::size_t key_blocks = plan.key_values.size() / heads;
  std::vector<SummaryLine> lines{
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
  // Only the encoder half adds the residual-add and layer-norm lines. The scale/shift tile is that
  // of the first affine placement.
  if (const auto* block = std::get_if<vorn::AttentionBlock>(&p.built)) {
    lines.push_back({"residual add", fmt::format("layer input added in place, {} row shards",
                                                 block->input.size())});
    lines.push_back(
        {"layer norm", fmt::format("affine, epsilon {} (epsilon_q30 {}), scale/shift "
                                   "on tile {}",
                                   p.epsilon, block->epsilon_q30, block->affine.front().tile)});
  }
  return lines;
}

std::string title(const AttentionArgs& args, const SharedArgs&, const AttentionPlan& p) {
  const vorn::FlashAttentionConfig& c = p.config;
  // A query length of 0 means the key/value length. With the defaults the title reads 128 queries
  // x 128 keys.
  const std::uint16_t lq =
      c.query_sequence_length != 0 ? c.query_sequence_length : c.sequence_length;
  // The suffix is the encoder-half description, " on row shards" for --compose --gather-only, or
  // nothing for the bare plan.
  return fmt::format(
      "vornc attention{}: batch {}, {} queries x {} keys, hidden {}, {} heads "
      "on {} tiles (k720)",
      args.encoder_half()
          ? ", the attention half of an encoder layer (attention, residual add, layer norm)"
      : args.compose ? " on row shards"
                     : "",
      c.batch_size, lq, c.sequence_length, c.hidden_size, c.attention_heads, c.tile_count);
}

// The encoder half says so after `compose`; the other forms' documents have
// no such fields.
nlohmann::ordered_json workload(const AttentionArgs& args, const SharedArgs&,
                                const AttentionPlan& p) {
  const vorn::FlashAttentionConfig& c = p.config;
  // The query length is written as given, so 0 still means "same as sequence_length". ordered_json
  // keeps the key order, placing any encoder-half keys between compose and tile_count.
  nlohmann::ordered_json out = {{"kind", "attention"},
                                {"batch_size", c.batch_size},
                                {"query_sequence_length", c.query_sequence_length},
                                {"sequence_length", c.sequence_length},
                                {"hidden_size", c.hidden_size},
                                {"attention_heads", c.attention_heads},
                                {"query_block_rows", c.query_block_rows},
                                {"key_block_rows", c.key_block_rows},
                                {"compose", args.compose}};
  if (args.encoder_half()) {
    out["encoder_half"] = true;
    // The epsilon is recorded as its bits so the document keeps the exact float, not a rounded
    // decimal.
    out["epsilon_bits"] = std::bit_cast<std::uint32_t>(p.epsilon);
  }
  out["tile_count"] = c.tile_count;
  out["data_base"] = c.data_base;
  out["data_limit"] = c.data_limit;
  return out;
}

#ifdef VORNC_WITH_EMULATOR
// The emulator is chosen by the built alternative. An AttentionBlock is tried before
// ComposedAttention, and the bare plan falls through to emulate_attention.
Check emulate(const AttentionArgs&, const AttentionPlan& p, const Lowered& lowered,
              std::uint64_t seed, const vorn::emulator::RunOptions& run) {
  const auto& programs = lowered.schedule.programs;
  if (const auto* block = std::get_if<vorn::AttentionBlock>(&p.built))
    return check_of(vorn::emulator::emulate_attention_block(*block, programs, seed, run));
  if (const auto* composed = std::get_if<vorn::ComposedAttention>(&p.built))
    return check_of(vorn::emulator::emulate_composed_attention(*composed, programs, seed, run));
  return check_of(vorn::emulator::emulate_attention(p.plan(), programs, seed, run));
}

// The bare plan gets no image. Composed forms give query, key and value inputs; the encoder half
// adds its input and affine tensors and writes block->output, the gather-only form writes
// composed->output.
std::optional<std::vector<Tensor>> image_tensors(const AttentionArgs&, const AttentionPlan& p) {
  const Encoding f16 = Encoding::f16();
  const vorn::ComposedAttention* composed = p.composed();
  if (composed == nullptr) {
    fmt::print(stderr,
               "vornc: --image needs --compose or --encoder-half: the plain plan reads scaled, "
               "head-padded copies of its operands that no matrix placement describes\n");
    return std::nullopt;
  }
  std::vector<Tensor> out{input_tensor("query", f16, composed->query),
                          input_tensor("key", f16, composed->key),
                          input_tensor("value", f16, composed->value)};
  if (const auto* block = std::get_if<vorn::AttentionBlock>(&p.built)) {
    out.push_back(input_tensor("input", f16, block->input));
    out.push_back(input_tensor("affine", f16, block->affine));
    out.push_back(output_tensor("output", f16, block->output));
  } else {
    out.push_back(output_tensor("output", f16, composed->output));
  }
  return out;
}
#endif

}  // namespace

// The definition wires this file's functions into the shared driver. The data-base alignment of 8
// is the one data_range_error enforces, and the schedule lambda forwards to the mutable
// schedule(). The emulate and image_tensors entries exist only in emulator builds.
Command attention_command() {
  return make_command(CommandDefinition<AttentionArgs, AttentionPlan>{
      .name = "attention",
      .description =
          "plan blocked multi-head attention, on its own or as the attention half of an encoder "
          "layer on row shards, lower it and summarise",
      .shared = {.tiles = "tiles the plan may use",
                 .emulate =
                     "run the schedule on the host emulator with random data and report the error",
                 .seed = "seed of the emulator's data",
                 .data_base = "first byte of the usable range",
                 .data_limit = "end of the usable range",
                 // The attention planner packs its buffers at 8-byte boundaries.
                 .data_alignment = 8},
      .add_flags = add_flags,
      .check = check,
      .plan = plan,
      .schedule = [](AttentionPlan& p) -> vorn::Schedule& { return p.schedule(); },
      .verify = verify,
      .title = title,
      .head = head,
#ifdef VORNC_WITH_EMULATOR
      .emulate = emulate,
      .image_tensors = image_tensors,
#endif
      .workload = workload,
  });
}

}  // namespace vornc
